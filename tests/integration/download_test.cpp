// build/kelvane against the scripted server: what lands in the file or on stdout, the
// progress and the exit codes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/nginx_fixture.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::seconds;

// Upper bound for one run of the tool. It is well above the --timeout of 5 that Args passes, so a
// stalled download should end by its own time-out first and r.finished stays true.
constexpr seconds kRunLimit{20};

// A temp folder per test, removed afterwards.
class Download : public ::testing::Test {
  protected:
    // The ASSERT is fatal, and gtest skips the test body after a fatal failure in SetUp, so Path
    // never builds names from an empty m_dir.
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-download-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    // Each test calls this after server.Start(), so the URL carries the port of the server that is
    // already running.
    std::vector<std::string> Args(const ScriptedServer &server, const std::string &outFile) {
        std::vector<std::string> args = {
            KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip",
            "--timeout", "5"};
        // An empty name leaves out -o, and the tool then writes the stream to standard output.
        if (!outFile.empty()) {
            args.push_back("-o");
            args.push_back(outFile);
        }
        return args;
    }

    std::string m_dir;
};

// ---- Whole streams ----

struct StreamCase {
    const char *name;
    double duration;                                 // -1: no duration in the metadata
    std::vector<std::pair<uint8_t, uint32_t>> media; // type, timestamp
    std::string end; // what ends the stream: a status code, or "close"
    // 0 for a complete download, 2 for one that ended early.
    int exitCode;
    // In an FLV header bit 0 stands for video and bit 2 for audio: 5 is both, 4 audio only, 1
    // video only.
    uint8_t flags; // the file's header flags byte afterwards
    std::string progress;
    bool warned; // "Download may be incomplete"
};

// Both ends are included and video comes before audio at each time: AV(4000) gives 9 timestamps
// from 0 to 4000, so 18 messages.
std::vector<std::pair<uint8_t, uint32_t>> AV(uint32_t until) {
    std::vector<std::pair<uint8_t, uint32_t>> v;
    for (uint32_t ts = 0; ts <= until; ts += 500) {
        v.push_back({kVideo, ts});
        v.push_back({kAudio, ts});
    }
    return v;
}

std::vector<std::pair<uint8_t, uint32_t>> Only(uint8_t type, uint32_t until) {
    std::vector<std::pair<uint8_t, uint32_t>> v;
    for (uint32_t ts = 0; ts <= until; ts += 500)
        v.push_back({type, ts});
    return v;
}

// The payload depends only on type and timestamp. ServeStream sends it and the test builds it
// again to compare, so it must stay deterministic. At 500 ms steps every fourth video frame is a
// keyframe, starting with the one at 0.
std::string Body(uint8_t type, uint32_t ts) {
    if (type == kAudio)
        return AudioFrame(ts);
    return ts % 2000 == 0 ? Keyframe(ts) : InterFrame(ts);
}

// The percentage is the last media timestamp against the duration: 6000 ms of 10 s gives (60.0%),
// exit code 2 and the warning. Without a duration no percentage can be worked out, so that case
// looks for the KB count instead. The order matters: the standard output test takes the audio-only
// case by its index, 4.
const StreamCase kStreamCases[] = {
    {"CompleteWithDuration", 4.0, AV(4000), "NetStream.Play.Stop", 0, 5, "(100.0%)", false},
    {"EndedAtSixtyPercent", 10.0, AV(6000), "NetStream.Play.Stop", 2, 5, "(60.0%)", true},
    {"NoDurationEndsWithoutPercent", -1, AV(3000), "NetStream.Play.Stop", 0, 5, "KB", false},
    {"ServerCloseEndsTheStream", 3.0, AV(3000), "close", 0, 5, "(100.0%)", false},
    {"AudioOnlyGetsFlagsFour", 3.0, Only(kAudio, 3000), "NetStream.Play.Stop", 0, 4, "(100.0%)",
     false},
    {"VideoOnlyGetsFlagsOne", 3.0, Only(kVideo, 3000), "NetStream.Play.Stop", 0, 1, "(100.0%)",
     false},
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages,
// where it would otherwise dump the struct's bytes.
void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. Download already derives from ::testing::Test, and
// TestWithParam would bring in a second Test base.
class StreamTable : public Download, public ::testing::WithParamInterface<StreamCase> {};

// The metadata goes first so that the tool knows the duration before any media arrives. The end
// signal is the last thing in the bytes.
std::string ServeStream(const StreamCase &c) {
    std::string bytes = MediaMessage(kNotify, 0, MetaDataBody(c.duration));
    for (const auto &m : c.media)
        bytes += MediaMessage(m.first, m.second, Body(m.first, m.second));
    // nginx ends a recorded stream with onPlayStatus stamped 0, then the status.
    bytes += MediaMessage(kNotify, 0,
                          amf0::String("onPlayStatus") +
                              amf0::Object({{"code", amf0::String("NetStream.Play.Complete")}}));
    if (c.end == "close")
        bytes +=
            InvokeMessage(amf0::String("close") + amf0::Number(0) + amf0::Null(), kServerChunkSize);
    else
        bytes += OnStatus(c.end);
    return bytes;
}

TEST_P(StreamTable, FileProgressAndExitCode) {
    const StreamCase &c = GetParam();
    ScriptedServer server;
    PlayUpToMedia(server).Send(ServeStream(c)).ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server, Path("out.flv")), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.progress)) << r.err;
    // Compared with the expected flag, so the warning must be present in the cut case and absent
    // in the others.
    EXPECT_EQ(Contains(r.err, "WARNING: Download may be incomplete"), c.warned) << r.err;
    EXPECT_TRUE(Contains(r.err, "Closing connection... done!\n\n")) << r.err;
    EXPECT_TRUE(server.Wait(seconds(10))) << server.Error();

    FlvFile f = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.flags, c.flags);
    // Every media message became a tag with its body and timestamp, in order.
    std::vector<FlvTag> media;
    // Script tags are left out, since the metadata and onPlayStatus messages have no entry in
    // c.media.
    for (const FlvTag &t : f.tags)
        if (t.type != kFlvScript)
            media.push_back(t);
    // Fatal on a mismatch, because the loop below indexes c.media by the position in the file.
    ASSERT_EQ(media.size(), c.media.size());
    for (size_t i = 0; i < media.size(); i++) {
        EXPECT_EQ(media[i].type, c.media[i].first);
        EXPECT_EQ(media[i].timestamp, c.media[i].second);
        EXPECT_EQ(media[i].payload, Body(c.media[i].first, c.media[i].second));
    }
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Download, StreamTable, ::testing::ValuesIn(kStreamCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, StdoutModeWritesTheStreamAndKeepsFlagsFive) {
    // The same stream leaves flags 4 in a file written with -o, so a 5 here shows that the header
    // was not patched.
    StreamCase c = kStreamCases[4]; // audio only
    ScriptedServer server;
    PlayUpToMedia(server).Send(ServeStream(c)).ExpectEof();
    server.Start();
    ProcessOptions po;
    po.stdoutPath = Path("stdout.flv");
    RunResult r = ktest::Run(Args(server, ""), kRunLimit, po);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    FlvFile f = ReadFlvFile(Path("stdout.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.flags, 5); // never rewritten on a stream
    EXPECT_EQ(f.Count(kFlvAudio), (int)c.media.size());
}

// ---- Buffer time ----

struct BufferCase {
    const char *name;
    double duration;
    std::vector<std::string> extra;
    std::string pingBody; // the buffer-length ping sent after the first block; "" for none
    std::string logLine;
};

// A ping body is a 2-byte type (3, set buffer length), a 4-byte stream id (1) and a 4-byte time in
// milliseconds. For 40000 s the tool asks for 40000 + 5 = 40005 s, or 40005000 ms, which is 02 62
// 6D 88. The capped case ends in 7F FF FF FF, or 2147483647. A --buffer given by the user stands
// even when it is shorter than the stream.
const BufferCase kBufferCases[] = {
    {"LongStreamGetsItsDurationPlusFiveSeconds",
     40000,
     {},
     "00 03 00 00 00 01 02 62 6D 88",
     "DEBUG: Detected that buffer time is less than duration, resetting to: 40005000ms\n"},
    {"GivenBufferIsKept", 40000, {"--buffer", "1000"}, "", ""},
    {"ShortStreamKeepsTheDefault", 60, {}, "", ""},
    // Metadata may claim anything; the buffer time stays within what a ping can carry.
    {"AbsurdDurationIsCapped",
     1e300,
     {},
     "00 03 00 00 00 01 7F FF FF FF",
     "resetting to: 2147483647ms\n"},
};

void PrintTo(const BufferCase &c, std::ostream *os) {
    *os << c.name;
}

class BufferTable : public Download, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferTable, BufferTimeFollowsTheDuration) {
    const BufferCase &c = GetParam();
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, MetaDataBody(c.duration)))
        .Send(MediaMessage(kVideo, 0, Keyframe(0)))
        .Send(MediaMessage(kVideo, 40, InterFrame(40)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    std::vector<std::string> args = Args(server, Path("out.flv"));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = ktest::Run(args, kRunLimit);
    ASSERT_TRUE(r.finished);
    // The recorded messages are read only after the server's script has ended, so the list is
    // complete.
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    // The pings after play: the one of the play exchange, then any buffer update.
    std::vector<std::string> pings;
    bool afterPlay = false;
    for (const ParsedMessage &m : server.Connection(0).messages) {
        // Stays true once play has been seen, which leaves out pings sent during the connection
        // set-up.
        afterPlay = afterPlay || m.InvokeName() == "play";
        if (afterPlay && m.type == kPing)
            pings.push_back(ToHex(m.body));
    }
    // Must be fatal: with no ping at all, pings.begin() + 1 below would lie past the end.
    ASSERT_GE(pings.size(), 1u);
    std::vector<std::string> updates(pings.begin() + 1, pings.end());
    if (c.pingBody.empty()) {
        EXPECT_TRUE(updates.empty());
        EXPECT_FALSE(Contains(r.err, "Detected that buffer time")) << r.err;
    } else {
        // Comparing the whole list also proves that exactly one update was sent.
        EXPECT_EQ(updates, std::vector<std::string>{c.pingBody});
        EXPECT_TRUE(Contains(r.err, c.logLine)) << r.err;
        // Once: later blocks find the buffer time large enough.
        EXPECT_EQ(r.err.find("Detected that buffer time"),
                  r.err.rfind("Detected that buffer time"));
    }
}

INSTANTIATE_TEST_SUITE_P(Download, BufferTable, ::testing::ValuesIn(kBufferCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Failures ----

TEST_F(Download, NothingListeningFailsToConnect) {
    int port = FreeLoopbackPort();
    RunResult r =
        ktest::Run({KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/x", "-o",
                    Path("out.flv")},
                   kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "Failed to connect!\n")) << r.err;
    EXPECT_EQ(FileSize(Path("out.flv")), -1); // a failed set-up writes no file
}

struct RefusalCase {
    const char *name;
    std::string refusal;
    std::string logLine;
};

// The first two refusals are status messages, and their code must appear in the log. The third is
// an _error reply, for which only the start of the line is checked, without a status.
const RefusalCase kRefusals[] = {
    {"StreamNotFound", OnStatus("NetStream.Play.StreamNotFound"),
     "ERROR: main, the stream ended before any audio or video arrived, last server status: "
     "NetStream.Play.StreamNotFound\n"},
    {"PlayFailed", OnStatus("NetStream.Play.Failed"),
     "last server status: NetStream.Play.Failed\n"},
    {"ErrorThenClose",
     InvokeMessage(amf0::String("_error") + amf0::Number(0) + amf0::Null() +
                       amf0::Object({{"code", amf0::String("NetStream.Play.Failed")}}),
                   kServerChunkSize),
     "ERROR: main, the stream ended before any audio or video arrived"},
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class RefusalTable : public Download, public ::testing::WithParamInterface<RefusalCase> {};

// A refused play produced no media: that is a failure, not a complete download.
TEST_P(RefusalTable, NoMediaIsAFailure) {
    const RefusalCase &c = GetParam();
    ScriptedServer server;
    // The |RtmpSampleAccess notify arrives before the refusal to show that a script message alone
    // does not count as media.
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, amf0::String("|RtmpSampleAccess") + amf0::Bool(false)))
        .Send(c.refusal)
        .Close();
    server.Start();
    RunResult r = ktest::Run(Args(server, Path("out.flv")), kRunLimit);
    ASSERT_TRUE(r.finished);
    // 1 is a failure with nothing downloaded, unlike the 2 of a partial download, for which the
    // tool would print the warning checked below.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.logLine)) << r.err;
    EXPECT_FALSE(Contains(r.err, "Download may be incomplete")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Download, RefusalTable, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Interrupt ----

TEST_F(Download, InterruptEndsWithIncompleteAndAValidFile) {
    ScriptedServer server;
    // The stall keeps the connection open and silent, so the interrupt is what ends the run, not
    // the server.
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, MetaDataBody(60)))
        .Send(MediaMessage(kVideo, 0, Keyframe(0)))
        .Send(MediaMessage(kAudio, 0, AudioFrame(0)))
        .Send(MediaMessage(kVideo, 40, InterFrame(40)))
        .Stall(seconds(8));
    server.Start();
    Process p;
    ASSERT_TRUE(p.Start(Args(server, Path("out.flv"))));
    // Header, metadata and the three tags.
    long whole = 13 + 4 * 15 +
                 (long)(MetaDataBody(60).size() + Keyframe(0).size() + AudioFrame(0).size() +
                        InterFrame(40).size());
    // In the sum above, 13 is the 9-byte FLV header plus the first 4-byte previous-tag-size, and
    // 15 is the 11-byte tag header plus the 4-byte size after each body. Waiting for the tags to
    // reach the file makes the exact tag counts at the end hold.
    ASSERT_TRUE(WaitForFileSize(Path("out.flv"), whole - 1, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(5)));
    EXPECT_EQ(p.ExitCode(), 2);
    std::string err = p.Stderr();
    EXPECT_TRUE(Contains(err, "Caught signal: 2, cleaning up, just a second...\n")) << err;
    // The last timestamp is 40 ms of 60 s, about 0.07%, which is printed as 0.1%.
    EXPECT_TRUE(Contains(err, "WARNING: Download may be incomplete (downloaded about 0.1%), try "
                              "--resume!\n"))
        << err;
    EXPECT_TRUE(Contains(err, "Closing connection... done!\n\n")) << err;
    FlvFile f = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.Count(kFlvVideo), 2);
    EXPECT_EQ(f.Count(kFlvAudio), 1);
}

} // namespace
