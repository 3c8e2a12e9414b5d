// AMF3 decoding, from the byte examples of the wire format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "support/amf_table.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"

using namespace RTMP_LIB;
using ktest::AmfDecodeRow;
using ktest::Hex;
using ktest::LogCapture;
using ktest::RunAmfDecodeRows;

namespace {

// Decodes AMF3 bytes written in hex and compares the bytes used, the value and, past the integer
// test, the exact log lines. The tests climb from the variable-length integer to strings, whose
// header is such an integer, then to single values and whole objects. The first two loop over
// their own tables, while the Decode tests pass rows and a member function pointer to
// RunAmfDecodeRows. A count of -1 means failure, yet a member that fails inside an object only
// ends that object early, and the count covers the bytes before it. The rows for such members
// expect this line.
const char *kFailedMember = "DEBUG: AMF3Decode, failed to decode AMF3 property!";

// A used of -1 means the reader must refuse the input, and value is then not compared. With len
// set, the reader is told of fewer bytes than hex spells out.
struct IntegerCase {
    const char *hex;
    int len; // -1: the whole hex
    int used;
    int value;
};

// Each of the first three bytes gives seven bits, and its high bit says that another byte follows;
// a fourth byte gives all eight, which makes 29 bits. So 81 00 is 1 * 128 + 0 = 128, and 80 80 80
// 80 is also 128, because the last 80 is plain data. The top bit is the sign: C0 80 80 00 sets
// only that bit, 268435456, and taking off 2^29 gives -268435456.
TEST(Amf3Integer, VariableLengthSignedReading) {
    // clang-format off
    const IntegerCase cases[] = {
        {"7F", -1, 1, 127},
        {"81 00", -1, 2, 128},
        {"FF 7F", -1, 2, 16383},
        {"FF FF 7F", -1, 3, 2097151},
        {"BF FF FF FF", -1, 4, 268435455},
        {"C0 80 80 00", -1, 4, -268435456},
        {"FF FF FF FF", -1, 4, -1},
        {"80 80 80 80", -1, 4, 128},
        {"05 FF", -1, 1, 5},
        {"81", -1, -1, 0},
        {"FF FF FF", -1, -1, 0},
        {"FF FF FF FF", 3, -1, 0},
        {"7F", 0, -1, 0},
    };
    // clang-format on
    for (const IntegerCase &c : cases) {
        const std::string bytes = Hex(c.hex);
        // FF FF FF FF with len 3 must fail, since its third byte still promises a fourth that lies
        // outside len. With len 0 even the complete 7F may not be read.
        const int len = c.len < 0 ? (int)bytes.size() : c.len;
        int value = 0;
        EXPECT_EQ(AMF3ReadInteger(bytes.data(), len, &value), c.used) << c.hex;
        // The overload without a length cannot tell where the data ends, so it runs only on inputs
        // known to hold a complete integer. There both overloads must agree.
        if (c.used > 0) {
            EXPECT_EQ(value, c.value) << c.hex;
            int unbounded = 0;
            EXPECT_EQ(AMF3ReadInteger(bytes.data(), &unbounded), c.used) << c.hex;
            EXPECT_EQ(unbounded, c.value) << c.hex;
        }
    }
}

// A text of nullptr covers both a failed read and a string reference, which uses up its header but
// yields no text. An empty log list means that the call must write nothing.
struct StringCase {
    const char *name;
    const char *hex;
    int used;
    const char *text; // nullptr: *pStr left as it was
    std::vector<std::string> log;
};

// The low bit of the header integer tells an inline string (1) from a reference (0); the other
// bits are the byte length or the index. 07 is 3 * 2 + 1, so three bytes follow and four are used;
// 81 02 is 130, a reference with index 65. BF FF FF FF claims 134217727 bytes and FF FF FF FF
// reads as -1, and both must fail with one byte left.
TEST(Amf3String, InlineStringsAndReferences) {
    // clang-format off
    const StringCase cases[] = {
        {"inline", "07 61 62 63", 4, "abc", {}},
        {"empty", "01", 1, "", {}},
        {"reference", "00", 1, nullptr,
         {"DEBUG: AMF3ReadString, string reference, index: 0, not supported, ignoring!"}},
        {"reference with index", "81 02", 2, nullptr,
         {"DEBUG: AMF3ReadString, string reference, index: 65, not supported, ignoring!"}},
        {"longer than the data", "07 61 62", -1, nullptr, {}},
        {"huge length", "BF FF FF FF 61", -1, nullptr, {}},
        {"negative length", "FF FF FF FF 61", -1, nullptr, {}},
        {"truncated length", "81", -1, nullptr, {}},
    };
    // clang-format on
    for (const StringCase &c : cases) {
        const std::string bytes = Hex(c.hex);
        // The address of a local is a start value that no allocation can return, so an untouched
        // pointer can be told from one set to null or to new text.
        char sentinel = 0;
        char *str = &sentinel;
        LogCapture log;
        EXPECT_EQ(AMF3ReadString(bytes.data(), (int)bytes.size(), &str), c.used) << c.name;
        if (c.text == nullptr) {
            EXPECT_EQ(str, &sentinel) << c.name;
        } else {
            // This has to be an ASSERT, because going on would pass the address of a stack
            // variable to free.
            ASSERT_NE(str, &sentinel) << c.name;
            EXPECT_STREQ(str, c.text) << c.name;
            // The caller owns the text and releases it with free, not delete, even when it is
            // empty.
            free(str);
        }
        EXPECT_EQ(log.Lines(), c.log) << c.name;
    }
}

// The true or false in each row says whether a name stands before the value. In 03 78 04 05, 03
// announces a one-byte name, x, then marker 04 an integer and 05 its value. A date's header also
// uses its low bit: 08 01 is followed by an eight-byte double, ten bytes in all, while 08 02 is
// reference 1 and leaves the property invalid. The object header 13, binary 10011, reads from the
// low end as inline object, inline traits, not externalizable, not dynamic, one member.
TEST(Amf3Decode, Values) {
    // clang-format off
    const AmfDecodeRow cases[] = {
        {"named integer", "03 78 04 05", true, 4, "x=5", {}},
        {"empty name ends the members", "01", true, 1, "invalid", {}},
        {"referenced name reads as empty", "00 04 05", true, 1, "invalid",
         {"DEBUG: AMF3ReadString, string reference, index: 0, not supported, ignoring!"}},
        {"name with nothing after it", "03 78", true, -1, "x=invalid", {}},
        {"undefined", "00", false, 1, "null", {}},
        {"null", "01", false, 1, "null", {}},
        {"false", "02", false, 1, "false", {}},
        {"true", "03", false, 1, "true", {}},
        {"negative integer", "04 FF FF FF FF", false, 5, "-1", {}},
        {"integer cut short", "04 FF FF", false, -1, "invalid", {}},
        {"double", "05 3F F8 00 00 00 00 00 00", false, 9, "1.5", {"DEBUG: AMF3_NUMBER"}},
        {"double cut short", "05 3F F8 00", false, -1, "invalid", {"DEBUG: AMF3_NUMBER"}},
        {"string", "06 05 68 69", false, 4, "\"hi\"", {}},
        {"string reference gives empty text", "06 02", false, 2, "\"\"",
         {"DEBUG: AMF3ReadString, string reference, index: 1, not supported, ignoring!"}},
        {"string cut short", "06 09 68 69", false, -1, "invalid", {}},
        {"XML document", "07 07 3C 61 3E", false, 5, "\"<a>\"", {"DEBUG: AMF3_XML_DOC"}},
        {"XML", "0B 07 3C 61 3E", false, 5, "\"<a>\"", {"DEBUG: AMF3_XML_DOC"}},
        {"date", "08 01 42 6D 1A 94 A2 00 00 00", false, 10, "1000000000000", {}},
        {"date reference", "08 02", false, 2, "invalid",
         {"DEBUG: AMF3_DATE reference: 1, not supported!"}},
        {"date cut short", "08 01 42 6D", false, -1, "invalid", {}},
        {"array", "09 01", false, -1, "invalid",
         {"DEBUG: AMF3Decode - AMF3 unknown/unsupported datatype 0x09, @ADDR"}},
        {"marker above the table", "0C", false, -1, "invalid",
         {"DEBUG: AMF3Decode - AMF3 unknown/unsupported datatype 0x0c, @ADDR"}},
        {"object", "0A 13 01 03 61 04 07", false, 7, "{a=7}",
         {"DEBUG: AMF3_OBJECT",
          "DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 1",
          "DEBUG: Member: a", "DEBUG: class object!"}},
        {"object cut short", "0A 13 01", false, -1, "invalid",
         {"DEBUG: AMF3_OBJECT",
          "DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 1"}},
        {"nothing at all", "", false, -1, "invalid", {"DEBUG: empty buffer/no buffer pointer!"}},
    };
    // clang-format on
    RunAmfDecodeRows(cases, &AMFObjectProperty::AMF3Decode);
}

// Objects through AMFObject::AMF3Decode with their 0x0A marker in front.
TEST(Amf3Decode, Objects) {
    // clang-format off
    const AmfDecodeRow cases[] = {
        {"anonymous dynamic", "0A 0B 01 03 78 04 05 01", true, 8, "x=5, invalid",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: class object!"}},
        {"sealed", "0A 13 01 03 61 04 07", true, 7, "a=7",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 1",
          "DEBUG: Member: a", "DEBUG: class object!"}},
        {"sealed and dynamic with a class name", "0A 1B 07 50 6F 73 03 61 03 03 62 02 01", true,
         13, "a=true, b=false, invalid",
         {"DEBUG: Class name: Pos, externalizable: 0, dynamic: 1, classMembers: 1",
          "DEBUG: Member: a", "DEBUG: class object!"}},
        {"externalizable", "0A 07 01 06 05 68 69", true, 7, "DEFAULT_ATTRIBUTE=\"hi\"",
         {"DEBUG: Class name: , externalizable: 1, dynamic: 0, classMembers: 0",
          "DEBUG: Externalizable, TODO check", "DEBUG: class object!"}},
        {"externalizable value fails", "0A 07 01 09", true, 3, "DEFAULT_ATTRIBUTE=invalid",
         {"DEBUG: Class name: , externalizable: 1, dynamic: 0, classMembers: 0",
          "DEBUG: Externalizable, TODO check",
          "DEBUG: AMF3Decode - AMF3 unknown/unsupported datatype 0x09, @ADDR", kFailedMember,
          "DEBUG: class object!"}},
        {"nested object in a dynamic member", "0A 0B 01 03 6F 0A 0B 01 03 79 03 01 01", true, 13,
         "o={y=true, invalid}, invalid",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: AMF3_OBJECT",
          "DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: class object!", "DEBUG: class object!"}},
        {"missing object marker", "0B 0B 01 01", true, 4, "invalid",
         {"ERROR: AMF3 Object encapsulated in AMF stream does not start with 0x0A!",
          "DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: class object!"}},
        {"object reference", "0A 02 04 05", true, 2, "", {"DEBUG: Object reference, index: 1"}},
        {"traits reference stops the object", "0A 05 04 05", true, 2, "",
         {"DEBUG: Class reference: 1", "DEBUG: class object!"}},
        {"class name reference reads as empty", "0A 0B 00 01", true, 4, "invalid",
         {"DEBUG: AMF3ReadString, string reference, index: 0, not supported, ignoring!",
          "DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: class object!"}},
        {"failing dynamic member stops the object", "0A 0B 01 03 78 09 03 79 04 01 01", true, 3,
         "x=invalid",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: AMF3Decode - AMF3 unknown/unsupported datatype 0x09, @ADDR", kFailedMember,
          "DEBUG: class object!"}},
        {"failing sealed member stops the object", "0A 23 01 03 61 03 62 09 04 07", true, 7,
         "a=invalid",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 2",
          "DEBUG: Member: a", "DEBUG: Member: b",
          "DEBUG: AMF3Decode - AMF3 unknown/unsupported datatype 0x09, @ADDR", kFailedMember,
          "DEBUG: class object!"}},
        {"data ends among the dynamic members", "0A 0B 01 03 78 04 05", true, 7, "x=5, invalid",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 1, classMembers: 0",
          "DEBUG: empty buffer/no buffer pointer!", kFailedMember, "DEBUG: class object!"}},
        {"marker only", "0A", true, -1, "", {}},
        {"member names cut short", "0A 23 01 03 61", true, -1, "",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 2",
          "DEBUG: Member: a"}},
        {"huge member count", "0A BF FF FF F3 01 01", true, -1, "",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 16777215",
          "DEBUG: Member: "}},
        {"without marker", "13 01 03 61 04 07", false, 6, "a=7",
         {"DEBUG: Class name: , externalizable: 0, dynamic: 0, classMembers: 1",
          "DEBUG: Member: a", "DEBUG: class object!"}},
    };
    // clang-format on
    RunAmfDecodeRows(cases, &AMFObject::AMF3Decode);
}

} // namespace
