// The file's own metadata as the readers users have see it. Downloads from nginx (live
// with an ffmpeg publisher, recorded FLV without and with a keyframe index, MP4) and
// from the scripted server end every way a download ends; after each the block must
// tell the truth about the file's tags, ffprobe must show its duration, and ffmpeg must
// seek through its index without a word, landing on the keyframe before the target.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/seek_block.h"
#include "support/small_disk.h"
#include "tool/seekmeta.h"

namespace {

using namespace ktest;
using download_test::Contains;
using download_test::FileSize;
using download_test::WaitForFileSize;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{60};
constexpr milliseconds kGrowLimit{30000};
// About the size of the block a file begins with: media is counted beyond it.
constexpr long kBlockBytes = 65 * 1024;
// One frame of the test media.
constexpr double kFrameSeconds = 1.0 / kMediaFps;
// A killed recording may also have lost the update of the write that was under way.
constexpr unsigned kKilledLagMs = kSeekUpdateMs + 1000;

std::string Fmt(double v) {
    std::ostringstream s;
    s.precision(3);
    s << std::fixed << v;
    return s.str();
}

// The dts (ms) of the first line of ffmpeg's framecrc output, or -1.
long FirstFrameDts(const std::string &framecrc) {
    std::istringstream in(framecrc);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t comma = line.find(',');
        return comma == std::string::npos ? -1 : std::atol(line.c_str() + comma + 1);
    }
    return -1;
}

// Where a seek should land: between two index entries a second or more apart (ffmpeg
// seeks a little before the target to make up for B-frames), and after the last one.
std::vector<std::pair<double, double>> SeekTargets(const SeekBlockFacts &f) {
    std::vector<std::pair<double, double>> out; // target, the entry it lands on
    const size_t n = f.times.size();
    if (n < 2)
        return out;
    for (size_t i : {(size_t)0, (n - 1) / 2, n - 2})
        if (f.times[i + 1] - f.times[i] >= 1.0 && (out.empty() || out.back().second < f.times[i]))
            out.push_back({(f.times[i] + f.times[i + 1]) / 2, f.times[i]});
    if (f.duration - f.times[n - 1] >= 1.0)
        out.push_back({(f.times[n - 1] + f.duration) / 2, f.times[n - 1]});
    return out;
}

// "" when the readers agree with the block: ffprobe's duration is the block's within a
// frame, and ffmpeg seeks to targets across the file printing nothing and lands on the
// index entry before each. Otherwise what went wrong.
std::string ReadersDisagree(const std::string &path) {
    const SeekBlockFacts f = ReadSeekBlock(ReadFile(path));
    if (!f.ok)
        return f.error;
    const std::string ffprobe = FindPeer("ffprobe").path, ffmpeg = FindPeer("ffmpeg").path;
    RunResult probe = ktest::Run(
        {ffprobe, "-v", "warning", "-show_entries", "format=duration", "-of", "csv=p=0", path},
        kRunLimit);
    if (probe.exitCode != 0 || !probe.err.empty())
        return "ffprobe: " + probe.err;
    double probed = std::atof(probe.out.c_str());
    if (std::abs(probed - f.duration) > kFrameSeconds + 1e-6)
        return "ffprobe shows " + Fmt(probed) + " s, the block " + Fmt(f.duration) + " s";

    std::vector<std::pair<double, double>> targets = SeekTargets(f);
    targets.push_back({0.5, -1}); // also an early file's
    for (const auto &t : targets) {
        const std::string at = Fmt(t.first);
        RunResult seek = ktest::Run({ffmpeg, "-nostdin", "-v", "warning", "-ss", at, "-i", path,
                                     "-frames:v", "1", "-f", "null", "-"},
                                    kRunLimit);
        if (seek.exitCode != 0 || !seek.out.empty() || !seek.err.empty())
            return "ffmpeg -ss " + at + ": exit " + std::to_string(seek.exitCode) + ", " +
                   seek.out + seek.err;
        if (t.second < 0)
            continue;
        RunResult land = ktest::Run({ffmpeg, "-nostdin", "-v", "error", "-ss", at,
                                     "-noaccurate_seek", "-copyts", "-i", path, "-map", "0:v:0",
                                     "-c", "copy", "-frames:v", "1", "-f", "framecrc", "-"},
                                    kRunLimit);
        long dts = FirstFrameDts(land.out);
        if (dts != std::llround(t.second * 1000))
            return "ffmpeg -ss " + at + " landed at " + std::to_string(dts) + " ms, not on " +
                   Fmt(t.second) + " s: " + land.err;
    }
    return "";
}

// ---- nginx ----

enum class Source { kLive, kVodFlv, kVodIndexedFlv, kMp4 };
enum class Ending { kComplete, kInterrupt, kTerminate, kStopAfter, kEarlyStop, kCut };

struct EndCase {
    const char *name;
    Source source;
    Ending ending;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class SeekBlockEnds : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *name : {"av.flv", "av.mp4"})
            ASSERT_EQ(symlink((m_media->dir + "/" + name).c_str(), (m_dir + "/" + name).c_str()),
                      0);
        ASSERT_TRUE(StartNginx(m_dir));
    }

    // A recorded FLV with ffmpeg's keyframe index in its metadata: the server's index
    // points into the source file, never into ours.
    void MakeIndexedFlv() {
        RunResult made = ktest::Run({FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y", "-i",
                                     m_media->avFlv, "-c", "copy", "-flvflags",
                                     "add_keyframe_index", Path("indexed.flv")},
                                    kRunLimit);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_TRUE(Contains(ReadFile(Path("indexed.flv")), "filepositions"));
    }

    std::string Url(Source s, int port) const {
        const std::string base = "rtmp://127.0.0.1:" + std::to_string(port);
        switch (s) {
        case Source::kLive:
            return base + "/live/cam";
        case Source::kVodFlv:
            return base + "/vod/av.flv";
        case Source::kVodIndexedFlv:
            return base + "/vod/indexed.flv";
        case Source::kMp4:
            return base + "/vod/mp4:av.mp4";
        }
        return "";
    }

    std::vector<std::string> Args(const EndCase &c, int port, const std::string &out) {
        std::vector<std::string> args = {KELVANE_BIN, "-r", Url(c.source, port), "-o", out,
                                         "--timeout", "10"};
        if (c.source == Source::kLive)
            args.insert(args.end(), {"--live", "--live-wait", "0"});
        else if (c.ending == Ending::kInterrupt || c.ending == Ending::kTerminate)
            args.insert(args.end(), {"--buffer", "1000"}); // paced, to be stopped on the way
        if (c.ending == Ending::kStopAfter)
            args.insert(args.end(), {"--stop-after", "3"});
        if (c.ending == Ending::kEarlyStop)
            args.insert(args.end(), {"--stop-after", "1"});
        return args;
    }

    // A publisher of the clip, looped; for a live recording that ends by itself, 5 s once.
    void Publish(Process &publisher, bool once) {
        if (once)
            ASSERT_TRUE(
                StartPausingPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), 5, 0, 1));
        else
            ASSERT_TRUE(StartPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), true));
    }
};

class EndTable : public SeekBlockEnds, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTable, TheReadersAgreeWithTheBlock) {
    const EndCase &c = GetParam();
    if (c.source == Source::kVodIndexedFlv) {
        ASSERT_NO_FATAL_FAILURE(MakeIndexedFlv());
    }
    Process publisher;
    if (c.source == Source::kLive) {
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, c.ending == Ending::kComplete));
    }
    FaultProxy proxy;
    int port = Nginx().Port();
    if (c.ending == Ending::kCut) {
        // Live, a few seconds in; recorded, as fast as the server sends.
        proxy.SetFault(0, {Fault::kCut, c.source == Source::kLive ? 120000u : 250000u});
        ASSERT_TRUE(proxy.Start(Nginx().Port())) << proxy.Error();
        port = proxy.Port();
    }
    const std::string out = Path("out.flv");
    Process tool;
    ASSERT_TRUE(tool.Start(Args(c, port, out)));
    if (c.ending == Ending::kInterrupt || c.ending == Ending::kTerminate) {
        ASSERT_TRUE(WaitForFileSize(out, kBlockBytes + 100000, kGrowLimit)) << tool.Stderr();
        ASSERT_TRUE(tool.Signal(c.ending == Ending::kInterrupt ? SIGINT : SIGTERM));
    }
    ASSERT_TRUE(tool.Wait(kRunLimit)) << tool.Stderr();
    // A live stream has no length: a closed connection ends it as complete.
    const bool complete = c.ending == Ending::kComplete || c.ending == Ending::kStopAfter ||
                          c.ending == Ending::kEarlyStop ||
                          (c.ending == Ending::kCut && c.source == Source::kLive);
    const int want = complete ? 0 : 2;
    EXPECT_EQ(tool.ExitCode(), want) << tool.Stderr();
    const std::string file = ReadFile(out);
    EXPECT_EQ(CheckSeekBlock(file), "");
    const SeekBlockFacts f = ReadSeekBlock(file);
    if (c.ending == Ending::kEarlyStop)
        EXPECT_LT(f.times.size(), 2u) << "not the early file this row is about";
    else
        EXPECT_GE(f.times.size(), 2u);
    EXPECT_EQ(ReadersDisagree(out), "");
}

// clang-format off
const EndCase kEndCases[] = {
    {"LiveComplete", Source::kLive, Ending::kComplete},
    {"LiveInterrupted", Source::kLive, Ending::kInterrupt},
    {"LiveTerminated", Source::kLive, Ending::kTerminate},
    {"LiveStopAfter", Source::kLive, Ending::kStopAfter},
    {"LiveCut", Source::kLive, Ending::kCut},
    {"FlvComplete", Source::kVodFlv, Ending::kComplete},
    {"FlvInterrupted", Source::kVodFlv, Ending::kInterrupt},
    {"FlvTerminated", Source::kVodFlv, Ending::kTerminate},
    {"FlvStopAfter", Source::kVodFlv, Ending::kStopAfter},
    {"FlvEarlyStop", Source::kVodFlv, Ending::kEarlyStop},
    {"FlvCut", Source::kVodFlv, Ending::kCut},
    {"IndexedFlvComplete", Source::kVodIndexedFlv, Ending::kComplete},
    {"IndexedFlvInterrupted", Source::kVodIndexedFlv, Ending::kInterrupt},
    {"IndexedFlvCut", Source::kVodIndexedFlv, Ending::kCut},
    {"Mp4Complete", Source::kMp4, Ending::kComplete},
    {"Mp4Terminated", Source::kMp4, Ending::kTerminate},
    {"Mp4StopAfter", Source::kMp4, Ending::kStopAfter},
    {"Mp4Cut", Source::kMp4, Ending::kCut},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(SeekBlock, EndTable, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Killed mid-recording, the block lags the file's last whole tag by no more than the
// update interval; a recorded stream then resumes into the file, block included, of a
// download that never stopped.
struct KillCase {
    const char *name;
    Source source;
};

void PrintTo(const KillCase &c, std::ostream *os) {
    *os << c.name;
}

class KillTable : public SeekBlockEnds, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTable, TheBlockLagsLittleAndAResumeCatchesUp) {
    const KillCase &c = GetParam();
    if (c.source == Source::kVodIndexedFlv) {
        ASSERT_NO_FATAL_FAILURE(MakeIndexedFlv());
    }
    Process publisher;
    if (c.source == Source::kLive) {
        ASSERT_NO_FATAL_FAILURE(Publish(publisher, false));
    }
    const EndCase paced = {c.name, c.source, Ending::kInterrupt};
    const std::string part = Path("part.flv");
    Process tool;
    ASSERT_TRUE(tool.Start(Args(paced, Nginx().Port(), part)));
    ASSERT_TRUE(WaitForFileSize(part, kBlockBytes + 150000, kGrowLimit)) << tool.Stderr();
    tool.Kill();
    EXPECT_EQ(tool.TermSignal(), SIGKILL);
    const std::string before = ReadFile(part);
    FlvFile f = ReadFlv(before, {true, true});
    if (f.truncated) // killed inside a write: the block is checked against the whole tags
        EXPECT_EQ(CheckSeekBlock(
                      before.substr(0, f.tags.back().offset + 15 + f.tags.back().payload.size()),
                      kKilledLagMs),
                  "");
    else
        EXPECT_EQ(CheckSeekBlock(before, kKilledLagMs), "");
    if (c.source == Source::kLive)
        return;

    RunResult whole = ktest::Run({KELVANE_BIN, "-r", Url(c.source, Nginx().Port()), "-o",
                                  Path("whole.flv"), "--timeout", "10"},
                                 kRunLimit);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    RunResult resumed = ktest::Run({KELVANE_BIN, "-r", Url(c.source, Nginx().Port()), "-o", part,
                                    "--timeout", "10", "--resume"},
                                   kRunLimit);
    if (f.truncated) {
        // A torn tag at the end: the resume names the damage and leaves the file alone.
        EXPECT_EQ(resumed.exitCode, 1) << resumed.err;
        EXPECT_TRUE(ReadFile(part) == before);
        return;
    }
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(CheckSeekBlock(ReadFile(part)), "");
    EXPECT_TRUE(ReadFile(part) == ReadFile(Path("whole.flv"))) << "the resumed file differs";
}

INSTANTIATE_TEST_SUITE_P(SeekBlock, KillTable,
                         ::testing::Values(KillCase{"Live", Source::kLive},
                                           KillCase{"Flv", Source::kVodFlv},
                                           KillCase{"IndexedFlv", Source::kVodIndexedFlv}),
                         [](const auto &info) { return std::string(info.param.name); });

// A disk that fills up: the file is cut back to its last whole tag, and its block tells
// about the file as cut back.
TEST_F(SeekBlockEnds, AFullDiskLeavesTheBlockOfTheFileAsCutBack) {
    // Room for the first write of a recorded stream (1 MiB), not for the second.
    SmallDisk disk(1536 * 1024);
    if (!disk.Ok())
        GTEST_SKIP() << disk.Why();
    const std::string out = disk.Dir() + "/out.flv";
    RunResult r = ktest::Run({KELVANE_BIN, "-r", Nginx().VodUrl("av.flv"), "-o", out}, kRunLimit);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "(No space left on device)")) << r.err;
    const std::string file = ReadFile(out);
    EXPECT_EQ(CheckSeekBlock(file), "");
    EXPECT_GE(ReadSeekBlock(file).times.size(), 2u);
    ASSERT_TRUE(WriteFile(Path("moved.flv"), file));
    EXPECT_EQ(ReadersDisagree(Path("moved.flv")), "");
}

// Standard output and --keep-metadata carry the server's metadata as it came, no block;
// the file otherwise holds what a file with its block holds.
TEST_F(SeekBlockEnds, StandardOutputAndKeepMetadataCarryTheServersBytes) {
    const std::string url = Nginx().VodUrl("av.flv");
    RunResult piped = ktest::Run({KELVANE_BIN, "-q", "-r", url, "-o", "-"}, kRunLimit,
                                 {"", Path("piped.flv"), {}, ""});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    RunResult kept = ktest::Run(
        {KELVANE_BIN, "-q", "-r", url, "-o", Path("kept.flv"), "--keep-metadata"}, kRunLimit);
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    RunResult own = ktest::Run({KELVANE_BIN, "-q", "-r", url, "-o", Path("own.flv")}, kRunLimit);
    ASSERT_EQ(own.exitCode, 0) << own.err;

    const std::string bytes = ReadFile(Path("kept.flv"));
    EXPECT_TRUE(ReadFile(Path("piped.flv")) == bytes);
    FlvFile keptFlv = ReadFlv(bytes), source = ReadFlvFile(m_media->avFlv);
    ASSERT_TRUE(keptFlv.ok && source.ok) << keptFlv.error << source.error;
    // The server's onMetaData, as the source file holds it, where it came.
    std::string withoutMetadata = bytes.substr(0, 13);
    bool found = false;
    for (const FlvTag &t : keptFlv.tags) {
        EXPECT_FALSE(t.type == kFlvScript && IsSeekBlock(t.payload.data(), t.payload.size()));
        if (t.type == kFlvScript && t.payload == source.tags[0].payload && !found) {
            found = true;
            continue;
        }
        withoutMetadata += FlvTagBytes(t.type, t.timestamp, t.payload);
    }
    EXPECT_TRUE(found) << "the server's onMetaData is missing";
    const std::string ownBytes = ReadFile(Path("own.flv"));
    EXPECT_EQ(CheckSeekBlock(ownBytes), "");
    EXPECT_TRUE(WithoutSeekBlock(ownBytes) == withoutMetadata);
}

// A seek near the end of a long recording reads a small part of it: the index takes
// the reader there. A ten-minute file is the clip five times over.
TEST_F(SeekBlockEnds, ASeekNearTheEndOfALongRecordingReadsLittle) {
    KTEST_NEED_PEER(FindPeer("strace"));
    RunResult made =
        ktest::Run({FindPeer("ffmpeg").path, "-nostdin", "-v", "error", "-y", "-stream_loop", "4",
                    "-i", m_media->avFlv, "-c", "copy", Path("long.flv")},
                   kRunLimit);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Read {
        std::string file;
        long bytes;
    } reads[] = {{"indexed.flv", 0}, {"kept.flv", 0}};
    RunResult own =
        ktest::Run({KELVANE_BIN, "-q", "-r", Nginx().VodUrl("long.flv"), "-o", Path("indexed.flv")},
                   kRunLimit);
    ASSERT_EQ(own.exitCode, 0) << own.err;
    RunResult kept = ktest::Run({KELVANE_BIN, "-q", "-r", Nginx().VodUrl("long.flv"), "-o",
                                 Path("kept.flv"), "--keep-metadata"},
                                kRunLimit);
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    const SeekBlockFacts f = ReadSeekBlock(ReadFile(Path("indexed.flv")));
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_GE(f.duration, 600.0);
    EXPECT_EQ(ReadersDisagree(Path("indexed.flv")), "");
    for (Read &r : reads) {
        const std::string path = Path(r.file), trace = Path(r.file + ".strace");
        RunResult s = ktest::Run({FindPeer("strace").path,
                                  "-f",
                                  "-qq",
                                  "-e",
                                  "trace=read",
                                  "-P",
                                  path,
                                  "-o",
                                  trace,
                                  FindPeer("ffmpeg").path,
                                  "-nostdin",
                                  "-v",
                                  "warning",
                                  "-ss",
                                  Fmt(f.duration - 10),
                                  "-i",
                                  path,
                                  "-frames:v",
                                  "1",
                                  "-f",
                                  "null",
                                  "-"},
                                 kRunLimit);
        ASSERT_EQ(s.exitCode, 0) << s.err;
        std::istringstream in(ReadFile(trace));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.rfind("= ");
            if (eq != std::string::npos)
                r.bytes += std::atol(line.c_str() + eq + 2);
        }
    }
    EXPECT_LT(reads[0].bytes, 1024 * 1024) << "with the index";
    // Without one the reader goes through the file: the measure tells.
    EXPECT_GT(reads[1].bytes, FileSize(Path("kept.flv")) / 2) << "without an index";
}

// ---- The scripted server ----

// The clip's first seconds sent as a server would, with or without onMetaData, ending
// with Play.Stop or a closed connection.
struct ScriptedCase {
    const char *name;
    bool metadata; // the clip's, which gives 120 s: a play that stops at 9 s is incomplete
    bool closed;   // the server drops the connection instead of ending the play
    int exitCode;
};

void PrintTo(const ScriptedCase &c, std::ostream *os) {
    *os << c.name;
}

class ScriptedTable : public ::testing::TestWithParam<ScriptedCase> {
  protected:
    void SetUp() override {
        KTEST_NEED_PEER(FindPeer("ffmpeg"));
        KTEST_NEED_PEER(FindPeer("ffprobe"));
        m_dir = MakeTempDir("kelvane-seek-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        if (!m_dir.empty())
            RemoveTree(m_dir);
    }
    std::string m_dir;
};

TEST_P(ScriptedTable, TheReadersAgreeWithTheBlock) {
    const ScriptedCase &c = GetParam();
    const MediaSet &media = TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    FlvFile clip = ReadFlvFile(media.avFlv);
    ASSERT_TRUE(clip.ok) << clip.error;
    using namespace download_test;
    ScriptedServer server;
    ScriptedServer &play = PlayUpToMedia(server);
    for (const FlvTag &t : clip.tags) {
        if (t.timestamp > 9000)
            break;
        if (t.type != kFlvScript || c.metadata)
            play.Send(
                MediaMessage(t.type == kFlvScript ? kNotify : t.type, t.timestamp, t.payload));
    }
    if (c.closed)
        play.Close();
    else
        play.Send(OnStatus("NetStream.Play.Stop")).ExpectEof();
    server.Start();
    const std::string out = m_dir + "/out.flv";
    RunResult r = ktest::Run({KELVANE_BIN, "-r",
                              "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip",
                              "-o", out, "--timeout", "5"},
                             kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(CheckSeekBlock(ReadFile(out)), "");
    EXPECT_EQ(ReadersDisagree(out), "");
}

INSTANTIATE_TEST_SUITE_P(SeekBlock, ScriptedTable,
                         ::testing::Values(ScriptedCase{"ServerMetadata", true, false, 2},
                                           ScriptedCase{"NoServerMetadata", false, false, 0},
                                           ScriptedCase{"ClosedWithoutMetadata", false, true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
