#ifndef KELVANE_RTMP_TLS_H
#define KELVANE_RTMP_TLS_H

// TLS under the chunk stream, for rtmps: the session hands its socket to a TlsChannel
// after the TCP connect and from then on reads and writes through it. Everything above
// (handshake, chunks, the bytes-read reports) sees the same plain RTMP bytes as over TCP.
//
// A build without a TLS library (KELVANE_TLS off) keeps the interface: TlsAvailable()
// is false and Start() refuses.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace RTMP_LIB {

// What the user asked of the server's certificate.
struct TlsSettings {
    std::string caFile;     // trust only the CAs in this PEM bundle (empty: the system's store)
    bool bInsecure = false; // no certificate or host name check at all
};

// How a TLS handshake ended.
enum class TlsStart {
    kOk,
    kRefused,   // a check failed (certificate, host name, protocol): a retry meets the same
    kLost,      // the connection failed or closed during the handshake (errno set)
    kWaitEnded, // the wait callback ended it (time-out, interrupt)
    // The server answered the ClientHello with the plain RTMP handshake (its S0 byte).
    kPlainRtmp,
    // Not logged, for the caller to find out what the port speaks: the server closed (or
    // reset) the connection without sending a byte (errno set), or the wait ended before
    // it sent one.
    kClosedUnanswered,
    kWaitEndedUnanswered,
};

// Rule: the ClientHello carries an ignored extension of this many bytes, so that it is
// longer than the plain handshake's C0+C1 (1537 bytes). A plain RTMP server reads that
// much before it answers; a short ClientHello would leave it waiting in silence, while a
// long one gets its answer (S0, or a close for the wrong version byte) at once.
constexpr size_t kClientHelloFillerBytes = 1536;

// True when this build can speak TLS.
bool TlsAvailable();

// A ClientHello of a few bytes, the same in every build, that any TLS server answers with
// a record (a ServerHello or an alert): for asking a silent port whether it speaks TLS.
const std::string &TlsProbeHello();

class TlsChannel {
  public:
    // Waits until the socket is ready for the events (POLLIN, POLLOUT); false when the
    // wait ended the session (its cause is recorded by the caller's wait).
    using Wait = std::function<bool(short events)>;

    // Runs the TLS handshake on the connected socket fd, checking the certificate
    // against host unless settings say otherwise. Logs a failure once, naming the check.
    static std::unique_ptr<TlsChannel> Start(int fd, const char *host, const TlsSettings &settings,
                                             const Wait &wait, TlsStart *pResult);
    ~TlsChannel();
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    // As recv(fd, buffer, len, MSG_DONTWAIT): the plain bytes that have arrived (as many
    // whole records as fit), 0 once the server closed, -1 with errno (EAGAIN: nothing
    // yet; wait for *pWaitFor).
    ssize_t Receive(char *buffer, size_t len, short *pWaitFor);
    // As send(fd, buffer, len, MSG_NOSIGNAL | MSG_DONTWAIT): bytes taken, or -1 with
    // errno (EAGAIN: wait for *pWaitFor and call again with the same bytes).
    ssize_t Send(const char *buffer, size_t len, short *pWaitFor);

  private:
    struct Impl;
    explicit TlsChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace RTMP_LIB

#endif
