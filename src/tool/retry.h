#ifndef KELVANE_TOOL_RETRY_H
#define KELVANE_TOOL_RETRY_H

// Which endings of a connection are worth another attempt, and how long to wait first.
// Transient failures are retried (a refused or reset connect, a time-out, a connection
// lost during media); answers that another attempt cannot change are not (a refused
// play, a bad command line, a local write error, the user's interrupt).

#include <string>

#include "rtmp/sessionend.h"

// Rule: the delay before a retry. --retry-delay S waits S seconds each time, but never
// less than kMinRetryDelayMs, so a server that is down cannot make the retries a busy
// loop. Without it a live stream waits kLiveRetryDelayMs each time: what a live
// recording misses is lost, so it must be back within about a second of the server. A
// recorded stream loses nothing by waiting: 1 s, each further delay twice as long,
// never more than 60 s. An attempt on which media arrived starts the delays again from
// the first.
constexpr int kMinRetryDelayMs = 100;
constexpr int kLiveRetryDelayMs = 1000;
constexpr int kFirstRetryDelayMs = 1000;
constexpr int kMaxRetryDelayMs = 60000;
// Rule: after this much media in one attempt the retry count starts again.
constexpr unsigned int kRetryCountResetMs = 30000;

// How one attempt ended, as far as a retry cares.
struct AttemptEnd {
    bool bLive = false;
    bool bConnected = false; // Connect succeeded (TCP, handshake, connect command)
    bool bFirstAttempt = false;
    bool bInterrupted = false;
    bool bWriteFailed = false;
    bool bStopped = false;      // --stop-after reached
    bool bRefused = false;      // "_error" or an onStatus of level "error"
    bool bEndSignalled = false; // a recorded stream's end
    bool bMediaSeen = false;    // media arrived on this connection
    RTMP_LIB::SessionEnd end = RTMP_LIB::SessionEnd::kNone;
    int nErrno = 0;
    std::string status; // the server's last onStatus code
};

struct RetryDecision {
    bool bRetry;
    std::string cause; // for the WARNING: what went wrong
};

RetryDecision DecideRetry(const AttemptEnd &end);

// Counts the retries of --retries N (-1: without limit) and gives each one's delay.
class RetryCounter {
  public:
    RetryCounter(int nRetries, bool bDelayGiven, int nDelaySec, bool bLive = false)
        : m_nRetries(nRetries), m_bDelayGiven(bDelayGiven), m_nDelaySec(nDelaySec), m_bLive(bLive) {
    }
    // Takes the next retry: false when none is left; else its number and delay.
    bool Take(int *pnRetry, int *pnDelayMs);
    // The count starts again (after kRetryCountResetMs of media in one attempt).
    void Reset() { m_nUsed = 0; }
    // An attempt delivered media: the next delay is the first one again.
    void RestartDelays() { m_nDelayStep = 0; }
    int Limit() const { return m_nRetries; }

  private:
    int m_nRetries;
    bool m_bDelayGiven;
    int m_nDelaySec;
    bool m_bLive;
    int m_nUsed = 0;
    int m_nDelayStep = 0; // delays taken since the last attempt with media
};

// How a delay reads in the log: "2 s", or "0.1 s" below a second or between two.
std::string DelayText(int nDelayMs);

// "retry 2 of 5" or "retry 2 (no limit)".
std::string RetryOrdinal(int nRetry, int nLimit);

#endif
