#ifndef KELVANE_RTMP_SESSIONEND_H
#define KELVANE_RTMP_SESSIONEND_H

// Why a session stopped reading, and what each end means: one row per end, read by the
// session (is a failed read an error?), the retry rule and the verdict alike. Adding an
// end is one value here and one row in sessionend.cpp.

namespace RTMP_LIB {

// Why a session stopped reading: the first cause recorded after Connect wins. The tool
// turns it into its verdict (complete, possibly incomplete, failed).
enum class SessionEnd {
    kNone,          // still connected, or closed by the caller
    kServerClosed,  // the server closed the TCP connection (end of file on the socket)
    kSocketError,   // a receive or send failed (reset, unreachable, ...): with its errno
    kTimedOut,      // no media for the time-out, or a connect/handshake past it
    kInterrupted,   // the interrupt flag was raised while waiting
    kClosingStatus, // a final onStatus (the session's last status code)
    kCloseCommand,  // the server's "close" command
    kLiveEnded,     // a live stream signalled its end and nothing resumed it in the window
    kLiveIdle,      // a live stream sent no media for the idle limit
    kTlsRefused,    // the TLS handshake failed a check (certificate, host name, protocol)
    kPlainRtmpPort, // rtmps to a port that answers the plain RTMP handshake
    kTlsPort,       // plain RTMP to a port that answers with TLS
    kCount,         // not an end: the number of them
};

// What kind of thing an end is.
enum class EndKind {
    kNotEnded,       // no end recorded
    kLost,           // the connection failed (reset, time-out): the stream may go on
    kServerClose,    // the server closed the connection: a live stream's end, a recorded one cut
    kStopStatus,     // the server stopped the stream with a final status
    kLiveEnd,        // a live stream's planned end: its end signal unanswered, or its idle limit
    kUser,           // the user's interrupt
    kRefusedConnect, // refused before the session began: the same answer every time
};

struct SessionEndRow {
    SessionEnd end;
    EndKind kind;
    const char *name; // the enumerator's name, for logs and tests
    // The verdict's words for a download it cut short; for a refused connect, why.
    const char *cutShort;
    // A retry's words after it ended a connection, or the connect itself; nullptr: an
    // end another attempt cannot change, not retried.
    const char *retryOnConnection;
    const char *retryOnConnect;
    bool bRetryNamesErrno; // the retry's words end with the errno's text
};

const SessionEndRow &DescribeEnd(SessionEnd end);

// A live stream's planned end (its window, its idle limit).
inline bool IsLiveEnd(SessionEnd end) {
    return DescribeEnd(end).kind == EndKind::kLiveEnd;
}
// The server closed the connection, by TCP or its "close" command.
inline bool IsServerClose(SessionEnd end) {
    return DescribeEnd(end).kind == EndKind::kServerClose;
}
// A live stream is over when it signalled its end and did not come back in the window,
// when it stayed idle past --live-idle, or when the server closed the connection
// (cleanly: a reset or a time-out is a loss).
inline bool EndsLiveStream(SessionEnd end) {
    return IsLiveEnd(end) || IsServerClose(end);
}
// A read cut short by a planned end or by the user is not an error of the stream.
inline bool IsEndOnPurpose(SessionEnd end) {
    const EndKind kind = DescribeEnd(end).kind;
    return kind == EndKind::kLiveEnd || kind == EndKind::kUser;
}
// Refused before the session began: another attempt gets the same answer.
inline bool IsRefusedConnect(SessionEnd end) {
    return DescribeEnd(end).kind == EndKind::kRefusedConnect;
}
// Why a connection was refused before the session began (a TLS check, a port of the
// other scheme), in the verdict's words; nullptr for any other end.
inline const char *ConnectRefusal(SessionEnd end) {
    return IsRefusedConnect(end) ? DescribeEnd(end).cutShort : nullptr;
}

} // namespace RTMP_LIB

#endif
