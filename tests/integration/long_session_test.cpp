// Long sessions without the hours: timestamps that start just below 16777215 ms and cross
// it (the tool end to end, extended timestamps on every header type), and byte counters
// that start near their 2^31 and 2^32 wraps (the session in this process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp.h"
#include "support/flv_reader.h"
#include "support/play_script.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/session_harness.h"
#include "support/wire_builder.h"

using namespace ktest;

namespace {

// A message that begins with a 1-byte header: its timestamp is the channel's last one plus
// the stored field; ext is that field when it was carried extended (0: it was not).
std::string Type3Message(int channel, uint32_t ext, const std::string &body, int chunkSize) {
    std::string out = ChunkHeader(3, channel, 0, 0, 0, 0, ext);
    for (size_t pos = 0; pos < body.size(); pos += (size_t)chunkSize) {
        if (pos > 0)
            out += ChunkHeader(3, channel, 0, 0, 0, 0, ext);
        out += body.substr(pos, (size_t)chunkSize);
    }
    return out;
}

struct Expected {
    uint8_t type;
    uint32_t timestamp;
};

// 0xFFFFFF is the marker of an extended field, so 16777215 itself travels extended.
constexpr uint32_t kMarker = 0xFFFFFF;
constexpr int kChunk = 128;

// Video on channel 6 every 40 ms from 200 ms below the marker, header types cycling
// 0,1,2,3,3: the full headers at and past the marker carry the extended field, and each
// 1000-byte frame has 7 continuation chunks repeating it. Audio on channel 4 and script
// data on channel 5 start at 0 and jump past the marker with an extended delta, in a type-1
// and a type-2 header.
std::string CrossingStream(std::vector<Expected> *expected) {
    std::string s;
    const uint32_t t0 = kMarker - 200;
    const std::string text = amf0::String("onTextData") + amf0::String(std::string(40, 'x'));
    s += Message(0, 5, 0, kNotify, 1, text, kChunk);
    expected->push_back({kFlvScript, 0});
    s += Message(0, 4, 0, kAudio, 1, Hex("AF 00 12 10"), kChunk);
    expected->push_back({kFlvAudio, 0});

    uint32_t audioTs = 0;
    for (int i = 0; i < 20; i++) {
        const uint32_t ts = t0 + 40 * (uint32_t)i;
        const std::string frame =
            Hex(i % 5 == 0 ? "17 01 00 00 00" : "27 01 00 00 00") + std::string(995, (char)i);
        switch (i % 5) {
        case 0:
            s += Message(0, 6, ts, kVideo, 1, frame, kChunk);
            break;
        case 1:
            s += Message(1, 6, 40, kVideo, 1, frame, kChunk);
            break;
        case 2:
            s += Message(2, 6, 40, kVideo, 1, frame, kChunk);
            break;
        default:
            s += Type3Message(6, 0, frame, kChunk);
            break;
        }
        expected->push_back({kFlvVideo, ts});

        // Audio follows the video's time: first a type-1 header with an extended delta,
        // then type-2 and type-3 headers 40 ms apart.
        if (i == 6) {
            audioTs = ts;
            s += Message(1, 4, audioTs, kAudio, 1, Hex("AF 01") + std::string(298, 'a'), kChunk);
            expected->push_back({kFlvAudio, audioTs});
        } else if (i > 6) {
            audioTs += 40;
            if (i == 7)
                s += Message(2, 4, 40, kAudio, 1, Hex("AF 01") + std::string(298, 'b'), kChunk);
            else
                s += Type3Message(4, 0, Hex("AF 01") + std::string(298, 'c'), kChunk);
            expected->push_back({kFlvAudio, audioTs});
        }
        if (i == 10) {
            s += Message(2, 5, ts, kNotify, 1, text, kChunk);
            expected->push_back({kFlvScript, ts});
        }
    }
    return s;
}

TEST(LongSession, TimestampsCrossTheExtendedMarkerWithoutABreak) {
    std::vector<Expected> expected;
    const std::string stream = CrossingStream(&expected);
    ScriptedServer server;
    UpToPlay(server).Send(stream);
    EndPlay(server);
    server.Start();

    const std::string dir = MakeTempDir("kelvane-long");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/out.flv";
    RunResult r =
        ktest::Run({KELVANE_BIN, "-r", server.Url("app/clip"), "-o", out, "--timeout", "5"},
                   std::chrono::seconds(20));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.Wait(kScriptWait)) << server.Error();

    const FlvFile flv = ReadFlvFile(out);
    ASSERT_TRUE(flv.ok) << flv.error;
    // The file's own metadata comes first (the stream sends none), then every tag sent.
    ASSERT_EQ(flv.tags.size(), expected.size() + 1);
    EXPECT_EQ(flv.tags[0].type, kFlvScript);
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(flv.tags[i + 1].type, expected[i].type) << "tag " << i;
        EXPECT_EQ(flv.tags[i + 1].timestamp, expected[i].timestamp) << "tag " << i;
    }
    // Continuity in the file itself: video 40 ms apart throughout, the marker crossed.
    uint32_t last = 0;
    bool first = true;
    for (const FlvTag &t : flv.tags) {
        if (t.type != kFlvVideo)
            continue;
        if (!first) {
            EXPECT_EQ(t.timestamp - last, 40u) << "at " << t.timestamp;
        }
        first = false;
        last = t.timestamp;
    }
    EXPECT_GT(last, kMarker);
    RemoveTree(dir);
}

struct CounterCase {
    const char *name;
    uint32_t start;  // the session's byte counter when the stream begins
    uint32_t wrapAt; // the value it must pass (0: the 2^32 wrap)
};

// 64 audio messages of 64 KiB in one chunk each: 4 MiB, about 7 report intervals.
constexpr int kMessages = 64;
constexpr size_t kBody = 65536;
constexpr uint32_t kReportInterval = 600 * 1024;

TEST(LongSession, BytesReadReportsKeepComingAcrossTheCounterWraps) {
    const CounterCase cases[] = {
        {"across 2^31", 0x80000000u - 2 * kReportInterval, 0x80000000u},
        {"across 2^32", 0u - 2 * kReportInterval, 0},
        {"right at 2^32", 0xFFFFFFFFu, 0},
    };
    for (const CounterCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream = ChunkSizeMessage((uint32_t)kBody);
        for (int i = 0; i < kMessages; i++)
            stream += Message(i == 0 ? 0 : 3, 4, 0, kAudio, 1,
                              Hex("AF 01") + std::string(kBody - 2, (char)i), (int)kBody);
        ScriptedSession s;
        s.server.Accept().Send(stream).ShutdownWrite().ExpectEof();
        ASSERT_TRUE(s.Attach());
        s.rtmp.m_bPlaying = true;
        s.rtmp.m_nBytesIn = (int)c.start;
        s.rtmp.m_nBytesInSent = (int)c.start;
        int media = 0;
        RTMP_LIB::RTMPPacket packet;
        while (s.rtmp.GetNextMediaPacket(packet)) {
            media++;
            packet.FreePacket();
        }
        EXPECT_EQ(media, kMessages);
        ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();

        // Every report is the counter at that moment: past the start by the bytes read,
        // modulo 2^32, each one more than an interval after the one before.
        const std::vector<uint32_t> reports = BytesReadReports(s.server.Connection(0));
        const uint32_t total = (uint32_t)stream.size();
        EXPECT_GE(reports.size(), (size_t)(total / (kReportInterval + kBody)));
        EXPECT_LE(reports.size(), (size_t)(total / kReportInterval));
        uint32_t previous = c.start;
        for (uint32_t r : reports) {
            EXPECT_GT(r - previous, kReportInterval);
            EXPECT_LE(r - previous, kReportInterval + kBody + 16);
            EXPECT_LE(r - c.start, total);
            previous = r;
        }
        // Reports went on to the end of the stream, well past the wrap.
        EXPECT_GE(previous - c.start, total - kReportInterval - kBody);
        EXPECT_GT(previous - c.start, c.wrapAt - c.start);
    }
}

} // namespace
