#ifndef KELVANE_TESTS_SUPPORT_SESSION_HARNESS_H
#define KELVANE_TESTS_SUPPORT_SESSION_HARNESS_H

// A client session in this process against the scripted server: its socket connected
// straight to the server (no handshake), or a Connect with the thirteen parameters.
//
//   ktest::ScriptedSession s;                // log captured from here on
//   s.server.Accept().Send(bytes).Close();
//   ASSERT_TRUE(s.Attach());                 // starts the script, connects the socket
//   ... s.rtmp.ReadPacket(packet) ...
//   ASSERT_TRUE(s.server.Wait(ktest::kScriptWait)) << s.server.Error();
//   EXPECT_TRUE(s.log.Has("DEBUG: ..."));

#include <chrono>
#include <cstdint>

#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"

namespace ktest {

// How long a test waits for a script to end.
constexpr std::chrono::seconds kScriptWait{10};

// Connects the session's socket straight to the server (no handshake), with a receive
// limit so that a test never waits on a broken script for long.
bool AttachSocket(RTMP_LIB::CRTMP &rtmp, uint16_t port, int timeoutSec = 5);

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

bool ConnectTo(RTMP_LIB::CRTMP &rtmp, uint16_t port, const ConnectParams &p = ConnectParams());

// One session and the server it talks to. The log capture comes first, so that it outlives
// the session and takes its closing lines too. The script is written into `server`
// before Attach or Connect, which start it.
struct ScriptedSession {
    LogCapture log;
    ScriptedServer server;
    RTMP_LIB::CRTMP rtmp;

    bool Attach(int timeoutSec = 5);
    bool Connect(const ConnectParams &p = ConnectParams());
};

} // namespace ktest

#endif
