#ifndef KELVANE_RTMP_TRANSPORT_H
#define KELVANE_RTMP_TRANSPORT_H

// The session's transport: the TCP connect to each of the host's addresses, TLS for
// rtmps, receives through the page-aligned buffer, sends, and the bounded waits that
// every one of them goes through. The CRTMP members behind them are defined in
// transport.cpp.

namespace RTMP_LIB {

// Size of the session's receive buffer, which every read goes through: large enough
// that a recv takes what the server sent in one go (a few dozen chunks of 4096 bytes).
constexpr int RTMP_BUFFER_SIZE = 256 * 1024;
// A wait looks at the interrupt flag at least this often, so a signal stops it quickly.
constexpr int kInterruptPollMs = 200;
// Rule: when no media has come this long after the play went out, the wait is told once
// (INFO), so a user waiting on a live name nobody publishes learns why it is silent.
constexpr int kMediaWaitNoticeMs = 5000;
// Rule: the handshakes (TLS and RTMP) must be done this long after the TCP connection is
// made, or within --timeout when that is shorter: a server that accepts and stays silent
// is not waited for as long as a stream may take to start.
constexpr int kHandshakeWaitSec = 10;
// Rule: rtmps to a server that closed on the ClientHello: a fresh connection with the
// plain handshake's first bytes tells, within this long, whether the port speaks plain
// RTMP.
constexpr int kSchemeProbeMs = 2000;

// errno, for log lines.
int GetSockError();

} // namespace RTMP_LIB

#endif
