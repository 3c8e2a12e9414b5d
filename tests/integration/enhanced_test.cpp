// Streams in the extended video form (the codec named by a FourCC): their sequence end
// and short tags are kept, and a live stream's sequence end ends the recording.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "download_script.h"
#include "foundation/flv.h"
#include "support/enhanced_flv.h"
#include "support/flv_reader.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{20};
constexpr uint32_t kFrameMs = 40;

std::string SequenceStart() {
    return Hex("90 68 76 63 31 01 02 03 04");
}
std::string SequenceEnd() {
    return Hex("82 68 76 63 31");
}
// A keyframe as coded frames (with a composition time), the others as coded frames X.
std::string ExtendedFrame(uint32_t ts) {
    if (ts % 1000 == 0)
        return Hex("91 68 76 63 31 00 00 00") + Be32(ts);
    return Hex("A3 68 76 63 31") + Be32(ts);
}

std::string ExtendedMedia(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t ts = from; ts <= to; ts += kFrameMs)
        s += MediaMessage(kVideo, ts, ExtendedFrame(ts));
    return s;
}

std::string Ping(uint16_t type) {
    return PingMessage(type, 1);
}
constexpr uint16_t kStreamEof = 1;

struct EnhancedCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(ScriptedServer &)> after;
    int exitCode;
    const char *line;                   // in stderr
    const char *absent;                 // not in stderr ("" for none)
    std::vector<std::string> lastVideo; // the payloads the file's video ends with
};

const EnhancedCase kEnhancedCases[] = {
    {"LiveSequenceEndEndsTheRecording",
     {"--live", "--live-wait", "1"},
     [](ScriptedServer &s) {
         s.Send(MediaMessage(kVideo, 0, SequenceStart()) + ExtendedMedia(0, 2000) +
                MediaMessage(kVideo, 2040, SequenceEnd()))
             .ExpectEof();
     },
     0,
     "live stream ended (SequenceEnd), waiting 1000 ms",
     "Download may be incomplete",
     {ExtendedFrame(2000), SequenceEnd()}},
    {"LiveMediaAfterSequenceEndGoesOn",
     {"--live", "--live-wait", "2"},
     [](ScriptedServer &s) {
         s.Send(MediaMessage(kVideo, 0, SequenceStart()) + ExtendedMedia(0, 1000) +
                MediaMessage(kVideo, 1040, SequenceEnd()))
             .Stall(milliseconds(300))
             .Send(MediaMessage(kVideo, 1040, SequenceStart()) + ExtendedMedia(1040, 2000) +
                   Ping(kStreamEof))
             .ExpectEof();
     },
     0,
     "the live stream goes on",
     "Download may be incomplete",
     {ExtendedFrame(1960), ExtendedFrame(2000)}},
    // A 5-byte sequence end is kept, a cut-off extended tag and a tiny plain one are not.
    {"RecordedKeepsTheSequenceEnd",
     {},
     [](ScriptedServer &s) {
         s.Send(MediaMessage(kVideo, 0, SequenceStart()) + ExtendedMedia(0, 2000) +
                MediaMessage(kVideo, 2040, Hex("A3 68 76 63")) +
                MediaMessage(kVideo, 2040, Hex("27 01 00 00 00")) +
                MediaMessage(kVideo, 2040, SequenceEnd()) + OnStatus("NetStream.Play.Stop"))
             .ExpectEof();
     },
     0,
     "ignoring too small video packet: size: 4",
     "",
     {ExtendedFrame(2000), SequenceEnd()}},
};

void PrintTo(const EnhancedCase &c, std::ostream *os) {
    *os << c.name;
}

class EnhancedScripted : public ::testing::TestWithParam<EnhancedCase> {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-enhanced-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_P(EnhancedScripted, ExitCodeLineAndLastTags) {
    const EnhancedCase &c = GetParam();
    ScriptedServer server;
    PlayUpToMedia(server);
    c.after(server);
    server.Start();
    std::string out = m_dir + "/out.flv";
    std::vector<std::string> args = {
        KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/cam", "-o",
        out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ktest::Run(args, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
    if (*c.absent) {
        EXPECT_FALSE(Contains(r.err, c.absent)) << r.err;
    }
    FlvFile f = ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<std::string> video;
    for (const FlvTag &t : f.tags) {
        if (t.type == kFlvVideo)
            video.push_back(t.payload);
    }
    ASSERT_GE(video.size(), c.lastVideo.size());
    std::vector<std::string> tail(video.end() - (long)c.lastVideo.size(), video.end());
    EXPECT_EQ(tail, c.lastVideo);
    EXPECT_EQ(video.front(), SequenceStart());
}

INSTANTIATE_TEST_SUITE_P(Enhanced, EnhancedScripted, ::testing::ValuesIn(kEnhancedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- nginx serving an extended-form FLV file ----

constexpr int kClipSeconds = 12;
constexpr seconds kDownloadLimit{60};

std::vector<FlvTag> VideoTags(const std::vector<FlvTag> &tags) {
    std::vector<FlvTag> v;
    for (const FlvTag &t : tags) {
        if (t.type == kFlvVideo)
            v.push_back(t);
    }
    return v;
}

// nginx sends the file's tags as they are, whatever the codec.
class EnhancedNginx : public NginxTest {
  protected:
    void SetUp() override {
        NginxTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KTEST_NEED_PEER(FindPeer("ffmpeg"));
        KTEST_NEED_PEER(FindPeer("ffprobe"));
        m_dir = MakeTempDir("kelvane-enhanced-nginx-");
        ASSERT_FALSE(m_dir.empty());
        m_clip = MakeEnhancedClip(m_dir, kClipSeconds);
        ASSERT_TRUE(m_clip.ok) << m_clip.error;
        ASSERT_GT(m_clip.keyframes, 3);
        ASSERT_TRUE(StartNginx(m_dir));
    }
    void TearDown() override {
        if (!m_dir.empty())
            RemoveTree(m_dir);
        NginxTest::TearDown();
    }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::vector<std::string> Args(const std::string &out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            KELVANE_BIN, "-r", Nginx().VodUrl(m_clip.name), "--timeout", "10", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::vector<FlvTag> Download(const std::string &out, std::vector<std::string> extra = {}) {
        RunResult r = ktest::Run(Args(out, extra), kDownloadLimit);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        FlvFile f = ReadFlvFile(out);
        EXPECT_TRUE(f.ok) << f.error;
        return VideoTags(f.tags);
    }

    std::string m_dir;
    EnhancedClip m_clip;
};

TEST_F(EnhancedNginx, DownloadKeepsEveryPayload) {
    std::vector<FlvTag> got = Download(Path("whole.flv"));
    std::vector<FlvTag> made = VideoTags(m_clip.tags);
    ASSERT_EQ(got.size(), made.size());
    for (size_t i = 0; i < made.size(); i++) {
        EXPECT_EQ(got[i].timestamp, made[i].timestamp) << "video tag " << i;
        EXPECT_TRUE(got[i].payload == made[i].payload) << "video tag " << i;
    }
}

// Interrupted once the file holds about a third of the clip's bytes, then resumed: the
// file equals the uninterrupted download tag for tag.
TEST_F(EnhancedNginx, InterruptedDownloadResumesExactly) {
    std::vector<FlvTag> whole = Download(Path("whole.flv"));
    ASSERT_FALSE(whole.empty());
    Process p;
    ASSERT_TRUE(p.Start(Args(Path("part.flv"), {"--buffer", "1000"})));
    ASSERT_TRUE(WaitForFileSize(Path("part.flv"), FileSize(m_clip.path) / 3, milliseconds(30000)))
        << p.Stderr();
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(10)));
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
    // The partial file holds keyframes after the first, so the resume starts from one.
    std::vector<FlvTag> partial = VideoTags(ReadFlvFile(Path("part.flv")).tags);
    EXPECT_LT(partial.size(), whole.size());
    int keyframes = 0;
    for (const FlvTag &t : partial) {
        if (FlvIsVideoKeyframe(t.payload.data(), (uint32_t)t.payload.size()))
            keyframes++;
    }
    EXPECT_GE(keyframes, 2);
    std::vector<FlvTag> resumed = Download(Path("part.flv"), {"--resume"});
    EXPECT_EQ(FirstDifference(resumed, whole), -1);
}

} // namespace
