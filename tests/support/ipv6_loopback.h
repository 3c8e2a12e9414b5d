#ifndef KELVANE_TESTS_SUPPORT_IPV6_LOOPBACK_H
#define KELVANE_TESTS_SUPPORT_IPV6_LOOPBACK_H

// The IPv6 loopback address ::1, the one address besides 127.0.0.1 that tests may use,
// and only through these helpers. A machine or container can lack IPv6 altogether, so
// tests of it skip when a socket cannot bind to [::1]:0:
//
//   TEST(Download, OverIpv6) {
//       KTEST_NEED_IPV6_LOOPBACK();
//       ktest::Listener server(ktest::kIpv6Loopback);   // [::1]:PORT, listening
//       ...
//   }

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

namespace ktest {

enum LoopbackFamily { kIpv4Loopback, kIpv6Loopback };

// Empty when a socket binds to [::1]:0; otherwise why it cannot.
std::string Ipv6LoopbackMissing();

// 127.0.0.1:port or [::1]:port as a socket address, with its length.
struct LoopbackAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
LoopbackAddress Loopback(LoopbackFamily family, int port);

// A port of the family's loopback address that nothing listens on right now (bound
// once, then closed); 0 when none could be bound.
int FreePort(LoopbackFamily family);
// True when a TCP connection to the family's loopback address at port succeeds.
bool Accepts(LoopbackFamily family, int port);

// A listening socket on a free port of the family's loopback address, closed by its
// destructor. Connections complete in the backlog; nobody accepts them.
class Listener {
  public:
    explicit Listener(LoopbackFamily family);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int Port() const { return m_port; } // 0: not listening

  private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace ktest

// Skips the current test on a machine without ::1. Unlike a missing peer this stays a
// skip under KELVANE_REQUIRE_PEERS=1: the CI container may have no IPv6 at all, and
// nothing scripts/test could install would give it one.
#define KTEST_NEED_IPV6_LOOPBACK()                                                                 \
    do {                                                                                           \
        const std::string ktest_ipv6_missing_ = ::ktest::Ipv6LoopbackMissing();                    \
        if (!ktest_ipv6_missing_.empty())                                                          \
            GTEST_SKIP() << "no IPv6 loopback here: " << ktest_ipv6_missing_;                      \
    } while (0)

#endif
