// --resume against the scripted server, with small partial FLV files built here: where
// play restarts, what is appended, and that every failure leaves the file as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/nginx_fixture.h"
#include "support/process.h"
#include "support/seek_block.h"

namespace {

using namespace download_test;
using std::chrono::seconds;

constexpr seconds kRunLimit{20};

// A partial file: the bytes, and where a resume from each keyframe must cut it.
struct Partial {
    std::string bytes;
    std::vector<uint32_t> keyframeTs;  // in file order
    std::vector<size_t> afterKeyframe; // offset just after each keyframe's tag
    std::string metadata;              // data of the onMetaData tag
};

void AddTag(Partial &p, uint8_t type, uint32_t ts, const std::string &data) {
    p.bytes += FlvTagBytes(type, ts, data);
}

// Video and audio every 40 ms from 0 up to `until`, a keyframe every 2 s; metadata first.
// audioFirst puts each audio tag before the video tag of the same timestamp.
Partial AvFile(uint32_t until, double duration = 10.0, bool audioFirst = false) {
    Partial p;
    p.bytes = FlvHeader(5);
    p.metadata = MetaDataBody(duration);
    AddTag(p, kNotify, 0, p.metadata);
    for (uint32_t ts = 0; ts <= until; ts += 40) {
        if (audioFirst)
            AddTag(p, kAudio, ts, AudioFrame(ts));
        if (ts % 2000 == 0) {
            AddTag(p, kVideo, ts, Keyframe(ts));
            p.keyframeTs.push_back(ts);
            p.afterKeyframe.push_back(p.bytes.size());
        } else {
            AddTag(p, kVideo, ts, InterFrame(ts));
        }
        if (!audioFirst)
            AddTag(p, kAudio, ts, AudioFrame(ts));
    }
    return p;
}

// Audio only, every 23 ms; every tag counts as a "keyframe".
Partial AudioFile(uint32_t until) {
    Partial p;
    p.bytes = FlvHeader(4);
    p.metadata = MetaDataBody(10.0);
    AddTag(p, kNotify, 0, p.metadata);
    for (uint32_t ts = 0; ts <= until; ts += 23) {
        AddTag(p, kAudio, ts, AudioFrame(ts));
        p.keyframeTs.push_back(ts);
        p.afterKeyframe.push_back(p.bytes.size());
    }
    return p;
}

class Resume : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-resume-");
        ASSERT_FALSE(m_dir.empty());
        m_file = m_dir + "/part.flv";
    }
    void TearDown() override { RemoveTree(m_dir); }

    std::vector<std::string> Args(int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            KELVANE_BIN, "-r",      "rtmp://127.0.0.1:" + std::to_string(port) + "/vod/clip",
            "--timeout", "5",       "-o",
            m_file,      "--resume"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string m_dir;
    std::string m_file;
};

// ---- Resumes that append ----

struct AppendCase {
    const char *name;
    Partial partial;
    int skip;
    size_t keyframe;      // index into partial.keyframeTs of the keyframe used
    bool keptTimeline;    // the server resends the keyframe at T instead of 0
    uint8_t keyframeType; // video, or audio for an audio-only file
    bool audioAtTWritten; // the audio stamped like the keyframe is appended
};

std::string KeyframeData(const AppendCase &c) {
    uint32_t ts = c.partial.keyframeTs[c.keyframe];
    return c.keyframeType == kVideo ? Keyframe(ts) : AudioFrame(ts);
}

void PrintTo(const AppendCase &c, std::ostream *os) {
    *os << c.name;
}

class AppendTable : public Resume, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendTable, PlayStartsAtTheKeyframeAndTheTimelineContinues) {
    const AppendCase &c = GetParam();
    ASSERT_TRUE(WriteFile(m_file, c.partial.bytes));
    const uint32_t T = c.partial.keyframeTs[c.keyframe];
    const uint32_t at = c.keptTimeline ? T : 0; // the server's timestamp of the keyframe
    const uint32_t added = c.keptTimeline ? 0 : T;

    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, amf0::String("|RtmpSampleAccess") + amf0::Bool(false)))
        .Send(MediaMessage(kNotify, 0, c.partial.metadata))
        .Send(MediaMessage(c.keyframeType, at, KeyframeData(c)))
        .Send(MediaMessage(kAudio, at, AudioFrame(T))) // stamped like the keyframe
        .Send(MediaMessage(kVideo, at + 40, InterFrame(777)))
        .Send(MediaMessage(kAudio, at + 50, AudioFrame(778)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port(), {"--skip", std::to_string(c.skip)}), kRunLimit);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    EXPECT_EQ(PlayStart(server.Connection(0)), (double)T);
    EXPECT_TRUE(Contains(r.err, "DEBUG: Checked keyframe successfully!")) << r.err;
    EXPECT_TRUE(Contains(r.err, "Continuing at TS: " + std::to_string(T) + " ms\n")) << r.err;

    // The file up to the keyframe, then the later messages with the timeline continued;
    // nothing of the old tail remains.
    std::string want = c.partial.bytes.substr(0, c.partial.afterKeyframe[c.keyframe]) +
                       (c.audioAtTWritten ? FlvTagBytes(kAudio, T, AudioFrame(T)) : "") +
                       FlvTagBytes(kVideo, at + 40 + added, InterFrame(777)) +
                       FlvTagBytes(kAudio, at + 50 + added, AudioFrame(778));
    EXPECT_EQ(ToHex(ReadFile(m_file)), ToHex(want));
    // 10 s of duration against a last tag well before the end.
    EXPECT_EQ(r.exitCode, 2) << r.err;
}

const AppendCase kAppendCases[] = {
    // A restarted timeline: what is stamped like the keyframe counts as in the file.
    {"LastKeyframeRestartedAtZero", AvFile(6100), 0, 3, false, kVideo, false},
    // A kept timeline: the audio at T followed the keyframe, so the cut took it.
    {"LastKeyframeKeptTimeline", AvFile(6100), 0, 3, true, kVideo, true},
    // ... but here the file holds it before the keyframe: not written twice.
    {"KeptTimelineAudioBeforeTheKeyframe", AvFile(6100, 10.0, true), 0, 3, true, kVideo, false},
    {"SkipOne", AvFile(6100), 1, 2, false, kVideo, false},
    {"SkipTwo", AvFile(6100), 2, 1, false, kVideo, false},
    {"AudioOnlyLastTag", AudioFile(3000), 0, 130, false, kAudio, false},
    {"AudioOnlySkipOne", AudioFile(3000), 1, 129, false, kAudio, false},
};

INSTANTIATE_TEST_SUITE_P(Resume, AppendTable, ::testing::ValuesIn(kAppendCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Partial files whose tail holds no whole tag ----

// A crash or a full disk tears the last tag, delayed allocation leaves zeros: the resume
// starts at the last whole keyframe before the damage, and the cut there removes the tail.
struct TornTailCase {
    const char *name;
    size_t keyframe; // index of the last whole keyframe
    // From the whole file, the damaged one and where its whole tags end.
    std::string (*damage)(const Partial &whole, size_t *wholeEnd);
};

// The whole download: 8 keyframes, 0 to 14.1 s.
constexpr uint32_t kWholeUntil = 14100;
Partial WholeDownload() {
    return AvFile(kWholeUntil, kWholeUntil / 1000.0);
}

// The video tag at 12040 ms, just after the audio stamped like the keyframe at 12000.
constexpr size_t kKeyframe12000 = 6;
size_t TornTagStart(const Partial &w) {
    return w.afterKeyframe[kKeyframe12000] + FlvTagBytes(kAudio, 12000, AudioFrame(12000)).size();
}

std::string CutIn(const Partial &w, size_t *wholeEnd, size_t into) {
    *wholeEnd = TornTagStart(w);
    return w.bytes.substr(0, *wholeEnd + into);
}

const TornTailCase kTornTailCases[] = {
    {"TornInTheLastTagsData", kKeyframe12000,
     [](const Partial &w, size_t *end) { return CutIn(w, end, 11 + 4); }},
    {"TornInTheLastTagsHeader", kKeyframe12000,
     [](const Partial &w, size_t *end) { return CutIn(w, end, 6); }},
    {"TornInTheLastPreviousTagSize", kKeyframe12000,
     [](const Partial &w, size_t *end) {
         return CutIn(w, end, FlvTagBytes(kVideo, 12040, InterFrame(12040)).size() - 2);
     }},
    {"ZerosAfterTheLastWholeTag", kKeyframe12000,
     [](const Partial &w, size_t *end) {
         *end = TornTagStart(w);
         return w.bytes.substr(0, *end) + std::string(4096, '\0');
     }},
    // The keyframe itself is torn: the one before it is the last whole one.
    {"TornInTheKeyframe", kKeyframe12000 - 1,
     [](const Partial &w, size_t *end) {
         *end =
             w.afterKeyframe[kKeyframe12000] - FlvTagBytes(kVideo, 12000, Keyframe(12000)).size();
         return w.bytes.substr(0, *end + 11 + 7);
     }},
};

void PrintTo(const TornTailCase &c, std::ostream *os) {
    *os << c.name;
}

class TornTailTable : public Resume, public ::testing::WithParamInterface<TornTailCase> {};

TEST_P(TornTailTable, ResumesFromTheLastWholeKeyframeAsIfUninterrupted) {
    const TornTailCase &c = GetParam();
    const Partial whole = WholeDownload();
    size_t wholeEnd = 0;
    const std::string damaged = c.damage(whole, &wholeEnd);
    ASSERT_TRUE(WriteFile(m_file, damaged));
    const uint32_t T = whole.keyframeTs[c.keyframe];

    // A server that keeps its timeline: from the keyframe on, the stream as the file has it.
    ScriptedServer server;
    ScriptedServer &script = PlayUpToMedia(server)
                                 .Send(MediaMessage(kNotify, 0, whole.metadata))
                                 .Send(MediaMessage(kVideo, T, Keyframe(T)))
                                 .Send(MediaMessage(kAudio, T, AudioFrame(T)));
    for (uint32_t ts = T + 40; ts <= kWholeUntil; ts += 40) {
        script.Send(MediaMessage(kVideo, ts, ts % 2000 == 0 ? Keyframe(ts) : InterFrame(ts)))
            .Send(MediaMessage(kAudio, ts, AudioFrame(ts)));
    }
    script.Send(OnStatus("NetStream.Play.Stop")).ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PlayStart(server.Connection(0)), (double)T);
    EXPECT_TRUE(Contains(r.err, "WARNING: main, the file ends in " +
                                    std::to_string(damaged.size() - wholeEnd) +
                                    " bytes that hold no whole tag (from offset " +
                                    std::to_string(wholeEnd) + "), they will be dropped\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "Last keyframe found at: " + std::to_string(T) + " ms")) << r.err;
    // Byte for byte the download that was never interrupted: no torn tag, no zeros left.
    EXPECT_EQ(ToHex(ReadFile(m_file)), ToHex(whole.bytes));
}

INSTANTIATE_TEST_SUITE_P(Resume, TornTailTable, ::testing::ValuesIn(kTornTailCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Resume, CompleteResumeExitsZero) {
    Partial p = AvFile(6100, 6.1);
    ASSERT_TRUE(WriteFile(m_file, p.bytes));
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, p.metadata))
        .Send(MediaMessage(kVideo, 0, Keyframe(6000)))
        .Send(MediaMessage(kVideo, 100, InterFrame(6100)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "(100.0%)")) << r.err;
    EXPECT_EQ(ReadFile(m_file),
              p.bytes.substr(0, p.afterKeyframe[3]) + FlvTagBytes(kVideo, 6100, InterFrame(6100)));
}

// ---- The byte count after the cut ----

// The size shown by the last progress line ("10.374 KB (100.0%) ..."), or "".
std::string LastProgressKB(const std::string &err) {
    std::string last;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        if (end == std::string::npos)
            end = err.size();
        std::string line = err.substr(pos, end - pos);
        size_t kb = line.find(" KB");
        if (!line.empty() && isdigit((unsigned char)line[0]) && kb != std::string::npos)
            last = line.substr(0, kb);
        pos = end + 1;
    }
    return last;
}

std::string KB(long bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", (double)bytes / 1024.0);
    return text;
}

// The count starts from the partial file; once the file is cut back to the keyframe
// the count is cut with it, so the last progress line shows the file's size. A file
// this tool writes holds its own metadata instead of the server's: the count follows.
enum class CountStart {
    kPartial,    // the partial file given
    kRetry,      // the first attempt writes the file, cut off, and a retry continues it
    kOwnResumed, // a first run writes the file, cut off, and --resume continues it
    kFresh,      // one uninterrupted download
};

struct CountCase {
    const char *name;
    CountStart start;
    std::string partial; // kPartial
    std::vector<std::string> args;
};

const CountCase kCountCases[] = {
    {"ResumeWithATailAfterTheKeyframe",
     CountStart::kPartial,
     AvFile(6100, 6.2).bytes,
     {"--resume"}},
    {"ResumeWithATornTail",
     CountStart::kPartial,
     AvFile(6100, 6.2).bytes + FlvTagBytes(kVideo, 6140, InterFrame(6140)).substr(0, 9),
     {"--resume"}},
    {"RetryContinuingTheFile", CountStart::kRetry, "", {"--retries", "1"}},
    {"ResumeOfItsOwnFile", CountStart::kOwnResumed, "", {"--resume"}},
    {"FreshDownload", CountStart::kFresh, "", {}},
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class CountTable : public Resume, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountTable, TheLastProgressLineShowsTheFilesSize) {
    const CountCase &c = GetParam();
    const Partial p = AvFile(6100, 6.2);
    ScriptedServer server;
    if (c.start == CountStart::kRetry || c.start == CountStart::kOwnResumed) {
        ScriptedServer &first = PlayUpToMedia(server).Send(MediaMessage(kNotify, 0, p.metadata));
        // The stream as the file has it, then the connection is lost.
        for (uint32_t ts = 0; ts <= 6100; ts += 40)
            first.Send(MediaMessage(kVideo, ts, ts % 2000 == 0 ? Keyframe(ts) : InterFrame(ts)))
                .Send(MediaMessage(kAudio, ts, AudioFrame(ts)));
        first.Close();
    } else if (c.start == CountStart::kPartial) {
        ASSERT_TRUE(WriteFile(m_file, c.partial));
    }
    ScriptedServer &last = PlayUpToMedia(server).Send(MediaMessage(kNotify, 0, p.metadata));
    if (c.start == CountStart::kFresh) {
        for (uint32_t ts = 0; ts < 6000; ts += 40)
            last.Send(MediaMessage(kVideo, ts, ts % 2000 == 0 ? Keyframe(ts) : InterFrame(ts)))
                .Send(MediaMessage(kAudio, ts, AudioFrame(ts)));
        last.Send(MediaMessage(kVideo, 6000, Keyframe(6000)))
            .Send(MediaMessage(kVideo, 6200, InterFrame(6200)));
    } else {
        last.Send(MediaMessage(kVideo, 0, Keyframe(6000)))
            .Send(MediaMessage(kVideo, 200, InterFrame(6200)));
    }
    last.Send(OnStatus("NetStream.Play.Stop")).ExpectEof();
    server.Start();
    std::vector<std::string> args = {
        KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip",
        "--timeout", "5",  "-o",
        m_file};
    if (c.start == CountStart::kOwnResumed) {
        RunResult cut = ktest::Run(args, kRunLimit);
        ASSERT_EQ(cut.exitCode, 2) << cut.err;
        EXPECT_EQ(LastProgressKB(cut.err), KB(FileSize(m_file))) << cut.err;
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ktest::Run(args, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string want =
        p.bytes.substr(0, p.afterKeyframe[3]) + FlvTagBytes(kVideo, 6200, InterFrame(6200));
    std::string file = ReadFile(m_file);
    if (c.start != CountStart::kPartial) {
        // Written by this tool: its own metadata stands where the server's was.
        EXPECT_EQ(CheckSeekBlock(file), "");
        file = WithoutSeekBlock(file);
        want.erase(13, 11 + p.metadata.size() + 4);
    }
    EXPECT_EQ(ToHex(file), ToHex(want));
    EXPECT_EQ(LastProgressKB(r.err), KB(FileSize(m_file))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Resume, CountTable, ::testing::ValuesIn(kCountCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A mismatch on a retry ----

// On a retry a mismatch against the file may be the network's (metadata corrupted on the
// wire): it gets one more attempt, and is final the second time in a row. On the first
// attempt of --resume it is final at once.
struct MismatchCase {
    const char *name;
    bool resume;   // a --resume of the file; otherwise the first attempt writes it
    int corrupted; // attempts in a row whose metadata is corrupted on the wire
    int exitCode;
    size_t connections; // the server takes exactly this many
    bool complete;      // the file ends complete; otherwise as it was before
};

const MismatchCase kMismatchCases[] = {
    {"OnceOnARetry", false, 1, 0, 3, true},
    {"TwiceInARowOnARetry", false, 2, 2, 3, false},
    {"OnTheFirstAttemptOfAResume", true, 1, 1, 1, false},
};

void PrintTo(const MismatchCase &c, std::ostream *os) {
    *os << c.name;
}

class MismatchTable : public Resume, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTable, RetriedOnceOnARetry) {
    const MismatchCase &c = GetParam();
    const Partial p = AvFile(6100, 6.2);
    std::string corrupted = p.metadata;
    corrupted[corrupted.size() - 5] ^= 0x40; // in the last number
    ScriptedServer server;
    if (c.resume) {
        ASSERT_TRUE(WriteFile(m_file, p.bytes));
    } else {
        ScriptedServer &first = PlayUpToMedia(server).Send(MediaMessage(kNotify, 0, p.metadata));
        for (uint32_t ts = 0; ts <= 6100; ts += 40)
            first.Send(MediaMessage(kVideo, ts, ts % 2000 == 0 ? Keyframe(ts) : InterFrame(ts)))
                .Send(MediaMessage(kAudio, ts, AudioFrame(ts)));
        first.Close();
    }
    for (int i = 0; i < c.corrupted; i++)
        PlayUpToMedia(server).Send(MediaMessage(kNotify, 0, corrupted)).ExpectEof();
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, p.metadata))
        .Send(MediaMessage(kVideo, 0, Keyframe(6000)))
        .Send(MediaMessage(kVideo, 200, InterFrame(6200)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    std::vector<std::string> args = {
        KELVANE_BIN,
        "-r",
        "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/clip",
        "--timeout",
        "5",
        "-o",
        m_file,
        "--retries",
        "3",
        "--retry-delay",
        "0"};
    if (c.resume)
        args.push_back("--resume");
    RunResult r = ktest::Run(args, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(server.ConnectionCount(), c.connections) << r.err;
    EXPECT_TRUE(Contains(r.err, "the partial file belongs to another stream")) << r.err;
    const std::string complete =
        p.bytes.substr(0, p.afterKeyframe[3]) + FlvTagBytes(kVideo, 6200, InterFrame(6200));
    std::string got = ReadFile(m_file);
    std::string want = c.complete ? complete : p.bytes;
    if (!c.resume) {
        // Written by this run: its own metadata stands where the server's was.
        EXPECT_EQ(CheckSeekBlock(got), "");
        got = WithoutSeekBlock(got);
        want.erase(13, 11 + p.metadata.size() + 4);
    }
    EXPECT_TRUE(got == want) << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Resume, MismatchTable, ::testing::ValuesIn(kMismatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Files with flaws that only earn a warning: no onMetaData (then no metadata check takes
// place), or a first previous-tag-size that is not 0.
struct TolerantCase {
    const char *name;
    bool withMetadata;
    uint32_t firstPrevTagSize;
    std::string warning;
};

const TolerantCase kTolerantCases[] = {
    {"NoMetadata", false, 0, "WARNING: Couldn't locate meta data!\n"},
    {"FirstPrevTagSizeNotZero", true, 5,
     "WARNING: First prevTagSize is not zero: prevTagSize = 0x00000005\n"},
};

void PrintTo(const TolerantCase &c, std::ostream *os) {
    *os << c.name;
}

class TolerantTable : public Resume, public ::testing::WithParamInterface<TolerantCase> {};

TEST_P(TolerantTable, WarnsAndResumes) {
    const TolerantCase &c = GetParam();
    Partial p = AvFile(6100, 6.1);
    std::string bytes = p.bytes.substr(0, 9) + Be32(c.firstPrevTagSize);
    size_t metadataTag = 15 + p.metadata.size();
    size_t cut = p.afterKeyframe[3];
    if (c.withMetadata) {
        bytes += p.bytes.substr(13);
    } else {
        bytes += p.bytes.substr(13 + metadataTag);
        cut -= metadataTag;
    }
    ASSERT_TRUE(WriteFile(m_file, bytes));
    ScriptedServer server;
    PlayUpToMedia(server)
        // Differs from the file's: only checked when the file has metadata of its own.
        .Send(MediaMessage(kNotify, 0, c.withMetadata ? p.metadata : MetaDataBody(6.1)))
        .Send(MediaMessage(kVideo, 0, Keyframe(6000)))
        .Send(MediaMessage(kVideo, 100, InterFrame(6100)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, c.warning)) << r.err;
    EXPECT_EQ(Contains(r.err, "File has duration"), c.withMetadata) << r.err;
    EXPECT_TRUE(ReadFile(m_file) ==
                bytes.substr(0, cut) + FlvTagBytes(kVideo, 6100, InterFrame(6100)));
}

INSTANTIATE_TEST_SUITE_P(Resume, TolerantTable, ::testing::ValuesIn(kTolerantCases),
                         [](const auto &info) { return std::string(info.param.name); });

// After a seek nginx resends the codec configurations stamped like the keyframe; the file
// holds them from its start, so they are not written again.
TEST_F(Resume, KeptTimelineDropsResentCodecConfigurations) {
    const std::string aacConfig = Hex("AF 00 12 10");
    const std::string avcConfig = Hex("17 00 00 00 00 01 64 00 0D");
    Partial p = AvFile(6100, 6.1);
    std::string bytes = FlvHeader(5) + FlvTagBytes(kVideo, 0, avcConfig) +
                        FlvTagBytes(kAudio, 0, aacConfig) + p.bytes.substr(13);
    size_t cut = p.afterKeyframe[3] + 30 + aacConfig.size() + avcConfig.size();
    ASSERT_TRUE(WriteFile(m_file, bytes));
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kVideo, 6000, avcConfig))
        .Send(MediaMessage(kVideo, 6000, Keyframe(6000)))
        .Send(MediaMessage(kAudio, 6000, aacConfig))
        .Send(MediaMessage(kAudio, 6000, AudioFrame(6000)))
        .Send(MediaMessage(kVideo, 6100, InterFrame(6100)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ToHex(ReadFile(m_file)),
              ToHex(bytes.substr(0, cut) + FlvTagBytes(kAudio, 6000, AudioFrame(6000)) +
                    FlvTagBytes(kVideo, 6100, InterFrame(6100))));
}

// An onMetaData tag larger than the download buffer (1 MiB) is read whole.
TEST_F(Resume, MetadataLargerThanTheBufferIsReadWhole) {
    std::vector<std::pair<std::string, std::string>> props = {{"duration", amf0::Number(6.1)}};
    for (int i = 0; i < 30; i++)
        props.push_back({"pad" + std::to_string(i), amf0::String(std::string(60000, 'p'))});
    std::string metadata = amf0::String("onMetaData") + amf0::EcmaArray(props);
    ASSERT_GT(metadata.size(), 1048576u);
    Partial p = AvFile(6100, 6.1);
    std::string bytes = FlvHeader(5) + FlvTagBytes(kNotify, 0, metadata) +
                        p.bytes.substr(13 + 15 + p.metadata.size());
    size_t cut = p.afterKeyframe[3] - p.metadata.size() + metadata.size();
    ASSERT_TRUE(WriteFile(m_file, bytes));
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kVideo, 0, Keyframe(6000)))
        .Send(MediaMessage(kVideo, 100, InterFrame(6100)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    EXPECT_TRUE(Contains(r.err, "DEBUG: File has duration: 6.100000\n"));
    EXPECT_TRUE(ReadFile(m_file) ==
                bytes.substr(0, cut) + FlvTagBytes(kVideo, 6100, InterFrame(6100)));
}

// ---- Resumes the server does not allow ----

struct RefusedCase {
    const char *name;
    std::string serverSends;
    std::string logLine;
    int skip = 0;
    // "": the partial file belongs to another stream, and no --skip can help.
    std::string advice = "Couldn't resume FLV file, try --skip 1\n\n";
    // A server that starts after the keyframe is asked once more, for 1 ms before it.
    bool askedAgain = false;
};

std::string MismatchThenFifty() {
    std::string s = MediaMessage(kVideo, 0, Keyframe(1234));
    for (int i = 0; i < 50; i++)
        s += MediaMessage(kAudio, 0, AudioFrame(0));
    return s;
}

const RefusedCase kRefusedCases[] = {
    {"KeyframeDiffers", MismatchThenFifty(),
     "WARNING: Stream does not start with requested frame, ignoring data... \n"},
    {"MetadataDiffers", MediaMessage(kNotify, 0, MetaDataBody(99.0)),
     "ERROR: WriteStream, the partial file belongs to another stream: its metadata differs "
     "from the server's\n",
     0, ""},
    // A server keeping its timeline sends the keyframe at its own time: this one is not it.
    {"KeyframeAtTheResumeTimeDiffers", MediaMessage(kVideo, 6000, Keyframe(1234)),
     "ERROR: WriteStream, the partial file belongs to another stream: its keyframe at 6000 ms "
     "differs from the server's\n",
     0, ""},
    // A server restarting its timeline sends another keyframe at 0 and goes on past the
    // resume time: the keyframe there was not the file's.
    {"RestartedTimelinePassesTheResumeTime",
     MediaMessage(kVideo, 0, Keyframe(1234)) + MediaMessage(kVideo, 40, InterFrame(1274)) +
         MediaMessage(kVideo, 6040, InterFrame(7274)),
     "ERROR: WriteStream, the partial file belongs to another stream: its keyframe at 6000 ms "
     "differs from the server's\n",
     0, ""},
    {"StartsAfterTheKeyframe", MediaMessage(kVideo, 8000, Keyframe(8000)),
     "appending would leave a gap: message at 8000 ms, keyframe at 6000 ms\n", 0,
     "Couldn't resume FLV file, try --skip 1\n\n", true},
    // The advice goes one keyframe further back than the one just tried.
    {"AdviceCountsFromTheSkipGiven", MediaMessage(kVideo, 8000, Keyframe(8000)),
     "keyframe at 2000 ms\n", 2, "Couldn't resume FLV file, try --skip 3\n\n", true},
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.name;
}

class RefusedTable : public Resume, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTable, AdviceExitOneAndTheFileUnchanged) {
    const RefusedCase &c = GetParam();
    Partial p = AvFile(6100);
    ASSERT_TRUE(WriteFile(m_file, p.bytes));
    // A server that answers a second request alike: only a start after the keyframe is
    // asked again.
    ScriptedServer server;
    PlayUpToMedia(server).Send(c.serverSends).Stall(seconds(3));
    PlayUpToMedia(server).Send(c.serverSends).Stall(seconds(3));
    server.Start();
    RunResult r = ktest::Run(Args(server.Port(), {"--skip", std::to_string(c.skip)}), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_EQ(server.ConnectionCount(), c.askedAgain ? 2u : 1u) << r.err;
    if (c.askedAgain) {
        EXPECT_EQ(PlayStart(server.Connection(1)), PlayStart(server.Connection(0)) - 1);
    }
    if (c.advice.empty()) {
        EXPECT_FALSE(Contains(r.err, "try --skip")) << r.err;
    } else {
        EXPECT_TRUE(Contains(r.err, c.advice)) << r.err;
    }
    EXPECT_TRUE(Contains(r.err, c.logLine)) << r.err;
    EXPECT_TRUE(ReadFile(m_file) == p.bytes);
}

INSTANTIATE_TEST_SUITE_P(Resume, RefusedTable, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Partial files that cannot be resumed ----

struct CorruptCase {
    const char *name;
    std::string bytes;
    std::string error;
    std::string warning = ""; // a line that must come before the error, if any
};

std::string SmallFile() { // header, one audio tag and one video inter frame
    return FlvHeader(5) + FlvTagBytes(kAudio, 0, AudioFrame(0)) +
           FlvTagBytes(kVideo, 40, InterFrame(40));
}

// SmallFile with the audio tag's previous-tag-size replaced: the last tag is whole, so the
// walk back from the end meets the damage.
std::string WithInnerSize(uint32_t v) {
    std::string bytes = SmallFile();
    return bytes.replace(13 + 17, 4, Be32(v));
}

const CorruptCase kCorruptCases[] = {
    {"ShortHeader", FlvHeader(5).substr(0, 12), "ERROR: Couldn't read FLV file header!\n"},
    {"NotFlv", "FLX" + FlvHeader(5).substr(3), "ERROR: Inavlid FLV file!\n"},
    {"FlagsNeitherAudioNorVideo", FlvHeader(0) + FlvTagBytes(kAudio, 0, AudioFrame(0)),
     "ERROR: FLV file contains neither video nor audio, aborting!\n"},
    {"DataOffsetPastTheEnd", Hex("46 4C 56 01 05 00 00 10 00 00 00 00 00"),
     "ERROR: Invalid FLV file: missing first prevTagSize!\n"},
    {"HeaderOnly", FlvHeader(5), "ERROR: Couldn't find keyframe to resume from!\n"},
    {"NoKeyframe", SmallFile(), "ERROR: Couldn't find keyframe to resume from!\n"},
    {"SizeBeyondTheFile", WithInnerSize(0x7FFF),
     "ERROR: Last tag size must be greater/equal zero (prevTagSize=32767) and smaller then "
     "filesize, corrupt file!\n"},
    // Sizes are unsigned in the file and in the message.
    {"SizeWithTheTopBitSet", WithInnerSize(0x80000000),
     "ERROR: Last tag size must be greater/equal zero (prevTagSize=2147483648) and smaller then "
     "filesize, corrupt file!\n"},
    {"SizeBelowATagHeader", WithInnerSize(5),
     "ERROR: Last tag size must be greater/equal zero (prevTagSize=5) and smaller then "
     "filesize, corrupt file!\n"},
    {"SizeDoesNotMatchItsTag", WithInnerSize(12),
     "ERROR: main, tag at 18 has data size 0 but its prevTagSize is 12, corrupt file!\n"},
    // Left without its torn tail, the file holds no keyframe.
    {"TornTailAndNoKeyframe", SmallFile().substr(0, SmallFile().size() - 7),
     "ERROR: Couldn't find keyframe to resume from!\n",
     "WARNING: main, the file ends in 17 bytes that hold no whole tag (from offset 34), they "
     "will be dropped\n"},
    // The second size points before the start of the file.
    {"SizesDoNotChainToTheStart",
     FlvHeader(5) + FlvTagBytes(kAudio, 0, AudioFrame(0)).substr(0, 17) + Be32(40) +
         FlvTagBytes(kVideo, 40, InterFrame(40)),
     "ERROR: Unexpected start of file, error in tag sizes, couldn't arrive at prevTagSize=0\n"},
};

void PrintTo(const CorruptCase &c, std::ostream *os) {
    *os << c.name;
}

class CorruptTable : public Resume, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptTable, ErrorExitOneAndTheFileUnchanged) {
    const CorruptCase &c = GetParam();
    ASSERT_TRUE(WriteFile(m_file, c.bytes));
    // Nothing listens: the preparation must fail before any connection is tried.
    RunResult r = ktest::Run(Args(FreeLoopbackPort()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    if (c.warning.empty()) {
        EXPECT_FALSE(Contains(r.err, "WARNING: main, the file ends in")) << r.err;
    } else {
        EXPECT_LT(r.err.find(c.warning), r.err.find(c.error)) << r.err;
    }
    EXPECT_FALSE(Contains(r.err, "Connecting ...")) << r.err;
    EXPECT_TRUE(Contains(r.err, "Closing connection... done!\n\n")) << r.err;
    EXPECT_EQ(ToHex(ReadFile(m_file)), ToHex(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Resume, CorruptTable, ::testing::ValuesIn(kCorruptCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Resumes that turn into fresh downloads ----

struct FreshCase {
    const char *name;
    bool exists;
    std::string bytes;
};

const FreshCase kFreshCases[] = {
    {"MissingFile", false, ""},
    {"EmptyFile", true, ""},
    {"OnlyKeyframeIsTheFirstFrame", true, AvFile(1000).bytes},
    // Without its torn tail the file's only keyframe is at 0 ms.
    {"TornTailAfterTheOnlyKeyframeAtZero", true,
     AvFile(1000).bytes + FlvTagBytes(kVideo, 1040, InterFrame(1040)).substr(0, 9)},
};

void PrintTo(const FreshCase &c, std::ostream *os) {
    *os << c.name;
}

class FreshTable : public Resume, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(FreshTable, DownloadsFromTheStart) {
    const FreshCase &c = GetParam();
    if (c.exists) {
        ASSERT_TRUE(WriteFile(m_file, c.bytes));
    }
    ScriptedServer server;
    PlayUpToMedia(server)
        .Send(MediaMessage(kVideo, 0, Keyframe(0)))
        .Send(MediaMessage(kAudio, 0, AudioFrame(0)))
        .Send(OnStatus("NetStream.Play.Stop"))
        .ExpectEof();
    server.Start();
    RunResult r = ktest::Run(Args(server.Port()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(server.Wait(seconds(10))) << server.Error();
    EXPECT_EQ(PlayStart(server.Connection(0)), 0.0);
    // A new file: its own metadata first, then the stream's tags.
    const std::string file = ReadFile(m_file);
    EXPECT_EQ(CheckSeekBlock(file), "");
    EXPECT_EQ(ToHex(WithoutSeekBlock(file)),
              ToHex(FlvHeader(5) + FlvTagBytes(kVideo, 0, Keyframe(0)) +
                    FlvTagBytes(kAudio, 0, AudioFrame(0))));
}

INSTANTIATE_TEST_SUITE_P(Resume, FreshTable, ::testing::ValuesIn(kFreshCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A partial file that is to be replaced keeps its content until the new download has media.
TEST_F(Resume, FreshRestartThatFailsToConnectKeepsTheOldFile) {
    std::string old = AvFile(1000).bytes;
    ASSERT_TRUE(WriteFile(m_file, old));
    RunResult r = ktest::Run(Args(FreeLoopbackPort()), kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "switching from resume to normal mode!")) << r.err;
    EXPECT_TRUE(ReadFile(m_file) == old);
}

} // namespace
