#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "support/ipv6_loopback.h"
#include "support/peers.h"

namespace ktest {

namespace {
// A stray process may take the port between our probe and nginx's bind; try again.
constexpr int kStartAttempts = 3;
// Fast shutdown is quick; past this the group is killed.
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kProbeInterval = std::chrono::milliseconds(10);
// Below this are the ports well-known services use.
constexpr int kLowestTestPort = 10000;

// Keeps the workers on the account running the test. Without this line, an nginx started as root
// would switch its workers to its built-in default user. Without a group name, nginx takes the
// group named like the user.
std::string UserDirective() {
    struct passwd *pw = getpwuid(geteuid());
    struct group *gr = getgrgid(getegid());
    if (pw == nullptr)
        return std::string();
    std::string line = std::string("user ") + pw->pw_name;
    if (gr != nullptr)
        line += std::string(" ") + gr->gr_name;
    return line + ";\n";
}
} // namespace

namespace {
// The kernel's range for outgoing connections' own ports, [low, high].
std::pair<int, int> EphemeralRange() {
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768, high = 60999;
        fclose(f);
    }
    return {low, high};
}

bool BindsOnLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    const bool ok = bind(fd, (sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}
} // namespace

// A port a server started later can bind. Not from the kernel's range for outgoing
// connections: every client any test runs takes its own port from there, and one of
// them could hold ours by the time the server binds it (seen under load as nginx's
// "Address already in use"). Random below that range, so parallel tests rarely meet.
int FreeLoopbackPort() {
    static std::mt19937 pick{std::random_device{}()};
    const auto [low, high] = EphemeralRange();
    const bool below = low > kLowestTestPort + 1000;
    std::uniform_int_distribution<int> ports(below ? kLowestTestPort : high + 1,
                                             below ? low - 1 : 65535);
    for (int tries = 0; tries < 200; tries++) {
        const int port = ports(pick);
        if (BindsOnLoopback(port))
            return port;
    }
    return 0;
}

bool PortAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

NginxServer::~NginxServer() {
    Stop();
}

// A server whose nginx has died still holds m_process, so it needs Stop() before it can be started
// again.
bool NginxServer::Start(const NginxOptions &options) {
    if (m_process) {
        m_error = "already started";
        return false;
    }
    // Each try may wait the full startTimeout, so three tries at the default 10 s can take about
    // 30 s plus the stops. With options.port set, every try uses that same port.
    for (int attempt = 0; attempt < kStartAttempts; attempt++) {
        if (StartOnce(options))
            return true;
        std::string why = m_error;
        Stop();
        m_error = why;
    }
    return false;
}

bool NginxServer::StartOnce(const NginxOptions &options) {
    PeerCheck nginx = FindPeer("nginx");
    PeerCheck module = FindNginxRtmpModule();
    if (!nginx.missing.empty() || !module.missing.empty()) {
        m_error = nginx.missing + " " + module.missing;
        return false;
    }
    m_dir = MakeTempDir("kelvane-nginx-");
    m_port = options.port != 0 ? options.port : FreeLoopbackPort();
    if (m_dir.empty() || m_port == 0) {
        m_error = "no temp folder or no free port";
        return false;
    }
    const std::string vod = options.vodDir.empty() ? m_dir : options.vodDir;
    std::string conf;
    conf += "load_module " + module.path + ";\n";
    conf += options.mainTop;
    conf += "daemon off;\n";
    conf += "worker_processes 1;\n";
    conf += UserDirective();
    conf += "error_log " + m_dir + "/error.log info;\n";
    conf += "pid " + m_dir + "/nginx.pid;\n";
    conf += "events {}\n";
    conf += "rtmp {\n  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(m_port) + ";\n";
    if (options.alsoIpv6)
        conf += "    listen [::1]:" + std::to_string(m_port) + ";\n";
    conf += "    chunk_size 4096;\n";
    conf += "    application vod { play " + vod + "; }\n";
    conf += "    application live { live on; ";
    conf += options.liveDirectives.empty() ? "" : options.liveDirectives + " ";
    conf += "}\n";
    conf += options.extraServer;
    conf += "  }\n}\n";
    conf += options.mainBlocks;
    if (!WriteFile(m_dir + "/nginx.conf", conf)) {
        m_error = "cannot write nginx.conf";
        return false;
    }

    m_process = std::make_unique<Process>();
    // -e: the error log from the very start, so nothing goes to /var/log.
    if (!m_process->Start({nginx.path, "-p", m_dir + "/", "-c", m_dir + "/nginx.conf", "-e",
                           m_dir + "/error.log"})) {
        m_error = m_process->Error();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!m_process->Running()) {
            m_error =
                "nginx ended (" + m_process->Describe() + "): " + m_process->Stderr() + ErrorLog();
            return false;
        }
        // The port may accept because another test's server took it first: nginx writes
        // its pid file only once it holds all its listening sockets.
        if (!ReadFile(m_dir + "/nginx.pid").empty() && PortAccepts(m_port) &&
            (!options.alsoIpv6 || Accepts(kIpv6Loopback, m_port)))
            return true;
        std::this_thread::sleep_for(kProbeInterval);
    }
    m_error = "nginx did not accept on port " + std::to_string(m_port) + ": " + ErrorLog();
    return false;
}

// Can be called repeatedly or on a server that never started. The folder goes last, because a live
// nginx still has its log and pid file there.
void NginxServer::Stop() {
    if (m_process) {
        if (m_process->Signal(SIGTERM))
            m_process->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
        m_process->Kill();
        m_process.reset();
    }
    if (!m_dir.empty()) {
        // Any value of the variable, even an empty one, keeps the folder on disk; the object
        // forgets its path either way.
        if (getenv("KELVANE_KEEP_NGINX_DIR") == nullptr)
            RemoveTree(m_dir);
        m_dir.clear();
    }
    m_port = 0;
}

std::string NginxServer::ErrorLog() const {
    return m_dir.empty() ? std::string() : ReadFile(m_dir + "/error.log");
}

bool NginxServer::WaitForPublish(const std::string &name, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string line = "publish: name='" + name + "'";
    while (ErrorLog().find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kProbeInterval);
    }
    return true;
}

std::string NginxServer::VodUrl(const std::string &name) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/vod/" + name;
}

std::string NginxServer::Ipv6VodUrl(const std::string &name) const {
    return "rtmp://[::1]:" + std::to_string(m_port) + "/vod/" + name;
}

std::string NginxServer::LiveUrl(const std::string &name) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + name;
}

void NginxTest::SetUp() {
    KTEST_NEED_PEER(FindPeer("nginx"));
    KTEST_NEED_PEER(FindNginxRtmpModule());
}

void NginxMediaTest::SetUp() {
    NginxTest::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure())
        return;
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    KTEST_NEED_PEER(FindPeer("ffprobe"));
    m_media = &TestMedia();
    ASSERT_TRUE(m_media->ok) << m_media->error;
    m_dir = MakeTempDir("kelvane-nginx-test-");
    ASSERT_FALSE(m_dir.empty());
}

// nginx stops before the test's folder is removed. gtest also calls this after a SetUp() that
// skipped or failed, when m_dir may still be empty.
void NginxMediaTest::TearDown() {
    NginxTest::TearDown();
    if (!m_dir.empty())
        RemoveTree(m_dir);
}

bool NginxTest::StartNginx(const std::string &vodDir) {
    NginxOptions o;
    o.vodDir = vodDir;
    return StartNginx(o);
}

bool NginxTest::StartNginx(const NginxOptions &options) {
    if (m_server.Start(options))
        return true;
    ADD_FAILURE() << "nginx did not start: " << m_server.Error();
    return false;
}

} // namespace ktest
