// build/kelvane against a real server: Debian's nginx with its RTMP module, serving test
// clips made with ffmpeg, and ffprobe as the judge of the files written.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/seek_block.h"

namespace {

using namespace ktest;
using download_test::Contains;
using download_test::FileSize;
using download_test::WaitForFileSize;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kDownloadLimit{60};
// About the size of the seek block a file begins with (room for 3600 index entries).
constexpr long kSeekBlockBytes = 65 * 1024;

class NginxDownload : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(StartNginx(m_media->dir));
    }

    std::vector<std::string> Args(const std::string &url, const std::string &out,
                                  std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {KELVANE_BIN, "-r", url, "--timeout", "10"};
        if (!out.empty()) {
            args.push_back("-o");
            args.push_back(out);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    RunResult Download(const std::string &url, const std::string &out,
                       std::vector<std::string> extra = {}) {
        return ktest::Run(Args(url, out, extra), kDownloadLimit);
    }
};

TEST_F(NginxDownload, VodFlvHoldsTheSourceMedia) {
    RunResult r = Download(Nginx().VodUrl("av.flv"), Path("out.flv"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    FlvFile out = ReadFlvFile(Path("out.flv"));
    FlvFile src = ReadFlvFile(m_media->avFlv);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_TRUE(src.ok) << src.error;
    EXPECT_EQ(out.flags, 5);
    std::vector<FlvTag> want = MediaTags(src);
    // ffmpeg ends the file with a 5-byte end-of-sequence video tag, too small to keep.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want.back().type, kFlvVideo);
    EXPECT_EQ(want.back().payload.size(), 5u);
    want.pop_back();
    EXPECT_EQ(FirstDifference(MediaTags(out), want), -1);

    PacketCounts got = ProbePackets(Path("out.flv"));
    PacketCounts source = ProbePackets(m_media->avFlv);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.video, source.video);
    EXPECT_EQ(got.audio, source.audio);
}

// nginx's MP4 reader never sends the last two audio frames.
constexpr int kAudioFramesNginxKeepsFromMp4 = 2;

TEST_F(NginxDownload, Mp4DownloadHoldsTheSourcePackets) {
    RunResult r = Download(Nginx().VodUrl("mp4:av.mp4"), Path("out.flv"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    PacketCounts got = ProbePackets(Path("out.flv"));
    PacketCounts source = ProbePackets(m_media->mp4);
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_TRUE(source.ok) << source.error;
    EXPECT_EQ(got.video, source.video);
    EXPECT_EQ(got.videoKeyframes, source.videoKeyframes);
    EXPECT_EQ(got.audio, source.audio - kAudioFramesNginxKeepsFromMp4);
}

struct OneKindCase {
    const char *name;
    const char *file;
    uint8_t flags;
};

void PrintTo(const OneKindCase &c, std::ostream *os) {
    *os << c.name;
}

class OneKind : public NginxDownload, public ::testing::WithParamInterface<OneKindCase> {};

TEST_P(OneKind, FlagsByteNamesWhatWasWritten) {
    RunResult r = Download(Nginx().VodUrl(GetParam().file), Path("out.flv"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    FlvFile out = ReadFlvFile(Path("out.flv"));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.flags, GetParam().flags);
    EXPECT_TRUE(ProbePackets(Path("out.flv")).ok);
}

INSTANTIATE_TEST_SUITE_P(NginxDownload, OneKind,
                         ::testing::Values(OneKindCase{"AudioOnly", "audio.flv", 4},
                                           OneKindCase{"VideoOnly", "video.flv", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Short clips end a frame (or, from an MP4, two audio frames) before their duration:
// complete all the same, since nginx signalled the end.
TEST_F(NginxDownload, ShortClipsThatEndJustBeforeTheirDurationAreComplete) {
    struct Clip {
        const char *file;
        std::vector<std::string> encode;
    } clips[] = {
        {"short-video.flv", {"-an", "-f", "flv"}},
        {"short-av.mp4", {"-c:a", "aac", "-movflags", "+faststart"}},
    };
    for (const Clip &clip : clips) {
        SCOPED_TRACE(clip.file);
        // clang-format off
        std::vector<std::string> args = {
            FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y",
            "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "10",
            "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50"};
        // clang-format on
        args.insert(args.end(), clip.encode.begin(), clip.encode.end());
        args.push_back(m_dir + "/" + clip.file);
        RunResult made = ktest::Run(args, kDownloadLimit);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    NginxServer server;
    ASSERT_TRUE(server.Start(m_dir)) << server.Error();
    for (const char *url : {"short-video.flv", "mp4:short-av.mp4"}) {
        SCOPED_TRACE(url);
        RunResult r = Download(server.VodUrl(url), Path("out.flv"));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Contains(r.err, "Download may be incomplete")) << r.err;
    }
}

TEST_F(NginxDownload, StdoutPipedIntoFfprobeIsValid) {
    std::string command = "set -o pipefail; '" + std::string(KELVANE_BIN) + "' -r '" +
                          Nginx().VodUrl("av.flv") + "' --timeout 10 2>/dev/null | '" +
                          FindPeer("ffprobe").path +
                          "' -v error -show_entries packet=codec_type -of csv=p=0 - | sort | "
                          "uniq -c";
    RunResult r = ktest::Run({"/bin/bash", "-c", command}, kDownloadLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    PacketCounts source = ProbePackets(m_media->avFlv);
    EXPECT_TRUE(Contains(r.out, std::to_string(source.audio) + " audio")) << r.out;
    EXPECT_TRUE(Contains(r.out, std::to_string(source.video) + " video")) << r.out;
}

TEST_F(NginxDownload, InterruptedLiveDownloadLeavesAValidFile) {
    Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), true));
    Process kelvane;
    // The publisher needs a moment to connect; until then the play waits for the stream.
    ASSERT_TRUE(kelvane.Start(Args(Nginx().LiveUrl("cam"), Path("live.flv"), {"--live"})));
    ASSERT_TRUE(WaitForFileSize(Path("live.flv"), 40000, milliseconds(20000))) << kelvane.Stderr();
    ASSERT_TRUE(kelvane.Interrupt());
    ASSERT_TRUE(kelvane.Wait(seconds(10)));
    publisher.Kill();
    EXPECT_EQ(kelvane.ExitCode(), 2) << kelvane.Stderr();
    // A live stream has no duration: no percentage, and what continues it is appending.
    const std::string err = kelvane.Stderr();
    EXPECT_TRUE(Contains(err, "WARNING: Download may be incomplete, try --live --resume to append "
                              "to it!\n"))
        << err;
    EXPECT_FALSE(Contains(err, "%")) << err;
    EXPECT_FALSE(Contains(err, "try --resume")) << err;
    EXPECT_EQ(err.substr(err.find_last_not_of('\n') - 14), "Stopped by user\n") << err;
    FlvFile out = ReadFlvFile(Path("live.flv"));
    ASSERT_TRUE(out.ok) << out.error;
    PacketCounts got = ProbePackets(Path("live.flv"));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_GT(got.video, 0);
    EXPECT_GT(got.audio, 0);
}

// ---- Resume ----

// Runs a paced download (the server sends about in real time with a 1 s buffer), stops
// it once `bytes` have arrived, and returns the partial file's path.
class NginxResume : public NginxDownload {
  protected:
    void Interrupt(const std::string &url, const std::string &out, long bytes, int signal) {
        Process p;
        ASSERT_TRUE(p.Start(Args(url, out, {"--buffer", "1000"})));
        // The file's own metadata (about 65 KB) comes before the media counted here.
        ASSERT_TRUE(WaitForFileSize(out, bytes + kSeekBlockBytes, milliseconds(60000)))
            << p.Stderr();
        ASSERT_TRUE(p.Signal(signal));
        ASSERT_TRUE(p.Wait(seconds(10)));
        if (signal == SIGINT)
            EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
        else
            EXPECT_EQ(p.TermSignal(), signal);
    }

    // The uninterrupted download to compare with.
    std::vector<FlvTag> Reference(const std::string &url) {
        RunResult r = Download(url, Path("whole.flv"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        FlvFile f = ReadFlvFile(Path("whole.flv"));
        EXPECT_TRUE(f.ok) << f.error;
        return MediaTags(f);
    }
};

struct InterruptCase {
    const char *name;
    long bytes; // interrupt once the partial file is larger
    int signal;
};

void PrintTo(const InterruptCase &c, std::ostream *os) {
    *os << c.name;
}

class Mp4Resume : public NginxResume, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Mp4Resume, ResumedFileEqualsAnUninterruptedDownload) {
    const InterruptCase &c = GetParam();
    std::string url = Nginx().VodUrl("mp4:av.mp4");
    std::vector<FlvTag> whole = Reference(url);
    Interrupt(url, Path("part.flv"), c.bytes, c.signal);
    std::string before = ReadFile(Path("part.flv"));

    // The same command with --resume (without the pacing, to keep the test short).
    RunResult r = Download(url, Path("part.flv"), {"--resume"});
    ASSERT_TRUE(r.finished);
    if (c.signal == SIGKILL && r.exitCode == 1) {
        // Killed inside a write, the file may end in a torn tag: then the resume must
        // name the damage and leave the file alone.
        EXPECT_TRUE(Contains(r.err, "ERROR: ")) << r.err;
        EXPECT_TRUE(ReadFile(Path("part.flv")) == before);
        return;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "DEBUG: Checked keyframe successfully!")) << r.err;
    FlvFile resumed = ReadFlvFile(Path("part.flv"));
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_EQ(FirstDifference(MediaTags(resumed), whole), -1);
    PacketCounts got = ProbePackets(Path("part.flv"));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.video, ProbePackets(Path("whole.flv")).video);
    // The file's metadata too is that of a download that never stopped.
    const std::string file = ReadFile(Path("part.flv"));
    EXPECT_EQ(CheckSeekBlock(file), "");
    EXPECT_TRUE(file == ReadFile(Path("whole.flv"))) << "the resumed file differs";
}

INSTANTIATE_TEST_SUITE_P(NginxResume, Mp4Resume,
                         ::testing::Values(InterruptCase{"EarlyInterrupt", 60000, SIGINT},
                                           InterruptCase{"MiddleInterrupt", 300000, SIGINT},
                                           InterruptCase{"LateInterrupt", 600000, SIGINT},
                                           InterruptCase{"Killed", 150000, SIGKILL}),
                         [](const auto &info) { return std::string(info.param.name); });

// With 48 kHz audio and a keyframe every 2 s an audio frame shares the keyframe's
// timestamp every 8 s, and nginx sends it right after the keyframe. A file cut there
// (a prefix of an uninterrupted download, so the test needs no timing) must get it back.
TEST_F(NginxResume, AudioStampedLikeTheKeyframeIsNotLost) {
    std::string clip = m_dir + "/a48.mp4";
    // clang-format off
    RunResult made = ktest::Run(
        {FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
         "-c:a", "aac", "-ar", "48000", "-movflags", "+faststart", clip},
        kDownloadLimit);
    // clang-format on
    ASSERT_EQ(made.exitCode, 0) << made.err;
    NginxServer server;
    ASSERT_TRUE(server.Start(m_dir)) << server.Error();
    std::string url = server.VodUrl("mp4:a48.mp4");
    RunResult whole = Download(url, Path("whole.flv"));
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    FlvFile f = ReadFlvFile(Path("whole.flv"));
    ASSERT_TRUE(f.ok) << f.error;

    size_t key = 0;
    while (key < f.tags.size() && !(f.tags[key].IsKeyframe() && f.tags[key].timestamp == 16000))
        key++;
    ASSERT_LT(key + 5, f.tags.size());
    EXPECT_EQ(f.tags[key + 1].type, kFlvAudio); // what nginx does
    EXPECT_EQ(f.tags[key + 1].timestamp, 16000u);
    std::string bytes = ReadFile(Path("whole.flv"));
    ASSERT_TRUE(WriteFile(Path("part.flv"), bytes.substr(0, f.tags[key + 5].offset)));

    RunResult r = Download(url, Path("part.flv"), {"--resume"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Last keyframe found at: 16000 ms")) << r.err;
    FlvFile resumed = ReadFlvFile(Path("part.flv"));
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_EQ(FirstDifference(MediaTags(resumed), MediaTags(f)), -1);
}

// nginx replays an FLV without keyframe index from its start, with its own timestamps:
// the replay is dropped and the file continues exactly after its last keyframe.
TEST_F(NginxResume, FlvWithoutKeyframeIndexResumesExactly) {
    std::string url = Nginx().VodUrl("av.flv");
    std::vector<FlvTag> whole = Reference(url);
    Interrupt(url, Path("part.flv"), 150000, SIGINT);
    RunResult r = Download(url, Path("part.flv"), {"--resume"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    FlvFile resumed = ReadFlvFile(Path("part.flv"));
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_EQ(FirstDifference(MediaTags(resumed), whole), -1);
}

// With a keyframe index nginx starts at the first keyframe strictly after the time asked
// for, which would leave a gap; asked again for 1 ms before the keyframe, it starts at
// that very keyframe, and the resume is exact.
TEST_F(NginxResume, FlvWithKeyframeIndexResumesWhenAskedJustBeforeTheKeyframe) {
    std::string indexed = m_dir + "/indexed.flv";
    RunResult made =
        ktest::Run({FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y", "-i", m_media->avFlv,
                    "-c", "copy", "-flvflags", "add_keyframe_index", indexed},
                   kDownloadLimit);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    NginxServer server;
    ASSERT_TRUE(server.Start(m_dir)) << server.Error();
    std::string url = server.VodUrl("indexed.flv");
    RunResult w = Download(url, Path("whole.flv"));
    ASSERT_EQ(w.exitCode, 0) << w.err;
    FlvFile whole = ReadFlvFile(Path("whole.flv"));
    ASSERT_TRUE(whole.ok) << whole.error;
    Interrupt(url, Path("part.flv"), 150000, SIGINT);
    RunResult r = Download(url, Path("part.flv"), {"--resume"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "appending would leave a gap")) << r.err;
    EXPECT_TRUE(Contains(r.err, "asking again for")) << r.err;
    FlvFile resumed = ReadFlvFile(Path("part.flv"));
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_EQ(FirstDifference(MediaTags(resumed), MediaTags(whole)), -1);
}

} // namespace
