// --resume on damaged partial files. Each file either fails with its ERROR, exit code 1
// and the file left exactly as it was, or resumes correctly: the old bytes up to the last
// keyframe kept, the new tags appended with the timeline continued, every tag whole. A tail
// that holds no whole tag (torn, or zeros) is left out with a WARNING and cut away by the
// resume. A file with nothing to resume from (empty, or its only keyframe at 0 ms) becomes
// a whole new download.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/nginx_fixture.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/wire_builder.h"

using namespace ktest;

namespace {

// An FLV file written by the test itself, tag by tag.
std::string FileHeader(uint8_t flags) {
    return Hex("46 4C 56 01") + std::string(1, (char)flags) + Be32(9) + Be32(0);
}

std::string Tag(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32(11 + (uint32_t)data.size());
}

std::string MetaData() {
    return amf0::String("onMetaData") +
           amf0::EcmaArray({{"duration", amf0::Number(10)}, {"width", amf0::Number(320)}});
}

const std::string kKeyframe = Hex("17 01 00 00 00") + std::string(40, 'K');

// Metadata, keyframes at 0 and 1000 ms, audio and inter frames; the resume point is the
// keyframe at 1000, whose tag ends kResumePos bytes into the file.
struct BaseFile {
    std::string bytes;
    size_t resumePos = 0;
    size_t lastTag = 0; // offset of the last tag
};

BaseFile MakeBase(const std::string &meta = MetaData()) {
    BaseFile f;
    f.bytes = FileHeader(5) + Tag(18, 0, meta) +
              Tag(9, 0, Hex("17 00 00 00 00") + std::string(20, 'k')) +
              Tag(8, 0, Hex("AF 00 12 10")) +
              Tag(9, 40, Hex("27 01 00 00 00") + std::string(30, 'p')) + Tag(9, 1000, kKeyframe);
    f.resumePos = f.bytes.size();
    f.bytes += Tag(8, 1000, Hex("AF 01") + std::string(10, 'a'));
    f.lastTag = f.bytes.size();
    f.bytes += Tag(9, 1040, Hex("27 01 00 00 00") + std::string(30, 'p'));
    return f;
}

std::string WithLastSize(const std::string &bytes, uint32_t value) {
    return bytes.substr(0, bytes.size() - 4) + Be32(value);
}

// The onMetaData tag declares the largest data size there is (16 MiB - 1, far past the
// 1 MiB read buffer), filled with a long string.
std::string HugeMetaData() {
    const std::string head = amf0::String("onMetaData") + Hex("08 00 00 00 02") +
                             amf0::PropertyName("duration") + amf0::Number(10) +
                             amf0::PropertyName("blob") + Hex("0C");
    const size_t total = 0xFFFFFF;
    const size_t blob = total - head.size() - 4 - 3;
    return head + Be32((uint32_t)blob) + std::string(blob, 'm') + amf0::EndMarker();
}

// kFresh: the file holds nothing to resume from and is replaced by a whole new download.
enum class Outcome { kFails, kResumes, kFresh };

struct CorruptCase {
    const char *name;
    std::string file;
    Outcome outcome;
    std::string logLine;  // kFails: the ERROR line's text; otherwise a line the log holds
    size_t resumePos;     // kResumes: where the appended tags begin
    bool serverSendsMeta; // kResumes: the new stream repeats the file's onMetaData
};

// The WARNING for a tail of `bytes` bytes, from `from` to the end, that holds no whole tag.
std::string TailDropped(size_t bytes, size_t from) {
    return "WARNING: main, the file ends in " + std::to_string(bytes) +
           " bytes that hold no whole tag (from offset " + std::to_string(from) +
           "), they will be dropped\n";
}

std::vector<CorruptCase> Cases() {
    const BaseFile base = MakeBase();
    const std::string &b = base.bytes;
    const BaseFile huge = MakeBase(HugeMetaData());
    const char *noKeyframe = "Couldn't find keyframe to resume from!";
    // The last tag, torn or with a wrong previous-tag-size, is dropped: the resume keyframe
    // comes before it.
    auto lastTagDropped = [&](const char *name, const std::string &file) {
        return CorruptCase{name,
                           file,
                           Outcome::kResumes,
                           TailDropped(file.size() - base.lastTag, base.lastTag),
                           base.resumePos,
                           true};
    };
    return {
        {"the whole file, undamaged", b, Outcome::kResumes, "", base.resumePos, true},
        {"truncated in the header", b.substr(0, 5), Outcome::kFails,
         "Couldn't read FLV file header!", 0, false},
        {"truncated in the first previous-tag-size", b.substr(0, 11), Outcome::kFails,
         "Couldn't read FLV file header!", 0, false},
        {"header and first previous-tag-size only", b.substr(0, 13), Outcome::kFails, noKeyframe, 0,
         false},
        lastTagDropped("truncated in a tag header", b.substr(0, base.lastTag + 5)),
        lastTagDropped("truncated in a tag body", b.substr(0, base.lastTag + 20)),
        lastTagDropped("truncated in a previous-tag-size", b.substr(0, b.size() - 2)),
        {"4 KiB of zeros after the last tag", b + std::string(4096, '\0'), Outcome::kResumes,
         TailDropped(4096, b.size()), base.resumePos, true},
        {"random bytes", PseudoRandom(4096, 3), Outcome::kFails, "Inavlid FLV file!", 0, false},
        {"random bytes after a valid header", FileHeader(5) + PseudoRandom(4096, 4),
         Outcome::kFails, noKeyframe, 0, false},
        {"neither audio nor video in the header", FileHeader(0) + b.substr(13), Outcome::kFails,
         "FLV file contains neither video nor audio, aborting!", 0, false},
        lastTagDropped("last previous-tag-size 0", WithLastSize(b, 0)),
        lastTagDropped("last previous-tag-size 1", WithLastSize(b, 1)),
        lastTagDropped("last previous-tag-size 10", WithLastSize(b, 10)),
        // A size of 11 would fit an empty tag; the last tag is larger, so it is not whole.
        lastTagDropped("last previous-tag-size 11", WithLastSize(b, 11)),
        lastTagDropped("last previous-tag-size past the file size",
                       WithLastSize(b, (uint32_t)b.size() + 100)),
        {"metadata tag of 16 MiB, file of 16 MiB and more", huge.bytes, Outcome::kResumes, "",
         huge.resumePos, false},
        {"empty file", "", Outcome::kFresh, "", 0, true},
        {"only keyframe at 0 ms",
         FileHeader(5) + Tag(18, 0, MetaData()) + Tag(9, 0, kKeyframe) +
             Tag(8, 0, Hex("AF 01") + std::string(10, 'a')),
         Outcome::kFresh, "", 0, true},
        // Nothing whole follows the header.
        {"truncated in the 16 MiB metadata tag", huge.bytes.substr(0, 8 * 1024 * 1024),
         Outcome::kFails, noKeyframe, 0, false},
    };
}

// After the seek to 1000 ms: the keyframe again at 0, then 40 ms steps to 9000 ms, so the
// resumed file ends at 10 s of 10. From the start (no seek) the steps go on to 10 s. The
// stream then signals its end: without that signal a download counts as incomplete.
std::string ServedStream(bool withMeta, uint32_t lastTs) {
    std::string s;
    if (withMeta)
        s += Message(0, 5, 0, kNotify, 1, MetaData());
    s += Message(0, 6, 0, kVideo, 1, kKeyframe);
    s += Message(0, 4, 0, kAudio, 1, Hex("AF 01") + std::string(10, 'a'));
    for (uint32_t ts = 40; ts <= lastTs; ts += 40) {
        s += Message(0, 6, ts, kVideo, 1, Hex("27 01 00 00 00") + std::string(30, 'n'));
        s += Message(0, 4, ts, kAudio, 1, Hex("AF 01") + std::string(10, 'n'));
    }
    return s + InvokeMessage(OnStatusBody("NetStream.Play.Stop"));
}

TEST(CorruptResume, EveryFileFailsCleanlyOrResumesCorrectly) {
    const std::string dir = MakeTempDir("kelvane-resume");
    ASSERT_FALSE(dir.empty());
    int n = 0;
    for (const CorruptCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/partial" + std::to_string(n++) + ".flv";
        ASSERT_TRUE(WriteFile(path, c.file));

        ScriptedServer server;
        int port = FreeLoopbackPort();
        if (c.outcome != Outcome::kFails) {
            server.Accept()
                .Handshake()
                .ReadUntilInvoke("connect")
                .Send(InvokeMessage(ConnectResult()))
                .ReadUntilInvoke("createStream")
                .Send(InvokeMessage(amf0::String("_result") + amf0::Number(2) + amf0::Null() +
                                    amf0::Number(1)))
                .ReadUntilInvoke("play")
                .Send(ServedStream(c.serverSendsMeta, c.outcome == Outcome::kFresh ? 10000 : 9000))
                .ShutdownWrite()
                .ExpectEof();
            server.Start();
            port = server.Port();
        }
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/clip";
        const RunResult r =
            ktest::Run({KELVANE_BIN, "-r", url, "-o", path, "--resume", "--timeout", "3"},
                       std::chrono::seconds(30));
        ASSERT_TRUE(r.finished) << "still running";
        EXPECT_EQ(r.termSignal, 0) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        const std::string after = ReadFile(path);

        if (c.outcome == Outcome::kFails) {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Connecting ..."), std::string::npos) << r.err;
            EXPECT_TRUE(after == c.file) << "the partial file was changed";
            continue;
        }

        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;
        if (c.logLine.find("hold no whole tag") == std::string::npos) {
            EXPECT_EQ(r.err.find("hold no whole tag"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(server.Wait(std::chrono::seconds(10))) << server.Error();
        // The play command asked for the keyframe's time, or for the start.
        bool seeked = false;
        for (const ParsedMessage &m : server.Connection(0).messages)
            seeked |=
                m.InvokeName() == "play" && m.body.find(amf0::Number(1000)) != std::string::npos;
        if (c.outcome == Outcome::kFresh) {
            EXPECT_FALSE(seeked);
            const FlvFile flv = ReadFlv(after);
            ASSERT_TRUE(flv.ok) << flv.error;
            EXPECT_EQ(flv.tags.size(), 3u + 2 * 10000 / 40);
            EXPECT_EQ(flv.tags.back().timestamp, 10000u);
            continue;
        }
        EXPECT_TRUE(seeked);
        ASSERT_GE(after.size(), c.resumePos);
        EXPECT_TRUE(after.compare(0, c.resumePos, c.file, 0, c.resumePos) == 0)
            << "the bytes up to the keyframe changed";
        const FlvFile flv = ReadFlv(after);
        ASSERT_TRUE(flv.ok) << flv.error;
        // Past the keyframe at 1000 ms: 1040 ms onwards, 40 ms steps, no repeats, to 10 s.
        uint32_t lastVideo = 1000;
        int appended = 0;
        for (const FlvTag &t : flv.tags) {
            if (t.offset < c.resumePos)
                continue;
            appended++;
            if (t.type == kFlvVideo) {
                EXPECT_EQ(t.timestamp, lastVideo + 40) << "at offset " << t.offset;
                lastVideo = t.timestamp;
            }
        }
        EXPECT_EQ(appended, 2 * 9000 / 40);
        EXPECT_EQ(lastVideo, 10000u);
    }
    RemoveTree(dir);
}

} // namespace
