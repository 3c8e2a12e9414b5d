// The session against a real server: Debian's nginx with its RTMP module, started on a
// free loopback port with everything in a temporary folder, stopped by its pid.
#include "session_harness.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace ktest;
using namespace session_test;
using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";
constexpr const char *kModuleCandidates[] = {
    "/usr/lib/nginx/modules/ngx_rtmp_module.so",
    "/usr/share/nginx/modules/ngx_rtmp_module.so",
};

std::string FindModule() {
    for (const char *m : kModuleCandidates)
        if (access(m, R_OK) == 0)
            return m;
    return std::string();
}

bool PeersRequired() {
    const char *v = getenv("KELVANE_REQUIRE_PEERS");
    return v != nullptr && std::string(v) == "1";
}

uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool PortAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// One nginx process in the foreground (no master/worker split), owned by its pid.
class NginxProcess {
  public:
    bool Start(std::string *why) {
        char tmpl[] = "/tmp/kelvane-nginx-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *why = "mkdtemp failed";
            return false;
        }
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/logs");
        std::filesystem::create_directories(m_dir + "/media");
        m_port = FreePort();
        passwd *pw = getpwuid(geteuid());
        std::ofstream conf(m_dir + "/nginx.conf");
        conf << "load_module " << FindModule() << ";\n"
             << "daemon off;\nmaster_process off;\n"
             << "user " << (pw ? pw->pw_name : "root") << ";\n"
             << "error_log " << m_dir << "/error.log info;\n"
             << "pid " << m_dir << "/nginx.pid;\n"
             << "events {}\n"
             << "rtmp { server { listen 127.0.0.1:" << m_port << "; application vod { play "
             << m_dir << "/media; } } }\n";
        conf.close();
        // Everything the child needs is prepared here: after fork it only redirects
        // and executes.
        const std::string logPath = m_dir + "/stderr.log";
        const std::string prefix = m_dir + "/";
        const std::string confPath = m_dir + "/nginx.conf";
        m_pid = fork();
        if (m_pid == 0) {
            int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl(kNginx, kNginx, "-p", prefix.c_str(), "-c", confPath.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (m_pid < 0) {
            *why = "fork failed";
            return false;
        }
        // Ready when the port accepts; give up after 5 s or when nginx has exited.
        for (int i = 0; i < 250; i++) {
            if (PortAccepts(m_port))
                return true;
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                *why = "nginx exited: " + ReadFile(m_dir + "/stderr.log") +
                       ReadFile(m_dir + "/error.log");
                return false;
            }
            usleep(20000);
        }
        *why = "nginx did not listen within 5 s";
        return false;
    }

    ~NginxProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            bool gone = false;
            for (int i = 0; i < 150 && !gone; i++) {
                gone = waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!gone)
                    usleep(20000);
            }
            if (!gone) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    uint16_t Port() const { return m_port; }

  private:
    static std::string ReadFile(const std::string &path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

TEST(NginxSession, ConnectAndReadTheServerGreeting) {
    if (access(kNginx, X_OK) != 0 || FindModule().empty()) {
        if (PeersRequired())
            FAIL() << "nginx or its RTMP module is missing";
        GTEST_SKIP() << "nginx with the RTMP module is not installed";
    }
    NginxProcess nginx;
    std::string why;
    ASSERT_TRUE(nginx.Start(&why)) << why;

    CapturedLog log;
    CRTMP rtmp;
    std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/vod";
    ASSERT_TRUE(rtmp.Connect(0, "127.0.0.1", nginx.Port(), "sample", tcUrl.c_str(), nullptr,
                             nullptr, "vod", nullptr, "LNX 10,0,22,87", 0, false, 5))
        << log.Text();
    EXPECT_FALSE(log.Has("WARNING")) << log.Text();

    bool windowAck = false, peerBandwidth = false, chunkSize = false, result = false;
    for (int i = 0; i < 50 && !result; i++) {
        RTMPPacket p;
        ASSERT_TRUE(rtmp.ReadPacket(p)) << log.Text();
        if (!p.IsReady())
            continue;
        std::string body(p.m_body ? p.m_body : "", p.m_nBodySize);
        switch (p.m_nPacketType) {
        case kServerBW:
            windowAck = p.m_nBodySize == 4;
            break;
        case kClientBW:
            peerBandwidth = p.m_nBodySize == 5;
            break;
        case kChunkSize:
            ASSERT_EQ(ToHex(body), "00 00 10 00");
            // Applying it is the dispatch's job; this test reads on with it by hand.
            rtmp.m_nChunkSize = 4096;
            chunkSize = true;
            break;
        case kInvoke:
            if (body.compare(0, 10, amf0::String("_result")) == 0) {
                result = true;
                EXPECT_EQ(body.substr(10, 9), amf0::Number(1.0));
                EXPECT_NE(body.find("NetConnection.Connect.Success"), std::string::npos);
            }
            break;
        }
    }
    EXPECT_TRUE(windowAck);
    EXPECT_TRUE(peerBandwidth);
    EXPECT_TRUE(chunkSize);
    EXPECT_TRUE(result);
    EXPECT_TRUE(rtmp.IsConnected());
    EXPECT_EQ(rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
}

} // namespace
