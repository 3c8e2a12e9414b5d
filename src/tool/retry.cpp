#include "tool/retry.h"

#include <cstdio>
#include <cstring>

namespace {

// A live stream not yet (or no longer) published: worth waiting for when the user asked
// for retries, so a recording can wait for a scheduled stream.
constexpr const char kStreamNotFound[] = "NetStream.Play.StreamNotFound";

// The words of a transient end, empty for an end another attempt cannot change.
std::string Lost(const AttemptEnd &e) {
    const RTMP_LIB::SessionEndRow &row = RTMP_LIB::DescribeEnd(e.end);
    const char *words = e.bConnected ? row.retryOnConnection : row.retryOnConnect;
    if (words == nullptr)
        return "";
    if (!row.bRetryNamesErrno)
        return words;
    return std::string(words) + " (" + strerror(e.nErrno) + ")";
}

} // namespace

RetryDecision DecideRetry(const AttemptEnd &e) {
    if (e.bInterrupted || e.bWriteFailed || e.bStopped)
        return {false, ""};
    if (e.bRefused) {
        if (e.bLive && e.status == kStreamNotFound)
            return {true, "stream not found"};
        return {false, ""};
    }
    // A live end also ends a stream played without --live that ended like one.
    if (RTMP_LIB::IsLiveEnd(e.end) || (!e.bLive && e.bEndSignalled))
        return {false, ""}; // the stream is over
    // A close before any media on the first attempt is how servers refuse a play (an
    // authorisation hook, a signed URL): asking again gets the same answer.
    bool closed = RTMP_LIB::IsServerClose(e.end);
    if (closed && e.bConnected && !e.bMediaSeen && e.bFirstAttempt)
        return {false, ""};
    std::string cause = Lost(e);
    return {!cause.empty(), cause};
}

bool RetryCounter::Take(int *pnRetry, int *pnDelayMs) {
    if (m_nRetries >= 0 && m_nUsed >= m_nRetries)
        return false;
    m_nUsed++;
    *pnRetry = m_nUsed;
    m_nDelayStep++;
    long delay;
    if (m_bDelayGiven) {
        delay = (long)m_nDelaySec * 1000;
    } else if (m_bLive) {
        delay = kLiveRetryDelayMs;
    } else {
        delay = kFirstRetryDelayMs;
        for (int i = 1; i < m_nDelayStep && delay < kMaxRetryDelayMs; i++)
            delay *= 2;
        if (delay > kMaxRetryDelayMs)
            delay = kMaxRetryDelayMs;
    }
    *pnDelayMs = (int)(delay < kMinRetryDelayMs ? kMinRetryDelayMs : delay);
    return true;
}

std::string DelayText(int nDelayMs) {
    if (nDelayMs % 1000 == 0)
        return std::to_string(nDelayMs / 1000) + " s";
    char text[32];
    snprintf(text, sizeof text, "%.1f s", nDelayMs / 1000.0);
    return text;
}

std::string RetryOrdinal(int nRetry, int nLimit) {
    if (nLimit < 0)
        return "retry " + std::to_string(nRetry) + " (no limit)";
    return "retry " + std::to_string(nRetry) + " of " + std::to_string(nLimit);
}
