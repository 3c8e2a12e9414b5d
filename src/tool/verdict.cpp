#include "tool/verdict.h"

using RTMP_LIB::ConnectRefusal;
using RTMP_LIB::DescribeEnd;
using RTMP_LIB::EndsLiveStream;
using RTMP_LIB::IsLiveEnd;
using RTMP_LIB::IsRefusedConnect;
using RTMP_LIB::SessionEnd;

namespace {

constexpr char kStoppedByUser[] = "stopped by user";

bool ReachedDuration(const DownloadFacts &f) {
    return f.fDuration <= 0 || (double)f.nLastTs >= f.fDuration * 1000.0 - kDurationToleranceMs;
}

Verdict Complete(const std::string &cause, EndNote note = EndNote::kNone) {
    return {kExitComplete, VerdictKind::kComplete, cause, note, false};
}

Verdict Incomplete(const std::string &cause, EndNote note = EndNote::kMayBeIncomplete) {
    return {kExitIncomplete, VerdictKind::kIncomplete, cause, note, false};
}

Verdict Failed(const std::string &cause, EndNote note = EndNote::kNoMedia) {
    return {kExitFailed, VerdictKind::kFailed, cause, note, false};
}

Verdict StoppedByUser(EndNote note) {
    return {kExitIncomplete, VerdictKind::kStoppedByUser, kStoppedByUser, note, false};
}

// A run that got as far as the end of its download loop.
Verdict JudgeEnd(const DownloadFacts &f, bool endedAsLive) {
    // A corrupt aggregate, or a continuation that could not be made, ends the download
    // where the file still holds whole tags: a loss.
    const SessionEnd end = f.bStreamFailed && !f.bInterrupted ? SessionEnd::kSocketError : f.end;
    const bool resuming = f.bResumed || f.bContinuing;
    if (f.bInterrupted)
        return StoppedByUser(EndNote::kMayBeIncomplete);
    // A certificate or protocol check that failed before anything new was written, or a
    // port of the other scheme: the server was never reached, also when a resume had a
    // partial file.
    if (!f.bMediaWritten && IsRefusedConnect(end))
        return Failed(ConnectRefusal(end));
    // A refused play (a final error status before any media) is a failure, also for a
    // resume; a resume may otherwise find nothing new to write: the file held all of it.
    if (!f.bMediaWritten && !f.bEndSignalled && end == SessionEnd::kClosingStatus)
        return Failed("server refused the play");
    // Nothing ended: the server never sent media within the time-out (a live name nobody
    // publishes, a server that stalls before the play).
    if (!f.bMediaWritten && !resuming && end == SessionEnd::kTimedOut)
        return Failed("no media within " + std::to_string(f.nTimeoutSec) + " s");
    if (!f.bMediaWritten && !resuming)
        return Failed("nothing was written");
    if (f.bLive || endedAsLive)
        return EndsLiveStream(end) ? Complete("live stream ended")
                                   : Incomplete(DescribeEnd(end).cutShort);
    if (!f.bEndSignalled)
        return Incomplete(DescribeEnd(end).cutShort);
    if (!ReachedDuration(f))
        return Incomplete("server ended the stream before its duration");
    return Complete("complete");
}

} // namespace

Verdict DecideVerdict(const DownloadFacts &f) {
    if (f.bSetUpFailed)
        return Failed("", EndNote::kNone);
    // A reader that quit (EPIPE) cut the download short too.
    if (f.bWriteFailed) {
        const char *cause = "writing the output failed";
        return f.bMediaWritten || f.bResumed || f.nWriteErrno == EPIPE
                   ? Incomplete(cause, EndNote::kNone)
                   : Failed(cause, EndNote::kNone);
    }
    // A connect that failed: an interrupt is the user's stop, anything else a failure.
    if (f.bConnectFailed) {
        if (f.bInterrupted)
            return StoppedByUser(EndNote::kStoppedConnecting);
        const char *refusal = ConnectRefusal(f.end);
        return Failed(refusal != nullptr ? refusal : "could not connect", EndNote::kNone);
    }
    // A partial file of another stream was said so where it was found: skipping
    // keyframes cannot help it, and there is no advice to give.
    if (f.bResumeChecked && f.bStreamFailed && !f.bContinuing)
        return Failed("the resume could not be made",
                      f.bResumeOfAnotherStream ? EndNote::kNone : EndNote::kResumeAdvice);
    if (f.bStopped)
        return Complete("", EndNote::kStoppedAfter);
    const bool endedAsLive =
        !f.bLive && !f.bEndSignalled && (IsLiveEnd(f.end) || f.bLiveEndPending);
    Verdict v = JudgeEnd(f, endedAsLive);
    v.bEndedAsLive = endedAsLive;
    return v;
}
