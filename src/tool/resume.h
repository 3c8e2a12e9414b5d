#ifndef KELVANE_TOOL_RESUME_H
#define KELVANE_TOOL_RESUME_H

// Preparing a resume: read the partial FLV file back, find the keyframe to restart at and
// keep what WriteStream needs to check that the new stream restarts exactly there.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tool/flvwriter.h"

// What the partial file hands on to the download; empty or 0 when nothing was found.
struct ResumeInfo {
    uint64_t nBytesTotal = 0;              // the file's size up to the end of its whole tags
    bool bAudioOnlyFile = false;           // the header says audio and not video
    double fDuration = 0;                  // "duration" of the file's onMetaData, in seconds
    std::vector<char> metadata;            // data of the file's onMetaData tag
    uint32_t nResumeTs = 0;                // the resume keyframe's timestamp in milliseconds
    std::vector<char> keyframe;            // data of the resume keyframe tag
    unsigned char nResumeKeyframeType = 0; // its tag type, 8 or 9
    int64_t nResumePos = 0;                // just after the keyframe tag: where appending starts
    // Tags a server that keeps its timeline may send again after the keyframe: those just
    // before it with its timestamp, and the file's codec configurations.
    std::vector<FlvTagCopy> tagsHeld;
};

enum class ResumeOutcome {
    kResume, // file open on the partial file, positioned at nResumePos
    kFresh,  // start from the beginning; file may be open on the old file (not yet changed)
    kFailed, // the error was logged; file may be open, unchanged
};

// Opens strOutFile ("r+b") into *file and walks it; counts nKeyframesToSkip down for
// each keyframe passed over. A tail that holds no whole tag (torn or zero-filled) is left
// out, with a WARNING: the resume keyframe is the last whole one before it, and the cut
// at nResumePos removes the tail. Never writes to the file.
ResumeOutcome PrepareResume(const char *strOutFile, int &nKeyframesToSkip, FILE **file,
                            ResumeInfo &info);

// A live recording continued with --live --resume: checks the file as for a resume (a
// torn tail is dropped) and finds where appending starts, the end of its last whole tag
// (nResumePos), and its last media timestamp (nResumeTs), which the new media follow.
ResumeOutcome PrepareLiveAppend(const char *strOutFile, FILE **file, ResumeInfo &info);

#endif
