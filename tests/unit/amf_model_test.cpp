// The value model: lookups, copies, resets and the dump lines the session logs.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "support/amf_text.h"
#include "support/log_capture.h"

using namespace RTMP_LIB;
using ktest::AmfText;
using ktest::LogCapture;

namespace {

// Builds AMF properties by hand, without decoding any bytes, and checks how they are looked up,
// reset, copied and dumped. The small factories write the public fields directly and can be
// nested, so a test states a whole tree in one expression. Booleans and dates start from Number
// because they keep their value in the same double field. Copies are compared as text through
// AmfText, and dumps as the exact lines a LogCapture collects while Dump runs.
AMFObjectProperty Number(const std::string &name, double v) {
    AMFObjectProperty p;
    p.SetPropName(name);
    p.m_nType = AMF_NUMBER;
    p.m_fNumValue = v;
    return p;
}

AMFObjectProperty String(const std::string &name, const std::string &v) {
    AMFObjectProperty p;
    p.SetPropName(name);
    p.m_nType = AMF_STRING;
    p.m_strValue = v;
    return p;
}

// The value is a double, not a bool, so that a test can store 2.0 and see how a boolean that is
// neither 0 nor 1 is treated.
AMFObjectProperty Boolean(const std::string &name, double v) {
    AMFObjectProperty p = Number(name, v);
    p.m_nType = AMF_BOOLEAN;
    return p;
}

AMFObjectProperty Object(const std::string &name, const std::vector<AMFObjectProperty> &props) {
    AMFObjectProperty p;
    p.SetPropName(name);
    p.m_nType = AMF_OBJECT;
    for (const AMFObjectProperty &q : props)
        p.m_objValue.AddProperty(q);
    return p;
}

// A failed lookup yields a property that can still be read, not a null pointer. Each getter must
// therefore give a neutral answer: zero, empty text or an object without members.
void ExpectInvalid(const AMFObjectProperty &p) {
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(p.GetType(), AMF_INVALID);
    EXPECT_EQ(p.GetNumber(), 0.0);
    EXPECT_EQ(p.GetString(), "");
    EXPECT_EQ(p.GetObject().GetPropertyCount(), 0);
    EXPECT_EQ(p.GetPropName(), "");
}

// These numbers are not wire markers: a string is 3 here, but its marker is 02 in AMF0 and 06 in
// AMF3. Renumbering a kind breaks this test even if the decoders still work.
TEST(AmfModel, KindsKeepTheirWireIndependentValues) {
    EXPECT_EQ(AMF_INVALID, 0);
    EXPECT_EQ(AMF_NUMBER, 1);
    EXPECT_EQ(AMF_BOOLEAN, 2);
    EXPECT_EQ(AMF_STRING, 3);
    EXPECT_EQ(AMF_OBJECT, 4);
    EXPECT_EQ(AMF_NULL, 5);
    EXPECT_EQ(AMF_DATE, 8);
}

TEST(AmfModel, LookupPastTheEndOrByMissingNameGivesTheInvalidProperty) {
    AMFObject obj;
    obj.AddProperty(Number("a", 1));
    obj.AddProperty(String("Code", "x"));
    // The count is the first index past the end, the nearest miss there is.
    ExpectInvalid(obj.GetProperty((unsigned)obj.GetPropertyCount()));
    // The stored name is Code, so this miss shows that names are compared with case.
    ExpectInvalid(obj.GetProperty("code"));
    ExpectInvalid(obj.GetProperty(""));
    // Comparing addresses proves that a miss returns a reference to the one shared static object
    // and not a copy. A write to that object would show in later misses.
    EXPECT_EQ(&obj.GetProperty(7u), &AMFObject::m_invalidProp);
    EXPECT_EQ(&obj.GetProperty("missing"), &AMFObject::m_invalidProp);
    ExpectInvalid(AMFObject().GetProperty(0u));
}

// The indexes are inner 0, dup 1, dup 2 and du 3. Looking up dup stops at index 1 and gives 1,
// while index 2 still reaches the second one. Since du comes after both, a match by prefix would
// wrongly give 1 instead of 3. The name deep sits inside inner and must not be found from here.
TEST(AmfModel, NameLookupReturnsTheFirstExactMatchOfThisLevelOnly) {
    AMFObject obj;
    obj.AddProperty(Object("inner", {Number("deep", 9)}));
    obj.AddProperty(Number("dup", 1));
    obj.AddProperty(Number("dup", 2));
    obj.AddProperty(Number("du", 3));
    EXPECT_EQ(obj.GetProperty("dup").GetNumber(), 1.0);
    EXPECT_EQ(obj.GetProperty("du").GetNumber(), 3.0);
    EXPECT_FALSE(obj.GetProperty("deep").IsValid());
    EXPECT_EQ(obj.GetProperty(2u).GetNumber(), 2.0);
    EXPECT_EQ(obj.GetPropertyCount(), 4);
}

// GetBoolean asks whether the number differs from zero, whatever the kind, so 2.5 and even NaN
// count as true. Dump is stricter and prints TRUE only for exactly 1.
TEST(AmfModel, GettersAnswerWhateverTheKind) {
    EXPECT_EQ(String("s", "text").GetNumber(), 0.0);
    EXPECT_EQ(Number("n", 4).GetString(), "");
    EXPECT_TRUE(Number("n", 2.5).GetBoolean());
    EXPECT_FALSE(Number("n", 0.0).GetBoolean());
    EXPECT_TRUE(Number("n", std::numeric_limits<double>::quiet_NaN()).GetBoolean());
    EXPECT_EQ(Number("n", 4).GetObject().GetPropertyCount(), 0);
}

TEST(AmfModel, ResetKeepsNameAndTimeZoneField) {
    AMFObjectProperty p = Object("o", {Number("x", 1)});
    p.m_fNumValue = 5;
    // The offset is set to a value other than 0 so that the check after Reset can tell a kept
    // field from a cleared one.
    p.m_nUTCOffset = -60;
    p.Reset();
    EXPECT_EQ(p.GetPropName(), "o");
    EXPECT_EQ(p.GetType(), AMF_INVALID);
    EXPECT_EQ(p.GetNumber(), 0.0);
    EXPECT_EQ(p.GetObject().GetPropertyCount(), 0);
    EXPECT_EQ(p.m_nUTCOffset, -60);

    AMFObject obj;
    obj.AddProperty(Number("x", 1));
    obj.Reset();
    EXPECT_EQ(obj.GetPropertyCount(), 0);
}

TEST(AmfModel, CopiesAreDeep) {
    AMFObjectProperty original = Object("meta", {Object("inner", {String("s", "v")})});
    AMFObjectProperty copy = original;
    // The write goes two levels down, so a copy that shared its nested objects would change the
    // text of the original too.
    copy.m_objValue.m_vecProperties[0].m_objValue.m_vecProperties[0].m_strValue = "changed";
    copy.m_objValue.AddProperty(Number("n", 1));
    EXPECT_EQ(AmfText(original), "meta={inner={s=\"v\"}}");
    EXPECT_EQ(AmfText(copy), "meta={inner={s=\"changed\"}, n=1}");

    AMFObjectProperty assigned = Number("z", 3);
    assigned.m_nUTCOffset = 7;
    assigned = original;
    EXPECT_EQ(AmfText(assigned), AmfText(original));
    // Nothing set an offset on original, so its 0 must replace the 7: assignment carries over this
    // field, although Reset leaves it alone.
    EXPECT_EQ(assigned.m_nUTCOffset, 0);

    AMFObject obj;
    obj.AddProperty(original);
    AMFObject objCopy(obj);
    // Emptying the source after the copy shows that objCopy holds its own properties.
    obj.Reset();
    EXPECT_EQ(AmfText(objCopy), "meta={inner={s=\"v\"}}");
}

TEST(AmfModel, ClassDefinitionKeepsMembersInOrder) {
    AMF3ClassDefinition def("Point", false, true);
    def.AddProperty("x");
    def.AddProperty("y");
    EXPECT_EQ(def.GetMemberCount(), 2);
    EXPECT_EQ(def.GetProperty(0), "x");
    EXPECT_EQ(def.GetProperty(1), "y");
    EXPECT_EQ(def.GetProperty(5), "");
    // Index 2 is the first past the two members. The result is the shared strEmpty itself, so the
    // reference does not point to a temporary.
    EXPECT_EQ(&def.GetProperty(2), &strEmpty);
    EXPECT_FALSE(def.isExternalizable());
    EXPECT_TRUE(def.isDynamic());
}

struct DumpCase {
    const char *name;
    AMFObjectProperty prop;
    std::vector<std::string> lines;
};

// The cast admits numbers that have no named kind, such as the 6 in the dump table.
AMFObjectProperty WithKind(AMFObjectProperty p, int kind) {
    p.m_nType = (AMFDataType)kind;
    return p;
}

AMFObjectProperty Date(const std::string &name, double ms, int offset) {
    AMFObjectProperty p = Number(name, ms);
    p.m_nType = AMF_DATE;
    p.m_nUTCOffset = (int16_t)offset;
    return p;
}

// Names are padded on the left so that short ones line up. The part with the name is cut at 254
// characters: "Name: " takes 6, which leaves 248 of the 300 letters, and the comma and space
// before NUMBER fall away too. An unnamed string writes no line, and an unnamed object writes only
// the lines of its members.
TEST(AmfModel, DumpWritesOneLinePerProperty) {
    const std::string longName(300, 'n');
    const DumpCase cases[] = {
        {"number",
         Number("duration", 12.5),
         {"DEBUG: Property: <Name:                  duration, NUMBER:\t12.50>"}},
        {"true",
         Boolean("ok", 1.0),
         {"DEBUG: Property: <Name:                        ok, BOOLEAN:\tTRUE>"}},
        {"false",
         Boolean("ok", 0.0),
         {"DEBUG: Property: <Name:                        ok, BOOLEAN:\tFALSE>"}},
        {"true only when exactly one",
         Boolean("ok", 2.0),
         {"DEBUG: Property: <Name:                        ok, BOOLEAN:\tFALSE>"}},
        {"string",
         String("code", "NetStream.Play.Start"),
         {"DEBUG: Property: <Name:                      code, STRING:\tNetStream.Play.Start>"}},
        {"unnamed string", String("", "hidden"), {}},
        {"date",
         Date("when", 1000, -60),
         {"DEBUG: Property: <Name:                      when, DATE:\ttimestamp: 1000.00, UTC "
          "offset: -60>"}},
        {"invalid", AMFObjectProperty(), {"DEBUG: Property: INVALID"}},
        {"null", WithKind(Number("n", 0), AMF_NULL), {"DEBUG: Property: NULL"}},
        {"unknown kind",
         WithKind(Number("k", 0), 6),
         {"DEBUG: Property: <Name:                         k, INVALID TYPE 0x06>"}},
        {"object",
         Object("meta", {Number("x", 3)}),
         {"DEBUG: Property: <Name:                      meta, OBJECT>",
          "DEBUG: Property: <Name:                         x, NUMBER:\t3.00>"}},
        {"unnamed object shows only its members",
         Object("", {Number("x", 3), Object("", {})}),
         {"DEBUG: Property: <Name:                         x, NUMBER:\t3.00>"}},
        {"long name is cut at 254 characters",
         Number(longName, 1),
         {"DEBUG: Property: <" + ("Name: " + longName).substr(0, 254) + "NUMBER:\t1.00>"}},
    };
    for (const DumpCase &c : cases) {
        LogCapture log;
        c.prop.Dump();
        EXPECT_EQ(log.Lines(), c.lines) << c.name;
    }
}

// The unnamed string and the unnamed object add no line of their own, which leaves the two members
// of the object.
TEST(AmfModel, ObjectDumpIsTheDumpOfEachProperty) {
    AMFObject obj;
    obj.AddProperty(String("", "onMetaData"));
    obj.AddProperty(Object("", {Number("duration", 2), Boolean("stereo", 1)}));
    LogCapture log;
    obj.Dump();
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "DEBUG: Property: <Name:                  duration, NUMBER:\t2.00>",
                  "DEBUG: Property: <Name:                    stereo, BOOLEAN:\tTRUE>"}));
}

} // namespace
