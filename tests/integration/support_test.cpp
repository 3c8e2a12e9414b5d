// The shared test helpers against the real programs they wrap.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/nms_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/small_disk.h"

namespace {

using namespace std::chrono_literals;

// Checking finished before the exit code keeps a run cut off by the 10 s limit apart from a
// program that ended with the wrong code. The two echoes go to different streams, so a mix-up of
// the two captures would show.
TEST(Process, ReportsExitCodeAndCapturesBothStreams) {
    ktest::RunResult r = ktest::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, StdinAndStdoutFiles) {
    const std::string dir = ktest::MakeTempDir("kelvane-proc-");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(ktest::WriteFile(dir + "/in", "abc"));
    ktest::ProcessOptions o;
    // Both ends of cat are redirected to files, so the copied text is read back from dir and not
    // from r.out.
    o.stdinPath = dir + "/in";
    o.stdoutPath = dir + "/out";
    ktest::RunResult r = ktest::Run({"cat"}, 10s, o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ktest::ReadFile(dir + "/out"), "abc");
    ktest::RemoveTree(dir);
}

TEST(Process, TimeOutThenKill) {
    ktest::Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}));
    // A Wait that runs out leaves the child alone: sleep is still running on the next line, and
    // Kill is what ends it. Running is false right after Kill, with no further Wait needed.
    EXPECT_FALSE(p.Wait(50ms));
    EXPECT_TRUE(p.Running());
    p.Kill();
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.TermSignal(), SIGKILL);
}

TEST(Process, InterruptEndsWithSigint) {
    ktest::Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}));
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(5s));
    // sleep does not catch SIGINT, so it dies from the signal and has no exit code. Exited and
    // TermSignal tell these two endings apart, and Describe names the signal by its number, 2 for
    // SIGINT.
    EXPECT_FALSE(p.Exited());
    EXPECT_EQ(p.TermSignal(), SIGINT);
    EXPECT_EQ(p.Describe(), "signal 2");
}

TEST(Process, MissingProgramExits127) {
    ktest::RunResult r = ktest::Run({"/nonexistent/program"}, 10s);
    // A program that cannot be executed still counts as a finished run. It is recognised by the
    // exit code 127, the same one a shell gives for a command it cannot find.
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 127);
}

TEST(Media, FilesHaveTheExpectedStreams) {
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
    const ktest::MediaSet &m = ktest::TestMedia();
    ASSERT_TRUE(m.ok) << m.error;

    struct Row {
        std::string path;
        bool video, audio;
    } rows[] = {{m.avFlv, true, true},
                {m.audioFlv, false, true},
                {m.videoFlv, true, false},
                {m.mp4, true, true}};
    // Video counts are exact: seconds times frames per second. The keyframe count below is this
    // number divided by the keyframe interval, which is right as long as the interval divides the
    // frame count evenly. A change to one of these constants has to keep that true.
    const int frames = ktest::kMediaSeconds * ktest::kMediaFps;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        ktest::PacketCounts c = ktest::ProbePackets(row.path);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.video, row.video ? frames : 0);
        EXPECT_EQ(c.videoKeyframes, row.video ? frames / ktest::kMediaKeyframeInterval : 0);
        // For audio the test asks just whether packets are there, unlike the exact count for
        // video.
        EXPECT_EQ(c.audio > 0, row.audio);
        EXPECT_LT(ktest::ReadFile(row.path).size(), 6u * 1024 * 1024);
    }
    // The same counts when read as a pipe.
    ktest::PacketCounts piped = ktest::ProbePacketsFromStdin(m.avFlv);
    ASSERT_TRUE(piped.ok) << piped.error;
    EXPECT_EQ(piped.video, frames);
}

TEST(FlvReader, ReadsWhatFfmpegWrote) {
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
    const ktest::MediaSet &m = ktest::TestMedia();
    ASSERT_TRUE(m.ok) << m.error;
    ktest::FlvFile f = ktest::ReadFlvFile(m.avFlv);
    ASSERT_TRUE(f.ok) << f.error;
    // In the FLV header, bit 0 stands for video and bit 2 for audio, so a file with both has 1 + 4
    // = 5.
    EXPECT_EQ(f.flags, 5);
    ASSERT_FALSE(f.tags.empty());
    EXPECT_EQ(f.tags[0].type, ktest::kFlvScript);
    ktest::PacketCounts c = ktest::ProbePackets(m.avFlv);
    ASSERT_TRUE(c.ok);
    // ffprobe counts coded frames only: AVC/AAC packet type 1, not the sequence headers
    // or the end-of-sequence tag.
    int video = 0, audio = 0;
    for (const ktest::FlvTag &t : f.tags) {
        // The first payload byte holds the codec and, for video, the frame type; the second is the
        // packet type for AVC and AAC. The size check comes first so that a payload of one byte or
        // none is not read past its end.
        const bool frame = t.payload.size() > 1 && t.payload[1] == 1;
        video += frame && t.type == ktest::kFlvVideo;
        audio += frame && t.type == ktest::kFlvAudio;
    }
    EXPECT_EQ(video, c.video);
    EXPECT_EQ(audio, c.audio);
    // Count takes in all video tags, so it exceeds the coded frames by two: the sequence header at
    // the start and the end-of-sequence tag.
    EXPECT_EQ(f.Count(ktest::kFlvVideo), c.video + 2);
}

// ---- FaultProxy, against a server written here -------------------------------------

// Byte i of what the server sends, so a relayed prefix can be checked byte for byte.
char PatternByte(size_t i) {
    // The bytes run 3, 10, 17 and so on; i = 36 gives 255 and i = 37 wraps to 6. As 7 is odd, the
    // sequence repeats only after 256 bytes, so a lost or doubled byte shifts the rest and shows
    // in a comparison.
    return (char)((i * 7 + 3) & 0xff);
}

// A shorter pattern is a prefix of a longer one. That is why tests can compare what arrived with
// Pattern(r.data.size()) without knowing beforehand how much will come.
std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += PatternByte(i);
    return s;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One client at a time: sends `burst` pattern bytes, then either closes or echoes what
// it receives until the client leaves. Non-blocking, so a stalled proxy cannot hang it.
class BurstServer {
  public:
    BurstServer(size_t burst, bool closeAfterBurst)
        : m_burst(Pattern(burst)), m_closeAfterBurst(closeAfterBurst) {
        // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back.
        // If one of these steps fails, m_port stays 0.
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, (sockaddr *)&addr, sizeof addr) == 0 && listen(m_listen, 8) == 0 &&
            getsockname(m_listen, (sockaddr *)&addr, &len) == 0)
            m_port = ntohs(addr.sin_port);
        // Started last, when the socket is listening and m_port is set. A client may connect
        // before the thread reaches accept, since the kernel queues it, and Port needs no lock
        // because m_port does not change afterwards.
        m_thread = std::thread([this] { Serve(); });
    }
    ~BurstServer() {
        // The order matters: the flag ends the loops within about one 20 ms poll, join waits for
        // that, and only then is the listening socket closed, so the thread never polls a closed
        // descriptor.
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }
    // The total over all connections, not just the current one. It is atomic because the test
    // reads it while the server thread is adding to it.
    size_t Received() const { return m_received; }

  private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The short time-out brings the loop back to m_stop even when no client comes.
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0)
                ServeOne(fd);
        }
    }
    void ServeOne(int fd) {
        // Each connection gets its own copy of the burst, so every client sees the pattern from
        // byte 0. Echoed bytes are appended to the same buffer and therefore follow whatever of
        // the burst is still unsent.
        std::string out = m_burst;
        char buf[4096];
        while (!m_stop) {
            // Tested before the poll, so the connection closes once the last byte is handed to the
            // kernel. The tests using this mode send nothing, which matters because closing a
            // socket with unread input would reset it instead of ending it in order.
            if (out.empty() && m_closeAfterBurst)
                break;
            // POLLOUT is asked for only while there is something to send. An idle socket is nearly
            // always writable, so asking for it all the time would make poll return at once and
            // the loop spin.
            pollfd p{fd, (short)(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            if (p.revents & POLLOUT) {
                // MSG_NOSIGNAL keeps a departed client from killing the test program with SIGPIPE.
                // A send may take just part of the buffer, so only the n bytes taken are erased;
                // after a failure the data stays for the next round.
                ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    out.erase(0, (size_t)n);
            }
            // poll reports POLLHUP and POLLERR without being asked. Going on to recv turns them
            // into a result of 0 or less, which leaves the loop.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                m_received += (size_t)n;
                out.append(buf, (size_t)n);
            }
        }
        close(fd);
    }

    std::string m_burst;
    bool m_closeAfterBurst;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_received{0};
    std::thread m_thread;
};

enum class End { kEof, kReset, kTimeOut };

struct ReadResult {
    std::string data;
    // Time-out is the default, so a read that reaches its deadline needs no extra step to report
    // it.
    End end = End::kTimeOut;
};

// Reads from fd until the peer ends the stream or `limit` passes.
ReadResult ReadUntilEnd(int fd, std::chrono::milliseconds limit) {
    ReadResult r;
    // The limit covers the whole call, not the gap between bytes: arriving data does not extend
    // it. fd is left open, so a test can call this again on the same connection to read what
    // follows.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.data.append(buf, (size_t)n);
            continue;
        }
        // A result of 0 is an orderly end. An error other than ECONNRESET is reported as a
        // time-out too, though it ends the read early.
        r.end = n == 0 ? End::kEof : errno == ECONNRESET ? End::kReset : End::kTimeOut;
        break;
    }
    return r;
}

// Larger than the fault offsets used with it, so a cut or stall happens in mid-stream, and many
// times the 4096-byte read buffer.
constexpr size_t kBurst = 100000;

TEST(FaultProxy, FaultsFireAtTheirByteOffset) {
    struct Row {
        const char *name;
        ktest::FaultPlan plan;
        size_t expectBytes;
        End expectEnd;
        // The stall row uses up its whole limit, as the connection neither delivers more nor ends;
        // hence 400 ms there against 5 s for rows that stop by themselves.
        std::chrono::milliseconds readLimit;
    } rows[] = {
        {"no fault", {}, kBurst, End::kEof, 5000ms},
        {"cut", {ktest::Fault::kCut, 5000}, 5000, End::kEof, 5000ms},
        {"cut before any byte", {ktest::Fault::kCut, 0}, 0, End::kEof, 5000ms},
        {"reset", {ktest::Fault::kReset, 7001}, 7001, End::kReset, 5000ms},
        {"stall", {ktest::Fault::kStall, 3000}, 3000, End::kTimeOut, 400ms},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BurstServer server(kBurst, true);
        // Held by pointer so that the test can destroy the proxy at a chosen moment, while the
        // client socket is still open, and time it.
        auto proxy = std::make_unique<ktest::FaultProxy>();
        // Faults are set before Start, and connections are numbered from 0 in the order they are
        // accepted.
        proxy->SetFault(0, row.plan);
        ASSERT_TRUE(proxy->Start(server.Port())) << proxy->Error();
        int fd = ConnectTo(proxy->Port());
        ASSERT_GE(fd, 0);
        ReadResult r = ReadUntilEnd(fd, row.readLimit);
        EXPECT_EQ(r.data.size(), row.expectBytes);
        EXPECT_EQ(r.data, Pattern(r.data.size()));
        EXPECT_EQ((int)r.end, (int)row.expectEnd);
        EXPECT_EQ(proxy->Accepted(), 1);
        EXPECT_EQ(proxy->BytesToClient(0), row.expectBytes);
        EXPECT_EQ(proxy->Fired(0), row.plan.fault != ktest::Fault::kNone);
        // Even with a stalled connection open on both sides, stopping is prompt.
        const auto before = std::chrono::steady_clock::now();
        proxy.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        close(fd);
    }
}

TEST(FaultProxy, PlanPerConnectionWinsOverTheOneForAll) {
    BurstServer server(kBurst, true);
    ktest::FaultProxy proxy;
    proxy.SetFault(ktest::FaultProxy::kEveryConnection, {ktest::Fault::kCut, 300});
    // An empty plan is still a plan: it exempts connection 1 from the cut set for all, so the
    // expected sizes are 300, 100000 and 300.
    proxy.SetFault(1, {});
    ASSERT_TRUE(proxy.Start(server.Port())) << proxy.Error();
    const size_t expect[] = {300, kBurst, 300};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        int fd = ConnectTo(proxy.Port());
        ASSERT_GE(fd, 0);
        // Each connection is read to its end before the next is opened, which makes i in this loop
        // the proxy's own connection number.
        ReadResult r = ReadUntilEnd(fd, 5000ms);
        close(fd);
        EXPECT_EQ(r.end, End::kEof);
        EXPECT_EQ(r.data.size(), expect[i]);
        EXPECT_EQ(proxy.BytesToClient(i), expect[i]);
        EXPECT_EQ(proxy.Fired(i), i != 1);
    }
    EXPECT_EQ(proxy.Accepted(), 3);
}

TEST(FaultProxy, StallHoldsBothDirectionsUntilReleased) {
    BurstServer server(1000, false); // then echoes
    ktest::FaultProxy proxy;
    // 1000 burst bytes plus the 4 echoed ones make 1004, so the stall fires just after the echo
    // has passed.
    proxy.SetFault(0, {ktest::Fault::kStall, 1004});
    ASSERT_TRUE(proxy.Start(server.Port())) << proxy.Error();
    int fd = ConnectTo(proxy.Port());
    ASSERT_GE(fd, 0);
    // Before the offset the relay works both ways: four bytes out, their echo back.
    ASSERT_EQ(send(fd, "abcd", 4, MSG_NOSIGNAL), 4);
    // Waiting for the fault first means that all 1004 bytes have gone through the proxy before the
    // short 200 ms read begins.
    ASSERT_TRUE(proxy.WaitFired(0, 5000ms));
    ReadResult before = ReadUntilEnd(fd, 200ms);
    EXPECT_EQ(before.data, Pattern(1000) + "abcd");
    EXPECT_EQ(before.end, End::kTimeOut);
    // Stalled: what the client sends now never reaches the server.
    ASSERT_EQ(send(fd, "efgh", 4, MSG_NOSIGNAL), 4);
    // Gives a relay that wrongly kept working time to deliver the second four bytes; the server's
    // count must still be 4.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.Received(), 4u);
    proxy.Release();
    // Release ends the held connection and does not resume it: the client sees an orderly end,
    // with no echo of "efgh".
    ReadResult after = ReadUntilEnd(fd, 5000ms);
    EXPECT_EQ(after.end, End::kEof);
    EXPECT_TRUE(after.data.empty());
    close(fd);
}

TEST(FaultProxy, TrickleSendsOneBytePerPace) {
    BurstServer server(5000, true);
    ktest::FaultProxy proxy;
    // The first 1000 bytes pass at full speed. The other 4000 would take 4000 x 20 ms = 80 s, so
    // the 600 ms read is bound to time out.
    proxy.SetFault(0, {ktest::Fault::kTrickle, 1000, 20ms});
    ASSERT_TRUE(proxy.Start(server.Port())) << proxy.Error();
    int fd = ConnectTo(proxy.Port());
    ASSERT_GE(fd, 0);
    ReadResult r = ReadUntilEnd(fd, 600ms);
    close(fd);
    EXPECT_EQ(r.end, End::kTimeOut);
    EXPECT_EQ(r.data, Pattern(r.data.size()));
    EXPECT_TRUE(proxy.Fired(0));
    // At most one byte per 20 ms after the offset: 600 ms allow 31. The lower bound
    // only says that it keeps going on a busy machine.
    EXPECT_LE(r.data.size(), 1000u + 31);
    EXPECT_GE(r.data.size(), 1000u + 5);
}

TEST(FaultProxy, SilentModeAcceptsAndNeverAnswers) {
    ktest::FaultProxy proxy;
    // Takes no server port, as nothing is relayed in this mode. The send below succeeds all the
    // same, and the connection simply stays open without an answer.
    ASSERT_TRUE(proxy.StartSilent()) << proxy.Error();
    int fd = ConnectTo(proxy.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    ReadResult r = ReadUntilEnd(fd, 300ms);
    EXPECT_EQ(r.end, End::kTimeOut);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(proxy.Accepted(), 1);
    close(fd);
}

TEST(FaultProxy, ClosesTheClientWhenNothingListensBehind) {
    ktest::FaultProxy proxy;
    // Start succeeds with nobody behind that port, and so does the client's connect, because the
    // proxy itself is listening. The missing server shows up as an orderly end without data, not
    // as a client left waiting.
    ASSERT_TRUE(proxy.Start(ktest::FreeLoopbackPort())) << proxy.Error();
    int fd = ConnectTo(proxy.Port());
    ASSERT_GE(fd, 0);
    ReadResult r = ReadUntilEnd(fd, 5000ms);
    close(fd);
    EXPECT_EQ(r.end, End::kEof);
    EXPECT_TRUE(r.data.empty());
}

TEST(FaultProxy, DownResetsOpenAndNewConnectionsUntilBack) {
    BurstServer server(1000, false); // then echoes, so the first connection stays open
    ktest::FaultProxy proxy;
    ASSERT_TRUE(proxy.Start(server.Port())) << proxy.Error();
    int open = ConnectTo(proxy.Port());
    ASSERT_GE(open, 0);
    // The server keeps this connection open, so the read lasts the full 300 ms and returns the
    // burst alone.
    ReadResult first = ReadUntilEnd(open, 300ms);
    EXPECT_EQ(first.data, Pattern(1000));
    proxy.SetDown(true);
    EXPECT_EQ(ReadUntilEnd(open, 5000ms).end, End::kReset);
    close(open);
    // While the proxy is down, connect may fail outright or succeed and then be broken off. Both
    // are accepted; what must not happen is a client that hangs until the limit.
    int refused = ConnectTo(proxy.Port());
    if (refused >= 0) { // accepted by the kernel, then reset
        EXPECT_NE(ReadUntilEnd(refused, 5000ms).end, End::kTimeOut);
        close(refused);
    }
    // The attempt made while down does not add to the count, so the next accepted connection
    // brings it to 2.
    EXPECT_EQ(proxy.Accepted(), 1);
    proxy.SetDown(false);
    int again = ConnectTo(proxy.Port());
    ASSERT_GE(again, 0);
    // BurstServer serves one client at a time, so this burst arrives only if going down also ended
    // the first connection on the server's side. Otherwise the new one would wait in the queue and
    // get nothing.
    EXPECT_EQ(ReadUntilEnd(again, 300ms).data, Pattern(1000));
    close(again);
    EXPECT_EQ(proxy.Accepted(), 2);
}

class NginxFixture : public ktest::NginxTest {};

TEST_F(NginxFixture, AcceptsOnItsPortAndStopsByPid) {
    ASSERT_TRUE(StartNginx(""));
    // Port and pid are saved now because they are needed after Stop.
    const int port = Nginx().Port();
    const pid_t pid = Nginx().Pid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(ktest::PortAccepts(port));
    EXPECT_EQ(Nginx().VodUrl("a.flv"), "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/a.flv");
    Nginx().Stop();
    EXPECT_FALSE(ktest::PortAccepts(port));
    // Signal 0 sends nothing and just checks that the process exists. A child that has died but
    // was not waited for still counts as existing, so this also shows that Stop collected it.
    EXPECT_NE(kill(pid, 0), 0); // gone, not only closed
}

TEST_F(NginxFixture, PlaysAFileWithFfprobe) {
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
    const ktest::MediaSet &m = ktest::TestMedia();
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(StartNginx(m.dir));
    ktest::RunResult r =
        ktest::Run({ktest::FindPeer("ffprobe").path, "-v", "error", "-show_entries",
                    "stream=codec_name", "-of", "csv=p=0", Nginx().VodUrl("av.flv")},
                   30s);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err << Nginx().ErrorLog();
    EXPECT_NE(r.out.find("h264"), std::string::npos);
    EXPECT_NE(r.out.find("aac"), std::string::npos);
}

TEST_F(NginxFixture, LiveDirectivesChangeTheLiveApplication) {
    KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
    // Nobody publishes: by default nginx keeps the player waiting, with
    // "idle_streams off" it drops it at once.
    struct Row {
        const char *directives;
        bool playerEnds;
    } rows[] = {{"", false}, {"idle_streams off;", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.directives);
        ktest::NginxOptions o;
        o.liveDirectives = row.directives;
        ASSERT_TRUE(StartNginx(o));
        // The directives must stand right after "live on;" in the live application. For the empty
        // row the search finds just that fixed part.
        EXPECT_NE(ktest::ReadFile(Nginx().Dir() + "/nginx.conf")
                      .find(std::string("application live { live on; ") + row.directives),
                  std::string::npos);
        // Here the 3 s limit is the measurement: finished is false when ffprobe was still waiting
        // for a stream as time ran out.
        ktest::RunResult r = ktest::Run(
            {ktest::FindPeer("ffprobe").path, "-v", "error", Nginx().LiveUrl("nobody")}, 3s);
        EXPECT_EQ(r.finished, row.playerEnds) << r.err;
        if (row.playerEnds) {
            EXPECT_NE(r.exitCode, 0);
        }
        // Each row needs its own configuration, so the server is stopped before the next round
        // starts one.
        Nginx().Stop();
    }
}

TEST_F(NginxFixture, PausingPublisherPublishesEachRoundThenEnds) {
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    const ktest::MediaSet &m = ktest::TestMedia();
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(StartNginx(m.dir));
    ktest::Process publisher;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ktest::StartPausingPublisher(publisher, m.avFlv, Nginx().LiveUrl("cam"), 2, 1, 2));
    // Two rounds of 2 s with a 1 s pause: about 5 s.
    ASSERT_TRUE(publisher.Wait(20s)) << "still running";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(publisher.ExitCode(), 0) << publisher.Stderr();
    // A little under the nominal 2 + 1 + 2 = 5 s to allow for timing. Rounds sent faster than real
    // time, or a skipped pause, would fall below it.
    EXPECT_GE(took, 4500ms);
    // One publish per round, each on its own connection.
    const std::string log = Nginx().ErrorLog();
    size_t publishes = 0;
    // Counts the log entries for this stream name; searching on from at + 1 keeps the same match
    // from being found twice.
    for (size_t at = log.find("publish: name='cam'"); at != std::string::npos;
         at = log.find("publish: name='cam'", at + 1))
        publishes++;
    EXPECT_EQ(publishes, 2u) << log;
}

// ---- node-media-server --------------------------------------------------------------

struct NmsRow {
    const char *version;
    bool playerEndsWithThePublisher; // 2.x: UnpublishNotify and StreamEOF; 4.x: nothing
};

// GoogleTest finds this function through the namespace of NmsRow, so the two must stay together.
// Without it, test output would show the raw bytes of the struct in place of the version.
void PrintTo(const NmsRow &row, std::ostream *os) {
    *os << row.version;
}

class NmsPeer : public ::testing::TestWithParam<NmsRow> {};

TEST_P(NmsPeer, RelaysAPublishAndStopsByPid) {
    const NmsRow row = GetParam();
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    KTEST_NEED_PEER(ktest::FindNodeMediaServer(row.version));
    const ktest::MediaSet &m = ktest::TestMedia();
    ASSERT_TRUE(m.ok) << m.error;
    ktest::NodeMediaServer nms;
    ASSERT_TRUE(nms.Start(row.version)) << nms.Error();
    const int port = nms.Port();
    const pid_t pid = nms.Pid();
    const std::string url = nms.LiveUrl("live", "cam");
    EXPECT_EQ(url, "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam");

    // A player first, then a 3 s publish of the clip.
    ktest::Process player;
    // The info level is needed, not just useful: ffmpeg prints the "Video:" and "Audio:" lines
    // checked at the end at that level. -nostdin stops it from reading commands from standard
    // input, and the null format discards what it plays.
    ASSERT_TRUE(player.Start({ktest::FindPeer("ffmpeg").path, "-nostdin", "-v", "info", "-i", url,
                              "-c", "copy", "-f", "null", "-"}));
    ktest::Process publisher;
    // One round of 3 s with no pause, so the stream is published once and then ends.
    ASSERT_TRUE(ktest::StartPausingPublisher(publisher, m.avFlv, url, 3, 0, 1));
    ASSERT_TRUE(publisher.Wait(20s));
    EXPECT_EQ(publisher.ExitCode(), 0) << publisher.Stderr() << nms.Log();
    // This is where the versions differ. With 2.7.4 the player must end by itself within 10 s;
    // with 4.4.3 it must still be running 3 s after the publisher has gone, and it ends only when
    // the server is stopped below.
    if (row.playerEndsWithThePublisher) {
        EXPECT_TRUE(player.Wait(10s)) << "the player did not see the end of the stream";
    } else {
        EXPECT_FALSE(player.Wait(3s)) << "the player ended: " << player.Stderr();
    }
    // The server has to outlive its publisher; a crash would also end the player and could pass
    // for a proper end of stream.
    EXPECT_TRUE(nms.Running());

    nms.Stop();
    EXPECT_FALSE(ktest::PortAccepts(port));
    EXPECT_NE(kill(pid, 0), 0); // gone, not only closed
    // Without a server the player ends in any case; what it played had both streams.
    ASSERT_TRUE(player.Wait(10s));
    // Read after the player has ended, so its whole log is there.
    EXPECT_NE(player.Stderr().find("Video: h264"), std::string::npos) << player.Stderr();
    EXPECT_NE(player.Stderr().find("Audio: aac"), std::string::npos) << player.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Versions, NmsPeer,
                         ::testing::Values(NmsRow{"2.7.4", true}, NmsRow{"4.4.3", false}),
                         [](const ::testing::TestParamInfo<NmsRow> &info) {
                             // Names of parameterised tests may hold only letters, digits and
                             // underscores, so "2.7.4" becomes "v2_7_4".
                             std::string name = std::string("v") + info.param.version;
                             for (char &c : name)
                                 c = c == '.' ? '_' : c;
                             return name;
                         });

// ---- SmallDisk ---------------------------------------------------------------------

TEST(SmallDisk, FillsUpNearItsSizeThenGoesAway) {
    constexpr size_t kSize = 2 * 1024 * 1024;
    std::string dir;
    {
        // The inner braces end the life of the disk before the final check. dir is declared
        // outside them because the path is still needed then.
        ktest::SmallDisk disk(kSize);
        if (!disk.Ok())
            GTEST_SKIP() << disk.Why();
        dir = disk.Dir();
        const int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        size_t written = 0;
        int err = 0;
        // write may store just part of a block when space runs out, and the next call then fails.
        // 32 blocks of 64 KiB make exactly 2 MiB. If the size did not hold, the loop would end
        // with err still 0 and the ENOSPC check would fail.
        while (written <= 2 * kSize) { // bounded, should the size not hold
            ssize_t n = write(fd, block.data(), block.size());
            if (n < 0) {
                // Saved at once, since the close below may change errno.
                err = errno;
                break;
            }
            written += (size_t)n;
        }
        // Must come before the disk is destroyed: a file system with an open file on it is busy
        // and cannot be unmounted normally.
        close(fd);
        EXPECT_EQ(err, ENOSPC);
        // tmpfs counts whole pages; nothing else lives on it.
        EXPECT_LE(written, kSize);
        // Up to one block may be missing: 2097152 - 65536 = 2031616 bytes is the least accepted.
        EXPECT_GE(written, kSize - 64 * 1024);
    }
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0); // unmounted and removed
}

} // namespace
