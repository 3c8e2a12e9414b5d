/*
 * Puts a client session on the scripted server's loopback port, either by giving it a socket
 * connected here or by running its own Connect. Both session methods start the server's script
 * first, so its steps must be complete by then.
 */
#include "support/session_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ktest {

bool AttachSocket(RTMP_LIB::CRTMP &rtmp, uint16_t port, int timeoutSec) {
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
    // The session gets the descriptor only once the connection stands; after a failed connect it
    // is closed here and m_socket stays untouched.
    rtmp.m_socket = fd;
    return true;
}

bool ConnectTo(RTMP_LIB::CRTMP &rtmp, uint16_t port, const ConnectParams &p) {
    return rtmp.Connect(0, "127.0.0.1", port, p.playpath, p.tcUrl, p.swfUrl, p.pageUrl, p.app,
                        p.auth, p.flashVer, p.seekTime, p.live, p.timeout);
}

bool ScriptedSession::Attach(int timeoutSec) {
    server.Start();
    return AttachSocket(rtmp, server.Port(), timeoutSec);
}

bool ScriptedSession::Connect(const ConnectParams &p) {
    server.Start();
    return ConnectTo(rtmp, server.Port(), p);
}

} // namespace ktest
