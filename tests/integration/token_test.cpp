// Token schemes: a token in the query string of the app or of the play path reaches
// nginx's on_play hook (a small HTTP responder here, which accepts one token and refuses
// the rest), and --conn items reach the server in the connect command, byte for byte.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback HTTP server that answers every request with 200 when its body holds the
// accepted token (as a form field, or URL-encoded inside another field such as tcurl)
// and 403 otherwise. One thread; every wait is bounded; stopped in the destructor.
class TokenHook {
  public:
    explicit TokenHook(std::string token) : m_token(std::move(token)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, (sockaddr *)&a, sizeof a) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, (sockaddr *)&a, &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TokenHook() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    int Port() const { return m_port; }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

  private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string body = ReadRequestBody(c);
            bool ok = body.find("token=" + m_token) != std::string::npos ||
                      body.find("token%3D" + m_token) != std::string::npos;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bodies.push_back(body);
            }
            std::string reply = ok ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                   : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            ssize_t ignored = write(c, reply.data(), reply.size());
            (void)ignored;
            close(c);
        }
    }
    // Headers up to the blank line, then Content-Length bytes; at most 2 s.
    static std::string ReadRequestBody(int c) {
        std::string request;
        auto until = std::chrono::steady_clock::now() + seconds(2);
        size_t need = std::string::npos;
        while (std::chrono::steady_clock::now() < until) {
            size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                size_t at = request.find("Content-Length: ");
                need =
                    head + 4 + (at != std::string::npos && at < head ? atoi(&request[at + 16]) : 0);
            }
            if (need != std::string::npos && request.size() >= need)
                return request.substr(request.find("\r\n\r\n") + 4);
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, (size_t)n);
        }
        return request;
    }

    std::string m_token;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

class Token : public NginxMediaTest {};

TEST_F(Token, QueryStringsOfAppAndPlayPathReachThePlayHook) {
    TokenHook hook("good");
    ASSERT_NE(hook.Port(), 0);
    NginxOptions o;
    o.vodDir = m_media->dir;
    o.extraServer = "    on_play http://127.0.0.1:" + std::to_string(hook.Port()) + "/play;\n";
    ASSERT_TRUE(StartNginx(o));
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(Nginx().Port());
    const struct {
        const char *name;
        std::string url;
        int exitCode;
    } rows[] = {
        {"play path, accepted", base + "/vod/av.flv?token=good", 0},
        {"play path, refused", base + "/vod/av.flv?token=bad", 1},
        {"app, accepted", base + "/vod?token=good/av.flv", 0},
        {"app, refused", base + "/vod?token=bad/av.flv", 1},
    };
    size_t calls = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = m_dir + "/out.flv";
        RunResult r = ktest::Run({KELVANE_BIN, row.url, "-o", out, "--timeout", "10"}, seconds(60));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        FlvFile f = ReadFlvFile(out);
        EXPECT_EQ(f.ok && f.Count(kFlvVideo) > 0, row.exitCode == 0) << f.error;
        EXPECT_EQ(hook.Bodies().size(), ++calls);
        unlink(out.c_str());
    }
}

// The connect command as the server gets it from the tool: the --conn items after the
// command object and the auth values, in command-line order.
TEST(ConnItems, ReachTheServerInTheConnectCommand) {
    ScriptedServer server;
    server.Accept().Handshake().ReadUntilInvoke("connect").Close();
    server.Start();
    RunResult r =
        ktest::Run({KELVANE_BIN, "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/app/x",
                    "-o",        "/dev/null",
                    "--timeout", "5",
                    "--conn",    "S:first item",
                    "-u",        "pw",
                    "--conn",    "O:1",
                    "--conn",    "NN:n:1.5",
                    "--conn",    "NS:token:t0k",
                    "--conn",    "O:0",
                    "--conn",    "Z:"},
                   seconds(20));
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    ConnectionRecord rec = server.Connection(0);
    ASSERT_FALSE(rec.messages.empty());
    const std::string &body = rec.messages[0].body;
    const std::string tail =
        amf0::Bool(true) + amf0::String("pw") + amf0::String("first item") +
        amf0::Object({{"n", amf0::Number(1.5)}, {"token", amf0::String("t0k")}}) + amf0::Null();
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(ToHex(body.substr(body.size() - tail.size())), ToHex(tail));
    // Text values are credentials: the log shows their length.
    EXPECT_TRUE(Contains(r.err, "DEBUG: conn     : NS:token:<hidden, 3 bytes>")) << r.err;
    EXPECT_FALSE(Contains(r.err, "t0k")) << r.err;
}

} // namespace
