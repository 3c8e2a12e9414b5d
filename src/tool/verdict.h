#ifndef KELVANE_TOOL_VERDICT_H
#define KELVANE_TOOL_VERDICT_H

// The one rule that turns how a download ended into its exit code: complete (0), failed
// (1) or possibly incomplete (2), with its cause and what the driver says about it.
// Scripts act on that code, so it must never call a cut-off download complete, nor a
// complete one cut off.

#include <cerrno>
#include <cstdint>
#include <string>

#include "rtmp/sessionend.h"

enum ExitCode { kExitComplete = 0, kExitFailed = 1, kExitIncomplete = 2 };

// Rule: a recorded stream whose end was signalled is complete when its last audio or
// video timestamp lies within this much of the duration (servers leave out the last
// frame or two: nginx never sends an MP4's last two AAC frames).
constexpr double kDurationToleranceMs = 1000.0;

// What the driver knows once the run has ended.
struct DownloadFacts {
    // How the run stopped short of the download loop's end, when it did.
    bool bSetUpFailed = false;   // the output could not be started
    bool bWriteFailed = false;   // writing the output failed ...
    int nWriteErrno = 0;         // ... with this errno (EPIPE: the reader quit)
    bool bConnectFailed = false; // the last attempt did not connect, and no retry followed

    bool bLive = false;
    bool bResumed = false;    // the output continues a partial file (--resume, a continuation)
    bool bContinuing = false; // a retry continued what this run wrote
    bool bInterrupted = false;
    bool bStopped = false;      // --stop-after reached
    bool bMediaWritten = false; // an audio or video tag was written in this run
    // The last read failed: a corrupt aggregate, or with the resume checks on
    // (bResumeChecked) a stream that does not match the partial file.
    bool bStreamFailed = false;
    bool bResumeChecked = false;
    bool bResumeOfAnotherStream = false; // ... the partial file is another stream's, said so
    bool bEndSignalled = false;          // the server said the recorded stream is over
    bool bLiveEndPending = false;        // a live end signal that nothing answered yet
    RTMP_LIB::SessionEnd end = RTMP_LIB::SessionEnd::kNone;
    double fDuration = 0; // seconds; 0 or below: unknown
    uint32_t nLastTs = 0; // the last audio or video timestamp in the file, ms
    long nTimeoutSec = 0; // --timeout, for the words of a run that timed out before media
};

// What the verdict line says: its texts follow the kind, never the cause's words.
enum class VerdictKind { kComplete, kStoppedByUser, kIncomplete, kFailed };

// What the driver says about the end before the verdict line.
enum class EndNote {
    kNone,
    kResumeAdvice,      // the resume could not be made: which --skip to try
    kStoppedAfter,      // --stop-after was reached
    kNoMedia,           // why nothing was written (ERROR)
    kMayBeIncomplete,   // the possibly incomplete download's WARNING, with its advice
    kStoppedConnecting, // the user stopped the run while it connected (WARNING)
};

struct Verdict {
    int code;
    VerdictKind kind;
    std::string cause; // why, in a few words, for the log and the verdict line
    EndNote note;
    // Played without --live, the stream ended the way live streams end (a live end
    // signal and no recorded end): judged as a live stream, and said so once.
    bool bEndedAsLive;
};

Verdict DecideVerdict(const DownloadFacts &facts);

#endif
