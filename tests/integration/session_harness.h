#ifndef KELVANE_TESTS_INTEGRATION_SESSION_HARNESS_H
#define KELVANE_TESTS_INTEGRATION_SESSION_HARNESS_H

// Shared pieces of the session tests: log capture and a session attached to the scripted
// server without the handshake.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"

namespace session_test {

// The shared log capture, with a substring check.
class CapturedLog : public ktest::LogCapture {
  public:
    bool Has(const std::string &text) { return Text().find(text) != std::string::npos; }
};

// Connects the session's socket straight to the server (no handshake), with a receive
// limit so that a test never waits on a broken script for long.
inline bool AttachSocket(RTMP_LIB::CRTMP &rtmp, uint16_t port, int timeoutSec = 5) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd <= 0)
        return false;
    timeval tv = {timeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return false;
    }
    rtmp.m_socket = fd;
    return true;
}

// Connect with the thirteen parameters, most of them null.
struct ConnectParams {
    const char *playpath = "stream";
    const char *tcUrl = nullptr;
    const char *swfUrl = nullptr;
    const char *pageUrl = nullptr;
    const char *app = nullptr;
    const char *auth = nullptr;
    const char *flashVer = nullptr;
    double seekTime = 0;
    bool live = false;
    long timeout = 5;
};

inline bool ConnectTo(RTMP_LIB::CRTMP &rtmp, uint16_t port,
                      const ConnectParams &p = ConnectParams()) {
    return rtmp.Connect(0, "127.0.0.1", port, p.playpath, p.tcUrl, p.swfUrl, p.pageUrl, p.app,
                        p.auth, p.flashVer, p.seekTime, p.live, p.timeout);
}

constexpr std::chrono::seconds kScriptWait{10};

} // namespace session_test

#endif
