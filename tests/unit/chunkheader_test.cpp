// Chunk headers as bytes, without a server: parsing (with how many bytes are still
// needed) and encoding, with the extended timestamp in every form and basic headers of
// one, two and three bytes.

#include <gtest/gtest.h>

#include <string>

#include "rtmp/chunkheader.h"
#include "support/wire_builder.h"

namespace {

using RTMP_LIB::ChooseHeaderType;
using RTMP_LIB::ChunkHeader;
using RTMP_LIB::EncodeChunkHeader;
using RTMP_LIB::kMaxChunkHeaderSize;
using RTMP_LIB::ParseBasicHeader;
using RTMP_LIB::ParseChunkHeader;

struct Row {
    const char *name;
    std::string hex;
    uint32_t prevField; // the channel's last timestamp field, for format 3
    ChunkHeader want;
};

ChunkHeader H(int fmt, int channel, uint32_t ts, uint32_t size, uint8_t type, uint32_t stream,
              bool extended, int basicSize = 0) {
    ChunkHeader h;
    h.basicSize = basicSize;
    h.fmt = fmt;
    h.channel = channel;
    h.timestamp = ts;
    h.bodySize = size;
    h.type = type;
    h.streamId = stream;
    h.extended = extended;
    return h;
}

const Row kRows[] = {
    {"format 0", "03 00 0B B8 00 00 19 14 00 00 00 00", 0, H(0, 3, 3000, 25, 0x14, 0, false)},
    {"format 0, stream id little-endian", "06 00 00 00 00 01 00 09 01 00 00 00", 0,
     H(0, 6, 0, 256, 9, 1, false)},
    {"format 1", "47 00 00 28 00 00 05 09", 0, H(1, 7, 40, 5, 9, 0, false)},
    {"format 2", "86 00 00 17", 0, H(2, 6, 23, 0, 0, 0, false)},
    {"format 3", "C4", 40, H(3, 4, 40, 0, 0, 0, false)},
    {"format 0, extended", "04 FF FF FF 00 00 05 08 01 00 00 00 01 00 00 00", 0,
     H(0, 4, 0x01000000, 5, 8, 1, true)},
    // 0xFFFFFF itself travels as an extended timestamp.
    {"format 2, extended 0xFFFFFF", "84 FF FF FF 00 FF FF FF", 0, H(2, 4, 0xFFFFFF, 0, 0, 0, true)},
    // After an extended field the channel's 1-byte headers repeat the 4 bytes.
    {"format 3 repeating the extended timestamp", "C4 01 00 00 00", 0x01000000,
     H(3, 4, 0x01000000, 0, 0, 0, true)},
    // Low 6 bits 0: a second byte, id 64 + its value.
    {"format 0, 2-byte id 64", "00 00 00 0B B8 00 00 19 14 00 00 00 00", 0,
     H(0, 64, 3000, 25, 0x14, 0, false)},
    {"format 1, 2-byte id 319", "40 FF 00 00 28 00 00 05 09", 0, H(1, 319, 40, 5, 9, 0, false)},
    {"format 2, 2-byte id 100", "80 24 00 00 17", 0, H(2, 100, 23, 0, 0, 0, false)},
    {"format 3, 2-byte id 64", "C0 00", 40, H(3, 64, 40, 0, 0, 0, false)},
    {"format 2, 2-byte id 64, extended", "80 00 FF FF FF 01 00 00 00", 0,
     H(2, 64, 0x01000000, 0, 0, 0, true)},
    {"format 3, 2-byte id 319, repeating the extended timestamp", "C0 FF 01 00 00 00", 0x01000000,
     H(3, 319, 0x01000000, 0, 0, 0, true)},
    // Low 6 bits 1: two more bytes, id 64 + the second + the third * 256.
    {"format 0, 3-byte id 320", "01 00 01 00 0B B8 00 00 19 14 00 00 00 00", 0,
     H(0, 320, 3000, 25, 0x14, 0, false)},
    {"format 1, 3-byte id 65599", "41 FF FF 00 00 28 00 00 05 09", 0,
     H(1, 65599, 40, 5, 9, 0, false)},
    {"format 2, 3-byte id 1000", "81 A8 03 00 00 17", 0, H(2, 1000, 23, 0, 0, 0, false)},
    {"format 3, 3-byte id 65599", "C1 FF FF", 40, H(3, 65599, 40, 0, 0, 0, false)},
    {"format 0, 3-byte id 65599, extended: the longest header",
     "01 FF FF FF FF FF 00 00 05 08 01 00 00 00 01 00 00 00", 0,
     H(0, 65599, 0x01000000, 5, 8, 1, true)},
    {"format 3, 3-byte id 320, repeating the extended timestamp", "C1 00 01 01 00 00 00",
     0x01000000, H(3, 320, 0x01000000, 0, 0, 0, true)},
    // An id that fits in two bytes may still come in three.
    {"format 0, 3-byte form of id 100", "01 24 00 00 00 28 00 00 05 09 01 00 00 00", 0,
     H(0, 100, 40, 5, 9, 1, false, 3)},
    {"format 3, 3-byte form of id 64", "C1 00 00", 40, H(3, 64, 40, 0, 0, 0, false, 3)},
};

// The basic header size a row's bytes have: as given, else the shortest for the id.
int BasicSizeOf(const ChunkHeader &h) {
    if (h.basicSize != 0)
        return h.basicSize;
    return h.channel < 64 ? 1 : h.channel < 320 ? 2 : 3;
}

TEST(ChunkHeader, ParsesEveryFormat) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = ktest::Hex(row.hex);
        // Every prefix asks for the whole header, then the header parses.
        for (size_t len = 0; len < bytes.size(); len++) {
            ChunkHeader h;
            size_t need = 0;
            EXPECT_EQ(ParseChunkHeader(bytes.data(), len, row.prevField, &h, &need), 0u) << len;
            EXPECT_GT(need, len);
            EXPECT_LE(need, bytes.size());
        }
        ChunkHeader h;
        size_t need = 0;
        ASSERT_EQ(ParseChunkHeader(bytes.data(), bytes.size(), row.prevField, &h, &need),
                  bytes.size());
        EXPECT_EQ(h.fmt, row.want.fmt);
        EXPECT_EQ(h.channel, row.want.channel);
        EXPECT_EQ(h.timestamp, row.want.timestamp);
        EXPECT_EQ(h.bodySize, row.want.bodySize);
        EXPECT_EQ(h.type, row.want.type);
        EXPECT_EQ(h.streamId, row.want.streamId);
        EXPECT_EQ(h.extended, row.want.extended);
        EXPECT_EQ(h.basicSize, BasicSizeOf(row.want));
    }
}

// The format a message goes out with, against the channel's previous message: the
// channel, stream id and extended flag never count, only body size, type and timestamp.
struct ChoiceRow {
    const char *name;
    ChunkHeader previous;
    ChunkHeader current; // its fmt is the format asked for
    int want;
};

const ChoiceRow kChoiceRows[] = {
    {"full stays full, however much repeats", H(0, 3, 0, 25, 0x14, 0, false),
     H(0, 3, 0, 25, 0x14, 0, false), 0},
    {"all repeats: 1-byte header", H(0, 3, 0, 25, 0x14, 0, false), H(1, 3, 0, 25, 0x14, 0, false),
     3},
    {"a new timestamp: timestamp only", H(1, 3, 0, 25, 0x14, 0, false),
     H(1, 3, 40, 25, 0x14, 0, false), 2},
    {"a new body size: no stream id", H(1, 3, 0, 25, 0x14, 0, false),
     H(1, 3, 0, 26, 0x14, 0, false), 1},
    {"a new type: no stream id", H(1, 4, 0, 5, 0x04, 0, false), H(1, 4, 0, 5, 0x03, 0, false), 1},
    {"the stream id is not compared", H(0, 8, 0, 5, 0x14, 0, false), H(1, 8, 0, 5, 0x14, 1, false),
     3},
    {"an extended timestamp that repeats", H(0, 4, 0x01000000, 5, 8, 1, true),
     H(1, 4, 0x01000000, 5, 8, 1, true), 3},
    {"timestamp only asked, it repeats", H(1, 3, 40, 25, 0x14, 0, false),
     H(2, 3, 40, 25, 0x14, 0, false), 3},
    {"timestamp only asked, a new one", H(1, 3, 40, 25, 0x14, 0, false),
     H(2, 3, 80, 25, 0x14, 0, false), 2},
    {"1-byte asked stays", H(1, 3, 40, 25, 0x14, 0, false), H(3, 3, 80, 26, 0x09, 0, false), 3},
    {"a channel with nothing sent yet", ChunkHeader(), H(1, 3, 0, 0, 0, 0, false), 3},
    {"out of range stays for the caller to refuse", H(0, 3, 0, 25, 0x14, 0, false),
     H(5, 3, 0, 25, 0x14, 0, false), 5},
};

TEST(ChunkHeader, ChoosesTheShortestHeaderThatRepeatsTheChannel) {
    for (const ChoiceRow &row : kChoiceRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChooseHeaderType(row.previous, row.current), row.want);
    }
}

// The basic header alone, as the session's reader decodes it before the rest arrives:
// nothing from a shorter prefix, the format and id from its own bytes, the fields after
// it left as they were.
TEST(ChunkHeader, ParsesTheBasicHeaderAlone) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = ktest::Hex(row.hex);
        const size_t basic = (size_t)BasicSizeOf(row.want);
        ChunkHeader h;
        h.timestamp = 7;
        for (size_t len = 0; len < basic; len++)
            EXPECT_EQ(ParseBasicHeader(bytes.data(), len, &h), 0u) << len;
        ASSERT_EQ(ParseBasicHeader(bytes.data(), basic, &h), basic);
        EXPECT_EQ(h.fmt, row.want.fmt);
        EXPECT_EQ(h.channel, row.want.channel);
        EXPECT_EQ(h.basicSize, (int)basic);
        EXPECT_EQ(h.timestamp, 7u);
    }
}

TEST(ChunkHeader, EncodesWhatItParses) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        char out[kMaxChunkHeaderSize];
        size_t n = EncodeChunkHeader(row.want, out);
        EXPECT_EQ(ktest::ToHex(std::string(out, n)), ktest::ToHex(ktest::Hex(row.hex)));
    }
}

} // namespace
