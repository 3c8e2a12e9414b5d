#ifndef KELVANE_TESTS_SUPPORT_NGINX_FIXTURE_H
#define KELVANE_TESTS_SUPPORT_NGINX_FIXTURE_H

// A real RTMP server for tests: Debian's nginx with its RTMP module, in a temp folder
// with its own prefix, config, pid and logs, on a free 127.0.0.1 port (also on [::1]
// when asked). Application "vod" plays files from a folder, application "live" relays
// what is published.
// Stopped by its pid in the destructor, also when a test fails.
//
//   class Download : public ktest::NginxTest {};   // starts nginx, skips if missing
//   TEST_F(Download, Vod) {
//       ASSERT_TRUE(StartNginx(ktest::TestMedia().dir));
//       std::string url = Nginx().VodUrl("av.flv");  // rtmp://127.0.0.1:PORT/vod/av.flv
//       ...
//   }
//
// Or without the gtest base: ktest::NginxServer s; if (!s.Start(dir)) ... s.Error().

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/process.h"

namespace ktest {

struct NginxOptions {
    std::string vodDir;      // served by application "vod"; empty: the temp folder
    std::string extraServer; // more directives inside rtmp { server { ... } }
    // More directives inside application live { live on; ... }, for instance
    // "play_restart on; publish_notify on;" or "idle_streams off;".
    std::string liveDirectives;
    // Top-level configuration: directives right after the RTMP module is loaded (more
    // load_module lines) and blocks after the rtmp block (a stream block, say).
    std::string mainTop;
    std::string mainBlocks;
    // The port to listen on (a server started again where clients reconnect); 0: a free one.
    int port = 0;
    // Also listen on [::1] at the same port (see ipv6_loopback.h for the skip rule).
    bool alsoIpv6 = false;
    std::chrono::milliseconds startTimeout{10000};
};

class NginxServer {
  public:
    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Writes the config, starts nginx and waits until the port accepts connections.
    bool Start(const NginxOptions &options);
    bool Start(const std::string &vodDir) {
        NginxOptions o;
        o.vodDir = vodDir;
        return Start(o);
    }
    // SIGTERM, bounded wait, then SIGKILL to the group; removes the temp folder.
    void Stop();

    bool Running() { return m_process && m_process->Running(); }
    int Port() const { return m_port; }
    pid_t Pid() const { return m_process ? m_process->Pid() : -1; }
    const std::string &Dir() const { return m_dir; }
    std::string ErrorLog() const; // contents of its error log
    // True once the error log shows a publish of the stream `name` (in any app), false
    // at the time-out: a player that must come after the publisher waits for this.
    bool WaitForPublish(const std::string &name, std::chrono::milliseconds timeout) const;
    const std::string &Error() const { return m_error; }

    // rtmp://127.0.0.1:PORT/vod/NAME and rtmp://127.0.0.1:PORT/live/NAME
    std::string VodUrl(const std::string &name) const;
    std::string LiveUrl(const std::string &name) const;
    // rtmp://[::1]:PORT/vod/NAME, for a server started with alsoIpv6
    std::string Ipv6VodUrl(const std::string &name) const;

  private:
    bool StartOnce(const NginxOptions &options);

    std::unique_ptr<Process> m_process;
    std::string m_dir;
    int m_port = 0;
    std::string m_error;
};

// gtest base: SetUp checks for nginx and its module (skip rule of peers.h); tests
// call StartNginx with the folder to serve.
class NginxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { m_server.Stop(); }
    // ADD_FAILURE with nginx's error log when it does not start.
    bool StartNginx(const std::string &vodDir);
    bool StartNginx(const NginxOptions &options);
    NginxServer &Nginx() { return m_server; }

  private:
    NginxServer m_server;
};

// NginxTest for downloads of the test media: skips (or fails) without ffmpeg and
// ffprobe, makes the media once, and gives the test a temp folder of its own, removed
// afterwards. Derived SetUps call this one first and return when it skipped or failed;
// starting nginx is left to them.
class NginxMediaTest : public NginxTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    const MediaSet *m_media = nullptr;
    std::string m_dir;
};

// A port on 127.0.0.1 that nothing listens on right now (bound once, then closed).
int FreeLoopbackPort();
// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortAccepts(int port);

} // namespace ktest

#endif
