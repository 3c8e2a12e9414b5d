#include "rtmp/transport.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/log.h"
#include "rtmp/commands.h"
#include "rtmp/handshake.h"
#include "rtmp/rtmp.h"

namespace RTMP_LIB {

int GetSockError() {
    return errno;
}

int64_t CRTMP::MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- Bounded waits ----

namespace {
// Descriptor 0 means "not connected" in the session, so a socket that the system hands
// out as 0 (standard input closed) is moved to another number.
int AvoidDescriptorZero(int fd) {
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD, 1);
    close(fd);
    return moved;
}

// A receive that did not happen because its wait ended the session (cause recorded).
constexpr ssize_t kWaitEnded = -2;

// Which deadline a wait meets first.
enum class Deadline { kTimeout, kHandshake, kEnd };

// When the current wait must end (0: never): the time-out counted from the last media
// message, or the handshake's or the end deadline when that comes first (*pWhich). Only
// media moves the time-out, so control messages, pings and a trickle of bytes cannot
// extend it. Once a live stream signalled its end no media is expected: its window (or
// the idle limit), not the time-out, bounds every wait, those of a reconnect inside it
// too (a reconnect's handshake keeps its own wait).
int64_t WaitDeadline(const CRTMP &r, Deadline *pWhich, SessionEnd *pEndReason = nullptr) {
    int64_t deadline = 0;
    *pWhich = Deadline::kTimeout;
    SessionEnd endReason = SessionEnd::kNone;
    const int64_t endDeadline = r.m_liveEnd.Deadline(&endReason);
    if (pEndReason != nullptr)
        *pEndReason = endReason;
    if (r.m_nTimeout > 0 && !r.m_liveEnd.BoundsEveryWait())
        deadline = r.m_nLastMediaMs + (int64_t)r.m_nTimeout * 1000;
    const int64_t others[] = {r.m_nHandshakeDeadlineMs, endDeadline};
    const Deadline kinds[] = {Deadline::kHandshake, Deadline::kEnd};
    for (int i = 0; i < 2; i++) {
        if (others[i] != 0 && (deadline == 0 || others[i] < deadline)) {
            deadline = others[i];
            *pWhich = kinds[i];
        }
    }
    return deadline;
}

// Before the first media of a run, a wait that has lasted kMediaWaitNoticeMs since the
// play went out says what it waits for, once. A live name nobody publishes is the usual
// cause; without --live the stream may still be a live one.
void TellMediaWait(CRTMP &r, const char *function) {
    if (r.m_outcome.bMediaSeen)
        r.m_bMediaWaitTold = true;
    if (r.m_bMediaWaitTold || r.m_nPlaySentMs == 0 ||
        CRTMP::MonotonicMs() - r.m_nPlaySentMs < kMediaWaitNoticeMs)
        return;
    r.m_bMediaWaitTold = true;
    const char *app = r.m_strApp != nullptr ? r.m_strApp : "";
    const char *name = r.m_strPlaypath != nullptr ? r.m_strPlaypath : "";
    if (r.m_bLiveStream)
        Log(LOG_LEVEL_INFO, "%s, waiting for media on %s/%s: nobody may be publishing it", function,
            app, name);
    else
        Log(LOG_LEVEL_INFO,
            "%s, waiting for media on %s/%s: the server has sent none yet (a live stream: "
            "nobody may be publishing it)",
            function, app, name);
}

// Ends the session when the interrupt flag is up or the deadline has passed (true);
// otherwise sets how long the next poll may last.
bool EndIfWaitIsOver(CRTMP &r, const char *function, int *pSliceMs) {
    if (!r.m_bMediaWaitTold)
        TellMediaWait(r, function);
    if (r.Interrupted()) {
        Log(LOG_LEVEL_DEBUG, "%s, interrupted", function);
        r.CloseFor(SessionEnd::kInterrupted);
        return true;
    }
    Deadline which = Deadline::kTimeout;
    SessionEnd endReason = SessionEnd::kNone;
    const int64_t deadline = WaitDeadline(r, &which, &endReason);
    *pSliceMs = kInterruptPollMs;
    if (deadline == 0)
        return false;
    const int64_t left = deadline - CRTMP::MonotonicMs();
    if (left > 0) {
        if (left < *pSliceMs)
            *pSliceMs = (int)left;
        return false;
    }
    // The end deadline is a planned end (a live stream's window, its idle limit).
    if (which == Deadline::kEnd) {
        r.CloseFor(endReason);
        return true;
    }
    if (which == Deadline::kHandshake)
        Log(LOG_LEVEL_ERROR, "%s, handshake not done within %d s, giving up", function,
            kHandshakeWaitSec);
    else if (r.m_outcome.bMediaSeen)
        Log(LOG_LEVEL_ERROR, "%s, no media for %ld s, giving up", function, r.m_nTimeout);
    else
        Log(LOG_LEVEL_ERROR, "%s, timed out after %ld s", function, r.m_nTimeout);
    r.CloseFor(SessionEnd::kTimedOut);
    return true;
}

// The caller's work before a wait (the tool writes out what it has gathered), also in
// the middle of a message whose rest has not arrived. False (the session closed) when
// that work failed: a failed write ends the download rather than the wait.
bool BeforeWait(CRTMP &r, int *pSliceMs) {
    if (!r.Options().beforeWait || r.Options().beforeWait(pSliceMs))
        return true;
    Log(LOG_LEVEL_DEBUG, "%s, the work before a wait failed, closing", __FUNCTION__);
    r.Close();
    return false;
}

// Waits until the socket is ready for events (or has an error to report), looking at
// the flag and the deadline before every slice. False: the wait ended the session.
bool AwaitSocket(CRTMP &r, short events, const char *function) {
    while (true) {
        int sliceMs = kInterruptPollMs;
        if (EndIfWaitIsOver(r, function, &sliceMs) || !BeforeWait(r, &sliceMs))
            return false;
        pollfd p = {r.m_socket, events, 0};
        // 0 is a slice without news; EINTR a signal, whose flag the next round looks at.
        const int ready = poll(&p, 1, sliceMs);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

// Rule: while the stream plays into an output that can wait, the kernel wakes the wait
// only once m_nWakeBytes are there (or the slice ends): a live stream's small messages
// are taken a slice's worth at a time, not one wakeup each. Control messages are then
// answered within a slice; every deadline is looked at as before.
void AskForWakeBytes(CRTMP &r) {
    if (r.m_bWakeBytesSet || !r.m_bPlaying || r.m_nWakeBytes <= 0)
        return;
    r.m_bWakeBytesSet = true;
    if (setsockopt(r.m_socket, SOL_SOCKET, SO_RCVLOWAT, &r.m_nWakeBytes, sizeof r.m_nWakeBytes) !=
        0)
        Log(LOG_LEVEL_DEBUG, "%s, couldn't set SO_RCVLOWAT: %d (%s)", __FUNCTION__, GetSockError(),
            strerror(GetSockError()));
}

// One receive into the session's buffer (or into buf) within the deadline: the byte
// count, 0 at the end of the stream, -1 on an error (errno), or kWaitEnded. The flag and
// the deadline are looked at before every recv, so a server that keeps bytes coming
// without media still meets the deadline; bytes already there cost no poll, unless the
// receive before found the kernel's buffer emptied (then one poll, and no empty recv).
ssize_t ReceiveWithinDeadline(CRTMP &r, const char *function, char *buf = nullptr, size_t len = 0) {
    if (buf == nullptr) {
        buf = r.m_pBuffer;
        len = RTMP_BUFFER_SIZE;
    }
    while (true) {
        int sliceMs = kInterruptPollMs;
        if (EndIfWaitIsOver(r, function, &sliceMs))
            return kWaitEnded;
        short waitFor = POLLIN;
        const ssize_t nBytes = r.ReceiveSome(buf, len, &waitFor);
        if (nBytes >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return nBytes;
        if (!BeforeWait(r, &sliceMs))
            return kWaitEnded;
        // Ends early on bytes, an error or a signal (EINTR), all looked at above. A slice
        // without news leaves the socket drained: the next round waits again, no recv;
        // unless the wait waits for many bytes at once, and fewer may be there.
        if (waitFor == POLLIN)
            AskForWakeBytes(r);
        pollfd p = {r.m_socket, waitFor, 0};
        if (poll(&p, 1, sliceMs) != 0 || r.m_bWakeBytesSet)
            r.m_bSocketDrained = false;
    }
}

// ---- TCP connect ----

enum class Attempt { kConnected, kNextAddress, kGiveUp };

// The host's addresses, IPv6 and IPv4, in the resolver's order of preference (its own
// rules and /etc/gai.conf); nullptr (logged) when there are none. No AI_ADDRCONFIG: it
// hides ::1 on a machine whose only IPv6 address is the loopback one, and an address
// the machine cannot reach fails at once and hands over to the next.
addrinfo *ResolveHost(const char *hostname, unsigned int port) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", port & 0xffff);
    addrinfo *list = nullptr;
    int rc = hostname == nullptr ? EAI_NONAME : getaddrinfo(hostname, service, &hints, &list);
    if (rc != 0 || list == nullptr) {
        // The resolver's own words: no such name, a temporary failure, no address.
        const char *reason = rc == EAI_SYSTEM ? strerror(errno)
                             : rc != 0        ? gai_strerror(rc)
                                              : "no address";
        Log(LOG_LEVEL_ERROR, "Problem accessing the DNS. (addr: %s): %s",
            hostname ? hostname : "(null)", reason);
        return nullptr;
    }
    return list;
}

// The address as a URL writes it, for the log: "127.0.0.1:1935", "[::1]:1935".
std::string AddressText(const addrinfo &address) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "(unknown)";
    if (address.ai_family == AF_INET6)
        return std::string("[") + host + "]:" + service;
    return std::string(host) + ":" + service;
}

// A failed address that another one follows is only a warning: the next may well answer
// (a host with an IPv6 address whose server listens on IPv4 only).
int FailedAddressLevel(const addrinfo &address) {
    return address.ai_next != nullptr ? LOG_LEVEL_WARNING : LOG_LEVEL_ERROR;
}

// One address: a non-blocking connect, waited for like every other wait, so a dropped
// SYN ends at the deadline instead of after the system's retries, and the interrupt
// flag stops it. The socket is blocking again once connected.
Attempt ConnectToAddress(CRTMP &r, const addrinfo &address, const char *function, int *pError) {
    int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd >= 0)
        fd = AvoidDescriptorZero(fd);
    if (fd < 0) {
        // A kernel without IPv6 refuses its sockets; the host's IPv4 addresses may follow.
        *pError = GetSockError();
        Log(FailedAddressLevel(address), "%s, failed to create socket. Error: %d (%s), address %s",
            function, *pError, strerror(*pError), AddressText(address).c_str());
        return Attempt::kNextAddress;
    }
    r.m_socket = fd;
    // The set-up is a chain of small commands, each waiting for the server's reply:
    // with Nagle's algorithm each one could wait for the server's delayed ACK first.
    int nNoDelay = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof nNoDelay) != 0)
        Log(LOG_LEVEL_DEBUG, "%s, couldn't set TCP_NODELAY: %d (%s)", function, GetSockError(),
            strerror(GetSockError()));
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int nError = 0;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        nError = GetSockError();
        if (nError == EINPROGRESS || nError == EINTR) {
            if (!AwaitSocket(r, POLLOUT, function))
                return Attempt::kGiveUp;
            socklen_t len = sizeof nError;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &len) != 0)
                nError = GetSockError();
        }
    }
    if (nError != 0) {
        *pError = nError;
        Log(FailedAddressLevel(address), "%s, failed to connect socket. Error: %d (%s), address %s",
            function, nError, strerror(nError), AddressText(address).c_str());
        r.Close();
        return Attempt::kNextAddress;
    }
    fcntl(fd, F_SETFL, flags);
    return Attempt::kConnected;
}

// rtmps: TLS over the connected socket, its handshake waited for like every other wait.
// A server that does not speak TLS is named when it is plain RTMP: by its answer, or,
// when it closed without one, by asking it for the plain handshake.
bool StartTls(CRTMP &r) {
    TlsStart result = TlsStart::kRefused;
    r.m_pTls = TlsChannel::Start(
        r.m_socket, r.m_strHostname, r.Options().tls,
        [&r](short events) { return AwaitSocket(r, events, "Connect"); }, &result);
    switch (result) {
    case TlsStart::kOk:
        return true;
    case TlsStart::kRefused:
        r.CloseFor(SessionEnd::kTlsRefused);
        return false;
    case TlsStart::kPlainRtmp:
        r.CloseFor(SessionEnd::kPlainRtmpPort);
        return false;
    case TlsStart::kLost:
        r.CloseFor(SessionEnd::kSocketError, errno);
        return false;
    case TlsStart::kClosedUnanswered: {
        const int nError = errno;
        r.Close();
        char hello[1 + kHandshakeBlockSize] = {(char)kHandshakeVersion};
        if (r.FirstByteOfAnswer(hello, sizeof hello) == kHandshakeVersion) {
            Log(LOG_LEVEL_ERROR,
                "Connect, this port speaks plain RTMP: use rtmp:// (%s closed the TLS handshake "
                "and answers an RTMP one)",
                r.m_strHostname);
            r.CloseFor(SessionEnd::kPlainRtmpPort);
        } else {
            Log(LOG_LEVEL_ERROR,
                "Connect, connection lost during the TLS handshake with %s: %d (%s)",
                r.m_strHostname, nError, strerror(nError));
            r.CloseFor(SessionEnd::kSocketError, nError);
        }
        return false;
    }
    case TlsStart::kWaitEndedUnanswered:
        // The wait recorded its cause; a plain RTMP server answers a ClientHello, so
        // silence only hints at it.
        if (r.m_outcome.end == SessionEnd::kTimedOut)
            Log(LOG_LEVEL_ERROR,
                "Connect, no answer to the TLS handshake: this port may speak plain RTMP: use "
                "rtmp://");
        break;
    case TlsStart::kWaitEnded:
        break; // the wait recorded its cause
    }
    r.Close();
    return false;
}

} // namespace

// The TCP connection to the host, by each of its addresses in turn.
bool CRTMP::ConnectSocket() {
    addrinfo *addresses = ResolveHost(m_strHostname, m_nPort);
    if (addresses == nullptr)
        return false;
    const bool connected = ConnectToAddresses(addresses);
    freeaddrinfo(addresses);
    if (!connected)
        return false;
    // A silent server is given less than a stream's time-out; a shorter --timeout ends
    // the wait first by itself.
    if (m_nTimeout <= 0 || m_nTimeout > kHandshakeWaitSec)
        m_nHandshakeDeadlineMs = MonotonicMs() + (int64_t)kHandshakeWaitSec * 1000;
    m_nPeerAddressLen = sizeof m_peerAddress;
    if (getpeername(m_socket, (sockaddr *)&m_peerAddress, &m_nPeerAddressLen) != 0)
        m_nPeerAddressLen = 0;
    if (m_nProtocol != RTMP_PROTOCOL_RTMPS)
        return true;
    return StartTls(*this);
}

// A connection of its own to the server last connected, that sends hello and waits for
// the first byte of the answer: a server that closed without a word is asked whether it
// speaks the other scheme. Within kSchemeProbeMs and the session's deadline; the
// interrupt flag stops it. The byte, or -1.
int CRTMP::FirstByteOfAnswer(const char *hello, size_t len) {
    if (m_nPeerAddressLen == 0)
        return -1;
    const sockaddr *address = (const sockaddr *)&m_peerAddress;
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    Deadline which = Deadline::kTimeout;
    int64_t until = MonotonicMs() + kSchemeProbeMs;
    const int64_t deadline = WaitDeadline(*this, &which);
    if (deadline != 0 && deadline < until)
        until = deadline;
    size_t sent = 0;
    unsigned char first = 0;
    int answer = -1;
    bool going = connect(fd, address, m_nPeerAddressLen) == 0 || errno == EINPROGRESS;
    while (going && !Interrupted()) {
        const int64_t left = until - MonotonicMs();
        if (left <= 0)
            break;
        pollfd p = {fd, (short)(sent < len ? POLLOUT : POLLIN), 0};
        const int ready = poll(&p, 1, left < kInterruptPollMs ? (int)left : kInterruptPollMs);
        if (ready <= 0) {
            going = ready == 0 || errno == EINTR;
            continue;
        }
        const ssize_t n =
            sent < len ? send(fd, hello + sent, len - sent, MSG_NOSIGNAL) : recv(fd, &first, 1, 0);
        if (n < 0) {
            going = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        } else if (sent < len) {
            sent += (size_t)n;
        } else {
            answer = n == 1 ? first : -1;
            going = false;
        }
    }
    close(fd);
    return answer;
}

// The addresses tried in turn within the one time-out, then the socket's backstop
// time-outs. Its messages name Connect, whose step it is.
bool CRTMP::ConnectToAddresses(const addrinfo *addresses) {
    static const char kFunction[] = "Connect";
    Attempt attempt = Attempt::kNextAddress;
    int nError = 0;
    for (const addrinfo *a = addresses; a != nullptr && attempt == Attempt::kNextAddress;
         a = a->ai_next)
        attempt = ConnectToAddress(*this, *a, kFunction, &nError);
    if (attempt != Attempt::kConnected) {
        // Every address failed; a wait that ended the attempt has recorded its own cause.
        CloseFor(SessionEnd::kSocketError, nError);
        return false;
    }

    // Backstops only: receives and sends wait in poll, bounded by the deadline, and
    // never block in the call itself.
    timeval tv;
    tv.tv_sec = m_nTimeout;
    tv.tv_usec = 0;
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        Log(LOG_LEVEL_ERROR, "%s, Setting socket timeout to %ds failed!", kFunction,
            (int)tv.tv_sec);
    return true;
}

ssize_t CRTMP::ReceiveSome(char *buffer, size_t len, short *pWaitFor) {
    if (m_pTls)
        return m_pTls->Receive(buffer, len, pWaitFor);
    *pWaitFor = POLLIN;
    // Rule: a receive that took less than it asked for emptied the kernel's buffer; the
    // one after it would find nothing, so it says EAGAIN without asking and the caller
    // waits in poll first (a live stream's messages come one at a time: one system call
    // each saved). TLS keeps records of its own and always asks.
    if (m_bSocketDrained) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t nBytes = recv(m_socket, buffer, len, MSG_DONTWAIT);
    m_bSocketDrained = nBytes > 0 && (size_t)nBytes < len;
    return nBytes;
}

ssize_t CRTMP::SendSome(const char *buffer, size_t len, short *pWaitFor) {
    if (m_pTls)
        return m_pTls->Send(buffer, len, pWaitFor);
    *pWaitFor = POLLOUT;
    // MSG_NOSIGNAL: a server that has gone away gives an error here, not a SIGPIPE that
    // ends the process. MSG_DONTWAIT: a server that stops reading is waited for, within
    // the deadline.
    return send(m_socket, buffer, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool CRTMP::WriteN(const char *buffer, int n) {
    const char *ptr = buffer;
    while (n > 0) {
        // A closed session (a failure earlier in this read or write) has nothing to write to.
        if (!IsConnected())
            break;
        short waitFor = POLLOUT;
        ssize_t nBytes = SendSome(ptr, (size_t)n, &waitFor);
        if (nBytes < 0) {
            const int nError = GetSockError();
            if (nError == EINTR)
                continue;
            if (nError == EAGAIN || nError == EWOULDBLOCK) {
                if (!AwaitSocket(*this, waitFor, __FUNCTION__))
                    return false;
                continue;
            }
            Log(LOG_LEVEL_ERROR, "%s, RTMP send error %d (%s) (%d bytes)", __FUNCTION__, nError,
                strerror(nError), n);
            CloseFor(SessionEnd::kSocketError, nError);
            return false;
        }
        if (nBytes == 0)
            break;
        ptr += nBytes;
        n -= (int)nBytes;
    }
    return n == 0;
}

// Reads are served from m_pBuffer, refilled by one recv of up to RTMP_BUFFER_SIZE bytes
// whenever it runs dry: a chunk costs a copy instead of three system calls. A recv takes
// only what the server has already sent, so it waits exactly when the unbuffered
// reader's would; every wait ends at the deadline or on the interrupt flag.
//
// The bytes read report counts bytes as they are handed out and is judged where the
// unbuffered reader judges it, after each of its receives: once a read has all its
// bytes, and before a read that got part of its bytes waits for the rest. Its values
// are therefore those of the unbuffered reader, and a server that holds back the rest
// of a chunk until it has the report still gets it.
int CRTMP::ReadN(char *buffer, int n) {
    int nOriginalSize = n;
    int nCounted = 0;
    char *ptr = buffer;
    while (n > 0) {
        // The bytes read report may have failed and closed the session.
        if (!IsConnected())
            break;
        if (m_nBufferSize == 0) {
            const ssize_t nBytes = ReceiveForRead(__FUNCTION__, m_pBuffer, RTMP_BUFFER_SIZE,
                                                  nOriginalSize - n, &nCounted);
            if (nBytes < 0)
                return 0;
            if (nBytes == 0)
                break;
            m_pBufferStart = m_pBuffer;
            m_nBufferSize = (int)nBytes;
        }
        int nCopy = n < m_nBufferSize ? n : m_nBufferSize;
        memcpy(ptr, m_pBufferStart, (size_t)nCopy);
        m_pBufferStart += nCopy;
        m_nBufferSize -= nCopy;
        ptr += nCopy;
        n -= nCopy;
    }
    if (IsConnected())
        CountBytesHandedOut(nOriginalSize - n - nCounted);
    return nOriginalSize - n;
}

// One receive of a read that has handed out nHandedOut bytes (nCounted of them counted
// in the report): > 0, the bytes received into `into`; 0, the session closed (by the
// server, or a failed report) and the read ends with what it has; -1, the read fails (an
// error, or a wait that ended the session; logged as `function`, cause recorded).
ssize_t CRTMP::ReceiveForRead(const char *function, char *into, size_t want, int nHandedOut,
                              int *pnCounted) {
    ssize_t nBytes;
    if (nHandedOut == 0) {
        AckPromptlyWhileSettingUp();
        nBytes = ReceiveWithinDeadline(*this, function, into, want);
    } else {
        // Part of the read is served; the unbuffered reader would wait now only if
        // nothing more has arrived.
        short waitFor = POLLIN;
        nBytes = ReceiveSome(into, want, &waitFor);
        if (nBytes <= 0) {
            const int nError = GetSockError();
            CountBytesHandedOut(nHandedOut - *pnCounted);
            *pnCounted = nHandedOut;
            if (!IsConnected())
                return 0;
            errno = nError;
            if (nBytes < 0 && (nError == EAGAIN || nError == EWOULDBLOCK || nError == EINTR)) {
                AckPromptlyWhileSettingUp();
                nBytes = ReceiveWithinDeadline(*this, function, into, want);
            }
        }
    }
    if (nBytes == kWaitEnded)
        return -1;
    if (nBytes < 0) {
        const int nError = GetSockError();
        Log(LOG_LEVEL_ERROR, "%s, RTMP recv error %d (%s)", function, nError, strerror(nError));
        CloseFor(SessionEnd::kSocketError, nError);
        return -1;
    }
    if (nBytes == 0) {
        Log(LOG_LEVEL_DEBUG, "%s, RTMP socket closed by server", function);
        CloseFor(SessionEnd::kServerClosed);
    }
    return nBytes;
}

// Until the stream plays, a server that sends its replies as several small writes
// (Nagle's algorithm on its side) waits for our ACK of the first one before sending the
// rest; a delayed ACK would hold each step of the set-up for tens of milliseconds. The
// kernel leaves quick-ACK mode by itself, so it is asked for again before each wait.
void CRTMP::AckPromptlyWhileSettingUp() {
    if (m_bPlaying)
        return;
    int nQuickAck = 1;
    setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &nQuickAck, sizeof nQuickAck);
}

void CRTMP::CountBytesHandedOut(int nBytes) {
    if (!m_bPlaying || nBytes <= 0)
        return;
    // Counters wrap after 4 GiB; unsigned differences keep the reports going.
    m_nBytesIn = (int)((uint32_t)m_nBytesIn + (uint32_t)nBytes);
    if ((uint32_t)m_nBytesIn - (uint32_t)m_nBytesInSent > kBytesReadReportInterval)
        SendBytesReceived();
}

bool CRTMP::FillBuffer() {
    assert(m_nBufferSize == 0);
    // A closed session holds descriptor 0, which is standard input, not a server.
    if (!IsConnected())
        return false;
    ssize_t nBytes = ReceiveWithinDeadline(*this, __FUNCTION__);
    if (nBytes == kWaitEnded)
        return false;
    if (nBytes < 0) {
        const int nError = GetSockError();
        Log(LOG_LEVEL_DEBUG, "%s, recv returned %d. GetSockError(): %d (%s)", __FUNCTION__,
            (int)nBytes, nError, strerror(nError));
        CloseFor(SessionEnd::kSocketError, nError);
        return false;
    }
    if (nBytes == 0) {
        Log(LOG_LEVEL_DEBUG, "%s, RTMP socket closed by server", __FUNCTION__);
        CloseFor(SessionEnd::kServerClosed);
        return false;
    }
    m_nBufferSize += (int)nBytes;
    m_pBufferStart = m_pBuffer;
    return true;
}

} // namespace RTMP_LIB
