// Memory of a whole download: no leak and no invalid access (valgrind in the plain build,
// LeakSanitizer and AddressSanitizer in the sanitizer build), and a peak that stays
// within a few MiB plus what the largest message needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/play_script.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/wire_builder.h"

using namespace ktest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

struct Measured {
    bool finished = false;
    int exitCode = -1;
    int termSignal = 0;
    long maxRssKiB = 0;
    std::string err;
};

// The high-water mark of the process's resident memory, from /proc; 0 while the process
// is still the fork of the test (its first argument is not yet the program's) or gone.
long PeakRssKiB(pid_t pid, const std::string &program) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmdline = ReadFile(proc + "/cmdline");
    if (std::string(cmdline.c_str()) != program)
        return 0;
    const std::string status = ReadFile(proc + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// Runs the program, reading its high-water mark every few milliseconds until it ends (the
// mark only grows, so the last reading holds the peak up to that moment; rusage would not
// do, since a forked child's count starts with the test process's own pages). Killed by
// its pid if it outlives the bound.
Measured RunMeasured(const std::vector<std::string> &argv, std::chrono::seconds bound) {
    Measured m;
    Process p;
    if (!p.Start(argv))
        return m;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (p.Running() && std::chrono::steady_clock::now() < deadline) {
        m.maxRssKiB = std::max(m.maxRssKiB, PeakRssKiB(p.Pid(), argv[0]));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m.finished = p.Wait(std::chrono::milliseconds(0));
    if (!m.finished)
        p.Kill();
    m.exitCode = p.ExitCode();
    m.termSignal = p.TermSignal();
    m.err = p.Stderr();
    return m;
}

class Memory : public NginxTest {};

// valgrind's own exit code for an error it found, distinct from the tool's 0, 1 and 2.
constexpr int kValgrindError = 99;

TEST_F(Memory, FullDownloadFromNginxLeaksNothingAndTouchesNothingInvalid) {
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    const MediaSet &media = TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    ASSERT_TRUE(StartNginx(media.dir));

    const std::string dir = MakeTempDir("kelvane-memory");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/av.flv";
    std::vector<std::string> argv;
    if (!kSanitizerBuild) {
        KTEST_NEED_PEER(FindPeer("valgrind"));
        argv = {FindProgram("valgrind"), "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect,possible",
                "--error-exitcode=" + std::to_string(kValgrindError)};
    }
    argv.insert(argv.end(), {KELVANE_BIN, "-r", Nginx().VodUrl("av.flv"), "-o", out});
    const Measured m = RunMeasured(argv, std::chrono::seconds(120));
    const std::string &log = m.err;
    ASSERT_TRUE(m.finished) << "still running after 120 s";
    EXPECT_EQ(m.termSignal, 0) << log;
    EXPECT_EQ(m.exitCode, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Invalid read"), std::string::npos) << log;
    EXPECT_EQ(log.find("Invalid write"), std::string::npos) << log;
    EXPECT_EQ(log.find("uninitialised"), std::string::npos) << log;
    if (!kSanitizerBuild) {
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
    }
    const FlvFile flv = ReadFlvFile(out);
    ASSERT_TRUE(flv.ok) << flv.error;
    // Every video frame of the file; the server may add a sequence header of its own.
    const int sourceFrames = ReadFlvFile(media.avFlv).Count(kFlvVideo);
    EXPECT_GE(flv.Count(kFlvVideo), sourceFrames - 1);
    EXPECT_LE(flv.Count(kFlvVideo), sourceFrames);
    RemoveTree(dir);
}

// The plain build's own peak, without valgrind or sanitizers in the way.
constexpr long kBaseAllowanceKiB = 8 * 1024;

TEST_F(Memory, PeakOfAFullDownloadIsAFewMiBPlusTheLargestMessage) {
    if (kSanitizerBuild)
        GTEST_SKIP() << "the sanitizers' shadow memory makes the peak meaningless";
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    const MediaSet &media = TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    ASSERT_TRUE(StartNginx(media.dir));

    const std::string dir = MakeTempDir("kelvane-memory");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/av.flv";
    const Measured m = RunMeasured({KELVANE_BIN, "-r", Nginx().VodUrl("av.flv"), "-o", out},
                                   std::chrono::seconds(60));
    ASSERT_TRUE(m.finished);
    EXPECT_EQ(m.exitCode, 0) << m.err;
    const FlvFile flv = ReadFlvFile(out);
    ASSERT_TRUE(flv.ok) << flv.error;
    size_t largest = 0;
    for (const FlvTag &t : flv.tags)
        largest = std::max(largest, t.payload.size());
    EXPECT_LE(m.maxRssKiB, kBaseAllowanceKiB + (long)(largest / 1024))
        << "largest message " << largest << " bytes";
    RecordProperty("peak_rss_kib", std::to_string(m.maxRssKiB));
    RecordProperty("largest_message_bytes", std::to_string(largest));
    RemoveTree(dir);
}

// One video message of the largest body size there is: the peak grows by its body once;
// the tag is written from the body, with no laid-out copy of it.
TEST(MemoryPeak, LargestPossibleMessageCostsItsSizeOnce) {
    if (kSanitizerBuild)
        GTEST_SKIP() << "the sanitizers' shadow memory makes the peak meaningless";
    const std::string body = Hex("17 01 00 00 00") + std::string(0xFFFFFF - 5, 'v');
    ScriptedServer server;
    PlayScript bare; // a connect reply with no properties and no status
    bare.connectReply = amf0::String("_result") + amf0::Number(1) + amf0::Null() + amf0::Null();
    UpToPlay(server, bare)
        .Send(ChunkSizeMessage(65536) + Message(0, 6, 0, kVideo, 1, body, 65536))
        // The tool waits for more at its peak, so a reading is sure to see it.
        .Stall(std::chrono::milliseconds(300));
    EndPlay(server);
    server.Start();
    const std::string dir = MakeTempDir("kelvane-memory");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/big.flv";
    const Measured m =
        RunMeasured({KELVANE_BIN, "-r", server.Url("app/big"), "-o", out, "--timeout", "5"},
                    std::chrono::seconds(30));
    ASSERT_TRUE(m.finished);
    EXPECT_EQ(m.exitCode, 0) << m.err;
    const FlvFile flv = ReadFlvFile(out);
    ASSERT_TRUE(flv.ok) << flv.error;
    // The file's own metadata, then the message.
    ASSERT_EQ(flv.tags.size(), 2u);
    EXPECT_EQ(flv.tags[0].type, kFlvScript);
    EXPECT_EQ(flv.tags[1].payload.size(), body.size());
    EXPECT_LE(m.maxRssKiB, kBaseAllowanceKiB + (long)(body.size() / 1024))
        << "peak " << m.maxRssKiB << " KiB";
    RecordProperty("peak_rss_kib", std::to_string(m.maxRssKiB));
    RemoveTree(dir);
}

} // namespace
