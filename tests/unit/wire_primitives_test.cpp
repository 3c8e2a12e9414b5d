// Fixed-width wire fields: exact bytes written and values read, on any host.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/amf0.h"
#include "foundation/bytes.h"
#include "rtmp/rtmp.h"
#include "support/wire_builder.h"

namespace {

using ktest::Hex;
using ktest::ToHex;
using RTMP_LIB::CRTMP;

// Each writer writes into a buffer prefilled with 0xEE, so bytes past the field show.
constexpr size_t kScratch = 32;

TEST(WirePrimitives, Writers) {
    CRTMP session;
    struct Row {
        const char *name;
        std::function<int(char *)> write;
        const char *bytes;
        int result;
    } rows[] = {
        {"EncodeInt16 0x0102", [](char *o) { return CRTMP::EncodeInt16(o, 0x0102); }, "01 02", 2},
        {"EncodeInt16 -2", [](char *o) { return CRTMP::EncodeInt16(o, -2); }, "FF FE", 2},
        {"EncodeInt24 drops the top byte",
         [](char *o) { return CRTMP::EncodeInt24(o, 0x01020304); }, "02 03 04", 3},
        {"EncodeInt24 -1", [](char *o) { return CRTMP::EncodeInt24(o, -1); }, "FF FF FF", 3},
        {"EncodeInt32", [](char *o) { return CRTMP::EncodeInt32(o, 0x01020304); }, "01 02 03 04",
         4},
        {"EncodeInt32 -1", [](char *o) { return CRTMP::EncodeInt32(o, -1); }, "FF FF FF FF", 4},
        {"EncodeInt32LE 1", [](char *o) { return EncodeInt32LE(o, 1); }, "01 00 00 00", 4},
        {"EncodeInt32LE", [](char *o) { return EncodeInt32LE(o, 0x01020304); }, "04 03 02 01", 4},
        {"WriteNumber 1.0",
         [](char *o) {
             WriteNumber(o, 1.0);
             return 8;
         },
         "3F F0 00 00 00 00 00 00", 8},
        {"EncodeNumber 1.0", [](char *o) { return CRTMP::EncodeNumber(o, 1.0); },
         "00 3F F0 00 00 00 00 00 00", 9},
        {"EncodeNumber -0.5", [](char *o) { return CRTMP::EncodeNumber(o, -0.5); },
         "00 BF E0 00 00 00 00 00 00", 9},
        {"EncodeBoolean true", [](char *o) { return CRTMP::EncodeBoolean(o, true); }, "01 01", 2},
        {"EncodeBoolean false", [](char *o) { return CRTMP::EncodeBoolean(o, false); }, "01 00", 2},
        {"EncodeString abc", [](char *o) { return CRTMP::EncodeString(o, "abc"); },
         "02 00 03 61 62 63", 6},
        {"EncodeString empty", [](char *o) { return CRTMP::EncodeString(o, ""); }, "02 00 00", 3},
        {"EncodeString keeps zero bytes",
         [](char *o) { return CRTMP::EncodeString(o, std::string("a\0b", 3)); },
         "02 00 03 61 00 62", 6},
        {"named EncodeNumber x 2.0",
         [&session](char *o) { return session.EncodeNumber(o, "x", 2.0); },
         "00 01 78 00 40 00 00 00 00 00 00 00", 12},
        {"named EncodeBoolean ok true",
         [&session](char *o) { return session.EncodeBoolean(o, "ok", true); }, "00 02 6F 6B 01 01",
         6},
        {"named EncodeString ab c",
         [&session](char *o) { return session.EncodeString(o, "ab", "c"); },
         "00 02 61 62 02 00 01 63", 8},
        {"named EncodeString empty name",
         [&session](char *o) { return session.EncodeString(o, "", ""); }, "00 00 02 00 00", 5},
        {"EncodeNull", [](char *o) { return EncodeNull(o); }, "05", 1},
        {"EncodeObjectStart", [](char *o) { return EncodeObjectStart(o); }, "03", 1},
        {"EncodeObjectEnd", [](char *o) { return EncodeObjectEnd(o); }, "00 00 09", 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[kScratch];
        memset(out, 0xEE, sizeof out);
        const int n = row.write(out);
        EXPECT_EQ(n, row.result);
        const std::string expected = Hex(row.bytes);
        EXPECT_EQ(ToHex(std::string(out, expected.size())), ToHex(expected));
        EXPECT_EQ((unsigned char)out[expected.size()], 0xEE) << "wrote past the field";
    }
}

TEST(WirePrimitives, IntegerReaders) {
    struct Row {
        const char *bytes;
        long long int16, int24, int32, int32le;
    } rows[] = {
        {"00 00 00 00", 0, 0, 0, 0},
        {"01 02 03 04", 0x0102, 0x010203, 0x01020304, 0x04030201},
        {"FF FE FF FF", -2, 0xFFFEFF, -65537, -257},
        {"FF FF FF FF", -1, 16777215, -1, -1},
        {"01 00 00 00", 0x0100, 0x010000, 0x01000000, 1},
        {"80 00 00 00", -32768, 0x800000, -2147483647LL - 1, 128},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes);
        const std::string b = Hex(row.bytes);
        EXPECT_EQ(CRTMP::ReadInt16(b.data()), row.int16);
        EXPECT_EQ(CRTMP::ReadInt24(b.data()), row.int24);
        EXPECT_EQ(CRTMP::ReadInt32(b.data()), row.int32);
        EXPECT_EQ(ReadInt32LE(b.data()), row.int32le);
    }
}

TEST(WirePrimitives, BoolAndNumberReaders) {
    struct BoolRow {
        const char *byte;
        bool value;
    } bools[] = {{"01", true}, {"00", false}, {"02", false}, {"FF", false}};
    for (const BoolRow &row : bools)
        EXPECT_EQ(CRTMP::ReadBool(Hex(row.byte).data()), row.value) << row.byte;

    EXPECT_EQ(ReadNumber(Hex("3F F0 00 00 00 00 00 00").data()), 1.0);
    EXPECT_EQ(ReadNumber(Hex("40 00 00 00 00 00 00 00").data()), 2.0);
    EXPECT_EQ(ReadNumber(Hex("C0 59 00 00 00 00 00 00").data()), -100.0);
    EXPECT_TRUE(std::isinf(ReadNumber(Hex("7F F0 00 00 00 00 00 00").data())));
    // Round trip through the writer keeps every bit.
    for (double v : {0.1, -1e300, 5e-324, 1234567.875}) {
        char out[8];
        WriteNumber(out, v);
        EXPECT_EQ(ReadNumber(out), v);
    }
}

TEST(WirePrimitives, ReadString) {
    struct Row {
        const char *name;
        std::string bytes;
        std::string value;
    } rows[] = {
        {"cut at a zero byte", Hex("00 03 61 00 62"), "a"},
        {"empty", Hex("00 00"), ""},
        {"three bytes", Hex("00 03 61 62 63 64"), "abc"},
        {"length 40000 read unsigned", Hex("9C 40") + std::string(40000, 'q'),
         std::string(40000, 'q')},
        {"length 40000 with a zero among them",
         Hex("9C 40") + std::string(100, 'r') + std::string(39900, '\0'), std::string(100, 'r')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CRTMP::ReadString(row.bytes.data()), row.value);
    }
}

// A 16-bit length cannot carry 65536 bytes or more: the writers write nothing and
// return 0 rather than a wrong length field; 65535 bytes still fit.
TEST(WirePrimitives, StringsOf65536BytesOrMoreAreNotWritten) {
    CRTMP session;
    const std::string fits(65535, 'f');
    const std::string tooLong(65536, 't');
    std::string out(3 + 2 + 65536 + 16, '\xEE');

    EXPECT_EQ(CRTMP::EncodeString(&out[0], fits), 3 + 65535);
    EXPECT_EQ(ToHex(out.substr(0, 3)), "02 FF FF");

    out.assign(out.size(), '\xEE');
    EXPECT_EQ(CRTMP::EncodeString(&out[0], tooLong), 0);
    EXPECT_EQ(session.EncodeString(&out[0], tooLong, "v"), 0);
    EXPECT_EQ(session.EncodeString(&out[0], "n", tooLong), 0);
    EXPECT_EQ(session.EncodeNumber(&out[0], tooLong, 1.0), 0);
    EXPECT_EQ(session.EncodeBoolean(&out[0], tooLong, true), 0);
    EXPECT_EQ(out, std::string(out.size(), '\xEE')) << "a refused field wrote bytes";
}

} // namespace
