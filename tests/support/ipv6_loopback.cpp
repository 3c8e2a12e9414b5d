/*
 * Opens TCP sockets on the IPv4 or IPv6 loopback address for tests. Loopback builds every address;
 * BoundSocket binds one for the IPv6 check, FreePort and Listener, and BoundPort reads back the
 * port the kernel picked. Failures come back as -1, 0, false or a text, without exceptions of
 * their own.
 */
#include "support/ipv6_loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktest {

namespace {

// A TCP socket of the family bound to its loopback address at port (0: any free one);
// -1 with errno when it cannot be.
int BoundSocket(LoopbackFamily family, int port) {
    const LoopbackAddress a = Loopback(family, port);
    int fd = socket(a.address.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (const sockaddr *)&a.address, a.length) != 0) {
        // close may change errno, and Ipv6LoopbackMissing reports the reason of the failed bind.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    // Large enough for both families; the family the kernel fills in decides which layout to read.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, (sockaddr *)&bound, &len) != 0)
        return 0;
    if (bound.ss_family == AF_INET6)
        return ntohs(((const sockaddr_in6 *)&bound)->sin6_port);
    return ntohs(((const sockaddr_in *)&bound)->sin_port);
}

} // namespace

std::string Ipv6LoopbackMissing() {
    const int fd = BoundSocket(kIpv6Loopback, 0);
    if (fd < 0)
        return std::string("cannot bind to [::1]:0: ") + strerror(errno);
    close(fd);
    return std::string();
}

// The fields not set here stay zero from the initializer. The length is that of the family's own
// structure, not of the larger storage.
LoopbackAddress Loopback(LoopbackFamily family, int port) {
    LoopbackAddress a;
    if (family == kIpv6Loopback) {
        sockaddr_in6 *in6 = (sockaddr_in6 *)&a.address;
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons((uint16_t)port);
        a.length = sizeof *in6;
    } else {
        sockaddr_in *in = (sockaddr_in *)&a.address;
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons((uint16_t)port);
        a.length = sizeof *in;
    }
    return a;
}

int FreePort(LoopbackFamily family) {
    const int fd = BoundSocket(family, 0);
    if (fd < 0)
        return 0;
    const int port = BoundPort(fd);
    close(fd);
    return port;
}

// True as soon as the kernel completes the handshake, even if the server has not called accept
// yet.
bool Accepts(LoopbackFamily family, int port) {
    const LoopbackAddress a = Loopback(family, port);
    int fd = socket(a.address.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, (const sockaddr *)&a.address, a.length) == 0;
    close(fd);
    return ok;
}

// If any step fails, m_port stays 0, and the destructor still closes a socket that was opened.
Listener::Listener(LoopbackFamily family) {
    m_fd = BoundSocket(family, 0);
    if (m_fd >= 0 && listen(m_fd, 8) == 0)
        m_port = BoundPort(m_fd);
}

Listener::~Listener() {
    if (m_fd >= 0)
        close(m_fd);
}

} // namespace ktest
