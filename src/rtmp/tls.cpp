#include "rtmp/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/log.h"

#ifdef KELVANE_TLS
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace RTMP_LIB {

// TLS 1.2, a zero random, no session, two RSA-signed AES-GCM suites, no compression, no
// extensions: whether the server likes it or not, its first byte back is a record type.
const std::string &TlsProbeHello() {
    static const char bytes[] = "\x16\x03\x01\x00\x2f"             // handshake record, 47 bytes
                                "\x01\x00\x00\x2b"                 // ClientHello, 43 bytes
                                "\x03\x03"                         // TLS 1.2
                                "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0" // random
                                "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                "\x00"                     // no session id
                                "\x00\x04\xc0\x2f\x00\x9c" // two cipher suites
                                "\x01\x00";                // null compression only
    static const std::string hello(bytes, sizeof bytes - 1);
    return hello;
}

#ifdef KELVANE_TLS

namespace {

// Numeric hosts get no SNI (it carries names only) and are checked as IP addresses.
bool IsNumericAddress(const char *host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Rule: no protocol older than TLS 1.2; 1.0 and 1.1 are broken and servers dropped them.
constexpr int kMinTlsVersion = TLS1_2_VERSION;
// Read ahead into a buffer of this size, so one socket read brings several records
// instead of two reads (header, body) for each 16 KiB record.
constexpr size_t kTlsReadAheadBytes = 64 * 1024;
// The filler extension's type: a reserved value that servers ignore by rule (GREASE,
// 0x?A?A), so it never means anything to a TLS server.
constexpr unsigned int kFillerExtensionType = 0x4A4A;
// The plain handshake's first byte, the version, as a plain RTMP server answers with it.
constexpr unsigned char kRtmpVersionByte = 0x03;

// What the socket BIO works on: the descriptor, and the first byte the server sent, which
// tells a plain RTMP answer from a TLS one.
struct SocketPeer {
    int fd = -1;
    bool bAnswered = false;
    unsigned char first = 0;
};

SocketPeer &PeerOf(BIO *bio) {
    return *static_cast<SocketPeer *>(BIO_get_data(bio));
}

// The socket BIO writes with write(2), whose SIGPIPE would end the process when the
// server has gone; ours sends with MSG_NOSIGNAL and, like the plain path, never blocks
// (the session waits in poll, within its deadline).
int SocketWrite(BIO *bio, const char *data, int len) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(PeerOf(bio).fd, data, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return (int)n;
}

int SocketRead(BIO *bio, char *data, int len) {
    BIO_clear_retry_flags(bio);
    SocketPeer &peer = PeerOf(bio);
    const ssize_t n = recv(peer.fd, data, (size_t)len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    if (n > 0 && !peer.bAnswered) {
        peer.bAnswered = true;
        peer.first = (unsigned char)data[0];
    }
    return (int)n;
}

long SocketCtrl(BIO *bio, int cmd, long num, void *ptr) {
    (void)num;
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *(int *)ptr = PeerOf(bio).fd;
        return PeerOf(bio).fd;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

// Made once; lives as long as the process (OpenSSL keeps a pointer to it per BIO).
BIO_METHOD *SocketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvane socket");
        BIO_meth_set_write(m, SocketWrite);
        BIO_meth_set_read(m, SocketRead);
        BIO_meth_set_ctrl(m, SocketCtrl);
        return m;
    }();
    return method;
}

// The check a verification result names, as the user should read it.
const char *CheckName(long verifyResult) {
    switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name mismatch";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "not yet valid";
    case X509_V_ERR_CERT_REVOKED:
        return "revoked";
    default:
        return "certificate not accepted";
    }
}

// Handshake failures that mean client and server share no protocol version or cipher.
bool IsNoSharedProtocol(unsigned long error) {
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return false;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_VERSION_TOO_LOW:
        return true;
    default:
        return false;
    }
}

std::string ErrorText(unsigned long error) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

} // namespace

struct TlsChannel::Impl {
    SocketPeer peer; // outlives the BIO, which SSL_free frees
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // A failure met after some bytes were returned, for the next call.
    bool bPendingFailure = false;
    ssize_t nPendingResult = 0;
    int nPendingErrno = 0;
    ~Impl() {
        if (ssl != nullptr) {
            // close_notify, best effort (our BIO never blocks nor raises SIGPIPE): the
            // socket is closed right after either way. A handshake never finished has
            // nothing to close.
            if (SSL_is_init_finished(ssl))
                SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
    }
};

bool TlsAvailable() {
    return true;
}

TlsChannel::TlsChannel(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TlsChannel::~TlsChannel() = default;

namespace {

int AddFiller(SSL *, unsigned int, unsigned int, const unsigned char **out, size_t *outlen, X509 *,
              size_t, int *, void *) {
    static const unsigned char filler[kClientHelloFillerBytes] = {};
    *out = filler;
    *outlen = sizeof filler;
    return 1;
}

bool SetUpContext(SSL_CTX *ctx, const TlsSettings &settings) {
    SSL_CTX_set_min_proto_version(ctx, kMinTlsVersion);
    if (SSL_CTX_add_custom_ext(ctx, kFillerExtensionType, SSL_EXT_CLIENT_HELLO, AddFiller, nullptr,
                               nullptr, nullptr, nullptr) != 1)
        Log(LOG_LEVEL_DEBUG, "Connect, no filler in the ClientHello: %s",
            ErrorText(ERR_get_error()).c_str());
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A TCP close without close_notify reads as the end of the stream, as it does over
    // plain TCP; whether the download is complete rests on the server's end signal.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadAheadBytes);
    if (settings.bInsecure) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
            Log(LOG_LEVEL_ERROR, "Connect, cannot read the CA file %s: %s", settings.caFile.c_str(),
                ErrorText(ERR_get_error()).c_str());
            return false;
        }
        return true;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        Log(LOG_LEVEL_ERROR, "Connect, cannot load the system's trusted certificates: %s",
            ErrorText(ERR_get_error()).c_str());
        return false;
    }
    return true;
}

bool SetUpConnection(SSL *ssl, SocketPeer &peer, const char *host, const TlsSettings &settings) {
    BIO *bio = BIO_new(SocketMethod());
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, &peer);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    const bool numeric = IsNumericAddress(host);
    if (!numeric && SSL_set_tlsext_host_name(ssl, host) != 1)
        return false;
    if (settings.bInsecure)
        return true;
    if (numeric)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

// Says why a handshake failed, once, and what that means for a retry. A server that
// answered with RTMP's version byte speaks plain RTMP on this port; one that closed
// without a word is left to the caller.
TlsStart ReportHandshakeFailure(SSL *ssl, int sslError, int savedErrno, const char *host,
                                const SocketPeer &peer) {
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long error = ERR_peek_error();
    if (peer.bAnswered && peer.first == kRtmpVersionByte) {
        Log(LOG_LEVEL_ERROR,
            "Connect, this port speaks plain RTMP: use rtmp:// (%s answered the TLS handshake "
            "with an RTMP one)",
            host);
        ERR_clear_error();
        return TlsStart::kPlainRtmp;
    }
    if (verify != X509_V_OK) {
        Log(LOG_LEVEL_ERROR, "Connect, TLS certificate check failed for %s: %s (%s)", host,
            CheckName(verify), X509_verify_cert_error_string(verify));
        ERR_clear_error();
        return TlsStart::kRefused;
    }
    if (IsNoSharedProtocol(error)) {
        Log(LOG_LEVEL_ERROR, "Connect, TLS handshake with %s failed: no shared protocol (%s)", host,
            ErrorText(error).c_str());
        ERR_clear_error();
        return TlsStart::kRefused;
    }
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN || error == 0) {
        errno = savedErrno != 0 ? savedErrno : ECONNRESET;
        ERR_clear_error();
        if (!peer.bAnswered)
            return TlsStart::kClosedUnanswered;
        Log(LOG_LEVEL_ERROR, "Connect, connection lost during the TLS handshake with %s: %d (%s)",
            host, errno, strerror(errno));
        ERR_clear_error();
        return TlsStart::kLost;
    }
    // Anything else is a server that does not speak TLS as we do (a plain RTMP port,
    // a broken record): asking again gets the same answer.
    Log(LOG_LEVEL_ERROR, "Connect, TLS handshake with %s failed: %s", host,
        ErrorText(error).c_str());
    ERR_clear_error();
    return TlsStart::kRefused;
}

} // namespace

std::unique_ptr<TlsChannel> TlsChannel::Start(int fd, const char *host, const TlsSettings &settings,
                                              const Wait &wait, TlsStart *pResult) {
    *pResult = TlsStart::kRefused;
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr || !SetUpContext(impl->ctx, settings))
        return nullptr;
    impl->ssl = SSL_new(impl->ctx);
    impl->peer.fd = fd;
    if (impl->ssl == nullptr || !SetUpConnection(impl->ssl, impl->peer, host, settings)) {
        Log(LOG_LEVEL_ERROR, "Connect, cannot set up TLS for %s: %s", host,
            ErrorText(ERR_get_error()).c_str());
        return nullptr;
    }
    while (true) {
        errno = 0;
        const int rc = SSL_connect(impl->ssl);
        if (rc == 1)
            break;
        const int savedErrno = errno;
        const int sslError = SSL_get_error(impl->ssl, rc);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            if (!wait(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                *pResult =
                    impl->peer.bAnswered ? TlsStart::kWaitEnded : TlsStart::kWaitEndedUnanswered;
                return nullptr;
            }
            continue;
        }
        *pResult = ReportHandshakeFailure(impl->ssl, sslError, savedErrno, host, impl->peer);
        return nullptr;
    }
    if (settings.bInsecure)
        Log(LOG_LEVEL_DEBUG, "Connect, TLS with %s, certificate not checked", host);
    else
        Log(LOG_LEVEL_DEBUG, "Connect, TLS with %s, certificate verified", host);
    Log(LOG_LEVEL_DEBUG, "Connect, %s, %s", SSL_get_version(impl->ssl),
        SSL_get_cipher_name(impl->ssl));
    *pResult = TlsStart::kOk;
    return std::unique_ptr<TlsChannel>(new TlsChannel(std::move(impl)));
}

namespace {

// After a failed SSL call: -1 with errno as the plain socket call would set it.
ssize_t Failure(SSL *ssl, int rc, int savedErrno, short *pWaitFor, const char *function) {
    const int sslError = SSL_get_error(ssl, rc);
    switch (sslError) {
    case SSL_ERROR_WANT_READ:
        *pWaitFor = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *pWaitFor = POLLOUT;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        errno = savedErrno != 0 ? savedErrno : ECONNRESET;
        return -1;
    default: {
        const unsigned long error = ERR_get_error();
        Log(LOG_LEVEL_ERROR, "%s, TLS error: %s", function, ErrorText(error).c_str());
        ERR_clear_error();
        errno = EPROTO;
        return -1;
    }
    }
}

} // namespace

ssize_t TlsChannel::Receive(char *buffer, size_t len, short *pWaitFor) {
    Impl &t = *m_impl;
    *pWaitFor = POLLIN;
    if (t.bPendingFailure) {
        errno = t.nPendingErrno;
        return t.nPendingResult;
    }
    size_t got = 0;
    while (got < len) {
        const size_t want = len - got < (size_t)INT_MAX ? len - got : (size_t)INT_MAX;
        errno = 0;
        const int rc = SSL_read(t.ssl, buffer + got, (int)want);
        if (rc > 0) {
            got += (size_t)rc;
            continue;
        }
        const ssize_t result = Failure(t.ssl, rc, errno, pWaitFor, "ReadN");
        if (got == 0)
            return result;
        // Hand out what arrived first; the end or error follows on the next call.
        if (!(result < 0 && errno == EAGAIN)) {
            t.bPendingFailure = true;
            t.nPendingResult = result;
            t.nPendingErrno = errno;
        }
        break;
    }
    return (ssize_t)got;
}

ssize_t TlsChannel::Send(const char *buffer, size_t len, short *pWaitFor) {
    Impl &t = *m_impl;
    *pWaitFor = POLLOUT;
    const int want = len < (size_t)INT_MAX ? (int)len : INT_MAX;
    errno = 0;
    const int rc = SSL_write(t.ssl, buffer, want);
    if (rc > 0)
        return rc;
    const ssize_t result = Failure(t.ssl, rc, errno, pWaitFor, "WriteN");
    if (result == 0) {
        errno = EPIPE; // the server closed its side
        return -1;
    }
    return result;
}

#else // no TLS library in this build

struct TlsChannel::Impl {};

bool TlsAvailable() {
    return false;
}

TlsChannel::TlsChannel(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TlsChannel::~TlsChannel() = default;

std::unique_ptr<TlsChannel> TlsChannel::Start(int, const char *host, const TlsSettings &,
                                              const Wait &, TlsStart *pResult) {
    Log(LOG_LEVEL_ERROR, "Connect, this build has no TLS support, cannot connect to %s", host);
    *pResult = TlsStart::kRefused;
    return nullptr;
}

ssize_t TlsChannel::Receive(char *, size_t, short *) {
    errno = ENOTCONN;
    return -1;
}

ssize_t TlsChannel::Send(const char *, size_t, short *) {
    errno = ENOTCONN;
    return -1;
}

#endif

} // namespace RTMP_LIB
