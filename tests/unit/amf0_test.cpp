// AMF0 decoding and encoding, from the byte examples of the wire format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "support/amf_table.h"
#include "support/amf_text.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"

using namespace RTMP_LIB;
using ktest::AmfDecodeRow;
using ktest::AmfText;
using ktest::Hex;
using ktest::LogCapture;
using ktest::RunAmfDecodeRows;
using ktest::ToHex;

namespace {

// The tables expect one such line per byte skipped after a failed value. In 03 00 01 61 07 00 01
// 00 00 09 the search starts behind the object marker and passes six bytes before it meets 00 00
// 09. Without that end marker it stops with two bytes left, so the same six bytes give four lines.
const std::string kSkip = "ERROR: DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!";

std::vector<std::string> Repeat(const std::string &line, int n) {
    return std::vector<std::string>((size_t)n, line);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whole bodies through AMFObject::Decode: the properties are the values in order.
TEST(Amf0Decode, Bodies) {
    // clang-format off
    const AmfDecodeRow cases[] = {
        {"command with object", "02 00 01 61 00 3F F0 00 00 00 00 00 00 05 03 00 01 78 02 00 01 79 00 00 09",
         false, 25, "\"a\", 1, null, {x=\"y\"}", {}},
        {"final null is not decoded", "02 00 01 61 05", false, 4, "\"a\"", {}},
        {"final boolean is not decoded", "02 00 01 61 01 01", false, 4, "\"a\"", {}},
        {"end marker stops a body", "00 40 00 00 00 00 00 00 00 00 00 09 05 05", false, 12, "2",
         {}},
        {"object recovers up to its end marker", "03 00 01 61 07 00 01 00 00 09", false, 10, "{}",
         Concat({"ERROR: AMF_REFERENCE not supported!"}, Repeat(kSkip, 6))},
        {"object without end marker fails the body", "03 00 01 61 07 00 01", false, -1, "",
         Concat(Concat({"ERROR: AMF_REFERENCE not supported!"}, Repeat(kSkip, 4)),
                Repeat(kSkip, 5))},
        {"good values before a failure stay", "02 00 01 61 04 00 00", false, -1, "\"a\"",
         Concat({"ERROR: AMF_MOVIE_CLIP not supported!"}, Repeat(kSkip, 1))},
        {"a body recovers too", "07 00 00 09 02 00 00", false, 4, "",
         {"ERROR: AMF_REFERENCE not supported!", kSkip}},
        {"named entries", "00 01 78 01 01 00 02 6E 6E 05 00 00 09", true, 13, "x=true, nn=null",
         {}},
        {"zero byte in a name does not shift the value", "00 02 61 00 00 3F F0 00 00 00 00 00 00 00 00 09",
         true, 16, "a=1", {}},
    };
    // clang-format on
    RunAmfDecodeRows(cases, &AMFObject::Decode);
}

// Single values through AMFObjectProperty::Decode.
TEST(Amf0Decode, Values) {
    // Only the marker is filled in below; @ADDR is plain text in the format, while the test after
    // this one checks a real address.
    const std::string unknown = "DEBUG: Decode - unknown datatype 0x%02x, @ADDR";
    char line09[80], line12[80], lineFF[80];
    snprintf(line09, sizeof line09, unknown.c_str(), 0x09);
    snprintf(line12, sizeof line12, unknown.c_str(), 0x12);
    snprintf(lineFF, sizeof lineFF, unknown.c_str(), 0xFF);
    // clang-format off
    const AmfDecodeRow cases[] = {
        {"number", "00 40 09 21 FB 54 44 2D 18", false, 9, "3.1415926535897931", {}},
        {"boolean true", "01 01", false, 2, "true", {}},
        {"boolean other than 1 is false", "01 02", false, 2, "false", {}},
        {"string", "02 00 03 61 62 63", false, 6, "\"abc\"", {}},
        {"string cut at a zero byte", "02 00 03 61 00 63", false, 6, "\"a\"", {}},
        {"empty string", "02 00 00", false, 3, "\"\"", {}},
        {"string longer than the data", "02 00 05 61 62", false, -1, "invalid", {}},
        {"object after its marker", "03 00 01 61 07 00 01 00 00 09", false, 10, "{}",
         Concat({"ERROR: AMF_REFERENCE not supported!"}, Repeat(kSkip, 6))},
        {"object without end marker", "03 00 01 61 07 00 01", false, -1, "invalid",
         Concat({"ERROR: AMF_REFERENCE not supported!"}, Repeat(kSkip, 4))},
        {"movie clip", "04", false, -1, "invalid", {"ERROR: AMF_MOVIE_CLIP not supported!"}},
        {"null", "05", false, 1, "null", {}},
        {"undefined", "06", false, 1, "null", {}},
        {"unsupported", "0D", false, 1, "null", {}},
        {"reference", "07 00 01", false, -1, "invalid", {"ERROR: AMF_REFERENCE not supported!"}},
        {"ECMA array count is not used", "08 00 00 00 01 00 01 6B 02 00 01 76 00 00 09", false, 15,
         "{k=\"v\"}", {}},
        {"ECMA array with a huge count", "08 7F FF FF FF 00 00 09", false, 8, "{}", {}},
        {"object end as a value", "09", false, -1, "invalid", {line09}},
        {"strict array", "0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 05", false, 15, "{1, null}",
         {}},
        {"strict array short of elements", "0A 00 00 00 03 00 3F F0 00 00 00 00 00 00 05", false,
         -1, "invalid", {"DEBUG: Decode: Empty buffer/no buffer pointer!"}},
        {"strict array with negative count", "0A FF FF FF FF 05", false, 5, "{}", {}},
        {"strict array with a huge count", "0A 7F FF FF FF 05 05", false, -1, "invalid",
         {"DEBUG: Decode: Empty buffer/no buffer pointer!"}},
        {"date", "0B 00 00 00 00 00 00 00 00 FF C4", false, 11, "date(0,-60)",
         {"DEBUG: AMF_DATE"}},
        {"date too short", "0B 00 00 00 00 00 00 00 00 FF", false, -1, "invalid",
         {"DEBUG: AMF_DATE"}},
        {"long string", "0C 00 00 00 03 61 62 63", false, 8, "\"abc\"",
         {"WARNING: AMF_LONG_STRING not tested!"}},
        {"long string cut at a zero byte", "0C 00 00 00 03 61 00 63", false, 8, "\"a\"",
         {"WARNING: AMF_LONG_STRING not tested!"}},
        {"long string with a huge length", "0C FF FF FF FF 61", false, -1, "invalid",
         {"WARNING: AMF_LONG_STRING not tested!"}},
        {"recordset", "0E", false, -1, "invalid", {"ERROR: AMF_RECORDSET not supported!"}},
        {"XML", "0F", false, -1, "invalid", {"ERROR: AMF_XML not supported!"}},
        {"typed object", "10", false, -1, "invalid", {"ERROR: AMF_CLASS_OBJECT not supported!"}},
        {"AMF3 object", "11 0A 0B 01 03 78 04 05 01", false, 9, "{x=5, invalid}",
         {"ERROR: AMF_AMF3_OBJECT to be tested!",
          "DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: class object!"}},
        {"AMF3 marker with nothing after it", "11", false, -1, "invalid",
         {"ERROR: AMF_AMF3_OBJECT to be tested!"}},
        {"marker above the table", "12", false, -1, "invalid", {line12}},
        {"marker FF", "FF", false, -1, "invalid", {lineFF}},
        {"nothing at all", "", false, -1, "invalid",
         {"DEBUG: Decode: Empty buffer/no buffer pointer!"}},
        {"named number", "00 01 78 00 40 00 00 00 00 00 00 00", true, 12, "x=2", {}},
        {"named with fewer than 4 bytes", "00 00 05", true, -1, "invalid",
         {"DEBUG: Decode: Not enough data for decoding with name, less then 4 bytes!"}},
        {"name longer than the data", "00 05 61 62", true, -1, "invalid",
         {"DEBUG: Decode: Name size out of range: namesize (5) > len (4) - 2"}},
        {"name filling the data", "00 02 61 62", true, -1, "ab=invalid", {}},
        {"number too short", "00 3F F0 00", false, -1, "invalid", {}},
        {"boolean without its byte", "00 01 62 01", true, -1, "b=invalid", {}},
    };
    // clang-format on
    RunAmfDecodeRows(cases, &AMFObjectProperty::Decode);
}

// 00 01 78 is the name x, so the unknown marker 0x13 sits at offset 3, and the address of that
// byte must appear in the log.
TEST(Amf0Decode, UnknownMarkerLineCarriesTheMarkerAddress) {
    const std::string bytes = Hex("00 01 78 13");
    AMFObjectProperty prop;
    LogCapture log;
    EXPECT_EQ(prop.Decode(bytes.data(), (int)bytes.size(), true), -1);
    char expected[100];
    // The address is cut to 32 bits before it is printed as eight digits, so on a 64-bit host
    // 0x7FFF12345678 is expected as 0x12345678.
    snprintf(expected, sizeof expected, "DEBUG: Decode - unknown datatype 0x13, @0x%08X",
             (unsigned int)(uintptr_t)(bytes.data() + 3));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{expected});
}

// One object goes through four calls, so each expected text holds what the earlier calls added.
// The bytes are the number 1 (nine bytes), null (one) and an empty string (three), 13 in all.
TEST(Amf0Decode, DecodersAppendToWhatIsThere) {
    const std::string bytes = Hex("00 3F F0 00 00 00 00 00 00 05 02 00 00");
    AMFObject obj;
    LogCapture log;
    // Ten bytes cover the number and the null, but a body's final null is not decoded, so this
    // adds just the 1.
    obj.Decode(bytes.data(), 10, false);
    // Three elements from the start: the 1 again, then null and the empty string. The result is
    // the 13 bytes used.
    EXPECT_EQ(obj.DecodeArray(bytes.data(), (int)bytes.size(), 3, false), 13);
    EXPECT_EQ(AmfText(obj), "1, 1, null, \"\"");
    EXPECT_EQ(obj.DecodeArray(bytes.data(), (int)bytes.size(), 0, false), 0);
    // Nine bytes hold one number, so the second element fails the call, yet the number decoded
    // before it stays in the object, as the last text shows.
    EXPECT_EQ(obj.DecodeArray(bytes.data(), 9, 2, false), -1);
    EXPECT_EQ(AmfText(obj), "1, 1, null, \"\", 1");
}

// ---- Encoder ----

AMFObjectProperty Prop(const std::string &name, AMFDataType kind, double number = 0,
                       const std::string &text = "") {
    // Sets each field whatever the kind. number serves AMF_BOOLEAN as well as AMF_NUMBER: 2.5
    // counts as true in the table below.
    AMFObjectProperty p;
    p.SetPropName(name);
    p.m_nType = kind;
    p.m_fNumValue = number;
    p.m_strValue = text;
    return p;
}

// The order of props counts: the encoded bytes follow it, and the log of a failed encoding names
// the property by its index.
AMFObjectProperty ObjectProp(const std::string &name, const std::vector<AMFObjectProperty> &props) {
    AMFObjectProperty p = Prop(name, AMF_OBJECT);
    for (const AMFObjectProperty &q : props)
        p.m_objValue.AddProperty(q);
    return p;
}

struct EncodeCase {
    const char *name;
    AMFObjectProperty prop; // an AMF_OBJECT property encodes through AMFObject::Encode
    // The room offered to the encoder, not the length expected; hex gives that.
    int len;
    const char *hex; // nullptr: fails with -1
    std::vector<std::string> log;
};

// Several rows come in pairs on either side of a limit. String c named ab takes 2 + 2 for the name
// and 1 + 2 + 1 for the value, so 8 bytes are enough and 7 fail. An unnamed boolean writes 2
// bytes, yet is refused with room for exactly 2 and accepted with 3.
TEST(Amf0Encode, Properties) {
    // clang-format off
    const EncodeCase cases[] = {
        {"named number", Prop("x", AMF_NUMBER, 2.0), 64,
         "00 01 78 00 40 00 00 00 00 00 00 00", {}},
        {"unnamed number", Prop("", AMF_NUMBER, 1.0), 9, "00 3F F0 00 00 00 00 00 00", {}},
        {"number without room", Prop("", AMF_NUMBER, 1.0), 8, nullptr, {}},
        {"named string", Prop("ab", AMF_STRING, 0, "c"), 8, "00 02 61 62 02 00 01 63", {}},
        {"string without room", Prop("ab", AMF_STRING, 0, "c"), 7, nullptr, {}},
        {"boolean from a non-zero number", Prop("", AMF_BOOLEAN, 2.5), 3, "01 01", {}},
        {"room test counts a name field even when empty", Prop("", AMF_BOOLEAN, 1), 2, nullptr, {}},
        {"boolean false", Prop("b", AMF_BOOLEAN, 0.0), 5, "00 01 62 01 00", {}},
        {"named null is a bare marker", Prop("n", AMF_NULL), 1, "05", {}},
        {"null without room", Prop("", AMF_NULL), 0, nullptr, {}},
        {"invalid", Prop("x", AMF_INVALID), 64, nullptr, {}},
        {"date", Prop("d", AMF_DATE), 64, nullptr, {"ERROR: Encode, invalid type. 8"}},
        {"name without room", Prop("abcd", AMF_BOOLEAN, 1), 6, nullptr, {}},
        {"named object", ObjectProp("o", {}), 7, "00 01 6F 03 00 00 09", {}},
        {"named object without room", ObjectProp("o", {}), 6, nullptr, {}},
    };
    // clang-format on
    for (const EncodeCase &c : cases) {
        // One byte more than the encoder is told about, set to a value that is checked afterwards
        // to show whether it wrote past len. It also keeps out non-empty in the row with len 0.
        std::vector<char> out((size_t)c.len + 1, '\x7E');
        LogCapture log;
        const int n = c.prop.Encode(out.data(), c.len);
        if (c.hex == nullptr) {
            EXPECT_EQ(n, -1) << c.name;
        } else {
            // An ASSERT, because a negative n would become a huge size in the next line; it ends
            // the test, so later rows do not run.
            ASSERT_GT(n, 0) << c.name;
            EXPECT_EQ(ToHex(std::string(out.data(), (size_t)n)), ToHex(Hex(c.hex))) << c.name;
        }
        EXPECT_LE(n, c.len) << c.name;
        EXPECT_EQ(out[(size_t)c.len], '\x7E') << c.name << ": wrote past len";
        EXPECT_EQ(log.Lines(), c.log) << c.name;
    }
}

// A property that fails is left out and logged while the object goes on; the call gives -1 when
// the object's own markers do not fit. Property x takes 12 bytes: with room 15, 1 + 12 leaves 2,
// too few for the 3-byte end marker, so the call fails. With room 12, x does not fit behind the
// first marker, and the empty object 03 00 00 09 is written.
TEST(Amf0Encode, Objects) {
    // clang-format off
    const EncodeCase cases[] = {
        {"one number", ObjectProp("", {Prop("x", AMF_NUMBER, 1.0)}), 64,
         "03 00 01 78 00 3F F0 00 00 00 00 00 00 00 00 09", {}},
        {"a failing property is left out", ObjectProp("", {Prop("d", AMF_DATE), Prop("x", AMF_NUMBER, 1.0)}),
         64, "03 00 01 78 00 3F F0 00 00 00 00 00 00 00 00 09",
         {"ERROR: Encode, invalid type. 8",
          "ERROR: AMFObject::Encode - failed to encode property in index 0"}},
        {"empty", ObjectProp("", {}), 4, "03 00 00 09", {}},
        {"empty without room", ObjectProp("", {}), 3, nullptr, {}},
        {"no room for the end marker", ObjectProp("", {Prop("x", AMF_NUMBER, 1.0)}), 15, nullptr, {}},
        {"property too big is left out", ObjectProp("", {Prop("x", AMF_NUMBER, 1.0)}), 12,
         "03 00 00 09", {"ERROR: AMFObject::Encode - failed to encode property in index 0"}},
        {"nested", ObjectProp("", {ObjectProp("o", {Prop("b", AMF_BOOLEAN, 1)})}), 64,
         "03 00 01 6F 03 00 01 62 01 01 00 00 09 00 00 09", {}},
    };
    // clang-format on
    for (const EncodeCase &c : cases) {
        std::vector<char> out((size_t)c.len + 1, '\x7E');
        LogCapture log;
        // Calls the object's own encoder, so the wrapping property, built with an empty name,
        // takes no part in the result.
        const int n = c.prop.GetObject().Encode(out.data(), c.len);
        if (c.hex == nullptr) {
            EXPECT_EQ(n, -1) << c.name;
        } else {
            ASSERT_GT(n, 0) << c.name;
            EXPECT_EQ(ToHex(std::string(out.data(), (size_t)n)), ToHex(Hex(c.hex))) << c.name;
        }
        EXPECT_EQ(out[(size_t)c.len], '\x7E') << c.name << ": wrote past len";
        EXPECT_EQ(log.Lines(), c.log) << c.name;
    }
}

TEST(Amf0Encode, TextTooLongForItsLengthFieldFails) {
    // Larger than any name or text below needs, so a -1 comes from the length limit and not from
    // lack of room.
    std::vector<char> out(70000 + 16);
    const int room = (int)out.size();
    // 65535 is the most a 16-bit length can hold; marker, length and text make 1 + 2 + 65535 =
    // 65538.
    EXPECT_EQ(Prop("", AMF_STRING, 0, std::string(65535, 'a')).Encode(out.data(), room), 65538);
    EXPECT_EQ((unsigned char)out[1], 0xFF);
    EXPECT_EQ((unsigned char)out[2], 0xFF);
    // One byte more would need the length 0x10000, whose low 16 bits are 0.
    EXPECT_EQ(Prop("", AMF_STRING, 0, std::string(65536, 'a')).Encode(out.data(), room), -1);
    EXPECT_EQ(Prop(std::string(65536, 'n'), AMF_NUMBER, 1).Encode(out.data(), room), -1);
    // EncodeName is given no size, so this shows that it checks the name length itself.
    EXPECT_EQ(Prop(std::string(65536, 'n'), AMF_NUMBER, 1).EncodeName(out.data()), -1);
    // A name at the limit still works: 2 + 65535 bytes for it, then 9 for the number.
    EXPECT_EQ(Prop(std::string(65535, 'n'), AMF_NUMBER, 1).Encode(out.data(), room), 65537 + 9);
}

// Checks encoder and decoder against each other through AmfText, with no fixed bytes; the values
// include an empty string and an empty object nested two levels down.
TEST(Amf0Encode, EncodedObjectDecodesToTheSameValues) {
    AMFObjectProperty original =
        ObjectProp("", {Prop("s", AMF_STRING, 0, "text"), Prop("n", AMF_NUMBER, -0.5),
                        Prop("b", AMF_BOOLEAN, 1),
                        ObjectProp("o", {Prop("e", AMF_STRING, 0, ""), ObjectProp("p", {})})});
    // Leaves room to spare: the encoded object takes 51 bytes.
    char out[128];
    const int n = original.Encode(out, sizeof out);
    ASSERT_GT(n, 0);
    AMFObjectProperty decoded;
    // The outer name is empty and so not written, hence false; the decoder must also use up each
    // byte that was encoded.
    EXPECT_EQ(decoded.Decode(out, n, false), n);
    EXPECT_EQ(AmfText(decoded), AmfText(original));
}

} // namespace
