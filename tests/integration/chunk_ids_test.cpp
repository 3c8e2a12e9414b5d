// build/kelvane against the scripted server sending media on chunk stream ids above 63:
// two- and three-byte basic headers of every format, both forms of one id, and the limit
// on how many such ids a server may open.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::seconds;

constexpr seconds kRunLimit{20};
// As in the session: ids above 63 it keeps state for.
constexpr int kExtraIds = 64;

struct Tag {
    uint8_t type;
    uint32_t timestamp;
    std::string payload;
};

struct ChunkIdCase {
    const char *name;
    std::string bytes;     // sent after Play.Start
    std::vector<Tag> tags; // the media tags the file holds, in order
    int exitCode;
    std::string log; // a line the run prints ("" for none to check)
};

void PrintTo(const ChunkIdCase &c, std::ostream *os) {
    *os << c.name;
}

// A body above the server's chunk size, so it travels in two chunks.
std::string BigKeyframe(uint32_t ts) {
    return Keyframe(ts) + std::string(kServerChunkSize, 'k');
}

// The header of a message (without its basic header) of format fmt, as ChunkHeader
// writes it; the test puts its own basic header in front.
std::string MessageHeader(int fmt, uint32_t ts, size_t size, uint8_t type) {
    return ChunkHeader(fmt, 2, ts, (uint32_t)size, type, 1).substr(1);
}

// A message on a one-byte channel, interleaved with the high ids.
std::string Low(uint8_t type, uint32_t ts, const std::string &body) {
    return Message(0, 6, ts, type, 1, body, kServerChunkSize);
}

// Ids 64 (two bytes), 300 (two bytes) and 65599 (three bytes): a format 0 message, then
// formats 1, 2 and 3 continuing each, between messages on channel 6; id 65599's large
// body is cut by a message on channel 6 and by one on id 64.
ChunkIdCase EveryFormatOnHighIds() {
    ChunkIdCase c{"EveryFormatOnHighIds", "", {}, 0, ""};
    auto add = [&c](uint8_t type, uint32_t ts, const std::string &body) {
        c.tags.push_back({type, ts, body});
    };
    std::string &s = c.bytes;
    s += Message(0, 64, 0, kVideo, 1, Keyframe(0), kServerChunkSize);
    add(kVideo, 0, Keyframe(0));
    s += Low(kAudio, 0, AudioFrame(0));
    add(kAudio, 0, AudioFrame(0));
    s += Message(0, 300, 10, kAudio, 1, AudioFrame(10), kServerChunkSize);
    add(kAudio, 10, AudioFrame(10));
    // Format 1: a new size and type, the timestamp a difference.
    s += Message(1, 64, 40, kVideo, 1, InterFrame(40), kServerChunkSize);
    add(kVideo, 40, InterFrame(40));
    // Format 2 and then 3 on id 300: a difference of 30, then the same again.
    s += Message(2, 300, 30, kAudio, 1, AudioFrame(40), kServerChunkSize);
    add(kAudio, 40, AudioFrame(40));
    s += Low(kAudio, 50, AudioFrame(50));
    add(kAudio, 50, AudioFrame(50));
    s += Message(3, 300, 0, kAudio, 1, AudioFrame(70), kServerChunkSize);
    add(kAudio, 70, AudioFrame(70));
    // Format 2 and then 3 on id 64: a difference of 40, then the same again.
    s += Message(2, 64, 40, kVideo, 1, InterFrame(80), kServerChunkSize);
    add(kVideo, 80, InterFrame(80));
    s += Message(3, 64, 0, kVideo, 1, InterFrame(120), kServerChunkSize);
    add(kVideo, 120, InterFrame(120));

    // Id 65599: the first chunk, channel 6 and id 64 in between, then the rest.
    const std::string big = BigKeyframe(200);
    const std::string whole = Message(0, 65599, 200, kVideo, 1, big, kServerChunkSize);
    const size_t firstChunk = 3 + 11 + kServerChunkSize;
    s += whole.substr(0, firstChunk);
    s += Low(kAudio, 150, AudioFrame(150));
    add(kAudio, 150, AudioFrame(150));
    s += Message(3, 64, 0, kVideo, 1, InterFrame(160), kServerChunkSize);
    add(kVideo, 160, InterFrame(160));
    s += whole.substr(firstChunk);
    add(kVideo, 200, big);
    // Format 1 on id 65599 after the large message, a difference of 40.
    s += Message(1, 65599, 40, kVideo, 1, InterFrame(240), kServerChunkSize);
    add(kVideo, 240, InterFrame(240));
    return c;
}

// Id 100 once in the two-byte form, once in the three-byte form: one stream, so the
// formats 1 and 3 of one form continue the other's timestamp and body.
ChunkIdCase BothFormsOfOneId() {
    ChunkIdCase c{"BothFormsOfOneId", "", {}, 0, ""};
    std::string &s = c.bytes;
    s += Low(kAudio, 0, AudioFrame(0));
    c.tags.push_back({kAudio, 0, AudioFrame(0)});
    s += BasicHeader(0, 100, 2) + MessageHeader(0, 1000, Keyframe(1000).size(), kVideo) +
         Keyframe(1000);
    c.tags.push_back({kVideo, 1000, Keyframe(1000)});
    s += BasicHeader(1, 100, 3) + MessageHeader(1, 40, InterFrame(1040).size(), kVideo) +
         InterFrame(1040);
    c.tags.push_back({kVideo, 1040, InterFrame(1040)});
    // A large body begun in the three-byte form, continued in the two-byte one.
    const std::string big = BigKeyframe(1080);
    s += BasicHeader(1, 100, 3) + MessageHeader(1, 40, big.size(), kVideo) +
         big.substr(0, kServerChunkSize);
    s += BasicHeader(3, 100, 2) + big.substr(kServerChunkSize);
    c.tags.push_back({kVideo, 1080, big});
    // Format 3 in the three-byte form: the same size, the difference 40 again.
    const std::string next = BigKeyframe(1120);
    s += BasicHeader(3, 100, 3) + next.substr(0, kServerChunkSize);
    s += BasicHeader(3, 100, 3) + next.substr(kServerChunkSize);
    c.tags.push_back({kVideo, 1120, next});
    return c;
}

// One audio message on each of kExtraIds ids above 63, stamped from base.
void OnEveryExtraId(ChunkIdCase *c, uint32_t base) {
    for (int i = 0; i < kExtraIds; i++) {
        const uint32_t ts = base + (uint32_t)i * 10;
        c->bytes += Message(0, 64 + i * 1000, ts, kAudio, 1, AudioFrame(ts), kServerChunkSize);
        c->tags.push_back({kAudio, ts, AudioFrame(ts)});
    }
}

// As many ids above 63 as the limit, each used twice.
ChunkIdCase AsManyIdsAsTheLimit() {
    ChunkIdCase c{"AsManyIdsAsTheLimit", "", {}, 0, ""};
    OnEveryExtraId(&c, 0);
    OnEveryExtraId(&c, 1000);
    return c;
}

// One id more ends the session at that id's header: what came before is in the file.
ChunkIdCase OneIdPastTheLimit() {
    ChunkIdCase c{
        "OneIdPastTheLimit", "", {}, 2, "ERROR: ReadPacket, too many chunk streams: 65599\n"};
    OnEveryExtraId(&c, 0);
    c.bytes += Message(0, 65599, 900, kAudio, 1, AudioFrame(900), kServerChunkSize);
    c.bytes += Low(kAudio, 910, AudioFrame(910));
    return c;
}

std::vector<ChunkIdCase> Cases() {
    return {EveryFormatOnHighIds(), BothFormsOfOneId(), AsManyIdsAsTheLimit(), OneIdPastTheLimit()};
}

class ChunkIds : public ::testing::TestWithParam<ChunkIdCase> {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-chunk-ids-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_P(ChunkIds, FileHoldsEveryMessage) {
    const ChunkIdCase &c = GetParam();
    ScriptedServer server;
    server.SetStepTimeout(seconds(10));
    PlayUpToMedia(server)
        .Send(MediaMessage(kNotify, 0, MetaDataBody(-1)) + c.bytes +
              OnStatus("NetStream.Play.Stop"))
        .ShutdownWrite()
        .ExpectEof();
    server.Start();
    const std::string out = m_dir + "/out.flv";
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r", server.Url("vod/clip"), "--timeout", "5", "-o", out}, kRunLimit);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (!c.log.empty()) {
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(server.Wait(seconds(10))) << server.Error();

    FlvFile f = ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<FlvTag> media;
    for (const FlvTag &t : f.tags)
        if (t.type != kFlvScript)
            media.push_back(t);
    ASSERT_EQ(media.size(), c.tags.size()) << r.err;
    for (size_t i = 0; i < media.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i].type, c.tags[i].type);
        EXPECT_EQ(media[i].timestamp, c.tags[i].timestamp);
        EXPECT_EQ(media[i].payload, c.tags[i].payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Download, ChunkIds, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
