// The test FLV reader against hand-written bytes, so other tests can trust it.

#include <gtest/gtest.h>

#include "support/flv_reader.h"

namespace {

// Reads two digits at a time and skips spaces between pairs. A single character left at the end is
// dropped, which is how the trailing space of kHeader and kVideoTag goes; std::stoi throws if a
// pair does not start with a hex digit.
std::string Hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The 9-byte file header and the 4 bytes of PreviousTagSize0, 13 bytes in all, so the first tag
// starts at offset 13. Flags 05 announce audio and video.
const char *const kHeader = "46 4C 56 01 05 00 00 00 09 00 00 00 00 ";
// Video tag, 2 payload bytes (17 00), timestamp 0x01020304 (extension byte 01).
const char *const kVideoTag = "09 00 00 02 02 03 04 01 00 00 00 17 00 00 00 00 0D ";

// The offsets in the errors follow from the sizes. kVideoTag is 11 header bytes, 2 payload bytes
// and a 4-byte size, 17 in all, so a tag after it starts at 13 + 17 = 30. The size field of the
// first tag is at 13 + 13 = 26, where 0C says 12 instead of 13. A cut tail keeps the whole tags
// before it, whether it is refused or allowed.
TEST(FlvReaderUnit, Cases) {
    struct Row {
        const char *name;
        std::string bytes;
        ktest::FlvReadOptions options;
        bool ok;
        size_t tags;
        bool truncated;
        const char *error;
    } rows[] = {
        {"header only", Hex(kHeader), {}, true, 0, false, ""},
        {"one tag", Hex(std::string(kHeader) + kVideoTag), {}, true, 1, false, ""},
        {"no header wanted", Hex(kVideoTag), {false, false}, true, 1, false, ""},
        {"bad signature",
         Hex("46 4C 57 01 05 00 00 00 09 00 00 00 00"),
         {},
         false,
         0,
         false,
         "no FLV signature at offset 0"},
        {"PreviousTagSize0 not 0",
         Hex("46 4C 56 01 05 00 00 00 09 00 00 00 01"),
         {},
         false,
         0,
         false,
         "PreviousTagSize0 is not 0 at offset 9"},
        {"wrong previous tag size",
         Hex(std::string(kHeader) + "09 00 00 02 00 00 00 00 00 00 00 17 00 00 00 00 0C"),
         {},
         false,
         0,
         false,
         "previous tag size 12 instead of 13 at offset 26"},
        {"truncated tail refused",
         Hex(std::string(kHeader) + kVideoTag + "08 00 00 05"),
         {},
         false,
         1,
         false,
         "truncated tag header at offset 30"},
        {"truncated tail allowed",
         Hex(std::string(kHeader) + kVideoTag + "08 00 00 05"),
         {true, true},
         true,
         1,
         true,
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ktest::FlvFile f = ktest::ReadFlv(row.bytes, row.options);
        EXPECT_EQ(f.ok, row.ok);
        EXPECT_EQ(f.tags.size(), row.tags);
        EXPECT_EQ(f.truncated, row.truncated);
        EXPECT_EQ(f.error, row.error);
    }
}

TEST(FlvReaderUnit, TagFields) {
    ktest::FlvFile f = ktest::ReadFlv(Hex(std::string(kHeader) + kVideoTag));
    // Stops here on a failed read, and the size check below does the same, because tags[0] must
    // exist for the rest.
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.flags, 5);
    EXPECT_EQ(f.headerSize, 9u);
    ASSERT_EQ(f.tags.size(), 1u);
    const ktest::FlvTag &t = f.tags[0];
    EXPECT_EQ(t.type, ktest::kFlvVideo);
    // The tag stores the low 24 bits first, 02 03 04, and the top byte 01 after them.
    EXPECT_EQ(t.timestamp, 0x01020304u);
    EXPECT_EQ(t.offset, 13u);
    EXPECT_EQ(t.payload, Hex("17 00"));
    // Payload 17 00 is frame type 1 with codec 7, AVC, and packet type 0, so it counts as a
    // keyframe and as a sequence header at once.
    EXPECT_TRUE(t.IsKeyframe());
    EXPECT_TRUE(t.IsSequenceHeader());
    EXPECT_EQ(t.CompositionTime(), 0);
}

// The offset is the signed 24-bit number in payload bytes 2 to 4: 00 00 C8 is 200, and FF FF D8 is
// 0xFFFFD8 - 0x1000000 = -40. The last payload has packet type 0, a sequence header, so its C8 is
// not taken as a time.
TEST(FlvReaderUnit, CompositionTime) {
    ktest::FlvTag t;
    t.type = ktest::kFlvVideo;
    t.payload = Hex("27 01 00 00 c8 65");
    EXPECT_EQ(t.CompositionTime(), 200);
    t.payload = Hex("27 01 ff ff d8");
    EXPECT_EQ(t.CompositionTime(), -40);
    t.payload = Hex("17 00 00 00 c8");
    EXPECT_EQ(t.CompositionTime(), 0);
}

} // namespace
