#ifndef KELVANE_TOOL_STDOUTMEMORY_H
#define KELVANE_TOOL_STDOUTMEMORY_H

// What a recorded download wrote to standard output, which cannot be read back: enough
// to continue it after a lost connection from the last keyframe without repeats.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/flvwriter.h"
#include "tool/resume.h"

// Rule: of the codec configurations written to standard output, this many are kept.
constexpr size_t kMaxConfigsKept = 16;

struct WrittenTags {
    bool bKeyframe = false; // the last video keyframe (the last audio tag without video)
    unsigned char nKeyType = 0;
    uint32_t nKeyTs = 0;
    std::vector<char> key;
    std::vector<char> metadata;      // the first onMetaData
    std::vector<FlvTagCopy> configs; // codec configurations (up to kMaxConfigsKept)
    bool bSeen[2] = {false, false};  // audio, video
    uint32_t nLastTs[2] = {0, 0};
    // While continuing: a tag of this kind has gone past what was written.
    bool bPassed[2] = {false, false};
};

// Notes one tag put on standard output (type, timestamp, the tag's data).
void NoteWrittenTag(WrittenTags &w, unsigned char type, uint32_t ts, const char *data,
                    uint32_t size);

// Notes what the laid-out tags (whole FLV tags with their trailers) put on standard
// output.
void NoteWritten(WrittenTags &w, const char *tags, size_t len);

// Whether standard output already holds a tag like this one: media stamped at or before
// the last of its kind written, until one of that kind goes past it, and the script
// data resent before them. Notes a media tag that goes past.
bool AlreadyWritten(WrittenTags &w, unsigned char type, uint32_t ts);

// Drops from the laid-out tags what standard output already holds, moving the rest to
// the front; returns the bytes left.
size_t DropWritten(WrittenTags &w, char *tags, size_t len);

// Makes the next attempt continue what standard output holds: resume is replaced by
// the last keyframe written, the first onMetaData and the codec configurations, and
// the repeats are looked for afresh. True when there is a keyframe to continue from;
// false leaves resume empty (a start over, its repeats dropped).
bool ContinueStdout(WrittenTags &w, ResumeInfo &resume);

#endif
