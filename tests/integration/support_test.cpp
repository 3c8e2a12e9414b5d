// The shared test helpers against the real programs they wrap.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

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
    EXPECT_FALSE(p.Exited());
    EXPECT_EQ(p.TermSignal(), SIGINT);
    EXPECT_EQ(p.Describe(), "signal 2");
}

TEST(Process, MissingProgramExits127) {
    ktest::RunResult r = ktest::Run({"/nonexistent/program"}, 10s);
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
    const int frames = ktest::kMediaSeconds * ktest::kMediaFps;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        ktest::PacketCounts c = ktest::ProbePackets(row.path);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.video, row.video ? frames : 0);
        EXPECT_EQ(c.videoKeyframes, row.video ? frames / ktest::kMediaKeyframeInterval : 0);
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
    EXPECT_EQ(f.flags, 5);
    ASSERT_FALSE(f.tags.empty());
    EXPECT_EQ(f.tags[0].type, ktest::kFlvScript);
    ktest::PacketCounts c = ktest::ProbePackets(m.avFlv);
    ASSERT_TRUE(c.ok);
    // ffprobe counts coded frames only: AVC/AAC packet type 1, not the sequence headers
    // or the end-of-sequence tag.
    int video = 0, audio = 0;
    for (const ktest::FlvTag &t : f.tags) {
        const bool frame = t.payload.size() > 1 && t.payload[1] == 1;
        video += frame && t.type == ktest::kFlvVideo;
        audio += frame && t.type == ktest::kFlvAudio;
    }
    EXPECT_EQ(video, c.video);
    EXPECT_EQ(audio, c.audio);
    EXPECT_EQ(f.Count(ktest::kFlvVideo), c.video + 2);
}

class NginxFixture : public ktest::NginxTest {};

TEST_F(NginxFixture, AcceptsOnItsPortAndStopsByPid) {
    ASSERT_TRUE(StartNginx(""));
    const int port = Nginx().Port();
    const pid_t pid = Nginx().Pid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(ktest::PortAccepts(port));
    EXPECT_EQ(Nginx().VodUrl("a.flv"), "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/a.flv");
    Nginx().Stop();
    EXPECT_FALSE(ktest::PortAccepts(port));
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

} // namespace
