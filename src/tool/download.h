#ifndef KELVANE_TOOL_DOWNLOAD_H
#define KELVANE_TOOL_DOWNLOAD_H

// The state of one run, passed from stage to stage, and the stages of its output: opened,
// started, a partial file adopted, closed. The settings stay as parsed: whatever changes
// as the run goes on lives here.

#include <cstdint>
#include <cstdio>

#include "tool/options.h"
#include "tool/output.h"
#include "tool/parthook.h"
#include "tool/parts.h"
#include "tool/progress.h"
#include "tool/report.h"
#include "tool/resume.h"
#include "tool/seekmeta.h"
#include "tool/stdoutmemory.h"
#include "tool/timeline.h"

namespace RTMP_LIB {
class CRTMP;
}

// One buffer, reused for every message and grown only for larger ones.
constexpr unsigned int DOWNLOAD_BUFFER_SIZE = 1048576;

// The state of one download.
struct Download {
    RTMP_LIB::CRTMP *rtmp = nullptr;
    char *buffer = nullptr;
    uint64_t nBytesTotal = 0; // 64-bit: downloads past 4 GiB still show their size
    // A partial file is cut back to its keyframe before the first new tag: the count
    // follows it when that tag goes to the output.
    bool bCountFollowsCut = false;
    uint32_t nLastTs = 0;
    double fDuration = 0;
    double fPercent = 0;
    unsigned char nMediaFlags = 0;
    int n = 0; // the last WriteStream result
    // The output continues from a keyframe it holds: the partial file of --resume, or
    // what a retry continues. Its header is there, and the resume checks apply.
    bool bResuming = false;
    uint32_t nBufferMs = 0; // the buffer time asked for, grown for a long stream
    Output out;
    // The partial file of a resume or a continuation, as the resume preparation opened
    // it; the output writes through its descriptor, and CloseOutput closes it.
    FILE *partial = nullptr;
    SeekBlock seek; // the file's seek block, when it has one
    LiveTimeline timeline;

    // Across the attempts of one run.
    bool bFreshFile = false;  // the file was started by this run: its flags byte is ours
    bool bContinuing = false; // a retry continues what this run wrote
    bool bGapRetried = false; // the resume asked again for a start just before the keyframe
    uint32_t nSeekMs = 0;     // the play start asked for
    bool bStopped = false;    // --stop-after reached
    bool bRunMedia = false;   // a media tag was written in this run
    uint32_t nRunFirstTs = 0; // ... the first one's timestamp
    bool bAttemptMedia = false;
    uint32_t nAttemptFirstTs = 0;
    // What standard output already holds, for a recorded stream continued there.
    WrittenTags written;
    bool bDropWritten = false; // drop what standard output already holds

    // What the user watches: the progress line.
    ProgressDisplay progress = ProgressDisplay::ForLog();

    // The files of the run: split into parts, accounted for, a program run on each.
    Parts parts;
    bool bAccounted = false; // tags go through parts (splitting, --report, --on-part-done)
    PartHook hook;
    Report report;
    RunAccount account;
};

// The output of this run: the partial file of a resume is open already; otherwise
// standard output, or the file opened without changing it. False (logged) when it
// cannot be opened or --no-clobber keeps it.
bool OpenOutput(const DownloadSettings &settings, Download &dl);

// The FLV header, written with the first tag; a partial file has its own. False when
// there is none to give.
bool StartOutput(Download &dl);

// A file gets the seek block: a new one (partial nullptr), or the one of the partial
// file continued, read up to end. A partial file without one keeps the server's
// metadata: a block would have to move its media. Rule: the block is looked for right
// after a 9-byte header only, where every file we write has it; any other first tag is no
// block of ours.
void AttachSeekBlock(const DownloadSettings &settings, Download &dl, FILE *partial, int64_t end);

// dl.partial, prepared for resume, becomes the output, cut at its resume point before
// the first new tag; until that tag the count is the file's size.
void AdoptPartial(const DownloadSettings &settings, Download &dl, const ResumeInfo &resume);

// Brings the seek block up to date and closes the output, the partial file with it.
void CloseOutput(Download &dl);

#endif
