// How a download ends, against the scripted server: the exit code, the line that says
// why, and the state of the file, for every way a stream can stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/nginx_fixture.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{20};
constexpr uint32_t kFrameMs = 40;

// Video every 40 ms (a keyframe every second) and audio every 40 ms, from..to.
std::string Media(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t ts = from; ts <= to; ts += kFrameMs) {
        s += MediaMessage(kVideo, ts, ts % 1000 == 0 ? Keyframe(ts) : InterFrame(ts));
        s += MediaMessage(kAudio, ts, AudioFrame(ts));
    }
    return s;
}

// The codec configurations a server sends at the start of a stream, and again when the
// publisher comes back.
std::string SequenceHeaders() {
    return MediaMessage(kVideo, 0, Hex("17 00 00 00 00 01 64 00 1F")) +
           MediaMessage(kAudio, 0, Hex("AF 00 12 10"));
}

std::string Ping(uint16_t type) {
    return PingMessage(type, 1); // stream 1: the one createStream gave
}
constexpr uint16_t kStreamBegin = 0, kStreamEof = 1, kStreamDry = 2, kPingRequest = 6;

std::string Meta(double duration) {
    return MediaMessage(kNotify, 0, MetaDataBody(duration));
}

// Waits (bounded) until the file holds whole tags, `videoTags` of them video.
bool WaitForVideoTags(const std::string &path, int videoTags, milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        FlvFile f = ReadFlvFile(path);
        if (f.ok && f.Count(kFlvVideo) >= videoTags)
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

class Ending : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-ending-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::string Url(const ScriptedServer &s) const {
        return "rtmp://127.0.0.1:" + std::to_string(s.Port()) + "/live/cam";
    }
    std::string m_dir;
};

// ---- Recorded and live endings ----

struct EndingCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(ScriptedServer &)> after; // what the server does once playing
    int exitCode;
    std::string line;   // must be in stderr
    std::string absent; // must not be
    seconds within;     // the run ends within this
};

// The server's end of a recorded stream, as nginx sends it.
std::string RecordedEnd() {
    return MediaMessage(kNotify, 0,
                        amf0::String("onPlayStatus") +
                            amf0::Object({{"code", amf0::String("NetStream.Play.Complete")}})) +
           OnStatus("NetStream.Play.Stop");
}

const EndingCase kEndingCases[] = {
    {"RecordedEndsNearItsDuration",
     {"--timeout", "5"},
     [](ScriptedServer &s) { s.Send(Meta(10) + Media(0, 9520) + RecordedEnd()).ExpectEof(); },
     0,
     "Closing connection",
     "Download may be incomplete",
     seconds(10)},
    {"RecordedStoppedShortOfItsDuration",
     {"--timeout", "5"},
     [](ScriptedServer &s) { s.Send(Meta(10) + Media(0, 6000) + RecordedEnd()).ExpectEof(); },
     2,
     "WARNING: Download may be incomplete (downloaded about 60.0%), try --resume!",
     "",
     seconds(10)},
    // Without a duration only the end signal can tell a whole stream from a cut one; the
    // warning gives no percentage of it and no advice.
    {"RecordedClosedWithoutASignal",
     {"--timeout", "5"},
     [](ScriptedServer &s) { s.Send(Meta(-1) + Media(0, 2000)).ShutdownWrite().ExpectEof(); },
     2,
     "WARNING: Download may be incomplete\n",
     "--resume",
     seconds(10)},
    {"RecordedWithoutDurationSignalled",
     {"--timeout", "5"},
     [](ScriptedServer &s) { s.Send(Meta(-1) + Media(0, 2000) + RecordedEnd()).ExpectEof(); },
     0,
     "Closing connection",
     "Download may be incomplete",
     seconds(10)},
    {"RecordedStalledUntilTheTimeout",
     {"--timeout", "2"},
     [](ScriptedServer &s) { s.Send(Meta(-1) + Media(0, 2000)).Stall(seconds(8)); },
     2,
     "WARNING: Download may be incomplete\n",
     "--resume",
     seconds(6)},
    // Live: an end signal starts the grace window, nothing comes back, the recording is whole.
    {"LiveStreamEofAfterTheWindow",
     {"--live", "--live-wait", "1"},
     [](ScriptedServer &s) { s.Send(Media(0, 2000) + Ping(kStreamEof)).ExpectEof(); },
     0,
     "live stream ended (StreamEOF), waiting 1000 ms",
     "Download may be incomplete",
     seconds(5)},
    {"LiveStreamDry",
     {"--live", "--live-wait", "1"},
     [](ScriptedServer &s) { s.Send(Media(0, 2000) + Ping(kStreamDry)).ExpectEof(); },
     0,
     "live stream ended (StreamDry)",
     "",
     seconds(5)},
    {"LiveUnpublishNotify",
     {"--live", "--live-wait", "1"},
     [](ScriptedServer &s) {
         s.Send(Media(0, 2000) + OnStatus("NetStream.Play.UnpublishNotify")).ExpectEof();
     },
     0,
     "live stream ended (NetStream.Play.UnpublishNotify)",
     "",
     seconds(5)},
    {"LivePlayStopEndsAtOnceWithoutAWindow",
     {"--live", "--live-wait", "0"},
     [](ScriptedServer &s) {
         s.Send(Media(0, 2000) + OnStatus("NetStream.Play.Stop")).ExpectEof();
     },
     0,
     "live stream ended (NetStream.Play.Stop)",
     "",
     seconds(3)},
    // Another stream's end signal says nothing about ours.
    {"LiveEofOfAnotherStreamIsIgnored",
     {"--live", "--live-wait", "1", "--timeout", "2"},
     [](ScriptedServer &s) {
         s.Send(Media(0, 2000) + PingMessage(kStreamEof, 7)).Stall(seconds(8));
     },
     2,
     "WARNING: Download may be incomplete, try --live --resume to append to it!\n",
     "live stream ended",
     seconds(6)},
    {"LiveClosedByTheServer",
     {"--live"},
     [](ScriptedServer &s) { s.Send(Media(0, 2000)).ShutdownWrite().ExpectEof(); },
     0,
     "Closing connection",
     "Download may be incomplete",
     seconds(5)},
    // A server that signals nothing: pings do not count as media for the idle limit.
    {"LiveIdleEndsASilentStream",
     {"--live", "--live-idle", "1"},
     [](ScriptedServer &s) {
         s.Send(Media(0, 2000));
         for (int i = 0; i < 12; i++)
             s.Send(PingMessage(kPingRequest, (uint32_t)i)).Stall(milliseconds(250));
     },
     0,
     "Closing connection",
     "Download may be incomplete",
     seconds(5)},
    // Without --live: a live end signal and no recorded end ends it by the live rule,
    // with a word about --live.
    {"LiveEndWithoutLive",
     {"--live-wait", "1"},
     [](ScriptedServer &s) { s.Send(Media(0, 2000) + Ping(kStreamEof)).ExpectEof(); },
     0,
     "WARNING: main, the stream ended the way live streams end (StreamEOF), not as a recorded "
     "one: record live streams with --live",
     "Download may be incomplete",
     seconds(5)},
    {"UnpublishNotifyWithoutLive",
     {"--live-wait", "1"},
     [](ScriptedServer &s) {
         s.Send(Media(0, 2000) + OnStatus("NetStream.Play.UnpublishNotify")).ExpectEof();
     },
     0,
     "(NetStream.Play.UnpublishNotify), not as a recorded one: record live streams with --live",
     "Download may be incomplete",
     seconds(5)},
    // nginx sends StreamEOF just before a recorded file's end: its recorded rules hold,
    // also with no live wait at all.
    {"RecordedEndAfterStreamEof",
     {"--live-wait", "0"},
     [](ScriptedServer &s) {
         s.Send(Meta(10) + Media(0, 9520) + Ping(kStreamEof) + RecordedEnd()).ExpectEof();
     },
     0,
     "Closing connection",
     "--live",
     seconds(5)},
    {"RecordedEndAfterStreamEofShortOfItsDuration",
     {"--timeout", "5"},
     [](ScriptedServer &s) {
         s.Send(Meta(10) + Media(0, 6000) + Ping(kStreamEof) + RecordedEnd()).ExpectEof();
     },
     2,
     "WARNING: Download may be incomplete (downloaded about 60.0%), try --resume!",
     "--live",
     seconds(10)},
    // A live recording has no duration: its advice is to append, never a percentage.
    {"LiveStalledWithoutSignalTimesOut",
     {"--live", "--timeout", "2"},
     [](ScriptedServer &s) { s.Send(Media(0, 2000)).Stall(seconds(8)); },
     2,
     "WARNING: Download may be incomplete, try --live --resume to append to it!\n",
     "downloaded about",
     seconds(6)},
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

class EndingTable : public Ending, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTable, ExitCodeLineAndWholeTags) {
    const EndingCase &c = GetParam();
    ScriptedServer server;
    PlayUpToMedia(server);
    c.after(server);
    server.Start();
    std::vector<std::string> args = {KELVANE_BIN, "-r", Url(server), "-o", Path("out.flv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run(args, kRunLimit);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
    if (!c.absent.empty()) {
        EXPECT_FALSE(Contains(r.err, c.absent)) << r.err;
    }
    EXPECT_LT(took, c.within);
    FlvFile f = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GE(f.Count(kFlvVideo), 50);
}

INSTANTIATE_TEST_SUITE_P(Ending, EndingTable, ::testing::ValuesIn(kEndingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The publisher goes away and comes back on the same connection: timestamps start at 0
// again and the codec configurations are resent. The file goes on with a rising timeline
// and holds both sets of headers.
TEST_F(Ending, LiveRestartInsideTheWindowContinuesTheFile) {
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(SequenceHeaders() + Media(0, 2000) + Ping(kStreamEof) +
              OnStatus("NetStream.Play.UnpublishNotify"))
        .Stall(milliseconds(400))
        .Send(Ping(kStreamBegin) + OnStatus("NetStream.Play.PublishNotify") +
              OnStatus("NetStream.Play.Reset") + OnStatus("NetStream.Play.Start") + Meta(-1) +
              SequenceHeaders() + Media(0, 1000) + Ping(kStreamEof))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r", Url(server), "-o", Path("out.flv"), "--live", "--live-wait", "2"},
        kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "the live stream goes on")) << r.err;
    FlvFile f = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    int headers = 0;
    uint32_t last[2] = {0, 0};
    for (const FlvTag &t : f.tags) {
        if (t.type == kFlvScript)
            continue;
        int kind = t.type == kFlvVideo ? 1 : 0;
        EXPECT_GE(t.timestamp, last[kind]) << "tag at " << t.offset;
        last[kind] = t.timestamp;
        if (t.IsSequenceHeader())
            headers++;
    }
    EXPECT_EQ(headers, 4);
    // 2000 ms, one frame, then the second second.
    EXPECT_EQ(last[1], 2000u + kFrameMs + 1000u);
}

// --live --resume continues an existing recording: the new connection's media follow its
// last tag, one frame later, after the bytes it already holds.
TEST_F(Ending, LiveResumeAppendsWithTheTimelineContinued) {
    std::string old = FlvHeader();
    for (uint32_t ts = 0; ts <= 3000; ts += kFrameMs)
        old += FlvTagBytes(kVideo, ts, ts % 1000 == 0 ? Keyframe(ts) : InterFrame(ts));
    ASSERT_TRUE(WriteFile(Path("rec.flv"), old));
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(SequenceHeaders() + Media(50000, 51000) + Ping(kStreamEof))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run({KELVANE_BIN, "-r", Url(server), "-o", Path("rec.flv"), "--live",
                              "--resume", "--live-wait", "0"},
                             kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string now = ReadFile(Path("rec.flv"));
    ASSERT_GT(now.size(), old.size());
    EXPECT_TRUE(now.compare(0, old.size(), old) == 0) << "the recording's bytes changed";
    FlvFile f = ReadFlvFile(Path("rec.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    const size_t oldTags = 3000 / kFrameMs + 1;
    ASSERT_GT(f.tags.size(), oldTags + 2);
    EXPECT_TRUE(f.tags[oldTags].IsSequenceHeader());
    EXPECT_EQ(f.tags[oldTags].timestamp, 3000u + kFrameMs);
    EXPECT_EQ(f.tags.back().timestamp, 3000u + kFrameMs + 1000u);
}

// SIGTERM stops like Ctrl-C: the gathered tags are written, the file ends with whole tags.
TEST_F(Ending, TerminationRequestFlushesAndExitsTwo) {
    ScriptedServer server;
    PlayUpToMedia(server).Send(Media(0, 4000)).Stall(seconds(10));
    server.Start();
    Process p;
    ASSERT_TRUE(p.Start({KELVANE_BIN, "-r", Url(server), "-o", Path("out.flv"), "--live"}));
    // The whole burst is in the file before the tool waits for more.
    const int videoTags = 4000 / (int)kFrameMs + 1;
    ASSERT_TRUE(WaitForVideoTags(Path("out.flv"), videoTags, seconds(20))) << p.Stderr();
    ASSERT_TRUE(p.Signal(SIGTERM));
    ASSERT_TRUE(p.Wait(seconds(3))) << "still running after SIGTERM";
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
    EXPECT_TRUE(Contains(p.Stderr(), "Caught signal: 15, cleaning up")) << p.Stderr();
    FlvFile f = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.Count(kFlvVideo), videoTags);
}

// ---- The output file ----

const char kOldFile[] = "an earlier download, kept";

struct FileCase {
    const char *name;
    bool existing; // an output file is there before the run
    std::function<void(ScriptedServer &)> after;
    int exitCode;
    bool changed; // the file was replaced by the new download
};

const FileCase kFileCases[] = {
    {"RefusedPlayKeepsTheFile", true,
     [](ScriptedServer &s) { s.Send(OnStatus("NetStream.Play.StreamNotFound")).ExpectEof(); }, 1,
     false},
    {"MetadataThenRefusalKeepsTheFile", true,
     [](ScriptedServer &s) {
         s.Send(Meta(10) + OnStatus("NetStream.Play.StreamNotFound")).ExpectEof();
     },
     1, false},
    {"RefusedPlayMakesNoFile", false,
     [](ScriptedServer &s) { s.Send(OnStatus("NetStream.Play.StreamNotFound")).ExpectEof(); }, 1,
     false},
    {"MediaReplacesTheFile", true,
     [](ScriptedServer &s) { s.Send(Meta(1) + Media(0, 1000) + RecordedEnd()).ExpectEof(); }, 0,
     true},
};

void PrintTo(const FileCase &c, std::ostream *os) {
    *os << c.name;
}

class FileTable : public Ending, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileTable, AnExistingFileChangesOnlyWithMedia) {
    const FileCase &c = GetParam();
    if (c.existing) {
        ASSERT_TRUE(WriteFile(Path("out.flv"), kOldFile));
    }
    ScriptedServer server;
    PlayUpToMedia(server);
    c.after(server);
    server.Start();
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r", Url(server), "-o", Path("out.flv"), "--timeout", "5"}, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.changed) {
        FlvFile f = ReadFlvFile(Path("out.flv"));
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(f.Count(kFlvVideo), 1000 / (int)kFrameMs + 1);
    } else if (c.existing) {
        EXPECT_EQ(ReadFile(Path("out.flv")), kOldFile);
    } else {
        EXPECT_EQ(FileSize(Path("out.flv")), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ending, FileTable, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ending, FailedConnectKeepsTheFile) {
    ASSERT_TRUE(WriteFile(Path("out.flv"), kOldFile));
    int port = FreeLoopbackPort();
    RunResult r =
        ktest::Run({KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(port) + "/a/b", "-o",
                    Path("out.flv")},
                   kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(Connection refused)")) << r.err;
    EXPECT_EQ(ReadFile(Path("out.flv")), kOldFile);
}

// A port whose SYNs are dropped, like a host behind a silent firewall: a listening socket
// with backlog 0 whose accept queue one client already fills.
class DroppingPort {
  public:
    DroppingPort() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, (sockaddr *)&addr, sizeof addr) != 0 || listen(m_listen, 0) != 0 ||
            getsockname(m_listen, (sockaddr *)&addr, &len) != 0)
            return;
        m_filler = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(m_filler, (sockaddr *)&addr, sizeof addr) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~DroppingPort() {
        close(m_filler);
        close(m_listen);
    }
    int Port() const { return m_port; }

  private:
    int m_listen = -1;
    int m_filler = -1;
    int m_port = 0;
};

// A connect that never completes ends at the time-out, and an interrupt stops it at once.
TEST_F(Ending, HangingConnectIsBoundedAndInterruptible) {
    DroppingPort port;
    ASSERT_NE(port.Port(), 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port.Port()) + "/a/b";
    {
        auto start = std::chrono::steady_clock::now();
        RunResult r =
            ktest::Run({KELVANE_BIN, "-r", url, "--timeout", "2", "-o", Path("o.flv")}, kRunLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "ERROR: Connect, timed out after 2 s")) << r.err;
        EXPECT_TRUE(Contains(r.err, "Failed to connect!")) << r.err;
    }
    Process p;
    ASSERT_TRUE(p.Start({KELVANE_BIN, "-r", url, "-o", Path("o.flv")}));
    ASSERT_TRUE(p.WaitForStderr("Connecting ...", seconds(20))) << p.Stderr();
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(1))) << "the interrupt did not stop the connect";
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
    EXPECT_TRUE(Contains(p.Stderr(), "WARNING: main, stopped by user while connecting"))
        << p.Stderr();
    EXPECT_EQ(FileSize(Path("o.flv")), -1);
}

// ---- Outputs that fail ----

// A full device: the cause is named, and nothing of the stream reached it.
TEST_F(Ending, FullDeviceNamesTheCause) {
    ScriptedServer server;
    PlayUpToMedia(server).Send(Meta(-1) + Media(0, 1000) + RecordedEnd()).ExpectEof();
    server.Start();
    RunResult r = ktest::Run({KELVANE_BIN, "-r", Url(server), "-o", "/dev/full"}, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR: main: Failed writing, exiting! /dev/full: 28 (No space "
                                "left on device)"))
        << r.err;
}

// A reader that quits early: no SIGPIPE, an ERROR naming standard output, exit 2.
TEST_F(Ending, ReaderThatQuitsEndsWithExitTwo) {
    ScriptedServer server;
    // More than a pipe holds, so a write meets the closed pipe.
    std::string big;
    for (uint32_t ts = 0; ts < 2000; ts += kFrameMs)
        big += MediaMessage(kVideo, ts, Keyframe(ts) + std::string(60000, 'v'));
    PlayUpToMedia(server).Send(Meta(-1) + big + RecordedEnd()).ExpectEof();
    server.Start();
    const std::string line = "\"$0\" -r '" + Url(server) +
                             "' --timeout 5 | head -c 100 >/dev/null;"
                             " exit ${PIPESTATUS[0]}";
    RunResult r = ktest::Run({"bash", "-c", line, KELVANE_BIN}, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "standard output: 32 (Broken pipe)")) << r.err;
}

// Standard output closed at start, the recording into a file: the FLV must not land in
// the RTMP connection, which would take the freed descriptor 1. (Into standard output
// itself the run is refused before connecting: output_guard_test.)
TEST_F(Ending, ClosedStandardOutputNeverCarriesTheConnection) {
    ScriptedServer server;
    PlayUpToMedia(server).Send(Meta(-1) + Media(0, 1000) + RecordedEnd()).ExpectEof();
    server.Start();
    RunResult r = ktest::Run({"sh", "-c", "exec >&-; exec \"$0\" -r \"$1\" -o \"$2\" --timeout 5",
                              KELVANE_BIN, Url(server), Path("out.flv")},
                             kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    EXPECT_FALSE(Contains(server.Connection(0).all, "FLV\x01")) << "the FLV went to the server";
    EXPECT_EQ(ReadFile(Path("out.flv")).rfind("FLV\x01", 0), 0u);
}

} // namespace
