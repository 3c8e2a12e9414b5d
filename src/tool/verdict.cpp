#include "tool/verdict.h"

using RTMP_LIB::ConnectRefusal;
using RTMP_LIB::DescribeEnd;
using RTMP_LIB::EndsLiveStream;
using RTMP_LIB::IsRefusedConnect;
using RTMP_LIB::SessionEnd;

namespace {

bool ReachedDuration(const DownloadFacts &f) {
    return f.fDuration <= 0 || (double)f.nLastTs >= f.fDuration * 1000.0 - kDurationToleranceMs;
}

} // namespace

Verdict DecideVerdict(const DownloadFacts &f) {
    if (f.bInterrupted)
        return {kExitIncomplete, "stopped by user"};
    // A certificate or protocol check that failed before anything new was written, or a
    // port of the other scheme: the server was never reached, also when a resume had a
    // partial file.
    if (!f.bMediaWritten && IsRefusedConnect(f.end))
        return {kExitFailed, ConnectRefusal(f.end)};
    // A refused play (a final error status before any media) is a failure, also for a
    // resume; a resume may otherwise find nothing new to write: the file held all of it.
    if (!f.bMediaWritten && !f.bEndSignalled && f.end == SessionEnd::kClosingStatus)
        return {kExitFailed, "server refused the play"};
    // Nothing ended: the server never sent media within the time-out (a live name nobody
    // publishes, a server that stalls before the play).
    if (!f.bMediaWritten && !f.bResuming && f.end == SessionEnd::kTimedOut)
        return {kExitFailed, "no media within " + std::to_string(f.nTimeoutSec) + " s"};
    if (!f.bMediaWritten && !f.bResuming)
        return {kExitFailed, "nothing was written"};
    if (f.bLive || f.bEndedAsLive)
        return EndsLiveStream(f.end) ? Verdict{kExitComplete, "live stream ended"}
                                     : Verdict{kExitIncomplete, DescribeEnd(f.end).cutShort};
    if (!f.bEndSignalled)
        return {kExitIncomplete, DescribeEnd(f.end).cutShort};
    if (!ReachedDuration(f))
        return {kExitIncomplete, "server ended the stream before its duration"};
    return {kExitComplete, "complete"};
}
