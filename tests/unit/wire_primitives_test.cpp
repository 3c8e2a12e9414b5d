// Fixed-width wire fields and the AMF0 scalar writers, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "foundation/bytes.h"
#include "rtmp/rtmp.h"
#include "support/wire_builder.h"

using namespace RTMP_LIB;
using ktest::Hex;
using ktest::ToHex;

namespace {

struct IntReadCase {
    const char *hex;
    int int16;   // ReadInt16 of the first 2 bytes
    int int24;   // ReadInt24 of the first 3 bytes
    int int32;   // ReadInt32
    int int32le; // ReadInt32LE
};

TEST(WirePrimitives, IntegerReaders) {
    const IntReadCase cases[] = {
        {"00 00 00 01", 0, 0, 1, 0x01000000},
        {"01 00 00 00", 256, 65536, 0x01000000, 1},
        {"FF FE FF FF", -2, 16776959, -65537, -257},
        {"FF FF FF FF", -1, 16777215, -1, -1},
        {"80 00 00 00", -32768, 8388608, (int)0x80000000, 128},
    };
    for (const IntReadCase &c : cases) {
        const std::string b = Hex(c.hex);
        EXPECT_EQ(CRTMP::ReadInt16(b.data()), c.int16) << c.hex;
        EXPECT_EQ(CRTMP::ReadInt24(b.data()), c.int24) << c.hex;
        EXPECT_EQ(CRTMP::ReadInt32(b.data()), c.int32) << c.hex;
        EXPECT_EQ(ReadInt32LE(b.data()), c.int32le) << c.hex;
    }
}

TEST(WirePrimitives, ReadBoolIsTrueOnlyForOne) {
    const struct {
        const char *hex;
        bool value;
    } cases[] = {{"01", true}, {"00", false}, {"02", false}, {"FF", false}};
    for (const auto &c : cases)
        EXPECT_EQ(CRTMP::ReadBool(Hex(c.hex).data()), c.value) << c.hex;
}

TEST(WirePrimitives, ReadStringCutsAtZero) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {Hex("00 03 61 00 62"), "a"},
        {Hex("00 00"), ""},
        {Hex("00 02 61 62 63"), "ab"},
        {Hex("9C 40") + std::string(40000, 'x'), std::string(40000, 'x')},
        {Hex("9C 40") + std::string(100, 'y') + std::string(1, '\0') + std::string(39899, 'z'),
         std::string(100, 'y')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CRTMP::ReadString(c.bytes.data()), c.text) << c.text.size();
}

struct WriteCase {
    const char *name;
    int (*write)(char *out);
    const char *hex;
};

TEST(WirePrimitives, Writers) {
    static CRTMP rtmp;
    const WriteCase cases[] = {
        {"Int16", [](char *o) { return CRTMP::EncodeInt16(o, (short)0x0102); }, "01 02"},
        {"Int16 negative", [](char *o) { return CRTMP::EncodeInt16(o, (short)-2); }, "FF FE"},
        {"Int24 drops the top byte", [](char *o) { return CRTMP::EncodeInt24(o, 0x01020304); },
         "02 03 04"},
        {"Int24 of -1", [](char *o) { return CRTMP::EncodeInt24(o, -1); }, "FF FF FF"},
        {"Int32", [](char *o) { return CRTMP::EncodeInt32(o, 0x01020304); }, "01 02 03 04"},
        {"Int32 of -1", [](char *o) { return CRTMP::EncodeInt32(o, -1); }, "FF FF FF FF"},
        {"Int32LE", [](char *o) { return EncodeInt32LE(o, 1); }, "01 00 00 00"},
        {"Int32LE of -2", [](char *o) { return EncodeInt32LE(o, -2); }, "FE FF FF FF"},
        {"Number 1.0", [](char *o) { return CRTMP::EncodeNumber(o, 1.0); },
         "00 3F F0 00 00 00 00 00 00"},
        {"Boolean true", [](char *o) { return CRTMP::EncodeBoolean(o, true); }, "01 01"},
        {"Boolean false", [](char *o) { return CRTMP::EncodeBoolean(o, false); }, "01 00"},
        {"String abc", [](char *o) { return CRTMP::EncodeString(o, "abc"); }, "02 00 03 61 62 63"},
        {"String empty", [](char *o) { return CRTMP::EncodeString(o, ""); }, "02 00 00"},
        {"named Number", [](char *o) { return rtmp.EncodeNumber(o, "x", 2.0); },
         "00 01 78 00 40 00 00 00 00 00 00 00"},
        {"named Boolean", [](char *o) { return rtmp.EncodeBoolean(o, "ok", true); },
         "00 02 6F 6B 01 01"},
        {"named String", [](char *o) { return rtmp.EncodeString(o, "ab", "c"); },
         "00 02 61 62 02 00 01 63"},
        {"named empty String", [](char *o) { return rtmp.EncodeString(o, "", ""); },
         "00 00 02 00 00"},
    };
    for (const WriteCase &c : cases) {
        char out[64];
        memset(out, 0x55, sizeof out);
        const std::string expected = Hex(c.hex);
        const int n = c.write(out);
        EXPECT_EQ(n, (int)expected.size()) << c.name;
        EXPECT_EQ(ToHex(std::string(out, (size_t)n)), ToHex(expected)) << c.name;
        // Nothing past the field, no terminating zero.
        EXPECT_EQ((unsigned char)out[expected.size()], 0x55) << c.name;
    }
}

TEST(WirePrimitives, NumbersRoundTripBigEndian) {
    const struct {
        double value;
        const char *hex;
    } cases[] = {
        {1.0, "3F F0 00 00 00 00 00 00"},
        {-1000.0, "C0 8F 40 00 00 00 00 00"},
        {1639.0, "40 99 9C 00 00 00 00 00"},
        {0.0, "00 00 00 00 00 00 00 00"},
    };
    for (const auto &c : cases) {
        char out[8];
        WriteNumber(out, c.value);
        EXPECT_EQ(ToHex(std::string(out, 8)), ToHex(Hex(c.hex))) << c.value;
        EXPECT_EQ(ReadNumber(Hex(c.hex).data()), c.value) << c.hex;
    }
}

// A string the 16-bit length cannot describe is not written at all.
TEST(WirePrimitives, StringsOf65536BytesWriteNothing) {
    CRTMP rtmp;
    const std::string big(65536, 'a');
    std::string out(70000, '\x55');
    EXPECT_EQ(CRTMP::EncodeString(&out[0], big), 0);
    EXPECT_EQ(rtmp.EncodeString(&out[0], big, "v"), 0);
    EXPECT_EQ(rtmp.EncodeString(&out[0], "n", big), 0);
    EXPECT_EQ(rtmp.EncodeNumber(&out[0], big, 1.0), 0);
    EXPECT_EQ(rtmp.EncodeBoolean(&out[0], big, true), 0);
    EXPECT_EQ(out, std::string(70000, '\x55'));
    const std::string max(65535, 'b');
    EXPECT_EQ(CRTMP::EncodeString(&out[0], max), 65538);
    EXPECT_EQ(ToHex(out.substr(0, 4)), "02 FF FF 62");
}

} // namespace
