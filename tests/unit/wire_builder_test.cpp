// The test-side encoders are checked against hand-written bytes, since every
// scripted-server test trusts them.
#include <gtest/gtest.h>

#include "support/wire_builder.h"

using namespace ktest;

namespace {

struct HeaderCase {
    const char *name;
    int fmt;
    uint32_t timestamp;
    uint32_t extended;
    const char *hex;
};

TEST(WireBuilder, ChunkHeaders) {
    const HeaderCase cases[] = {
        {"full", 0, 1000, 0, "03 00 03 E8 00 01 2C 14 01 00 00 00"},
        {"medium", 1, 40, 0, "43 00 00 28 00 01 2C 14"},
        {"small", 2, 40, 0, "83 00 00 28"},
        {"minimum", 3, 0, 0, "C3"},
        {"full extended", 0, 0x01000000, 0, "03 FF FF FF 00 01 2C 14 01 00 00 00 01 00 00 00"},
        {"at the edge", 0, 0xFFFFFF, 0, "03 FF FF FF 00 01 2C 14 01 00 00 00 00 FF FF FF"},
        {"small extended", 2, 0x12345678, 0, "83 FF FF FF 12 34 56 78"},
        {"minimum extended", 3, 0, 0x12345678, "C3 12 34 56 78"},
    };
    for (const HeaderCase &c : cases)
        EXPECT_EQ(ToHex(ChunkHeader(c.fmt, 3, c.timestamp, 300, 0x14, 1, c.extended)),
                  ToHex(Hex(c.hex)))
            << c.name;
}

TEST(WireBuilder, MessageIsCutAtChunkSizeWithSeparators) {
    std::string body(300, 'x');
    std::string m = Message(0, 3, 0, kInvoke, 0, body, 128);
    ASSERT_EQ(m.size(), 12u + 300 + 2);
    EXPECT_EQ((unsigned char)m[12 + 128], 0xC3);
    EXPECT_EQ((unsigned char)m[12 + 128 + 1 + 128], 0xC3);
    std::string ext = Message(0, 4, 0x01000000, kVideo, 1, std::string(200, 'v'), 128);
    // 16-byte header, 128 bytes, C4 + repeated extended timestamp, 72 bytes.
    ASSERT_EQ(ext.size(), 16u + 128 + 5 + 72);
    EXPECT_EQ(ToHex(ext.substr(16 + 128, 5)), "C4 01 00 00 00");
}

TEST(WireBuilder, Amf0Values) {
    EXPECT_EQ(ToHex(amf0::String("connect") + amf0::Number(1.0)),
              "02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(amf0::Object({{"a", amf0::Bool(true)}}) + amf0::Null()),
              "03 00 01 61 01 01 00 00 09 05");
    EXPECT_EQ(ToHex(amf0::EcmaArray({{"d", amf0::Number(2.0)}})),
              "08 00 00 00 01 00 01 64 00 40 00 00 00 00 00 00 00 00 00 09");
}

TEST(ChunkStreamParser, ReassemblesInterleavedChannelsWithTimestamps) {
    ChunkStreamParser p;
    std::string a(200, 'a');
    std::string b(10, 'b');
    // Channel 4 message of 200 bytes interrupted by a complete message on channel 5.
    std::string wire = ChunkHeader(0, 4, 1000, 200, kVideo, 1) + a.substr(0, 128) +
                       ChunkHeader(0, 5, 7, 10, kAudio, 1) + b + ChunkHeader(3, 4, 0, 0, 0, 0) +
                       a.substr(128) + ChunkHeader(2, 4, 40, 0, 0, 0) + a.substr(0, 128) +
                       ChunkHeader(3, 4, 0, 0, 0, 0) + a.substr(128);
    // Byte by byte, as the scripted server feeds it.
    int done = 0;
    for (char c : wire)
        done += p.Feed(c);
    ASSERT_EQ(done, 3) << p.Error();
    const auto &m = p.Messages();
    EXPECT_EQ(m[0].channel, 5);
    EXPECT_EQ(m[0].body, b);
    EXPECT_EQ(m[1].channel, 4);
    EXPECT_EQ(m[1].timestamp, 1000u);
    EXPECT_EQ(m[1].body, a);
    EXPECT_EQ(m[2].timestamp, 1040u);
    EXPECT_EQ(m[2].firstFmt, 2);
    EXPECT_TRUE(p.AtBoundary());
}

TEST(ChunkStreamParser, ReadsExtendedTimestampsOnContinuations) {
    ChunkStreamParser p;
    std::string wire = Message(0, 6, 0x01000000, kVideo, 1, std::string(300, 'v'), 128);
    ASSERT_EQ(p.Feed(wire), 1) << p.Error();
    EXPECT_EQ(p.Messages()[0].timestamp, 0x01000000u);
    EXPECT_TRUE(p.Messages()[0].extended);
    EXPECT_EQ(p.Messages()[0].body.size(), 300u);
}

TEST(ChunkStreamParser, InvokeName) {
    ChunkStreamParser p;
    ASSERT_EQ(p.Feed(InvokeMessage(amf0::String("createStream") + amf0::Number(2) + amf0::Null())),
              1);
    EXPECT_EQ(p.Messages()[0].InvokeName(), "createStream");
    EXPECT_EQ(p.Messages()[0].type, kInvoke);
}

} // namespace
