// Hostile input for the AMF decoders: every prefix of the examples, random bytes,
// deep nesting and huge counts. Each decoder must return -1 or a count not above
// len, and never read past len (the sanitizer build checks the reads).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"

using namespace RTMP_LIB;
using ktest::Hex;
using ktest::LogCapture;

namespace {

// Feeds the AMF decoders input that is cut short, random, deeply nested or full of false lengths,
// and checks mainly the returned count. DecodeAll is the shared core: it copies the input to a
// block of its own size and runs each decoder on it, first for the prefixes of these examples and
// then for random and altered bytes. The later tests call one decoder directly with input built by
// Times and Nested, to pin the depth limit, the time spent on huge counts and steady progress
// through many members.
const char *const kAmf0Examples[] = {
    "02 00 01 61 00 3F F0 00 00 00 00 00 00 05 03 00 01 78 02 00 01 79 00 00 09",
    "02 00 01 61 05",
    "03 00 01 61 07 00 01 00 00 09",
    "08 00 00 00 01 00 01 6B 02 00 01 76 00 00 09",
    "0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 05",
    "0B 00 00 00 00 00 00 00 00 FF C4",
    "0C 00 00 00 03 61 62 63",
    "00 01 78 00 40 00 00 00 00 00 00 00",
    "00 02 61 62 02 00 01 63",
    "11 0A 0B 01 03 78 04 05 01",
    "03 00 01 6F 03 00 01 62 01 01 00 00 09 00 00 09",
    "11 0A 1B 07 50 6F 73 03 61 03 03 62 02 01",
};

// The first seven are objects with their 0A marker; the last two are a bare string and a bare
// integer for the two AMF3Read functions. DecodeAll still gives each of them to all the decoders.
const char *const kAmf3Examples[] = {
    "0A 0B 01 03 78 04 05 01",
    "0A 13 01 03 61 04 07",
    "0A 07 01 06 05 68 69",
    "0A 0B 01 03 6F 0A 0B 01 03 79 03 01 01",
    "0A 1B 07 50 6F 73 03 61 03 03 62 02 01",
    "0A 0B 01 03 64 08 01 42 6D 1A 94 A2 00 00 00 03 65 05 3F F8 00 00 00 00 00 00 01",
    "0A 0B 01 03 73 06 05 68 69 03 78 07 07 3C 61 3E 01",
    "07 61 62 63",
    "BF FF FF FF",
};

// Runs every decoder on exactly len bytes of its own heap block, so that a read past
// len is a read past the allocation.
void DecodeAll(const std::string &bytes, size_t len) {
    std::unique_ptr<char[]> block(new char[len == 0 ? 1 : len]);
    // The caller must keep len within bytes.size(), or this copy would itself read too far.
    memcpy(block.get(), bytes.data(), len);
    const char *data = block.get();
    const int n = (int)len;
    // The flag has two meanings: for the property decoders it says that a name comes first, for
    // AMFObject::AMF3Decode that the 0A marker does. Fresh objects in each round keep one result
    // from mixing with the next.
    for (bool flag : {false, true}) {
        AMFObject obj;
        int r = obj.Decode(data, n, flag);
        EXPECT_TRUE(r == -1 || (r >= 0 && r <= n)) << "Decode " << r << " of " << n;
        AMFObject arr;
        r = arr.DecodeArray(data, n, 3, flag);
        EXPECT_TRUE(r == -1 || (r >= 0 && r <= n)) << "DecodeArray " << r << " of " << n;
        AMFObjectProperty prop;
        r = prop.Decode(data, n, flag);
        // A property takes up at least its marker, so 0 is not allowed here as it is for whole
        // objects. A caller that advances by a count of 0 would stay on the same byte.
        EXPECT_TRUE(r == -1 || (r >= 1 && r <= n)) << "property Decode " << r << " of " << n;
        AMFObject obj3;
        r = obj3.AMF3Decode(data, n, flag);
        EXPECT_TRUE(r == -1 || (r >= 0 && r <= n)) << "AMF3Decode " << r << " of " << n;
        AMFObjectProperty prop3;
        r = prop3.AMF3Decode(data, n, flag);
        EXPECT_TRUE(r == -1 || (r >= 1 && r <= n)) << "property AMF3Decode " << r << " of " << n;
    }
    int value = 0;
    int r = AMF3ReadInteger(data, n, &value);
    EXPECT_TRUE(r == -1 || (r >= 1 && r <= n));
    // A failed read or a reference leaves the pointer as it was, so it must start as null for the
    // free below to do nothing then.
    char *str = nullptr;
    r = AMF3ReadString(data, n, &str);
    EXPECT_TRUE(r == -1 || (r >= 1 && r <= n));
    free(str);
}

TEST(AmfRobustness, EveryPrefixOfEveryExample) {
    LogCapture log;
    std::vector<std::string> examples;
    for (const char *hex : kAmf0Examples)
        examples.push_back(Hex(hex));
    for (const char *hex : kAmf3Examples)
        examples.push_back(Hex(hex));
    for (const std::string &bytes : examples) {
        // Both ends are included: length 0 is the empty input and the last round is the complete
        // example.
        for (size_t len = 0; len <= bytes.size(); len++) {
            SCOPED_TRACE(ktest::ToHex(bytes.substr(0, len)));
            DecodeAll(bytes, len);
            log.Clear();
        }
    }
}

// Random bytes drawn mostly from the markers and small lengths, plus mutated
// examples: the shapes that reach deepest into the decoders.
TEST(AmfRobustness, RandomGarbage) {
    LogCapture log;
    // The fixed seed gives the same byte sequences in each run, so a failure can be repeated.
    std::mt19937 rng(20261222);
    std::vector<std::string> seeds;
    for (const char *hex : kAmf0Examples)
        seeds.push_back(Hex(hex));
    for (const char *hex : kAmf3Examples)
        seeds.push_back(Hex(hex));

    for (int round = 0; round < 20000; round++) {
        std::string bytes;
        if (round % 2 == 0) {
            const size_t len = rng() % 48;
            for (size_t i = 0; i < len; i++) {
                // Of the eight picks, 0 to 4 give a byte from 00 to 12, which covers the markers
                // and short lengths, 5 and 6 give FF or FE for huge lengths, and 7 gives any byte.
                const unsigned pick = rng() % 8;
                bytes += (char)(pick < 5 ? rng() % 0x13 : pick < 7 ? 0xFF - rng() % 2 : rng());
            }
        } else {
            bytes = seeds[rng() % seeds.size()];
            const int edits = 1 + (int)(rng() % 4);
            for (int e = 0; e < edits && !bytes.empty(); e++)
                bytes[rng() % bytes.size()] = (char)rng();
            if (rng() % 3 == 0)
                bytes.resize(rng() % (bytes.size() + 1));
        }
        SCOPED_TRACE(ktest::ToHex(bytes));
        DecodeAll(bytes, bytes.size());
        // The trace has already printed the bytes that failed, so further rounds would only bury
        // them.
        if (HasFailure())
            break;
        log.Clear();
    }
}

std::string Times(const std::string &hex, int n) {
    const std::string one = Hex(hex);
    std::string out;
    out.reserve(one.size() * (size_t)n);
    for (int i = 0; i < n; i++)
        out += one;
    return out;
}

struct NestingCase {
    const char *name;
    const char *prefix; // hex once in front
    const char *open;   // hex repeated once per level, outermost first
    const char *inner;  // hex of the innermost value
    const char *close;  // hex repeated once per level after it
};

// Strict arrays need no closing bytes because their count ends them. For AMF3 the leading 11
// switches the AMF0 decoder over once, and each closing 01 is an empty name that ends one object's
// dynamic members.
const NestingCase kNesting[] = {
    {"objects", "", "03 00 01 61", "05", "00 00 09"},
    {"ECMA arrays", "", "08 00 00 00 01 00 01 61", "05", "00 00 09"},
    {"strict arrays", "", "0A 00 00 00 01", "05", ""},
    {"AMF3 objects", "11", "0A 0B 01 03 61", "01", "01"},
};

// With two levels the objects row gives 03 00 01 61, 03 00 01 61, 05, 00 00 09, 00 00 09: a null
// inside two objects, each under the name a.
std::string Nested(const NestingCase &c, int levels) {
    return Hex(c.prefix) + Times(c.open, levels) + Hex(c.inner) + Times(c.close, levels);
}

TEST(AmfRobustness, DeepNestingFailsWithoutExhaustingTheStack) {
    for (const NestingCase &c : kNesting) {
        const std::string bytes = Nested(c, 10000);
        AMFObject obj;
        LogCapture log;
        EXPECT_EQ(obj.Decode(bytes.data(), (int)bytes.size(), false), -1) << c.name;
        EXPECT_EQ(obj.GetPropertyCount(), 0) << c.name;
        const std::string text = log.Text();
        EXPECT_NE(text.find("nesting deeper than 64 levels"), std::string::npos) << c.name;
        // This text would show that an object had tried to recover by skipping bytes. After a
        // depth failure that would repeat the work at each level, so the error has to end the
        // whole decode.
        EXPECT_EQ(text.find("DECODING ERROR"), std::string::npos)
            << c.name << ": too deep data is not skipped over";
    }
}

TEST(AmfRobustness, NestingUpToTheLimitDecodes) {
    for (const NestingCase &c : kNesting) {
        const std::string ok = Nested(c, kMaxAmfDepth);
        AMFObject obj;
        LogCapture log;
        EXPECT_EQ(obj.Decode(ok.data(), (int)ok.size(), false), (int)ok.size()) << c.name;
        int depth = 0;
        const AMFObject *level = &obj;
        // The walk follows the first property down and stops at the innermost null, which is not
        // an object. The outer obj is not counted, so the depth equals the number of levels built.
        while (level->GetPropertyCount() > 0 && level->GetProperty(0u).GetType() == AMF_OBJECT) {
            level = &level->GetProperty(0u).GetObject();
            depth++;
        }
        EXPECT_EQ(depth, kMaxAmfDepth) << c.name;

        // One level more must fail, which pins the limit from both sides.
        const std::string deeper = Nested(c, kMaxAmfDepth + 1);
        AMFObject tooDeep;
        EXPECT_EQ(tooDeep.Decode(deeper.data(), (int)deeper.size(), false), -1) << c.name;
    }
}

TEST(AmfRobustness, HugeCountsAndLengthsFailFast) {
    const char *const cases[] = {
        "0A 7F FF FF FF 05 05 05",          // strict array of 2^31-1 elements
        "0C 7F FF FF FF 61 62",             // long string of 2^31-1 bytes
        "0C FF FF FF FF 61 62",             // long string of 2^32-1 bytes
        "11 0A BF FF FF F3 01 01 01",       // AMF3 object with 16777215 sealed members
        "11 0A 0B 01 BF FF FF FF 05",       // AMF3 member name of 2^27-1 bytes
        "11 0A 0B 01 03 61 06 BF FF FF FF", // AMF3 string of 2^27-1 bytes
        "11 0A 0F 01 06 BF FF FF FF",       // AMF3 externalizable string of 2^27-1 bytes
    };
    const auto start = std::chrono::steady_clock::now();
    for (const char *hex : cases) {
        const std::string bytes = Hex(hex);
        AMFObject obj;
        LogCapture log;
        const int r = obj.Decode(bytes.data(), (int)bytes.size(), false);
        // Either failure or a partial count will do, since some of these inputs end an object
        // early instead of failing it.
        EXPECT_TRUE(r == -1 || (r >= 0 && r <= (int)bytes.size())) << hex;
    }
    // The limit covers all the cases together. A decoder that looped up to the claimed count, not
    // the bytes at hand, could overrun it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(AmfRobustness, ManyDynamicMembersEachReadOnce) {
    // 5000 members "a" = null: each member moves the decoder forward.
    const std::string bytes = Hex("0A 0B 01") + Times("03 61 01", 5000) + Hex("01");
    AMFObject obj;
    LogCapture log;
    EXPECT_EQ(obj.AMF3Decode(bytes.data(), (int)bytes.size(), true), (int)bytes.size());
    // The empty name that ends the members is stored as an invalid property too, which makes 5000
    // + 1. The input is 3 + 5000 * 3 + 1 = 15004 bytes, all of them used.
    EXPECT_EQ(obj.GetPropertyCount(), 5001);
}

} // namespace
