// Live recordings against real servers whose publisher stops, pauses and comes back:
// each server signals the end its own way (or not at all), and the recording must end
// by itself, complete, with both rounds in one file whose timeline rises.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/nms_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// The publisher: 3 s of media, a 2 s pause, 3 s again.
constexpr int kPublishSeconds = 3;
constexpr int kPauseSeconds = 2;
constexpr int kRounds = 2;
// Longer than the pause plus a publisher's start-up.
constexpr int kLiveWaitSeconds = 4;
// One round of the 25 fps clip holds 75 video frames; a server joins at a keyframe.
constexpr int kOneRoundFrames = kPublishSeconds * ktest::kMediaFps;

enum class Peer { kNginx, kNms };

struct LiveCase {
    const char *name;
    Peer peer;
    std::string config; // nginx: live directives; nms: its version
    std::vector<std::string> args;
    bool bothRounds; // false: the server drops the player when the publisher stops
};

const LiveCase kLiveCases[] = {
    // StreamEOF only, StreamBegin on return.
    {"NginxDefault", Peer::kNginx, "", {}, true},
    // Play.Stop and UnpublishNotify too, Play.Reset/Start and PublishNotify on return.
    {"NginxRestartAndNotify", Peer::kNginx, "play_restart on; publish_notify on;", {}, true},
    // The server closes the player's connection when the publisher leaves.
    {"NginxIdleStreamsOff", Peer::kNginx, "idle_streams off;", {}, false},
    // UnpublishNotify and StreamEOF, and a ping every few seconds that must not keep the
    // recording alive.
    {"NodeMediaServer2", Peer::kNms, "2.7.4", {}, true},
    // Signals nothing: only the idle limit can end the recording.
    {"NodeMediaServer4", Peer::kNms, "4.4.3", {"--live-idle", "3"}, true},
};

void PrintTo(const LiveCase &c, std::ostream *os) {
    *os << c.name;
}

class LiveEnd : public ::testing::TestWithParam<LiveCase> {
  protected:
    void SetUp() override {
        KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
        KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
        const LiveCase &c = GetParam();
        if (c.peer == Peer::kNginx) {
            KTEST_NEED_PEER(ktest::FindPeer("nginx"));
            KTEST_NEED_PEER(ktest::FindNginxRtmpModule());
        } else {
            KTEST_NEED_PEER(ktest::FindNodeMediaServer(c.config));
        }
        m_dir = ktest::MakeTempDir("kelvane-live-end-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        if (!m_dir.empty())
            ktest::RemoveTree(m_dir);
    }

    // Starts the case's server; the live URL of stream "cam".
    std::string StartServer(const LiveCase &c) {
        if (c.peer == Peer::kNginx) {
            ktest::NginxOptions o;
            o.liveDirectives = c.config;
            if (!m_nginx.Start(o))
                return "";
            return m_nginx.LiveUrl("cam");
        }
        ktest::NmsOptions o;
        o.version = c.config;
        o.pingSeconds = 2; // a ping in every pause
        o.pingTimeoutSeconds = 60;
        if (!m_nms.Start(o))
            return "";
        return m_nms.LiveUrl("live", "cam");
    }
    std::string ServerError() const {
        return m_nginx.Error() + m_nginx.ErrorLog() + m_nms.Error() + m_nms.Log();
    }

    std::string m_dir;
    ktest::NginxServer m_nginx;
    ktest::NodeMediaServer m_nms;
};

TEST_P(LiveEnd, RecordingEndsByItselfWithBothRounds) {
    const LiveCase &c = GetParam();
    const ktest::MediaSet &media = ktest::TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    const std::string url = StartServer(c);
    ASSERT_FALSE(url.empty()) << ServerError();

    ktest::Process publisher;
    ASSERT_TRUE(ktest::StartPausingPublisher(publisher, media.avFlv, url, kPublishSeconds,
                                             kPauseSeconds, kRounds));
    // The stream is published before the player asks.
    ASSERT_TRUE(c.peer == Peer::kNginx ? m_nginx.WaitForPublish("cam", 20s)
                                       : m_nms.WaitForPublish("live", "cam", 20s))
        << ServerError() << publisher.Stderr();
    const std::string out = m_dir + "/live.flv";
    std::vector<std::string> args = {
        KELVANE_BIN, "-r", url,           "--live",
        "-o",        out,  "--live-wait", std::to_string(kLiveWaitSeconds)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ktest::Process tool;
    ASSERT_TRUE(tool.Start(args));

    const auto rounds =
        std::chrono::seconds(kRounds * kPublishSeconds + (kRounds - 1) * kPauseSeconds + 10);
    ASSERT_TRUE(publisher.Wait(rounds)) << "publisher still running";
    // After the last round the recording ends within the window (or the idle limit) and
    // a little time to notice: never minutes later.
    ASSERT_TRUE(tool.Wait(std::chrono::seconds(kLiveWaitSeconds + 4)))
        << "still recording after the stream ended:\n"
        << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();

    ktest::FlvFile f = ktest::ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    uint32_t last[2] = {0, 0};
    for (const ktest::FlvTag &t : f.tags) {
        if (t.type == ktest::kFlvScript)
            continue;
        int kind = t.type == ktest::kFlvVideo ? 1 : 0;
        EXPECT_GE(t.timestamp + 100, last[kind]) << "timeline goes back at " << t.offset;
        last[kind] = std::max(last[kind], t.timestamp);
    }
    ktest::PacketCounts probe = ktest::ProbePackets(out);
    ASSERT_TRUE(probe.ok) << probe.error;
    if (c.bothRounds) {
        EXPECT_GT(probe.video, kOneRoundFrames + kOneRoundFrames / 3) << tool.Stderr();
    } else {
        EXPECT_GT(probe.video, kOneRoundFrames / 4) << tool.Stderr();
        EXPECT_LE(probe.video, kOneRoundFrames + 5) << tool.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(LiveEnd, LiveEnd, ::testing::ValuesIn(kLiveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The clip cut off after a frame that is shown late, as when a publisher stops between
// a frame and the B-frames that come before it on screen: its tags up to the first video
// frame from `fromMs` on that is shown at least `lateMs` after its timestamp. Empty when
// the clip has none.
std::string CutAfterALateFrame(const ktest::FlvFile &clip, uint32_t fromMs, int32_t lateMs) {
    std::string bytes = ktest::FlvHeader(clip.flags);
    for (const ktest::FlvTag &t : clip.tags) {
        bytes += ktest::FlvTagBytes(t.type, t.timestamp, t.payload);
        if (t.type == ktest::kFlvVideo && t.timestamp >= fromMs && t.CompositionTime() >= lateMs)
            return bytes;
    }
    return "";
}

struct TempDir {
    std::string path = ktest::MakeTempDir("kelvane-live-join-");
    ~TempDir() {
        if (!path.empty())
            ktest::RemoveTree(path);
    }
};

// The segment after a restart starts after every picture shown before it, or players
// see time go back at the join.
TEST(LiveJoin, PicturesAreShownInOrderAcrossARestart) {
    KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
    KTEST_NEED_PEER(ktest::FindNginxRtmpModule());
    const ktest::MediaSet &media = ktest::TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ktest::FlvFile clip = ktest::ReadFlvFile(media.avFlv);
    ASSERT_TRUE(clip.ok) << clip.error;
    // The clip's B-frames put frames 200 ms ahead of their timestamp; the first keyframe
    // after the restart is shown 80 ms after its own.
    const std::string cut = dir.path + "/cut.flv";
    ASSERT_TRUE(ktest::WriteFile(cut, CutAfterALateFrame(clip, 4500, 200)));
    ktest::FlvFile cutClip = ktest::ReadFlvFile(cut);
    ASSERT_TRUE(cutClip.ok && cutClip.Count(ktest::kFlvVideo) > 100) << "the clip has no B-frames";

    ktest::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(ktest::NginxOptions{})) << nginx.Error();
    const std::string url = nginx.LiveUrl("cam");
    // The recording waits for the stream before the first round, so it holds both whole.
    const std::string out = dir.path + "/rec.flv";
    ktest::Process tool;
    ASSERT_TRUE(tool.Start({KELVANE_BIN, "-q", "-r", url, "--live", "-o", out, "--live-wait",
                            std::to_string(kLiveWaitSeconds)}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (nginx.ErrorLog().find("play: name='cam'") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(nginx.ErrorLog().find("play: name='cam'"), std::string::npos) << tool.Stderr();
    ktest::Process publisher;
    // Each round plays the whole cut clip (under 5 s), then comes back after the pause.
    ASSERT_TRUE(ktest::StartPausingPublisher(publisher, cut, url, 10, kPauseSeconds, kRounds));
    ASSERT_TRUE(publisher.Wait(std::chrono::seconds(kRounds * 5 + kPauseSeconds + 20)));
    EXPECT_EQ(publisher.ExitCode(), 0) << publisher.Stderr();
    ASSERT_TRUE(tool.Wait(std::chrono::seconds(kLiveWaitSeconds + 10))) << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();

    ktest::RunResult check = ktest::Run(
        {ktest::FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"},
        60s);
    ASSERT_TRUE(check.finished);
    EXPECT_EQ(check.err.find("dts"), std::string::npos) << check.err;

    // No picture decoded before a keyframe is shown after it; the join is one of them.
    ktest::FlvFile f = ktest::ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    int64_t shownBefore = -1;
    int keyframes = 0, frames = 0;
    for (const ktest::FlvTag &t : f.tags) {
        if (t.type != ktest::kFlvVideo || t.IsSequenceHeader())
            continue;
        int64_t shown = (int64_t)t.timestamp + t.CompositionTime();
        if (t.IsKeyframe()) {
            keyframes++;
            EXPECT_GT(shown, shownBefore) << "keyframe at offset " << t.offset;
        }
        shownBefore = std::max(shownBefore, shown);
        frames++;
    }
    // More than one round is in the file: the join was crossed.
    EXPECT_GT(frames, cutClip.Count(ktest::kFlvVideo)) << tool.Stderr();
    EXPECT_GE(keyframes, 4);
}

// ---- The publisher stops for good ----

// Long enough that a player joining at the second keyframe (2 s) still gets most of it.
constexpr int kGoneSeconds = 6;
constexpr int kGoneFrames = kGoneSeconds * ktest::kMediaFps;

struct GoneCase {
    const char *name;
    std::vector<std::string> args;
    bool serverGoes;  // nginx stops for good a second after the publisher
    int endsWithin;   // seconds after the publisher stopped
    std::string line; // in stderr once, when not empty
};

const GoneCase kGoneCases[] = {
    // The window, not the shorter time-out, ends it: no reconnect that starts it again.
    {"WindowLongerThanTheTimeOut",
     {"--live", "--retries", "-1", "--timeout", "3", "--live-wait", "5"},
     false,
     5 + 8,
     ""},
    // The window runs on across the reconnects to a server that went away.
    {"ServerGoneInsideTheWindow",
     {"--live", "--retries", "-1", "--live-wait", "5"},
     true,
     5 + 8,
     ""},
    // The idle limit comes before the window, and before the time-out (exit 2).
    {"IdleLimitBeforeTheWindow",
     {"--live", "--live-wait", "60", "--live-idle", "10", "--timeout", "30"},
     false,
     10 + 12,
     ""},
    // --live forgotten: nginx's StreamEOF, then only pings, ends it by the live rule.
    {"WithoutLive",
     {"--live-wait", "3"},
     false,
     3 + 8,
     "WARNING: main, the stream ended the way live streams end (StreamEOF), not as a recorded "
     "one: record live streams with --live"},
};

void PrintTo(const GoneCase &c, std::ostream *os) {
    *os << c.name;
}

class GoneForGood : public ::testing::TestWithParam<GoneCase> {
  protected:
    void SetUp() override {
        KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
        KTEST_NEED_PEER(ktest::FindPeer("ffprobe"));
        KTEST_NEED_PEER(ktest::FindPeer("nginx"));
        KTEST_NEED_PEER(ktest::FindNginxRtmpModule());
        m_dir = ktest::MakeTempDir("kelvane-live-gone-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        if (!m_dir.empty())
            ktest::RemoveTree(m_dir);
    }
    std::string m_dir;
};

TEST_P(GoneForGood, RecordingEndsCompleteAtTheEarlierLimit) {
    const GoneCase &c = GetParam();
    const ktest::MediaSet &media = ktest::TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    ktest::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(ktest::NginxOptions())) << nginx.Error() << nginx.ErrorLog();
    const std::string url = nginx.LiveUrl("cam");

    ktest::Process publisher;
    ASSERT_TRUE(ktest::StartPausingPublisher(publisher, media.avFlv, url, kGoneSeconds, 0, 1));
    ASSERT_TRUE(nginx.WaitForPublish("cam", 20s)) << nginx.ErrorLog() << publisher.Stderr();
    const std::string out = m_dir + "/live.flv";
    std::vector<std::string> args = {KELVANE_BIN, "-r", url, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ktest::Process tool;
    ASSERT_TRUE(tool.Start(args));
    ASSERT_TRUE(publisher.Wait(std::chrono::seconds(kGoneSeconds + 10)));
    if (c.serverGoes) {
        std::this_thread::sleep_for(1s);
        nginx.Stop();
    }
    ASSERT_TRUE(tool.Wait(std::chrono::seconds(c.endsWithin)))
        << "still recording after the stream ended:\n"
        << tool.Stderr();
    EXPECT_EQ(tool.ExitCode(), 0) << tool.Stderr();
    if (!c.line.empty()) {
        const std::string err = tool.Stderr();
        const size_t at = err.find(c.line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(c.line, at + 1), std::string::npos) << "said twice:\n" << err;
    }
    // What was published is kept (from the keyframe the server joined at), nothing twice.
    ktest::PacketCounts probe = ktest::ProbePackets(out);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_GT(probe.video, kGoneFrames / 3) << tool.Stderr();
    EXPECT_LE(probe.video, kGoneFrames + 5) << tool.Stderr();
}

INSTANTIATE_TEST_SUITE_P(LiveEnd, GoneForGood, ::testing::ValuesIn(kGoneCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
