// Unattended recording: --retries continues a download cut by the network into the same
// file (or pipe), recorded and live, against nginx through the fault proxy; refusals are
// never retried; --stop-after and --live --resume.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/download_script.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/nms_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace ktest;
using download_test::Contains;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Upper bound for the runs that take it; the tests with retries must fit their back-off delays
// inside it as well as the download itself.
constexpr seconds kRunLimit{90};

// A loopback listener that hands each connection it accepts to `answer`, then closes it;
// it counts the connections.
class Listener {
  public:
    explicit Listener(std::function<void(int)> answer) : m_answer(std::move(answer)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(m_fd, 64) != 0 ||
            getsockname(m_fd, (sockaddr *)&addr, &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Listener() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    int Accepted() const { return m_accepted; }

  private:
    void Serve() {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            m_accepted++;
            m_answer(c);
            close(c);
        }
    }
    std::function<void(int)> m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// Answers every HTTP request with one status: nginx's on_play hook.
void AnswerHttp(int c, int status) {
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
        req.append(buf, (size_t)n);
    std::string reply = "HTTP/1.1 " + std::to_string(status) +
                        " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ssize_t ignored = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)ignored;
}

// Shared helpers for the nginx tests. ServeVod() must come before Whole(), which downloads from
// the server started there.
class Retries : public NginxMediaTest {
  protected:
    static std::string Url(int port, const std::string &app, const std::string &name) {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + name;
    }
    // Serves the test media, and an FLV with a keyframe index next to it.
    void ServeVod() {
        // Links rather than copies put the shared media in the test's own directory, which is the
        // one nginx serves, beside the generated indexed.flv.
        for (const char *name : {"av.flv", "av.mp4"})
            ASSERT_EQ(symlink((m_media->dir + "/" + name).c_str(), Path(name).c_str()), 0);
        // Streams are copied, not encoded again, so this file differs from av.flv in its container
        // data and gives the server an index to seek by.
        RunResult made = ktest::Run({FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y", "-i",
                                     m_media->avFlv, "-c", "copy", "-flvflags",
                                     "add_keyframe_index", Path("indexed.flv")},
                                    kRunLimit);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_TRUE(StartNginx(m_dir));
    }
    // The reference for a comparison: the same stream fetched straight from nginx, with neither
    // proxy nor retries. It uses EXPECT because gtest's ASSERT macros need a function returning
    // void; a failure here is recorded and the caller carries on.
    std::vector<FlvTag> Whole(const std::string &name) {
        RunResult r = ktest::Run(
            {KELVANE_BIN, "-r", Url(Nginx().Port(), "vod", name), "-o", Path("whole.flv")},
            kRunLimit);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        FlvFile f = ReadFlvFile(Path("whole.flv"));
        EXPECT_TRUE(f.ok) << f.error;
        return MediaTags(f);
    }
};

// ---- Recorded streams cut twice ----

struct CutCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    std::string stream;
    Fault fault;
    // When set, no -o is passed and the recording is taken from the program's standard output.
    bool toStdout;
    int secondCut = 1; // the connection cut the second time
};

const CutCase kCutCases[] = {
    {"Mp4IntoAFile", "mp4:av.mp4", Fault::kReset, false},
    {"FlvWithoutIndexIntoAFile", "av.flv", Fault::kCut, false},
    // nginx starts such a file after the keyframe asked for: each continuation takes two
    // connections, the second asking for 1 ms before the keyframe.
    {"FlvWithIndexIntoAFile", "indexed.flv", Fault::kReset, false, 2},
    {"Mp4OnStandardOutput", "mp4:av.mp4", Fault::kReset, true},
    {"FlvOnStandardOutput", "av.flv", Fault::kCut, true},
};

// gtest finds this overload by argument type and prints the name in its messages; without it a
// parameter would show up as a dump of raw bytes.
void PrintTo(const CutCase &c, std::ostream *os) {
    *os << c.name;
}

class CutTwice : public Retries, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTwice, TheResultEqualsAnUninterruptedDownload) {
    const CutCase &c = GetParam();
    ServeVod();
    if (HasFatalFailure())
        return;
    const std::vector<FlvTag> whole = Whole(c.stream);
    FaultProxy proxy;
    proxy.SetFault(0, {c.fault, 300000});
    proxy.SetFault(c.secondCut, {c.fault, 500000});
    ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();

    std::vector<std::string> args = {
        KELVANE_BIN, "-r", Url(proxy.Port(), "vod", c.stream), "--retries", "3", "--timeout", "10"};
    ProcessOptions po;
    const std::string out = Path("out.flv");
    if (c.toStdout) {
        po.stdoutPath = out;
    } else {
        args.insert(args.end(), {"-o", out});
    }
    RunResult r = ktest::Run(args, kRunLimit, po);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "retry 1 of 3 in 1 s")) << r.err;
    // Media arrived on the attempt the second cut ended: the delays start again.
    EXPECT_TRUE(Contains(r.err, "retry 2 of 3 in 1 s")) << r.err;
    EXPECT_TRUE(proxy.Fired(0) && proxy.Fired(c.secondCut));
    FlvFile got = ReadFlvFile(out);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(FirstDifference(MediaTags(got), whole), -1)
        << MediaTags(got).size() << " tags against " << whole.size();
}

INSTANTIATE_TEST_SUITE_P(Retries, CutTwice, ::testing::ValuesIn(kCutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The request just before the keyframe ----

// nginx starts an FLV with a keyframe index after the keyframe asked for, and the tool
// asks again for 1 ms before it. That request is an attempt like any other: a fault in
// its handshake is retried, for a run continuing its own file and for a --resume alike.
struct GapRequestCase {
    const char *name;
    Fault fault; // on the request just before the keyframe, 2806 bytes in (handshake)
    bool resume; // the file was cut in an earlier run, without retries
};

const GapRequestCase kGapRequestCases[] = {
    {"CutContinuingTheFile", Fault::kCut, false},
    {"ResetContinuingTheFile", Fault::kReset, false},
    {"StallContinuingTheFile", Fault::kStall, false},
    {"CutResumingTheFile", Fault::kCut, true},
};

void PrintTo(const GapRequestCase &c, std::ostream *os) {
    *os << c.name;
}

class GapRequest : public Retries, public ::testing::WithParamInterface<GapRequestCase> {};

TEST_P(GapRequest, FaultInItsHandshakeIsRetried) {
    const GapRequestCase &c = GetParam();
    ServeVod();
    if (HasFatalFailure())
        return;
    const std::vector<FlvTag> whole = Whole("indexed.flv");
    // The first connection is cut in the media; the second asks for the file's last
    // keyframe and gets the gap; the third asks just before it.
    FaultProxy proxy;
    proxy.SetFault(0, {Fault::kCut, 1000000});
    proxy.SetFault(2, {c.fault, 2806});
    ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();
    const std::string url = Url(proxy.Port(), "vod", "indexed.flv");
    const std::string out = Path("out.flv");
    std::vector<std::string> args = {KELVANE_BIN, "-r", url,         "-o", out,
                                     "--retries", "-1", "--timeout", "3"};
    if (c.resume) {
        RunResult cut = ktest::Run({KELVANE_BIN, "-r", url, "-o", out}, kRunLimit);
        ASSERT_TRUE(cut.finished);
        ASSERT_EQ(cut.exitCode, 2) << cut.err;
        args.push_back("--resume");
    }
    RunResult r = ktest::Run(args, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(proxy.Fired(0) && proxy.Fired(2)) << r.err;
    EXPECT_TRUE(Contains(r.err, "asking again for")) << r.err;
    FlvFile got = ReadFlvFile(out);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(FirstDifference(MediaTags(got), whole), -1)
        << MediaTags(got).size() << " tags against " << whole.size();
}

INSTANTIATE_TEST_SUITE_P(Retries, GapRequest, ::testing::ValuesIn(kGapRequestCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Refusals: one attempt ----

TEST_F(Retries, RefusedPlaysAreNotRetried) {
    Listener forbidden([](int c) { AnswerHttp(c, 403); });
    ASSERT_NE(forbidden.Port(), 0);
    NginxOptions o;
    o.vodDir = m_media->dir;
    o.liveDirectives = "on_play http://127.0.0.1:" + std::to_string(forbidden.Port()) + "/auth;";
    ASSERT_TRUE(StartNginx(o));
    struct Row {
        const char *name;
        std::string url;
        std::vector<std::string> extra;
    } rows[] = {
        {"stream not found", Url(0, "vod", "missing.flv"), {}},
        {"on_play answers 403", Url(0, "live", "cam"), {"--live"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FaultProxy proxy;
        ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();
        std::string url = row.url;
        url.replace(url.find(":0/"), 3, ":" + std::to_string(proxy.Port()) + "/");
        std::vector<std::string> args = {KELVANE_BIN,     "-r", url,  "--retries",        "3",
                                         "--retry-delay", "0",  "-o", Path("refused.flv")};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        RunResult r = ktest::Run(args, kRunLimit);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(proxy.Accepted(), 1) << r.err;
        EXPECT_FALSE(Contains(r.err, "retry 1")) << r.err;
    }
    EXPECT_GE(forbidden.Accepted(), 1);
}

// node-media-server 4.4.3 answers a play with a wrong signature with Play.Start and then
// closes the connection: still a refusal, not a cut to continue. The correctly signed URL
// records, so the signature alone makes the difference.
TEST(RetriesNms, WrongSignatureIsNotRetried) {
    KTEST_NEED_PEER(FindNodeMediaServer("4.4.3"));
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    const MediaSet &media = TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    const std::string dir = MakeTempDir("kelvane-retry-nms-");
    ASSERT_FALSE(dir.empty());
    struct Cleanup {
        std::string dir;
        ~Cleanup() { RemoveTree(dir); }
    } cleanup{dir};

    NmsOptions o;
    o.version = "4.4.3";
    o.playSecret = "kelvane-play-secret";
    NodeMediaServer nms;
    ASSERT_TRUE(nms.Start(o)) << nms.Error();
    Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, media.avFlv, nms.LiveUrl("live", "cam"), true));
    ASSERT_TRUE(nms.WaitForPublish("live", "cam", seconds(20))) << nms.Log() << publisher.Stderr();

    const long long expires =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    const std::string wrong = nms.SignedLiveUrl("live", "cam", expires, "not-the-secret");
    const std::string good = nms.SignedLiveUrl("live", "cam", expires);
    ASSERT_FALSE(wrong.empty() || good.empty());

    FaultProxy proxy;
    ASSERT_TRUE(proxy.Start(nms.Port())) << proxy.Error();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live/cam" +
                            wrong.substr(wrong.find('?'));
    RunResult r = ktest::Run({KELVANE_BIN, "-r", url, "--live", "--retries", "3", "--retry-delay",
                              "0", "-o", dir + "/refused.flv"},
                             kRunLimit);
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(proxy.Accepted(), 1) << r.err;
    EXPECT_FALSE(Contains(r.err, "retry 1")) << r.err;
    EXPECT_TRUE(Contains(nms.Log(), "authentication verification failed")) << nms.Log();

    RunResult control = ktest::Run(
        {KELVANE_BIN, "-r", good, "--live", "--stop-after", "2", "-o", dir + "/signed.flv"},
        seconds(30));
    ASSERT_TRUE(control.finished) << control.err;
    EXPECT_EQ(control.exitCode, 0) << control.err << nms.Log();
    FlvFile f = ReadFlvFile(dir + "/signed.flv");
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_FALSE(MediaTags(f).empty());
}

// An interrupt during the delay before a retry ends the run at once.
TEST_F(Retries, InterruptDuringTheDelayEndsAtOnce) {
    const std::string url = Url(FreeLoopbackPort(), "vod", "av.flv");
    Process p;
    ASSERT_TRUE(p.Start(
        {KELVANE_BIN, "-r", url, "--retries", "5", "--retry-delay", "30", "-o", Path("x.flv")}));
    ASSERT_TRUE(
        p.WaitForStderr("connect failed (Connection refused), retry 1 of 5 in 30 s", seconds(20)))
        << p.Stderr();
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(1))) << p.Stderr();
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
}

// A server that is down (it accepts and closes at once) is not hammered, whatever
// --retry-delay says: the attempts are at least 100 ms apart. An attempt is an RTMP
// handshake begun (a first byte 3); the tool's look for a TLS port is part of one.
TEST_F(Retries, AttemptsAreATenthOfASecondApartAtLeast) {
    std::atomic<int> attempts{0};
    Listener closing([&attempts](int c) {
        timeval tv{1, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char first = 0;
        if (recv(c, &first, 1, 0) == 1 && first == 3)
            attempts++;
    });
    ASSERT_NE(closing.Port(), 0);
    const auto start = std::chrono::steady_clock::now();
    Process p;
    ASSERT_TRUE(p.Start({KELVANE_BIN, "-r", Url(closing.Port(), "live", "cam"), "--live",
                         "--retries", "-1", "--retry-delay", "0", "-o", Path("x.flv")}));
    std::this_thread::sleep_for(milliseconds(2000));
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(5))) << p.Stderr();
    const auto ms =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr(); // stopped by the user
    EXPECT_GE(attempts, 2) << p.Stderr();
    EXPECT_LE(attempts, 1 + ms.count() / 100) << ms.count() << " ms";
    EXPECT_TRUE(Contains(p.Stderr(), "retry 2 (no limit) in 0.1 s")) << p.Stderr();
}

// ---- Live ----

struct LiveCase {
    const char *name;
    bool toStdout;
};

class LiveRestart : public Retries, public ::testing::WithParamInterface<LiveCase> {};

// nginx goes down in the middle of a live recording and comes back on the same port with
// the publisher: one file whose timeline rises from 0, complete once the stream ends.
TEST_P(LiveRestart, OneRecordingAcrossAServerRestart) {
    const int port = FreeLoopbackPort();
    NginxOptions o;
    o.port = port;
    NginxServer first;
    ASSERT_TRUE(first.Start(o)) << first.Error();
    const std::string url = Url(port, "live", "cam");
    Process publisher;
    ASSERT_TRUE(StartPausingPublisher(publisher, m_media->avFlv, url, 6, 0, 1));
    ASSERT_TRUE(first.WaitForPublish("cam", seconds(20))) << first.ErrorLog() << publisher.Stderr();

    const std::string out = Path("live.flv");
    std::string command = "'" + std::string(KELVANE_BIN) + "' -r '" + url +
                          "' --live --retries -1 --retry-delay 1 --live-wait 3";
    if (GetParam().toStdout)
        command += " | '" + FindPeer("ffprobe").path +
                   "' -v error -show_entries packet=codec_type,dts_time -of csv=p=0 - > '" +
                   Path("probe.txt") + "'; exit ${PIPESTATUS[0]}${PIPESTATUS[1]}";
    else
        command += " -o '" + out + "'";
    Process tool;
    ASSERT_TRUE(tool.Start({"bash", "-c", command}));
    // Some 3 s of the first publication are recorded.
    ASSERT_TRUE(tool.WaitForStderr("Connected...", seconds(20))) << tool.Stderr();
    std::this_thread::sleep_for(seconds(3));
    first.Stop(); // the recording loses its connection; the publisher its server
    publisher.Kill();
    std::this_thread::sleep_for(seconds(2));
    NginxServer second;
    ASSERT_TRUE(second.Start(o)) << second.Error();
    Process again;
    ASSERT_TRUE(StartPausingPublisher(again, m_media->avFlv, url, 3, 0, 1));
    ASSERT_TRUE(again.Wait(seconds(20)));
    ASSERT_TRUE(tool.Wait(seconds(12))) << "still recording:\n" << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();
    EXPECT_TRUE(Contains(tool.Stderr(), "(no limit) in 1 s")) << tool.Stderr();

    // Video decoding times, and the first media time of all.
    std::vector<double> times;
    double start = 1e9;
    if (GetParam().toStdout) {
        std::string probe = ReadFile(Path("probe.txt"));
        size_t pos = 0;
        while (pos < probe.size()) {
            size_t end = probe.find('\n', pos);
            std::string line = probe.substr(pos, end - pos);
            size_t comma = line.find(',');
            if (comma != std::string::npos) {
                double t = atof(line.c_str() + comma + 1);
                start = std::min(start, t);
                if (line.compare(0, 6, "video,") == 0)
                    times.push_back(t);
            }
            pos = end == std::string::npos ? probe.size() : end + 1;
        }
    } else {
        FlvFile f = ReadFlvFile(out);
        ASSERT_TRUE(f.ok) << f.error;
        uint32_t lastAudio = 0;
        for (const FlvTag &t : f.tags) {
            if (t.type == kFlvVideo)
                times.push_back(t.timestamp / 1000.0);
            if (t.type == kFlvAudio) {
                EXPECT_GE(t.timestamp, lastAudio);
                lastAudio = t.timestamp;
            }
            if (t.type != kFlvScript)
                start = std::min(start, t.timestamp / 1000.0);
        }
        EXPECT_TRUE(ProbePackets(out).ok);
    }
    ASSERT_FALSE(times.empty());
    EXPECT_LT(start, 0.1); // a live recording starts at 0
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_GE(times[i], times[i - 1]) << "at video packet " << i;
    // Both publications: more than the first 3 s recorded before the restart.
    EXPECT_GT(times.back(), 4.0);
}

INSTANTIATE_TEST_SUITE_P(Retries, LiveRestart,
                         ::testing::Values(LiveCase{"IntoAFile", false},
                                           LiveCase{"IntoFfprobe", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The server goes down twice during a live recording (8 s, then 3 s) and the default
// delays apply: each outage costs the recording at most 2 s more than its length.
TEST_F(Retries, LiveOutagesCostLittleMoreThanTheirLength) {
    ASSERT_TRUE(StartNginx(m_media->dir));
    Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), true));
    ASSERT_TRUE(Nginx().WaitForPublish("cam", seconds(20)))
        << Nginx().ErrorLog() << publisher.Stderr();
    FaultProxy proxy;
    ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Process tool;
    ASSERT_TRUE(tool.Start({KELVANE_BIN, "-r", Url(proxy.Port(), "live", "cam"), "--live",
                            "--retries", "-1", "-o", Path("live.flv")}));
    struct Phase {
        seconds up, down;
    };
    const Phase phases[] = {{seconds(4), seconds(8)}, {seconds(5), seconds(3)}, {seconds(4), {}}};
    Clock::duration down{};
    for (const Phase &phase : phases) {
        std::this_thread::sleep_for(phase.up);
        if (phase.down == seconds(0))
            break;
        const Clock::time_point from = Clock::now();
        proxy.SetDown(true);
        std::this_thread::sleep_for(phase.down);
        proxy.SetDown(false);
        down += Clock::now() - from;
    }
    publisher.Kill(); // the stream ends: the recording ends after the live wait
    const Clock::duration up = Clock::now() - start - down;
    ASSERT_TRUE(tool.Wait(seconds(15))) << "still recording:\n" << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();

    FlvFile f = ReadFlvFile(Path("live.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<FlvTag> media = MediaTags(f);
    ASSERT_FALSE(media.empty());
    // The timeline is continuous across the joins: its end is the media kept. Allowed:
    // 2 s per outage, and 1 s for the first connect and join.
    const double kept = media.back().timestamp / 1000.0;
    const double served = std::chrono::duration<double>(up).count();
    EXPECT_GE(kept, served - 2 * 2.0 - 1.0) << served << " s served\n" << tool.Stderr();
    // Nor does the timeline jump over the outages.
    EXPECT_LE(kept, served + 3.0);
}

TEST_F(Retries, StopAfterEndsALiveRecordingCleanly) {
    ASSERT_TRUE(StartNginx(m_media->dir));
    Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), true));
    ASSERT_TRUE(Nginx().WaitForPublish("cam", seconds(20)))
        << Nginx().ErrorLog() << publisher.Stderr();
    RunResult r = ktest::Run({KELVANE_BIN, "-r", Nginx().LiveUrl("cam"), "--live", "--stop-after",
                              "5", "-o", Path("five.flv")},
                             seconds(30));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Stopped after 5 s of media")) << r.err;
    FlvFile f = ReadFlvFile(Path("five.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<FlvTag> media = MediaTags(f);
    ASSERT_FALSE(media.empty());
    EXPECT_LT(media.front().timestamp, 200u);
    EXPECT_GE(media.back().timestamp, 5000u);
    EXPECT_LE(media.back().timestamp, 5000u + 2000u); // within one GOP
}

} // namespace
