#include "support/nms_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "support/nginx_fixture.h"

namespace ktest {

namespace {
// A first install downloads the package and its dependencies; this only guards a hang.
constexpr auto kInstallTimeout = std::chrono::seconds(300);
// A stray process may take the port between our probe and the server's bind.
constexpr int kStartAttempts = 3;
// How long Stop() waits after SIGTERM before it kills the process.
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kProbeInterval = std::chrono::milliseconds(20);
constexpr auto kHashTimeout = std::chrono::milliseconds(10000);
// Written after a complete install: a folder without it is an interrupted one.
constexpr const char *kInstalledMark = "/.installed";

// Without the variable, or with it empty, the cache sits beside the binary: a KELVANE_BIN of
// "out/app" gives "out/test-nms", and one without a slash gives "./test-nms".
std::string CacheRoot() {
    // scripts/test points both builds at one cache.
    const char *shared = getenv("KELVANE_NMS_DIR");
    if (shared != nullptr && *shared != '\0')
        return shared;
    std::string bin = KELVANE_BIN;
    size_t slash = bin.rfind('/');
    return (slash == std::string::npos ? "." : bin.substr(0, slash)) + "/test-nms";
}

std::string PackageDir(const std::string &installDir) {
    return installDir + "/node_modules/node-media-server";
}

// A plain text search, so it relies on package.json having exactly one space after the colon, as
// npm writes it.
bool HasVersion(const std::string &installDir, const std::string &version) {
    const std::string json = ReadFile(PackageDir(installDir) + "/package.json");
    return json.find("\"version\": \"" + version + "\"") != std::string::npos;
}

// npm install into the cache, once per version, whoever comes first; returns the
// reason on failure.
std::string Install(const std::string &version) {
    const std::string dir = CacheRoot() + "/" + version;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return "cannot create " + dir;
    // Fast path without the lock. The mark is written last, so seeing it means that the install
    // ran to its end.
    if (access((dir + kInstalledMark).c_str(), F_OK) == 0 && HasVersion(dir, version))
        return std::string();
    // The lock file lies beside the version folder, so each version has its own lock and different
    // versions can install at the same time.
    const std::string lockPath = dir + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    // Blocks while another process installs the same version.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock " + lockPath;
    }
    std::string why;
    // Checked again under the lock: the process we waited for may have finished the install
    // meanwhile. Without this, every waiting process would run npm again.
    if (access((dir + kInstalledMark).c_str(), F_OK) != 0 || !HasVersion(dir, version)) {
        RunResult r = Run({FindProgram("npm"), "install", "--no-audit", "--no-fund", "--prefix",
                           dir, "node-media-server@" + version},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kInstallTimeout));
        if (!r.finished)
            why = "npm install node-media-server@" + version + " timed out";
        else if (r.exitCode != 0 || !HasVersion(dir, version))
            why = "npm install node-media-server@" + version + " failed: " + r.err;
        else if (!WriteFile(dir + kInstalledMark, version + "\n"))
            why = "cannot write " + dir + kInstalledMark;
    }
    // The lock file is left in place. Deleting it could let one process lock the old file while
    // another creates and locks a new one of the same name.
    flock(lock, LOCK_UN);
    close(lock);
    return why;
}

// Makes a quoted literal for the start scripts by putting a backslash before quotes and
// backslashes: a"b becomes "a\"b".
std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Both versions read the same auth section; publishing is never signed here.
std::string AuthConfig(const NmsOptions &o) {
    // The result starts with a comma because it is appended after another property of the config
    // object; with no secret nothing is added.
    if (o.playSecret.empty())
        return std::string();
    return ", auth: { play: true, publish: false, secret: " + JsonString(o.playSecret) + " }";
}

// 2.x has no bind setting and listens on every interface: its listen(port, callback)
// is pointed at the loopback before the server is made.
std::string Script2(const NmsOptions &o, const std::string &package, int port, int tlsPort) {
    // Ping settings and the ssl section are added only when set, so that zero leaves the server's
    // own defaults in force.
    std::string rtmp = "{ port: " + std::to_string(port) +
                       ", chunk_size: " + std::to_string(o.chunkSize) +
                       ", gop_cache: " + (o.gopCache ? "true" : "false");
    if (o.pingSeconds > 0)
        rtmp += ", ping: " + std::to_string(o.pingSeconds);
    if (o.pingTimeoutSeconds > 0)
        rtmp += ", ping_timeout: " + std::to_string(o.pingTimeoutSeconds);
    if (tlsPort != 0)
        rtmp += ", ssl: { port: " + std::to_string(tlsPort) + ", key: " + JsonString(o.tlsKey) +
                ", cert: " + JsonString(o.tlsCert) + " }";
    rtmp += " }";
    return "const net = require('net');\n"
           "const listen = net.Server.prototype.listen;\n"
           "net.Server.prototype.listen = function (port, ...rest) {\n"
           "  if (typeof port === 'number' && typeof rest[0] !== 'string')\n"
           "    return listen.call(this, port, '127.0.0.1', ...rest);\n"
           "  return listen.call(this, port, ...rest);\n"
           "};\n"
           "const NodeMediaServer = require(" +
           JsonString(package) +
           ");\n"
           "new NodeMediaServer({ logType: 3, rtmp: " +
           rtmp + AuthConfig(o) + " }).run();\n";
}

// 4.x binds where it is told; its store lives in the temp folder, no web console.
std::string Script4(const NmsOptions &o, const std::string &package, const std::string &dir,
                    int port) {
    return "const NodeMediaServer = require(" + JsonString(package) +
           ");\n"
           "new NodeMediaServer({ bind: '127.0.0.1', rtmp: { port: " +
           std::to_string(port) + " }, store: { path: " + JsonString(dir + "/data") +
           " }, webadmin: { enable: false }" + AuthConfig(o) + " }, " +
           JsonString(dir + "/config.json") + ").run();\n";
}
// Whether the log holds the line each version prints once it listens on its port(s).
bool Listening(const std::string &log, bool v2, int port, int tlsPort) {
    if (!v2)
        return log.find("Rtmp Server listening on port 127.0.0.1:" + std::to_string(port) + "\n") !=
               std::string::npos;
    return log.find("Rtmp Server started on port: " + std::to_string(port) + "\n") !=
               std::string::npos &&
           (tlsPort == 0 || log.find("Rtmps Server started on port: " + std::to_string(tlsPort) +
                                     "\n") != std::string::npos);
}
} // namespace

// Remembers the outcome per version for the life of the process, failures included, so a failed
// install is not tried again. The mutex is held during the install, which makes other threads wait
// for the result rather than start their own.
PeerCheck FindNodeMediaServer(const std::string &version) {
    static std::mutex mutex;
    static std::map<std::string, PeerCheck> found;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = found.find(version);
    if (it != found.end())
        return it->second;
    PeerCheck check;
    if (FindProgram("node").empty() || FindProgram("npm").empty()) {
        check.missing = "node or npm not found (node-media-server " + version + ")";
    } else {
        check.missing = Install(version);
        if (check.missing.empty())
            check.path = PackageDir(CacheRoot() + "/" + version);
    }
    return found[version] = check;
}

NodeMediaServer::~NodeMediaServer() {
    Stop();
}

bool NodeMediaServer::Start(const NmsOptions &options) {
    if (m_process) {
        m_error = "already started";
        return false;
    }
    // StartOnce() picks the script by the first character of the version alone, so this check
    // keeps out versions the scripts were not written for, and an empty string.
    if (options.version != "2.7.4" && options.version != "4.4.3") {
        m_error = "no start script for node-media-server " + options.version;
        return false;
    }
    // An install on first use happens here, before StartOnce() sets its deadline, so it does not
    // eat into startTimeout.
    PeerCheck package = FindNodeMediaServer(options.version);
    if (!package.missing.empty()) {
        m_error = package.missing;
        return false;
    }
    m_playSecret = options.playSecret;
    // A new try gets new ports and a new folder. The reason for the last failure is what Error()
    // returns in the end.
    for (int attempt = 0; attempt < kStartAttempts; attempt++) {
        if (StartOnce(options, package.path))
            return true;
        std::string why = m_error;
        Stop();
        m_error = why;
    }
    return false;
}

bool NodeMediaServer::StartOnce(const NmsOptions &options, const std::string &package) {
    m_dir = MakeTempDir("kelvane-nms-");
    m_port = FreeLoopbackPort();
    m_tlsPort = options.tlsCert.empty() ? 0 : FreeLoopbackPort();
    if (m_dir.empty() || m_port == 0) {
        m_error = "no temp folder or no free port";
        return false;
    }
    const std::string script = m_dir + "/start.js";
    const bool v2 = options.version[0] == '2';
    if (!WriteFile(script, v2 ? Script2(options, package, m_port, m_tlsPort)
                              : Script4(options, package, m_dir, m_port))) {
        m_error = "cannot write " + script;
        return false;
    }
    m_process = std::make_unique<Process>();
    ProcessOptions po;
    po.workDir = m_dir;
    if (!m_process->Start({FindProgram("node"), script}, po)) {
        m_error = m_process->Error();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!m_process->Running()) {
            m_error = "node-media-server ended (" + m_process->Describe() + "): " + Log();
            return false;
        }
        // The port may accept because another test's server took it first: the server's
        // own line says it listens there.
        if (Listening(Log(), v2, m_port, m_tlsPort) && PortAccepts(m_port) &&
            (m_tlsPort == 0 || PortAccepts(m_tlsPort)))
            return true;
        std::this_thread::sleep_for(kProbeInterval);
    }
    m_error = "node-media-server did not accept on port " + std::to_string(m_port) + ": " + Log();
    return false;
}

// Harmless when nothing runs. The process is gone before its working folder is removed, and zeroed
// ports keep TlsPort() from reporting an old listener. m_playSecret stays until the next Start().
void NodeMediaServer::Stop() {
    if (m_process) {
        if (m_process->Signal(SIGTERM))
            m_process->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
        m_process->Kill();
        m_process.reset();
    }
    if (!m_dir.empty()) {
        if (getenv("KELVANE_KEEP_NMS_DIR") == nullptr)
            RemoveTree(m_dir);
        m_dir.clear();
    }
    m_port = 0;
    m_tlsPort = 0;
}

// All of stdout comes before all of stderr, so the order of lines across the two is lost. Empty
// once Stop() has run.
std::string NodeMediaServer::Log() const {
    return m_process ? m_process->Stdout() + m_process->Stderr() : std::string();
}

bool NodeMediaServer::WaitForPublish(const std::string &app, const std::string &name,
                                     std::chrono::milliseconds timeout) const {
    const std::string path = "/" + app + "/" + name;
    // 2.x: "[rtmp publish] New stream. id=... streamPath=PATH streamId=...";
    // 4.x: "RTMP session ... start push PATH".
    const auto published = [&](const std::string &log) {
        for (size_t at = log.find("New stream."); at != std::string::npos;
             at = log.find("New stream.", at + 1)) {
            const size_t end = log.find('\n', at);
            if (log.substr(at, end - at).find("streamPath=" + path + " ") != std::string::npos)
                return true;
        }
        return log.find("start push " + path + "\n") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!published(Log())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kProbeInterval);
    }
    return true;
}

std::string NodeMediaServer::LiveUrl(const std::string &app, const std::string &name) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + app + "/" + name;
}

// For app "live", name "cam", expires 1700000000 and secret "s", the hashed text is
// "/live/cam-1700000000-s" and the URL ends in "/live/cam?sign=1700000000-" plus the hash. The
// expiry is not checked here, so a test can pass a past time to get an expired signature.
std::string NodeMediaServer::SignedLiveUrl(const std::string &app, const std::string &name,
                                           long long expires, const std::string &secret) const {
    // The server hashes with node's crypto; asking the same node keeps the two in step.
    const std::string text = "/" + app + "/" + name + "-" + std::to_string(expires) + "-" + secret;
    // The text travels as an argument, not inside the script, so quotes in a secret cannot break
    // the JavaScript. With -e there is no script path, which puts it at argv[1].
    RunResult r = Run({FindProgram("node"), "-e",
                       "process.stdout.write(require('crypto').createHash('md5')"
                       ".update(process.argv[1]).digest('hex'))",
                       text},
                      kHashTimeout);
    // An MD5 digest is 32 hex digits, and process.stdout.write adds no newline, so any other
    // length means the output is not a hash.
    if (!r.finished || r.exitCode != 0 || r.out.size() != 32)
        return std::string();
    return LiveUrl(app, name) + "?sign=" + std::to_string(expires) + "-" + r.out;
}

} // namespace ktest
