#ifndef KELVANE_TOOL_VERDICT_H
#define KELVANE_TOOL_VERDICT_H

// The one rule that turns how a download ended into its exit code: complete (0), failed
// (1) or possibly incomplete (2). Scripts act on that code, so it must never call a
// cut-off download complete, nor a complete one cut off.

#include <cstdint>
#include <string>

#include "rtmp/sessionend.h"

enum ExitCode { kExitComplete = 0, kExitFailed = 1, kExitIncomplete = 2 };

// Rule: a recorded stream whose end was signalled is complete when its last audio or
// video timestamp lies within this much of the duration (servers leave out the last
// frame or two: nginx never sends an MP4's last two AAC frames).
constexpr double kDurationToleranceMs = 1000.0;

// What the driver knows once the download loop has ended.
struct DownloadFacts {
    bool bLive = false;
    bool bResuming = false;
    bool bInterrupted = false;
    bool bMediaWritten = false; // an audio or video tag was written in this run
    bool bEndSignalled = false; // the server said the recorded stream is over
    // Played without --live, the stream ended the way live streams end (a live end
    // signal and no recorded end): it is judged as a live stream.
    bool bEndedAsLive = false;
    RTMP_LIB::SessionEnd end = RTMP_LIB::SessionEnd::kNone;
    double fDuration = 0; // seconds; 0 or below: unknown
    uint32_t nLastTs = 0; // the last audio or video timestamp in the file, ms
    long nTimeoutSec = 0; // --timeout, for the words of a run that timed out before media
};

struct Verdict {
    int code;
    std::string cause; // why, in a few words, for the log and the verdict line
};

Verdict DecideVerdict(const DownloadFacts &facts);

#endif
