// The depth-first property search behind the stream's duration and the resume logic.
#include <gtest/gtest.h>

#include <string>

#include "amf/AMFObject.h"
#include "rtmp/rtmp.h"
#include "support/wire_builder.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

// Each row encodes an AMF0 body, decodes it and searches the result for one name. A property's own
// name is compared before its contents are entered, so an object called "duration" matches itself
// and the 4 inside it is not reached. Once the search enters an object it does not return to that
// object's siblings: with "a" holding only "x", the "duration" of 2 after "a" is missed.
TEST(FindFirstMatchingProperty, NameBeforeDescentAndNoWayBack) {
    struct Case {
        const char *name;
        std::string body;
        const char *wanted;
        bool found;
        // A match that is a string or an object is expected to read as 0.0; rows with found false
        // don't use this value.
        double number;
    };
    const Case cases[] = {
        {"top level", amf0::String("x") + amf0::Number(1), "", true, 0.0},
        {"in the first object",
         amf0::String("onMetaData") + amf0::EcmaArray({{"duration", amf0::Number(7)}}), "duration",
         true, 7.0},
        {"deeper",
         amf0::Object(
             {{"a", amf0::Object({{"b", amf0::Object({{"duration", amf0::Number(3)}})}})}}),
         "duration", true, 3.0},
        {"never comes back",
         amf0::Object(
             {{"a", amf0::Object({{"x", amf0::Number(1)}})}, {"duration", amf0::Number(2)}}),
         "duration", false, 0.0},
        {"object with the name itself",
         amf0::Object({{"duration", amf0::Object({{"duration", amf0::Number(4)}})}}), "duration",
         true, 0.0},
        {"missing", amf0::Object({{"width", amf0::Number(1)}}), "duration", false, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTMP_LIB::AMFObject obj;
        // The values at the top of a body carry no names, hence false here and the empty wanted
        // name in the first row.
        ASSERT_GE(obj.Decode(c.body.data(), (int)c.body.size(), false), 0);
        RTMP_LIB::AMFObjectProperty found;
        // No row expects -1, so a failed search that wrote to its output would show, even if it
        // wrote 0.
        found.m_fNumValue = -1;
        bool ok = CRTMP::FindFirstMatchingProperty(obj, c.wanted, found);
        EXPECT_EQ(ok, c.found);
        if (ok) {
            EXPECT_EQ(found.GetNumber(), c.number);
        } else {
            EXPECT_EQ(found.GetNumber(), -1.0); // left as it was
        }
    }
}

} // namespace
