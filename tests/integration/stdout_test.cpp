// Standard output as users expect it: -o - writes the stream there (read here by ffprobe
// through a pipe), a file named "-" is ./-, and no -o writes there too when it is no
// terminal (the refusal on a terminal is in cli_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace ktest;
using download_test::Contains;
using std::chrono::seconds;

class Stdout : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(StartNginx(m_media->dir));
    }
};

// ffprobe counts every packet it reads from the pipe, so the whole stream must pass.
TEST_F(Stdout, DashWritesTheStreamIntoAPipe) {
    PacketCounts source = ProbePackets(m_media->avFlv);
    ASSERT_TRUE(source.ok) << source.error;
    const std::string expected =
        "video," + std::to_string(source.video) + "\naudio," + std::to_string(source.audio) + "\n";
    for (const char *output : {"-o -", ""}) {
        SCOPED_TRACE(output);
        const std::string command =
            std::string(KELVANE_BIN) + " " + Nginx().VodUrl("av.flv") + " " + output +
            " --timeout 10 2>'" + m_dir +
            "/err' | ffprobe -v error -count_packets -show_entries "
            "stream=codec_type,nb_read_packets:format=duration -of csv=p=0 -";
        RunResult r = ktest::Run({"bash", "-o", "pipefail", "-c", command}, seconds(60));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err << ReadFile(m_dir + "/err");
        ASSERT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
        // Then the duration ffprobe found: the clip's 120 s.
        EXPECT_NEAR(atof(r.out.c_str() + expected.size()), kMediaSeconds, 1.0) << r.out;
    }
}

TEST_F(Stdout, AFileNamedDashIsDotSlashDash) {
    ProcessOptions o;
    o.workDir = m_dir;
    RunResult r = ktest::Run(
        {KELVANE_BIN, Nginx().VodUrl("av.flv"), "-o", "./-", "--timeout", "10"}, seconds(60), o);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    FlvFile f = ReadFlvFile(m_dir + "/-");
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GT(f.Count(kFlvVideo), 0);
    EXPECT_EQ(ProbePackets(m_dir + "/-").video, ProbePackets(m_media->avFlv).video);
}

} // namespace
