#include "rtmp/liveend.h"

namespace RTMP_LIB {

void LiveEndWatch::OnConnect(bool bLive) {
    m_bLive = bLive;
    m_bMediaSeen = false;
}

bool LiveEndWatch::OnMedia(int64_t nowMs) {
    m_nLastMediaMs = nowMs;
    m_bMediaSeen = true;
    const bool cancelled = m_bPending;
    m_bPending = false;
    return cancelled;
}

LiveEndWatch::SignalResult LiveEndWatch::OnEndSignal(const char *signal, int64_t nowMs) {
    if (m_bPending)
        return SignalResult::kAlreadyPending;
    m_bPending = true;
    m_signal = signal;
    m_nEndAtMs = nowMs;
    m_nEndLastMediaMs = m_bMediaSeen ? m_nLastMediaMs : 0;
    if (WaitMs() <= 0) {
        m_bPending = false;
        return SignalResult::kEndsNow;
    }
    return SignalResult::kWindowStarted;
}

bool LiveEndWatch::OnRestart() {
    if (!m_bMediaSeen)
        return false;
    const bool cancelled = m_bPending;
    m_bPending = false;
    return cancelled;
}

SessionEnd LiveEndWatch::EndBetweenConnections() {
    if (!m_bPending)
        return SessionEnd::kNone;
    SessionEnd reason;
    PendingEnd(&reason);
    m_bPending = false;
    return reason;
}

int LiveEndWatch::WaitMs() const {
    if (m_bLive || m_nWaitMs >= kMinLiveWaitWithoutLiveMs)
        return m_nWaitMs;
    return kMinLiveWaitWithoutLiveMs;
}

// The grace window after the end signal, or the idle limit counted from the last media
// before it, whichever comes first.
int64_t LiveEndWatch::PendingEnd(SessionEnd *pReason) const {
    int64_t at = m_nEndAtMs + WaitMs();
    *pReason = SessionEnd::kLiveEnded;
    if (m_nIdleMs > 0 && m_nEndLastMediaMs != 0 && m_nEndLastMediaMs + m_nIdleMs < at) {
        at = m_nEndLastMediaMs + m_nIdleMs;
        *pReason = SessionEnd::kLiveIdle;
    }
    return at;
}

// The earliest end a live stream may have now: the pending end after an end signal, or
// the idle limit counted from the last media on this connection.
int64_t LiveEndWatch::Deadline(SessionEnd *pReason) const {
    if (m_bPending)
        return PendingEnd(pReason);
    if (m_bLive && m_nIdleMs > 0 && m_bMediaSeen) {
        *pReason = SessionEnd::kLiveIdle;
        return m_nLastMediaMs + m_nIdleMs;
    }
    *pReason = SessionEnd::kNone;
    return 0;
}

int64_t LiveEndWatch::LeftMs(int64_t nowMs) const {
    if (!m_bPending)
        return -1;
    SessionEnd reason;
    const int64_t left = PendingEnd(&reason) - nowMs;
    return left > 0 ? left : 0;
}

} // namespace RTMP_LIB
