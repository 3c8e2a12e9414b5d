// Recorded downloads from nginx broken on the way: through the fault proxy (cut, reset,
// stall, trickle) and onto a disk that fills up. Each must end as possibly incomplete
// (exit 2), leave a file of whole tags, and --resume must complete that file into one
// equal, tag for tag, to an uninterrupted download.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/small_disk.h"

namespace {

using namespace ktest;
using download_test::Contains;
using download_test::FileSize;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{60};

class Faults : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const MediaSet &media = *m_media;
        // A recorded file whose metadata has no duration: only the end signal can tell
        // whether all of it came.
        RunResult made = ktest::Run({FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y", "-i",
                                     media.avFlv, "-c", "copy", "-flvflags", "no_duration_filesize",
                                     m_dir + "/noduration.flv"},
                                    kRunLimit);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_TRUE(Contains(ReadFile(media.avFlv), "duration"));
        ASSERT_FALSE(Contains(ReadFile(m_dir + "/noduration.flv"), "duration"));
        for (const char *name : {"av.flv", "av.mp4"})
            ASSERT_EQ(symlink((media.dir + "/" + name).c_str(), (m_dir + "/" + name).c_str()), 0);
        ASSERT_TRUE(StartNginx(m_dir));
    }

    std::string Url(int port, const std::string &name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/" + name;
    }
    RunResult Download(const std::string &url, const std::string &out,
                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {KELVANE_BIN, "-r", url, "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return ktest::Run(args, kRunLimit);
    }
    // The uninterrupted download of `name`, straight from nginx.
    std::vector<FlvTag> Whole(const std::string &name) {
        RunResult r = Download(Url(Nginx().Port(), name), Path("whole.flv"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        FlvFile f = ReadFlvFile(Path("whole.flv"));
        EXPECT_TRUE(f.ok) << f.error;
        return MediaTags(f);
    }
    // --resume straight from nginx completes `part` into the uninterrupted download.
    void ExpectResumeCompletes(const std::string &name, const std::string &part,
                               const std::vector<FlvTag> &whole) {
        RunResult r = Download(Url(Nginx().Port(), name), part, {"--resume"});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        FlvFile resumed = ReadFlvFile(part);
        ASSERT_TRUE(resumed.ok) << resumed.error;
        EXPECT_EQ(FirstDifference(MediaTags(resumed), whole), -1);
    }
};

// ---- The network ----

struct FaultCase {
    const char *name;
    std::string stream;
    FaultPlan plan;
    std::vector<std::string> args;
    std::string line; // in stderr
    seconds within;   // the run ends within this
};

constexpr uint64_t kFaultAt = 400000; // bytes into the stream: a third of the clip or so

const FaultCase kFaultCases[] = {
    {"CutFlv", "av.flv", {Fault::kCut, kFaultAt}, {}, "socket closed by server", seconds(10)},
    {"CutMp4", "mp4:av.mp4", {Fault::kCut, kFaultAt}, {}, "socket closed by server", seconds(10)},
    // Was exit 0 with 43 % of the file: no duration, so no percentage to doubt.
    {"CutWithoutDuration",
     "noduration.flv",
     {Fault::kCut, kFaultAt},
     {},
     "socket closed by server",
     seconds(10)},
    {"ResetFlv",
     "av.flv",
     {Fault::kReset, kFaultAt},
     {},
     "(Connection reset by peer)",
     seconds(10)},
    {"ResetWithoutDuration",
     "noduration.flv",
     {Fault::kReset, kFaultAt},
     {},
     "(Connection reset by peer)",
     seconds(10)},
    {"StallFlv",
     "av.flv",
     {Fault::kStall, kFaultAt},
     {"--timeout", "2"},
     "WARNING: Download may",
     seconds(5)},
    // One byte every 500 ms never completes a message: the time-out still ends it.
    {"TrickleMp4",
     "mp4:av.mp4",
     {Fault::kTrickle, kFaultAt, milliseconds(500)},
     {"--timeout", "2"},
     "WARNING: Download may",
     seconds(5)},
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultTable : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, ExitTwoWholeTagsAndResumeCompletes) {
    const FaultCase &c = GetParam();
    const std::vector<FlvTag> whole = Whole(c.stream);
    FaultProxy proxy;
    proxy.SetFault(0, c.plan);
    ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();

    auto start = std::chrono::steady_clock::now();
    RunResult r = Download(Url(proxy.Port(), c.stream), Path("part.flv"), c.args);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(proxy.Fired(0));
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
    EXPECT_TRUE(Contains(r.err, "WARNING: Download may be incomplete")) << r.err;
    EXPECT_LT(took, c.within);
    FlvFile part = ReadFlvFile(Path("part.flv"));
    ASSERT_TRUE(part.ok) << part.error;
    EXPECT_LT(MediaTags(part).size(), whole.size());
    proxy.Release();

    ExpectResumeCompletes(c.stream, Path("part.flv"), whole);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The disk ----

// The file fills the disk: it is cut back to its last whole tag, the cause is named, and
// once there is room (here: the file moved to a larger disk) --resume completes it.
TEST_F(Faults, FullDiskLeavesAResumableFile) {
    SmallDisk disk(512 * 1024);
    if (!disk.Ok())
        GTEST_SKIP() << disk.Why();
    const std::vector<FlvTag> whole = Whole("av.flv");
    const std::string onDisk = disk.Dir() + "/out.flv";
    RunResult r = Download(Url(Nginx().Port(), "av.flv"), onDisk);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR: main: Failed writing, exiting! " + onDisk +
                                    ": 28 (No space left on device)"))
        << r.err;
    FlvFile part = ReadFlvFile(onDisk);
    ASSERT_TRUE(part.ok) << part.error; // no torn tag at the end
    EXPECT_GT(MediaTags(part).size(), 10u);

    ASSERT_TRUE(WriteFile(Path("moved.flv"), ReadFile(onDisk)));
    ExpectResumeCompletes("av.flv", Path("moved.flv"), whole);
}

// A good partial file that fills the disk while it is resumed is not lost: it still ends
// with whole tags, and a later resume completes it.
TEST_F(Faults, FullDiskDuringAResumeKeepsThePartialFile) {
    SmallDisk disk(768 * 1024);
    if (!disk.Ok())
        GTEST_SKIP() << disk.Why();
    const std::vector<FlvTag> whole = Whole("av.flv");
    const std::string wholeBytes = ReadFile(Path("whole.flv"));
    FlvFile f = ReadFlvFile(Path("whole.flv"));
    ASSERT_TRUE(f.ok) << f.error;
    size_t cut = 0;
    for (const FlvTag &t : f.tags)
        if (t.offset < 300000)
            cut = t.offset;
    const std::string onDisk = disk.Dir() + "/part.flv";
    ASSERT_TRUE(WriteFile(onDisk, wholeBytes.substr(0, cut)));

    RunResult r = Download(Url(Nginx().Port(), "av.flv"), onDisk, {"--resume"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "(No space left on device)")) << r.err;
    FlvFile part = ReadFlvFile(onDisk);
    ASSERT_TRUE(part.ok) << part.error;
    EXPECT_GE((size_t)FileSize(onDisk) + 200000, cut); // at most the cut back to a keyframe

    ASSERT_TRUE(WriteFile(Path("moved.flv"), ReadFile(onDisk)));
    ExpectResumeCompletes("av.flv", Path("moved.flv"), whole);
}

} // namespace
