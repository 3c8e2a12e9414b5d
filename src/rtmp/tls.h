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
};

// True when this build can speak TLS.
bool TlsAvailable();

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
