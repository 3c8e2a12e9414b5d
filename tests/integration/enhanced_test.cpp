// Streams in the extended video form (the codec named by a FourCC): their sequence end
// and short tags are kept, and a live stream's sequence end ends the recording.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download_script.h"
#include "foundation/flv.h"
#include "support/enhanced_flv.h"
#include "support/fault_proxy.h"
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

// ---- nginx serving extended-form FLV files ----

// Short clips: a keyframe every second is enough for a resume from the middle.
constexpr int kClipSeconds = 6;
constexpr seconds kDownloadLimit{60};
constexpr seconds kProbeLimit{30};

// The ffprobe version as major * 100 + minor, 0 when it does not say.
int FfprobeVersion() {
    RunResult r = ktest::Run({ktest::FindProgram("ffprobe"), "-version"}, kProbeLimit);
    int major = 0, minor = 0;
    if (sscanf(r.out.c_str(), "ffprobe version %d.%d", &major, &minor) < 1)
        return 0;
    return major * 100 + minor;
}

// Its demuxer learnt the FourCC form for HEVC, AV1 and VP9 in 6.1. Debian's 5.1 takes
// the first byte's low nibble for the old codec id: an HEVC file shows as an unknown
// stream plus screen video and Sorenson streams, AV1 and VP9 as one undecodable screen
// video stream. So 5.1 cannot read any of these files, and nothing is asserted there.
constexpr int kFfprobeReadsFourCc = 601;

// One nginx and one clip per codec for the whole suite, in a folder of their own; each
// test writes into its own folder.
class EnhancedVodBase : public ::testing::Test {
  public:
    static void TearDownTestSuite() {
        s_nginx.reset();
        s_clips.clear();
        if (!s_dir.empty())
            RemoveTree(s_dir);
        s_dir.clear();
    }

  protected:
    void SetUpFor(VideoCodec codec) {
        KTEST_NEED_PEER(FindPeer("nginx"));
        KTEST_NEED_PEER(FindNginxRtmpModule());
        KTEST_NEED_PEER(FindPeer("ffprobe"));
        KTEST_NEED_PEER(FindEnhancedEncoder(codec));
        if (s_dir.empty())
            s_dir = MakeTempDir("kelvane-enhanced-vod-");
        ASSERT_FALSE(s_dir.empty());
        auto it = s_clips.find(codec);
        if (it == s_clips.end())
            it = s_clips.emplace(codec, MakeEnhancedClip(s_dir, kClipSeconds, codec)).first;
        m_clip = &it->second;
        ASSERT_TRUE(m_clip->ok) << m_clip->error;
        ASSERT_GE(m_clip->keyframes, kClipSeconds);
        if (!s_nginx) {
            s_nginx = std::make_unique<NginxServer>();
            if (!s_nginx->Start(s_dir)) {
                const std::string why = s_nginx->Error();
                s_nginx.reset();
                FAIL() << "nginx did not start: " << why;
            }
        }
        m_dir = MakeTempDir("kelvane-enhanced-out-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        if (!m_dir.empty())
            RemoveTree(m_dir);
    }

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::vector<std::string> Args(const std::string &url, const std::string &out,
                                  std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {KELVANE_BIN, "-r", url, "--timeout", "10", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string VodUrl() const { return s_nginx->VodUrl(m_clip->name); }
    // The media tags of a finished download; the exit code is checked by the caller.
    std::vector<FlvTag> MediaOf(const std::string &out) {
        FlvFile f = ReadFlvFile(out);
        EXPECT_TRUE(f.ok) << f.error;
        return MediaTags(f);
    }
    std::vector<FlvTag> Served() const { return MediaTags(ReadFlvFile(m_clip->path)); }
    std::string ServerLog() const { return s_nginx ? s_nginx->ErrorLog() : std::string(); }

    static std::string s_dir;
    static std::unique_ptr<NginxServer> s_nginx;
    static std::map<VideoCodec, EnhancedClip> s_clips;
    const EnhancedClip *m_clip = nullptr;
    std::string m_dir;
};

std::string EnhancedVodBase::s_dir;
std::unique_ptr<NginxServer> EnhancedVodBase::s_nginx;
std::map<VideoCodec, EnhancedClip> EnhancedVodBase::s_clips;

class EnhancedVod : public EnhancedVodBase, public ::testing::WithParamInterface<VideoCodec> {
  protected:
    void SetUp() override { SetUpFor(GetParam()); }
};

// nginx sends the file's tags as they are, whatever the codec: the download holds the
// same media tags, timestamps and payloads, the sequence start and end included.
TEST_P(EnhancedVod, DownloadKeepsEveryTag) {
    const std::string out = Path("whole.flv");
    RunResult r = ktest::Run(Args(VodUrl(), out), kDownloadLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err << ServerLog();
    EXPECT_TRUE(Contains(r.err, "Download complete")) << r.err;
    const std::vector<FlvTag> got = MediaOf(out);
    const std::vector<FlvTag> served = Served();
    ASSERT_EQ(got.size(), served.size());
    EXPECT_EQ(FirstDifference(got, served), -1);

    if (FfprobeVersion() < kFfprobeReadsFourCc)
        return; // see kFfprobeReadsFourCc
    RunResult probe =
        ktest::Run({ktest::FindProgram("ffprobe"), "-v", "error", "-count_packets", "-show_entries",
                    "stream=codec_name,nb_read_packets", "-of", "csv=p=0", out},
                   kProbeLimit);
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    int packets = 0;
    char name[16] = {0};
    ASSERT_EQ(sscanf(probe.out.c_str(), "%15[^,],%d", name, &packets), 2) << probe.out;
    EXPECT_STREQ(name, CodecName(GetParam()));
    // Every coded frame, the sequence start and end aside.
    EXPECT_GE(packets, (int)served.size() - 2) << probe.out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, EnhancedVod,
                         ::testing::Values(VideoCodec::kHevc, VideoCodec::kAv1, VideoCodec::kVp9),
                         [](const auto &info) { return std::string(CodecName(info.param)); });

class EnhancedVodResume : public EnhancedVodBase {
  protected:
    void SetUp() override { SetUpFor(VideoCodec::kHevc); }
};

// Cut by the network once about half the clip has arrived, then resumed: the file
// equals the served one tag for tag, and the resume started at a keyframe past the
// first, not from the beginning.
TEST_F(EnhancedVodResume, CutDownloadResumesExactly) {
    // The proxy counts the handshake too (S0, S1 and S2: 3073 bytes).
    const long cutAt = 3073 + FileSize(m_clip->path) / 2;
    FaultProxy proxy;
    proxy.SetFault(0, {Fault::kCut, (uint64_t)cutAt});
    ASSERT_TRUE(proxy.Start(s_nginx->Port())) << proxy.Error();
    const std::string out = Path("part.flv");
    const std::string viaProxy =
        "rtmp://127.0.0.1:" + std::to_string(proxy.Port()) + "/vod/" + m_clip->name;
    RunResult cut = ktest::Run(Args(viaProxy, out), kDownloadLimit);
    ASSERT_TRUE(cut.finished);
    EXPECT_TRUE(proxy.Fired(0));
    EXPECT_EQ(cut.exitCode, 2) << cut.err;

    const std::vector<FlvTag> served = Served();
    const std::vector<FlvTag> partial = MediaOf(out);
    ASSERT_LT(partial.size(), served.size());
    int keyframes = 0;
    for (const FlvTag &t : partial) {
        if (FlvIsVideoKeyframe(t.payload.data(), (uint32_t)t.payload.size()))
            keyframes++;
    }
    EXPECT_GE(keyframes, 2) << "the cut came too early to resume past the first keyframe";
    EXPECT_EQ(FirstDifference(partial, served), (long)partial.size());

    RunResult resumed = ktest::Run(Args(VodUrl(), out, {"--resume"}), kDownloadLimit);
    ASSERT_TRUE(resumed.finished);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err << ServerLog();
    EXPECT_EQ(FirstDifference(MediaOf(out), served), -1);
}

} // namespace
