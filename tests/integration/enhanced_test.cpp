// Streams in the extended video form (the codec named by a FourCC): their sequence end
// and short tags are kept, and a live stream's sequence end ends the recording. Against
// real servers: nginx serves HEVC, AV1 and VP9 files that download tag for tag (and
// resume after a cut), and node-media-server relays them live from our own publisher.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/flv.h"
#include "support/download_script.h"
#include "support/enhanced_flv.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/nginx_fixture.h"
#include "support/nms_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/seek_block.h"
#include "support/tag_publisher.h"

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

std::vector<FlvTag> VideoTags(const std::vector<FlvTag> &tags) {
    std::vector<FlvTag> v;
    for (const FlvTag &t : tags) {
        if (t.type == kFlvVideo)
            v.push_back(t);
    }
    return v;
}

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

// One clip per codec for the whole suite, in a folder of their own; each test writes
// into its own folder.
class EnhancedClipTest : public ::testing::Test {
  public:
    static void TearDownTestSuite() {
        s_clips.clear();
        if (!s_dir.empty())
            RemoveTree(s_dir);
        s_dir.clear();
    }

  protected:
    // Sets m_clip and m_dir; skips without ffmpeg, ffprobe or an encoder for the codec.
    void SetUpClip(VideoCodec codec) {
        KTEST_NEED_PEER(FindPeer("ffprobe"));
        KTEST_NEED_PEER(FindEnhancedEncoder(codec));
        if (s_dir.empty())
            s_dir = MakeTempDir("kelvane-enhanced-clips-");
        ASSERT_FALSE(s_dir.empty());
        auto it = s_clips.find(codec);
        if (it == s_clips.end())
            it = s_clips.emplace(codec, MakeEnhancedClip(s_dir, kClipSeconds, codec)).first;
        m_clip = &it->second;
        ASSERT_TRUE(m_clip->ok) << m_clip->error;
        ASSERT_GE(m_clip->keyframes, kClipSeconds);
        m_dir = MakeTempDir("kelvane-enhanced-out-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        if (!m_dir.empty())
            RemoveTree(m_dir);
    }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    static std::string s_dir;
    static std::map<VideoCodec, EnhancedClip> s_clips;
    const EnhancedClip *m_clip = nullptr;
    std::string m_dir;
};

std::string EnhancedClipTest::s_dir;
std::map<VideoCodec, EnhancedClip> EnhancedClipTest::s_clips;

// ... and one nginx serving them.
class EnhancedVodBase : public EnhancedClipTest {
  public:
    static void TearDownTestSuite() {
        s_nginx.reset();
        EnhancedClipTest::TearDownTestSuite();
    }

  protected:
    void SetUpFor(VideoCodec codec) {
        KTEST_NEED_PEER(FindPeer("nginx"));
        KTEST_NEED_PEER(FindNginxRtmpModule());
        SetUpClip(codec);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!s_nginx) {
            s_nginx = std::make_unique<NginxServer>();
            if (!s_nginx->Start(s_dir)) {
                const std::string why = s_nginx->Error();
                s_nginx.reset();
                FAIL() << "nginx did not start: " << why;
            }
        }
    }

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

    static std::unique_ptr<NginxServer> s_nginx;
};

std::unique_ptr<NginxServer> EnhancedVodBase::s_nginx;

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
    // The file's own index lists the extended keyframes.
    EXPECT_EQ(CheckSeekBlock(ReadFile(out)), "");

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
    RunResult whole = ktest::Run(Args(VodUrl(), Path("whole.flv")), kDownloadLimit);
    ASSERT_EQ(whole.exitCode, 0) << whole.err << ServerLog();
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
    EXPECT_EQ(CheckSeekBlock(ReadFile(out)), "");
    EXPECT_TRUE(ReadFile(out) == ReadFile(Path("whole.flv"))) << "the resumed file differs";
}

// ---- a live relay through node-media-server ----

// ffmpeg 5.1 cannot publish the FourCC form over RTMP, so our own publisher sends the
// clip's tags, four times faster than real time.
constexpr double kPublishSpeed = 4;
constexpr int kLiveWaitSeconds = 2;
constexpr seconds kJoinLimit{10};

// What the server makes of the published video tags.
enum class Relay {
    kUnchanged,
    // The older form some servers use for HEVC: codec id 12 in the low nibble of the
    // first byte, then an AVC-style packet type and composition time. The sequence end
    // has no such form and stays as it was.
    kHevcCodecId12,
};

struct LiveRelayCase {
    const char *name;
    const char *version;
    VideoCodec codec;
    Relay relay;
};

// 4.4.3 relays every FourCC codec as it is. 2.7.4 rewrites HEVC into the older form;
// with AV1 it rewrites only the sequence start (codec id 13) and relays the frames as
// they were, and VP9 it does not relay at all (the player gets no video): neither is a
// stream a player could use, so only its HEVC row is here.
const LiveRelayCase kLiveRelayCases[] = {
    {"Nms4Hevc", "4.4.3", VideoCodec::kHevc, Relay::kUnchanged},
    {"Nms4Av1", "4.4.3", VideoCodec::kAv1, Relay::kUnchanged},
    {"Nms4Vp9", "4.4.3", VideoCodec::kVp9, Relay::kUnchanged},
    {"Nms2HevcRewritten", "2.7.4", VideoCodec::kHevc, Relay::kHevcCodecId12},
};

void PrintTo(const LiveRelayCase &c, std::ostream *os) {
    *os << c.name;
}

// The older form of one extended HEVC tag, built from the bytes alone.
std::string HevcCodecId12(const std::string &p) {
    constexpr uint8_t kCodecId12 = 12;
    const uint8_t first = (uint8_t)p[0];
    const uint8_t frame = (first >> 4) & 0x07, packet = first & 0x0F;
    const std::string head(1, (char)((frame << 4) | kCodecId12));
    if (packet == 0) // sequence start: the configuration record
        return head + Hex("00 00 00 00") + p.substr(5);
    if (packet == 1) // coded frames: their composition time stays
        return head + Hex("01") + p.substr(5);
    if (packet == 3) // coded frames X: composition time 0
        return head + Hex("01 00 00 00") + p.substr(5);
    return p;
}

// A picture a decoder can start at, in either form: extended coded frames (X) of frame
// type 1 (0x91, 0x93), or a plain keyframe with packet type 1.
bool IsCodedKeyframe(const FlvTag &t) {
    if (t.type != kFlvVideo || t.payload.size() < 2)
        return false;
    const uint8_t first = (uint8_t)t.payload[0];
    if (first & 0x80)
        return first == 0x91 || first == 0x93;
    return (first >> 4) == 1 && t.payload[1] == 1;
}

class EnhancedLive : public EnhancedClipTest, public ::testing::WithParamInterface<LiveRelayCase> {
  protected:
    void SetUp() override {
        KTEST_NEED_PEER(FindNodeMediaServer(GetParam().version));
        SetUpClip(GetParam().codec);
    }
    // The video tags as the server should relay them.
    std::vector<FlvTag> Expected() const {
        std::vector<FlvTag> v = VideoTags(m_clip->tags);
        if (GetParam().relay == Relay::kHevcCodecId12) {
            for (FlvTag &t : v)
                t.payload = HevcCodecId12(t.payload);
        }
        return v;
    }
};

bool WaitForText(const Process &p, const std::string &text, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Contains(p.Stderr(), text))
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The recording holds the published video from its first keyframe on, payloads and
// the steps between timestamps, the sequence start before it and the sequence end last;
// that sequence end ends it, complete, within the live wait.
TEST_P(EnhancedLive, RecordingKeepsTheTagsAndEndsWithThePublisher) {
    const LiveRelayCase &c = GetParam();
    NodeMediaServer nms;
    ASSERT_TRUE(nms.Start(c.version)) << nms.Error();
    const std::string out = Path("live.flv");
    Process tool;
    ASSERT_TRUE(tool.Start({KELVANE_BIN, "-r", nms.LiveUrl("live", "cam"), "--live", "--live-wait",
                            std::to_string(kLiveWaitSeconds), "--timeout", "20", "-o", out}));
    // Both versions start the play at once, published or not: published after that,
    // the stream reaches the recording from its first tag.
    ASSERT_TRUE(WaitForText(tool, "onStatus: NetStream.Play.Start", kJoinLimit)) << tool.Stderr();

    PublishOptions o;
    o.port = nms.Port();
    o.name = "cam";
    o.speed = kPublishSpeed;
    const PublishResult pub = PublishTags(o, m_clip->tags);
    ASSERT_TRUE(pub.ok) << pub.error << nms.Log();
    EXPECT_EQ(pub.tagsSent, m_clip->tags.size());
    ASSERT_FALSE(pub.statusCodes.empty());
    EXPECT_EQ(pub.statusCodes.front(), "NetStream.Publish.Start");

    ASSERT_TRUE(tool.Wait(seconds(kLiveWaitSeconds + 4)))
        << "still recording after the publisher ended:\n"
        << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();
    EXPECT_TRUE(Contains(tool.Stderr(), "live stream ended (SequenceEnd)")) << tool.Stderr();

    FlvFile f = ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    const std::vector<FlvTag> got = VideoTags(f.tags);
    const std::vector<FlvTag> sent = Expected();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front().payload == sent.front().payload) << "no sequence start first";
    auto key = std::find_if(got.begin(), got.end(), IsCodedKeyframe);
    ASSERT_NE(key, got.end());
    auto from = std::find_if(sent.begin(), sent.end(),
                             [&](const FlvTag &t) { return t.payload == key->payload; });
    ASSERT_NE(from, sent.end()) << "the recording's first keyframe was never published";
    ASSERT_EQ(got.end() - key, sent.end() - from);
    // Most of the clip, not a tail that would prove little.
    EXPECT_GE(got.end() - key, (long)sent.size() / 2);
    for (long i = 0; i < got.end() - key; i++) {
        const FlvTag &g = key[i], &s = from[i];
        EXPECT_TRUE(g.payload == s.payload) << "video tag " << i << " from the keyframe";
        EXPECT_EQ(g.timestamp - key->timestamp, s.timestamp - from->timestamp)
            << "video tag " << i << " from the keyframe";
    }
}

INSTANTIATE_TEST_SUITE_P(Relays, EnhancedLive, ::testing::ValuesIn(kLiveRelayCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
