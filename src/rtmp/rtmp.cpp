#include "rtmp/rtmp.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include "foundation/amf0.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "rtmp/chunkheader.h"
#include "rtmp/commands.h"
#include "rtmp/dispatch.h"
#include "rtmp/handshake.h"

const char RTMPProtocolStrings[RTMP_PROTOCOL_COUNT][7] = {"RTMP",  "RTMPT",  "RTMPS",
                                                          "RTMPE", "RTMPTE", "RTMFP"};
const char RTMPProtocolStringsLower[RTMP_PROTOCOL_COUNT][7] = {"rtmp",  "rtmpt",  "rtmps",
                                                               "rtmpe", "rtmpte", "rtmfp"};

namespace RTMP_LIB {

// ---- Wire primitives ----
// The field codecs live in foundation/bytes, where the AMF code uses them as well.

bool CRTMP::ReadBool(const char *data) {
    return ::ReadBool(data);
}

short CRTMP::ReadInt16(const char *data) {
    return ::ReadInt16(data);
}

int CRTMP::ReadInt24(const char *data) {
    return ::ReadInt24(data);
}

int CRTMP::ReadInt32(const char *data) {
    return ::ReadInt32(data);
}

std::string CRTMP::ReadString(const char *data) {
    return ::ReadString(data);
}

int CRTMP::EncodeInt16(char *output, short nVal) {
    return ::EncodeInt16(output, nVal);
}

int CRTMP::EncodeInt24(char *output, int nVal) {
    return ::EncodeInt24(output, nVal);
}

int CRTMP::EncodeInt32(char *output, int nVal) {
    return ::EncodeInt32(output, nVal);
}

int CRTMP::EncodeNumber(char *output, double dVal) {
    return ::EncodeNumber(output, dVal);
}

int CRTMP::EncodeBoolean(char *output, bool bVal) {
    return ::EncodeBoolean(output, bVal);
}

int CRTMP::EncodeString(char *output, const std::string &str) {
    return ::EncodeString(output, str);
}

int CRTMP::EncodeNumber(char *output, const std::string &strName, double dVal) {
    return ::EncodeNumber(output, strName, dVal);
}

int CRTMP::EncodeBoolean(char *output, const std::string &strName, bool bVal) {
    return ::EncodeBoolean(output, strName, bVal);
}

int CRTMP::EncodeString(char *output, const std::string &strName, const std::string &strValue) {
    return ::EncodeString(output, strName, strValue);
}

// ---- Session, connection and socket I/O ----

namespace {
constexpr int kDefaultChunkSize = 128;
constexpr unsigned int kDefaultPort = 1935;
constexpr int kDefaultBufferMS = 300;
constexpr std::align_val_t kBufferAlignment{4096};
} // namespace

const int CRTMP::packetSize[4] = {12, 8, 4, 1};

int GetTime() {
    struct tms t;
    return (int)times(&t);
}

int GetSockError() {
    return errno;
}

CRTMP::CRTMP()
    : m_socket(0), m_nChunkSize(kDefaultChunkSize), m_nBWCheckCounter(0), m_nBytesIn(0),
      m_nBytesInSent(0), m_bPlaying(false), m_nBufferMS(0), m_nStreamId(0), m_strHostname(nullptr),
      m_nPort(0), m_nProtocol(0), m_strPlaypath(nullptr), m_strTcUrl(nullptr), m_strSwfUrl(nullptr),
      m_strPageUrl(nullptr), m_strApp(nullptr), m_strAuth(nullptr), m_strFlashVer(nullptr),
      m_fSeekTime(0), m_bLiveStream(false), m_nTimeout(0), m_peerAddress(), m_nPeerAddressLen(0),
      m_pBuffer(nullptr), m_pBufferStart(nullptr), m_nBufferSize(0), m_fDuration(0.0),
      m_pInterrupt(nullptr), m_nLastMediaMs(0), m_nEndDeadlineMs(0), m_nHandshakeDeadlineMs(0),
      m_nEndDeadlineReason(SessionEnd::kNone), m_nEnd(SessionEnd::kNone), m_nEndErrno(0),
      m_bEndSignalled(false), m_bLiveEndPending(false), m_nLiveEndAtMs(0), m_nLiveEndLastMediaMs(0),
      m_nLiveWaitMs(5000), m_nLiveIdleMs(0), m_nRestarts(0), m_bMediaSeen(false), m_nPlaySentMs(0),
      m_bMediaWaitTold(false), m_bPlayRefused(false) {
    for (int i = 0; i < RTMP_CHANNELS; i++)
        m_channelTimestamp[i] = 0;
    Close();
    // Page-aligned: the kernel's copy out of the socket and our copies out of the buffer
    // run several times slower when the destination sits a few bytes ahead of the source
    // within a page, and a buffer 16 bytes past a page start locks every refill into that.
    m_pBuffer = static_cast<char *>(::operator new[](RTMP_BUFFER_SIZE, kBufferAlignment));
    m_nBufferMS = kDefaultBufferMS;
    m_fDuration = 0.0;
}

CRTMP::~CRTMP() {
    Close();
    ::operator delete[](m_pBuffer, kBufferAlignment);
}

int64_t CRTMP::MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void CRTMP::CloseFor(SessionEnd reason, int nErrno) {
    if (m_nEnd == SessionEnd::kNone) {
        m_nEnd = reason;
        m_nEndErrno = nErrno;
    }
    Close();
}

void CRTMP::SetBufferMS(int size) {
    m_nBufferMS = size;
}

bool CRTMP::UpdateBufferMS() {
    return SendPing(kPingClientBuffer, 1, (unsigned int)m_nBufferMS);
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
int64_t WaitDeadline(const CRTMP &r, Deadline *pWhich) {
    int64_t deadline = 0;
    *pWhich = Deadline::kTimeout;
    if (r.m_nTimeout > 0 && !(r.m_bLiveEndPending && r.m_nEndDeadlineMs != 0))
        deadline = r.m_nLastMediaMs + (int64_t)r.m_nTimeout * 1000;
    const int64_t others[] = {r.m_nHandshakeDeadlineMs, r.m_nEndDeadlineMs};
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
    if (r.m_bMediaSeen)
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
    const int64_t deadline = WaitDeadline(r, &which);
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
        r.CloseFor(r.m_nEndDeadlineReason);
        return true;
    }
    if (which == Deadline::kHandshake)
        Log(LOG_LEVEL_ERROR, "%s, handshake not done within %d s, giving up", function,
            kHandshakeWaitSec);
    else if (r.m_bMediaSeen)
        Log(LOG_LEVEL_ERROR, "%s, no media for %ld s, giving up", function, r.m_nTimeout);
    else
        Log(LOG_LEVEL_ERROR, "%s, timed out after %ld s", function, r.m_nTimeout);
    r.CloseFor(SessionEnd::kTimedOut);
    return true;
}

// The caller's work before a wait (the tool writes out what it has gathered), also in
// the middle of a message whose rest has not arrived. False (the session closed) when
// that work failed: a failed write ends the download rather than the wait.
bool BeforeWait(CRTMP &r) {
    if (!r.m_beforeWait || r.m_beforeWait())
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
        if (EndIfWaitIsOver(r, function, &sliceMs) || !BeforeWait(r))
            return false;
        pollfd p = {r.m_socket, events, 0};
        // 0 is a slice without news; EINTR a signal, whose flag the next round looks at.
        const int ready = poll(&p, 1, sliceMs);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

// One receive into the session's buffer (or into buf) within the deadline: the byte
// count, 0 at the end of the stream, -1 on an error (errno), or kWaitEnded. The flag and
// the deadline are looked at before every recv, so a server that keeps bytes coming
// without media still meets the deadline; bytes already there cost no poll.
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
        if (!BeforeWait(r))
            return kWaitEnded;
        // Ends early on bytes, an error or a signal (EINTR), all looked at above.
        pollfd p = {r.m_socket, waitFor, 0};
        poll(&p, 1, sliceMs);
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
        r.m_socket, r.m_strHostname, r.m_tlsSettings,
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
        if (r.m_nEnd == SessionEnd::kTimedOut)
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

// A read cut short by a planned end or by the user is not an error of the stream.
bool EndedOnPurpose(const CRTMP &r) {
    return r.m_nEnd == SessionEnd::kLiveEnded || r.m_nEnd == SessionEnd::kLiveIdle ||
           r.m_nEnd == SessionEnd::kInterrupted;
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
    return recv(m_socket, buffer, len, MSG_DONTWAIT);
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

bool CRTMP::Connect(int protocol, const char *hostname, unsigned int port, const char *playpath,
                    const char *tcUrl, const char *swfUrl, const char *pageUrl, const char *app,
                    const char *auth, const char *flashVer, double seekTime, bool live,
                    long timeout) {
    // A new connection starts with a clean end record; its set-up, until the first media
    // message, shares one time-out. A live end still pending keeps its window: the window
    // runs from the first end signal, across reconnects (armed below).
    m_nEnd = SessionEnd::kNone;
    m_nEndErrno = 0;
    m_nEndDeadlineMs = 0;
    m_nEndDeadlineReason = SessionEnd::kNone;
    m_bEndSignalled = false;
    m_bMediaSeen = false;
    m_nPlaySentMs = 0;
    m_nRestarts = 0;
    m_bPlayRefused = false;
    m_nLastMediaMs = MonotonicMs();
    // A reconnect starts the exchange afresh: nothing of the old connection is pending.
    m_vecMethodCalls.clear();
    m_strStatusCode.clear();
    for (int i = 0; i < RTMP_CHANNELS; i++)
        m_channelTimestamp[i] = 0;

    assert(protocol < 6);
    if (protocol < 0 || protocol >= RTMP_PROTOCOL_COUNT) {
        Log(LOG_LEVEL_ERROR, "%s, unknown protocol: %d", __FUNCTION__, protocol);
        return false;
    }
    Log(LOG_LEVEL_DEBUG, "Protocol : %s", RTMPProtocolStrings[protocol]);
    Log(LOG_LEVEL_DEBUG, "Hostname : %s", hostname ? hostname : "(null)");
    Log(LOG_LEVEL_DEBUG, "Port     : %d", (int)port);
    Log(LOG_LEVEL_DEBUG, "Playpath : %s", playpath ? playpath : "(null)");
    if (tcUrl)
        Log(LOG_LEVEL_DEBUG, "tcUrl    : %s", tcUrl);
    if (swfUrl)
        Log(LOG_LEVEL_DEBUG, "swfUrl   : %s", swfUrl);
    if (pageUrl)
        Log(LOG_LEVEL_DEBUG, "pageUrl  : %s", pageUrl);
    if (app)
        Log(LOG_LEVEL_DEBUG, "app      : %s", app);
    // The auth string is a credential: the log shows only its length.
    if (auth)
        Log(LOG_LEVEL_DEBUG, "auth     : <hidden, %lu bytes>", (unsigned long)strlen(auth));
    if (flashVer)
        Log(LOG_LEVEL_DEBUG, "flashVer : %s", flashVer);
    if (seekTime > 0)
        Log(LOG_LEVEL_DEBUG, "SeekTime : %lf", seekTime);
    Log(LOG_LEVEL_DEBUG, "live     : %s", live ? "yes" : "no");
    Log(LOG_LEVEL_DEBUG, "timeout  : %d sec", (int)timeout);

    m_nProtocol = protocol;
    m_strHostname = hostname;
    m_nPort = port == 0 ? kDefaultPort : port;
    m_strPlaypath = playpath;
    m_strTcUrl = tcUrl;
    m_strSwfUrl = swfUrl;
    m_strPageUrl = pageUrl;
    m_strApp = app;
    m_strAuth = auth;
    m_strFlashVer = flashVer;
    m_fSeekTime = seekTime;
    m_bLiveStream = live;
    m_nTimeout = timeout;
    ArmLiveDeadline();

    Close();

    if (!ConnectSocket())
        return false;

    Log(LOG_LEVEL_DEBUG, "%s, ... connected, handshaking", __FUNCTION__);
    if (!HandShake()) {
        Log(LOG_LEVEL_ERROR, "%s, handshake failed.", __FUNCTION__);
        Close();
        return false;
    }
    m_nHandshakeDeadlineMs = 0;
    Log(LOG_LEVEL_DEBUG, "%s, handshaked", __FUNCTION__);
    if (!Connect()) {
        Log(LOG_LEVEL_ERROR, "%s, RTMP connect failed.", __FUNCTION__);
        Close();
        return false;
    }
    return true;
}

bool CRTMP::Connect() {
    if (!SendConnectPacket()) {
        Log(LOG_LEVEL_ERROR, "%s, failed to send connect RTMP packet", __FUNCTION__);
        return false;
    }
    return true;
}

// The end record (m_nEnd) outlives the connection: the tool reads it after the close.
void CRTMP::Close() {
    m_pTls.reset(); // its close_notify goes out before the socket closes
    if (IsConnected())
        close(m_socket);
    m_socket = 0;
    m_nChunkSize = kDefaultChunkSize;
    m_nBWCheckCounter = 0;
    m_nBytesIn = 0;
    m_nBytesInSent = 0;
    for (int i = 0; i < RTMP_CHANNELS; i++) {
        m_vecChannelsIn[i].FreePacket();
        m_vecChannelsOut[i].FreePacket();
        m_vecChannelsIn[i].m_nChannel = (uint8_t)i;
        m_vecChannelsOut[i].m_nChannel = (uint8_t)i;
    }
    // Their timestamps go too: a later connection opens these ids afresh.
    m_extraChannelsIn.clear();
    m_bPlaying = false;
    m_nBufferSize = 0;
    m_nHandshakeDeadlineMs = 0;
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

// A large chunk payload (servers that set a large chunk size) goes straight into the
// message body once the receive buffer is drained, which saves copying it out of the
// buffer. Only payloads of kDirectReceiveMin bytes or more take this road, so a receive
// still takes a large piece at a time. Reads, waits and the bytes read report are
// those of ReadN: the report is judged once the read has all its bytes, and before a
// read that got part of them waits for the rest.
int CRTMP::ReadPayload(char *buffer, int n) {
    if (n - m_nBufferSize < kDirectReceiveMin)
        return ReadN(buffer, n);
    // Its messages are ReadN's: to the user this is the same read.
    static const char kFunction[] = "ReadN";
    int nHandedOut = 0, nCounted = 0;
    if (m_nBufferSize > 0) {
        nHandedOut = m_nBufferSize;
        memcpy(buffer, m_pBufferStart, (size_t)nHandedOut);
        m_pBufferStart += nHandedOut;
        m_nBufferSize = 0;
    }
    while (nHandedOut < n && IsConnected()) {
        const ssize_t nBytes = ReceiveForRead(kFunction, buffer + nHandedOut,
                                              (size_t)(n - nHandedOut), nHandedOut, &nCounted);
        if (nBytes < 0)
            return 0;
        if (nBytes == 0)
            break;
        nHandedOut += (int)nBytes;
    }
    if (IsConnected())
        CountBytesHandedOut(nHandedOut - nCounted);
    return nHandedOut;
}

// ---- Chunk stream ----

namespace {
// The body size field is 24 bits wide.
constexpr uint32_t kMaxBodySize = 0xFFFFFF;
} // namespace

bool CRTMP::SendRTMP(RTMPPacket &packet) {
    if (packet.m_nChannel >= RTMP_CHANNELS) {
        Log(LOG_LEVEL_ERROR, "%s, channel out of range: %d", __FUNCTION__, packet.m_nChannel);
        return false;
    }
    if (packet.m_nBodySize > kMaxBodySize) {
        Log(LOG_LEVEL_ERROR, "%s, body too large: %lu bytes", __FUNCTION__,
            (unsigned long)packet.m_nBodySize);
        return false;
    }
    const bool isInvoke = packet.m_nPacketType == RTMP_PACKET_TYPE_INVOKE;
    // The server sets the chunk size; a value that cannot cut anything is refused here
    // before a byte is written, so the writer never loops on it.
    if (isInvoke && m_nChunkSize <= 0) {
        Log(LOG_LEVEL_ERROR, "%s, invalid chunk size: %d", __FUNCTION__, m_nChunkSize);
        return false;
    }
    const RTMPPacket &prev = m_vecChannelsOut[packet.m_nChannel];
    if (packet.m_nHeaderType != RTMP_PACKET_SIZE_LARGE) {
        if (packet.m_nHeaderType == RTMP_PACKET_SIZE_MEDIUM &&
            prev.m_nBodySize == packet.m_nBodySize && prev.m_nPacketType == packet.m_nPacketType)
            packet.m_nHeaderType = RTMP_PACKET_SIZE_SMALL;
        if (packet.m_nHeaderType == RTMP_PACKET_SIZE_SMALL &&
            prev.m_nInfoField1 == packet.m_nInfoField1)
            packet.m_nHeaderType = RTMP_PACKET_SIZE_MINIMUM;
    }
    if (packet.m_nHeaderType > 3) {
        Log(LOG_LEVEL_ERROR, "sanity failed!! tring to send header of type: 0x%02x.",
            packet.m_nHeaderType);
        return false;
    }

    ChunkHeader h;
    h.fmt = packet.m_nHeaderType;
    h.channel = packet.m_nChannel;
    h.timestamp = packet.m_nInfoField1;
    h.bodySize = packet.m_nBodySize;
    h.type = packet.m_nPacketType;
    h.streamId = packet.m_nInfoField2;
    h.extended = NeedsExtendedTimestamp(h.timestamp);
    char header[kMaxChunkHeaderSize];
    const size_t nSize = EncodeChunkHeader(h, header);
    // Continuation chunks: a 1-byte header of the channel (a 1-byte header is only chosen
    // for an equal timestamp field, so it repeats the extended field exactly when this
    // message carries one).
    ChunkHeader continuation = h;
    continuation.fmt = 3;
    char separator[kMaxChunkHeaderSize];
    const size_t separatorSize = EncodeChunkHeader(continuation, separator);
    // Header and chunks leave in one write: as separate small writes, Nagle's algorithm
    // and the server's delayed acknowledgement held each message back by up to 40 ms.
    std::vector<char> wire(header, header + nSize);
    wire.reserve(nSize + packet.m_nBodySize + 16);
    uint32_t left = packet.m_nBodySize;
    const char *body = packet.m_body;
    while (left > 0) {
        uint32_t chunk = left;
        if (isInvoke && (uint32_t)m_nChunkSize < chunk)
            chunk = (uint32_t)m_nChunkSize;
        wire.insert(wire.end(), body, body + chunk);
        body += chunk;
        left -= chunk;
        if (left > 0)
            wire.insert(wire.end(), separator, separator + separatorSize);
    }
    if (!WriteN(wire.data(), (int)wire.size())) {
        Log(LOG_LEVEL_WARNING, "%s: couldn't send rtmp header", __FUNCTION__);
        return false;
    }

    if (isInvoke) {
        // The method name opens the body as an AMF0 string: marker, 16-bit length, text.
        std::string method;
        if (packet.m_nBodySize >= 3) {
            unsigned int len = (unsigned short)ReadInt16(packet.m_body + 1);
            if (3 + len <= packet.m_nBodySize)
                method = ReadString(packet.m_body + 1);
        }
        m_vecMethodCalls.push_back(method);
    }
    RTMPPacket &out = m_vecChannelsOut[packet.m_nChannel];
    out = packet;
    out.m_body = nullptr;
    return true;
}

bool CRTMP::ChannelIn(int channel, RTMPPacket **ppState, int **ppTimestamp) {
    if (channel < RTMP_CHANNELS) {
        *ppState = &m_vecChannelsIn[channel];
        *ppTimestamp = &m_channelTimestamp[channel];
        return true;
    }
    auto it = m_extraChannelsIn.find(channel);
    if (it == m_extraChannelsIn.end()) {
        if ((int)m_extraChannelsIn.size() >= kMaxExtraChunkStreams) {
            Log(LOG_LEVEL_ERROR, "ReadPacket, too many chunk streams: %d", channel);
            CloseFor(SessionEnd::kSocketError, EPROTO);
            return false;
        }
        it = m_extraChannelsIn.emplace(channel, ExtraChannelIn()).first;
        it->second.packet.m_nChannel = channel;
    }
    *ppState = &it->second.packet;
    *ppTimestamp = &it->second.timestamp;
    return true;
}

bool CRTMP::ReadPacket(RTMPPacket &packet) {
    char header[kMaxChunkHeaderSize];
    if (ReadN(header, 1) != 1) {
        if (!EndedOnPurpose(*this))
            Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet header", __FUNCTION__);
        return false;
    }
    const int headerType = ((unsigned char)header[0] & 0xc0) >> 6;
    // Ids 64 and above take one or two more bytes of basic header, read before the
    // message header; ids below keep the one-byte read pattern.
    const size_t basic = BasicHeaderSize(header[0]);
    if (basic > 1) {
        const int more = (int)basic - 1;
        if (ReadN(header + 1, more) != more) {
            if (!EndedOnPurpose(*this))
                Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet header. type: %x",
                    __FUNCTION__, (int)(signed char)header[0]);
            return false;
        }
    }
    int channel = header[0] & 0x3f;
    if (basic >= 2)
        channel = kMinTwoByteChunkStream + (unsigned char)header[1];
    if (basic == 3)
        channel += (unsigned char)header[2] * 256;
    RTMPPacket *pState = nullptr;
    int *pTimestamp = nullptr;
    if (!ChannelIn(channel, &pState, &pTimestamp))
        return false;
    RTMPPacket &state = *pState;
    int &channelTimestamp = *pTimestamp;
    packet.m_nHeaderType = (uint8_t)headerType;
    packet.m_nChannel = channel;
    const size_t nSize = ChunkHeaderSize(headerType);

    if (nSize == 12)
        packet.m_bHasAbsTimestamp = true;
    if (nSize < 12) {
        // The header continues the channel: take its fields, and any partial body.
        packet.FreePacketHeader();
        packet = state;
        state.m_body = nullptr;
    }

    // The rest of the header, then the extended timestamp if the header announces one.
    ChunkHeader h;
    size_t have = basic, need = 0;
    while (ParseChunkHeader(header, have, packet.m_nInfoField1, &h, &need) == 0) {
        const int more = (int)(need - have);
        if (ReadN(header + have, more) != more) {
            bool extendedPart = have >= nSize + basic - 1;
            if (!EndedOnPurpose(*this)) {
                if (extendedPart)
                    Log(LOG_LEVEL_ERROR, "%s, failed to read extended timestamp", __FUNCTION__);
                else
                    Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet header. type: %x",
                        __FUNCTION__, (int)(signed char)header[0]);
            }
            if (extendedPart)
                packet.FreePacketHeader();
            return false;
        }
        have = need;
    }
    if (nSize >= 4)
        packet.m_nInfoField1 = h.timestamp;
    if (nSize >= 8) {
        packet.m_nBodySize = h.bodySize;
        packet.m_nBytesRead = 0;
        packet.FreePacketHeader();
        // A full header abandons a message still in progress on the channel.
        state.FreePacketHeader();
        packet.m_nPacketType = h.type;
    }
    if (nSize == 12)
        packet.m_nInfoField2 = h.streamId;

    if (packet.m_nBodySize > 0 && packet.m_body == nullptr) {
        // Not zero-filled: the chunks fill every byte before the message is handed out,
        // and a body that stays partial is released unread.
        if (!packet.AllocPacket((int)packet.m_nBodySize, false)) {
            Log(LOG_LEVEL_DEBUG, "%s, failed to allocate packet", __FUNCTION__);
            return false;
        }
    }

    // Guarded here as well as where the server's chunk size is applied: a chunk size that
    // cannot carry a byte would make every later read misplaced.
    if (m_nChunkSize <= 0) {
        Log(LOG_LEVEL_ERROR, "%s, invalid chunk size: %d", __FUNCTION__, m_nChunkSize);
        packet.FreePacketHeader();
        Close();
        return false;
    }
    uint32_t nToRead = packet.m_nBodySize - packet.m_nBytesRead;
    if (nToRead > (uint32_t)m_nChunkSize)
        nToRead = (uint32_t)m_nChunkSize;
    if (ReadPayload(packet.m_body + packet.m_nBytesRead, (int)nToRead) != (int)nToRead) {
        if (!EndedOnPurpose(*this))
            Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet body. len: %lu", __FUNCTION__,
                (unsigned long)packet.m_nBodySize);
        packet.FreePacketHeader();
        return false;
    }
    packet.m_nBytesRead += nToRead;

    state = packet;
    if (packet.IsReady()) {
        packet.m_nTimeStamp = packet.m_nInfoField1;
        if (!packet.m_bHasAbsTimestamp)
            packet.m_nTimeStamp += (uint32_t)channelTimestamp;
        channelTimestamp = (int)packet.m_nTimeStamp;
        state.m_body = nullptr;
        state.m_nBytesRead = 0;
        state.m_bHasAbsTimestamp = false;
    } else {
        packet.m_body = nullptr;
    }
    return true;
}

} // namespace RTMP_LIB
