// What the user sees on standard error, from the real tool against the scripted server
// and nginx: the lines each log level keeps, the progress cadence into a file and on a
// terminal (script(1) gives the tool a pseudo-terminal), and the verdict line that ends
// every run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{30};

std::string Media(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t ts = from; ts <= to; ts += 40) {
        s += MediaMessage(kVideo, ts, ts % 1000 == 0 ? Keyframe(ts) : InterFrame(ts));
        s += MediaMessage(kAudio, ts, AudioFrame(ts));
    }
    return s;
}

std::string RecordedEnd() {
    return MediaMessage(kNotify, 0,
                        amf0::String("onPlayStatus") +
                            amf0::Object({{"code", amf0::String("NetStream.Play.Complete")}})) +
           OnStatus("NetStream.Play.Stop");
}

std::string Meta(double duration) {
    return MediaMessage(kNotify, 0, MetaDataBody(duration));
}

std::string Url(const ScriptedServer &s) {
    return "rtmp://127.0.0.1:" + std::to_string(s.Port()) + "/vod/clip";
}

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Lines that start with a size: the progress lines written into a file.
std::vector<std::string> ProgressLines(const std::string &err) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        if (end == std::string::npos)
            end = err.size();
        std::string line = err.substr(pos, end - pos);
        if (!line.empty() && isdigit((unsigned char)line[0]) && Contains(line, " KB"))
            lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

class LogOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-log-output-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

struct LevelCase {
    const char *name;
    std::vector<std::string> args;
    uint32_t lastTs;                  // media of a 10 s stream up to here, then its end
    std::vector<std::string> present; // in standard error
    std::vector<std::string> absent;
    std::string verdict; // the last line
};

TEST_F(LogOutput, EachLevelKeepsItsLinesAndTheVerdictComesLast) {
    const std::string banner = "Kelvane v1.8\n";
    const std::string complete = "Download complete\n";
    const std::string cut =
        "Download may be incomplete: server ended the stream before its duration at 60.0 %\n";
    const std::string warning =
        "WARNING: Download may be incomplete (downloaded about 60.0%), try --resume!";
    const LevelCase cases[] = {
        {"default: everything",
         {},
         9520,
         {banner, "\rDEBUG: ", "Connecting ...", " KB ("},
         {},
         complete},
        {"-V: everything",
         {"-V"},
         9520,
         {banner, "\rDEBUG: ", "Connecting ...", " KB ("},
         {},
         complete},
        {"info",
         {"--loglevel", "info"},
         9520,
         {banner, "Connecting ...", " KB ("},
         {"DEBUG"},
         complete},
        {"warning",
         {"--loglevel", "warning"},
         6000,
         {warning},
         {banner, "DEBUG", "Connecting", " KB"},
         cut},
        {"error", {"--loglevel", "error"}, 6000, {}, {banner, "WARNING", "Connecting", " KB"}, cut},
        {"quiet, complete", {"-q"}, 9520, {}, {banner, "DEBUG", "Connecting", " KB"}, complete},
        {"quiet, cut short", {"--quiet"}, 6000, {}, {banner, "WARNING", " KB"}, cut},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        PlayUpToMedia(server).Send(Meta(10) + Media(0, c.lastTs) + RecordedEnd()).ExpectEof();
        server.Start();
        std::vector<std::string> args = {KELVANE_BIN,        Url(server), "-o",
                                         m_dir + "/out.flv", "--timeout", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = ktest::Run(args, kRunLimit);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.verdict == complete ? 0 : 2) << r.err;
        for (const std::string &line : c.present)
            EXPECT_TRUE(Contains(r.err, line)) << line << "\n" << r.err;
        for (const std::string &line : c.absent)
            EXPECT_FALSE(Contains(r.err, line)) << line << "\n" << r.err;
        EXPECT_TRUE(EndsWith(r.err, "\n" + c.verdict) || r.err == c.verdict) << r.err;
        if (c.args == std::vector<std::string>{"-q"}) {
            EXPECT_EQ(r.err, complete);
        }
    }
}

TEST_F(LogOutput, QuietKeepsTheErrorAndTheVerdict) {
    const int port = FreeLoopbackPort();
    RunResult r =
        ktest::Run({KELVANE_BIN, "-q", "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/clip",
                    "-o", m_dir + "/out.flv"},
                   kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("\rERROR: ", 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.err, "\nDownload failed")) << r.err;
    EXPECT_TRUE(EndsWith(r.err, "\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Kelvane v1.8")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Connecting")) << r.err;
}

// Into a file, one progress line at most every 10 s and the final state: a stream that
// pauses for 11 s gets one line after the pause and the final one, each with a rate.
TEST_F(LogOutput, IntoAFileAProgressLineAtMostEveryTenSeconds) {
    ScriptedServer server;
    server.SetStepTimeout(seconds(20));
    PlayUpToMedia(server)
        .Send(Meta(10) + Media(0, 2000))
        .Stall(milliseconds(11000))
        .Send(Media(2040, 9520) + RecordedEnd())
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(
        {KELVANE_BIN, Url(server), "-o", m_dir + "/out.flv", "--timeout", "20"}, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "\r0") || Contains(r.err, "\r1")) << "no redraws in a file";
    std::vector<std::string> lines = ProgressLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    for (const std::string &line : lines)
        EXPECT_TRUE(Contains(line, " KB/s")) << line;
    EXPECT_TRUE(Contains(lines[0], "left")) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "(95.2%)")) << lines[1]; // the last frame, at 9520 ms
    EXPECT_TRUE(EndsWith(r.err, lines[1] + "\n" +
                                    "Closing connection... done!\n\n"
                                    "Download complete\n") ||
                EndsWith(r.err, "\nDownload complete\n"))
        << r.err;
}

// On a terminal, the line is redrawn at most 10 times a second: 100 blocks 20 ms apart
// (about 2 s) give some 20 redraws, where the tool once redrew after every message.
TEST_F(LogOutput, OnATerminalAtMostTenRedrawsASecond) {
    const std::string script = FindProgram("script");
    if (script.empty())
        GTEST_SKIP() << "script(1) is not installed";
    ScriptedServer server;
    ScriptedServer &s = PlayUpToMedia(server).Send(Meta(10));
    for (uint32_t ts = 0; ts <= 3960; ts += 40)
        s.Send(Media(ts, ts)).Stall(milliseconds(20));
    s.Send(Media(4000, 9520) + RecordedEnd()).ExpectEof();
    server.Start();
    auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run(
        {script, "-q", "-e", "-c",
         std::string(KELVANE_BIN) + " " + Url(server) + " -o " + m_dir + "/out.flv --timeout 10",
         "/dev/null"},
        kRunLimit);
    double tookSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    size_t redraws = 0;
    for (size_t at = r.out.find('\r'); at != std::string::npos; at = r.out.find('\r', at + 1))
        redraws += at + 1 < r.out.size() && isdigit((unsigned char)r.out[at + 1]);
    EXPECT_GE(redraws, 5u) << r.out;
    EXPECT_LE((double)redraws, tookSeconds * 10 + 3) << r.out;
    EXPECT_TRUE(Contains(r.out, "(95.2%)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KB/s")) << r.out;
    EXPECT_TRUE(EndsWith(r.out, "Download complete\r\n")) << r.out;
}

// Redraws of the progress line in a terminal's output: a carriage return before a size.
size_t Redraws(const std::string &out) {
    size_t n = 0;
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1))
        n += at + 1 < out.size() && isdigit((unsigned char)out[at + 1]);
    return n;
}

// nginx paces a recorded stream by the buffer time asked for (here 1 s ahead of real
// time); --stop-after ends the run after 14 s of media, some 13 s of download.
class PacedFromNginx : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(StartNginx(m_media->dir));
    }
    std::string Command() {
        return std::string(KELVANE_BIN) + " " + Nginx().VodUrl("av.flv") + " -b 1000 -o " + m_dir +
               "/out.flv --stop-after 14";
    }
};

TEST_F(PacedFromNginx, IntoAFileOneLineInTenSeconds) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run({"bash", "-c", Command()}, seconds(60));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_GT(took, 10.5) << "not paced: " << r.err;
    // A line each 10 s and the final one. The tool's clock starts a little after ours
    // and stops a little before it: a run whose length is near a multiple of 10 s may
    // get the line at that multiple or not.
    std::vector<std::string> lines = ProgressLines(r.err);
    EXPECT_GE(lines.size(), std::max<size_t>(2, (size_t)((took - 2) / 10) + 1)) << r.err;
    EXPECT_LE(lines.size(), std::max<size_t>(2, (size_t)(took / 10) + 1)) << r.err;
    EXPECT_EQ(Redraws(r.err), 0u);
    EXPECT_TRUE(EndsWith(r.err, "\nDownload complete\n")) << r.err;
}

TEST_F(PacedFromNginx, OnATerminalAtMostTenRedrawsASecond) {
    const std::string script = FindProgram("script");
    if (script.empty())
        GTEST_SKIP() << "script(1) is not installed";
    auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run({script, "-q", "-e", "-c", Command(), "/dev/null"}, seconds(60));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ASSERT_GT(took, 10.5) << "not paced";
    // nginx sends a message every 20 ms or so: many more than 10 a second.
    EXPECT_GE((double)Redraws(r.out), took * 5) << r.out;
    EXPECT_LE((double)Redraws(r.out), took * 10 + 3) << r.out;
    EXPECT_TRUE(EndsWith(r.out, "Download complete\r\n")) << r.out;
}

} // namespace
