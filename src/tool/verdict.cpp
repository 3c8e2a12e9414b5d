#include "tool/verdict.h"

using RTMP_LIB::SessionEnd;

namespace {

// A live stream is over when it signalled its end and did not come back in the window,
// when it stayed idle past --live-idle, or when the server closed the connection
// (cleanly: a reset or a time-out is a loss).
bool LiveStreamEnded(SessionEnd end) {
    return end == SessionEnd::kLiveEnded || end == SessionEnd::kLiveIdle ||
           end == SessionEnd::kServerClosed || end == SessionEnd::kCloseCommand;
}

bool ReachedDuration(const DownloadFacts &f) {
    return f.fDuration <= 0 || (double)f.nLastTs >= f.fDuration * 1000.0 - kDurationToleranceMs;
}

bool IsRefusedConnect(SessionEnd end) {
    return end == SessionEnd::kTlsRefused || end == SessionEnd::kPlainRtmpPort ||
           end == SessionEnd::kTlsPort;
}

const char *LossCause(SessionEnd end) {
    switch (end) {
    case SessionEnd::kTimedOut:
        return "timed out";
    case SessionEnd::kSocketError:
        return "connection lost";
    case SessionEnd::kServerClosed:
    case SessionEnd::kCloseCommand:
        return "server closed the connection before the end of the stream";
    case SessionEnd::kClosingStatus:
        return "server stopped the stream before its end";
    case SessionEnd::kTlsRefused:
    case SessionEnd::kPlainRtmpPort:
    case SessionEnd::kTlsPort:
        return ConnectRefusal(end);
    default:
        return "stream ended without an end signal";
    }
}

} // namespace

const char *ConnectRefusal(SessionEnd end) {
    switch (end) {
    case SessionEnd::kTlsRefused:
        return "secure connection refused";
    case SessionEnd::kPlainRtmpPort:
        return "this port speaks plain RTMP: use rtmp://";
    case SessionEnd::kTlsPort:
        return "this port speaks TLS: use rtmps://";
    default:
        return nullptr;
    }
}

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
        return LiveStreamEnded(f.end) ? Verdict{kExitComplete, "live stream ended"}
                                      : Verdict{kExitIncomplete, LossCause(f.end)};
    if (!f.bEndSignalled)
        return {kExitIncomplete, LossCause(f.end)};
    if (!ReachedDuration(f))
        return {kExitIncomplete, "server ended the stream before its duration"};
    return {kExitComplete, "complete"};
}
