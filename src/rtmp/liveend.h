#ifndef KELVANE_RTMP_LIVEEND_H
#define KELVANE_RTMP_LIVEEND_H

// When a live stream is over. An end signal (StreamEOF, UnpublishNotify, ...) starts a
// grace window; media or a restart signal inside it cancels it; a recorded end cancels
// it too. A live stream without media for the idle limit is over as well, and once an end
// signal came the earlier of window and idle limit ends it. The window is the stream's,
// not the connection's: it runs on across reconnects. The clock is passed in, so the
// rule is a table of events and times.

#include <cstdint>
#include <string>

#include "rtmp/sessionend.h"

namespace RTMP_LIB {

// Played without --live, a stream that ends the way live streams end is still waited
// for; nginx sends StreamEOF just before the end of a recorded file too, and its
// recorded end (Play.Complete, Play.Stop) must still be heard, so the wait is never
// shorter than this then.
constexpr int kMinLiveWaitWithoutLiveMs = 1000;

class LiveEndWatch {
  public:
    // The grace window after an end signal (0: end at once) and the idle limit (0: off),
    // set once before connecting.
    void Configure(int nWaitMs, int nIdleMs) {
        m_nWaitMs = nWaitMs;
        m_nIdleMs = nIdleMs;
    }
    // A new connection: played live or not, no media on it yet. A pending end stays.
    void OnConnect(bool bLive);
    // A media message at nowMs. True when it cancelled a pending end.
    bool OnMedia(int64_t nowMs);
    enum class SignalResult { kAlreadyPending, kWindowStarted, kEndsNow };
    SignalResult OnEndSignal(const char *signal, int64_t nowMs);
    // A restart signal; before media on this connection it means nothing. True when it
    // cancelled a pending end.
    bool OnRestart();
    // The server said all of a recorded stream was sent: the recorded rules hold.
    void OnRecordedEnd() { m_bPending = false; }
    // Between connections the pending end came due: its reason, and it is no longer
    // pending (kNone when none was).
    SessionEnd EndBetweenConnections();

    // When a live stream ends now (0: no such deadline), and why (*pReason).
    int64_t Deadline(SessionEnd *pReason) const;
    // A pending end bounds every wait instead of the time-out: no media is expected.
    bool BoundsEveryWait() const { return m_bPending; }
    // The milliseconds left before a pending end (0 when past); -1 when none is pending.
    int64_t LeftMs(int64_t nowMs) const;
    bool Pending() const { return m_bPending; }
    const std::string &Signal() const { return m_signal; }
    // The window as it applies: without --live never under kMinLiveWaitWithoutLiveMs.
    int WaitMs() const;
    bool Live() const { return m_bLive; }

  private:
    int64_t PendingEnd(SessionEnd *pReason) const;

    int m_nWaitMs = 5000;
    int m_nIdleMs = 0;
    bool m_bLive = false;
    bool m_bMediaSeen = false; // on this connection
    int64_t m_nLastMediaMs = 0;
    bool m_bPending = false;
    std::string m_signal;          // which signal, for the log
    int64_t m_nEndAtMs = 0;        // when it arrived
    int64_t m_nEndLastMediaMs = 0; // the last media before it (0: none), for the idle limit
};

} // namespace RTMP_LIB

#endif
