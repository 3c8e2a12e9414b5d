/*
 * Checks how the first bytes of an FLV video tag's body are classified and how its composition
 * time is read, in the plain form and in the extended one with a four-character codec name. Two
 * tables hold raw bytes beside the expected answers, and neither test keeps state between rows.
 * The classification table feeds a parameterized test, which puts each row through all the
 * classifiers so that they are checked against one another. The timing table is walked in a single
 * loop, with the row's name in the trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/flv.h"

namespace {

// The flags are separate answers, not alternatives: a plain AVC sequence header is both a keyframe
// and a configuration, while an extended info frame is none of the four.
struct VideoTagCase {
    const char *name;
    std::vector<unsigned char> data;
    unsigned char frameType;
    bool keyframe;
    bool configuration;
    bool sequenceEnd;
    bool metadata;
};

// In the plain form the high four bits are the frame type and the low four the codec: 0x27 is type
// 2, codec 7. In the extended form the top bit is set, three bits give the frame type and the low
// four the packet type: 0xA1 is type 2, packet type 1. Frame type 1 alone does not make an
// extended tag a keyframe, as the sequence start 0x90 and the metadata 0x94 show; packet types 1
// and 3, which carry coded frames, do.
const VideoTagCase kVideoTagCases[] = {
    {"empty", {}, 0, false, false, false, false},
    {"avc keyframe", {0x17, 0x01, 0x00, 0x00, 0x00}, 1, true, false, false, false},
    // The plain form counts every frame type 1 as a keyframe, its sequence header too.
    {"avc sequence header", {0x17, 0x00, 0x00, 0x00, 0x00}, 1, true, true, false, false},
    {"avc inter frame", {0x27, 0x01, 0x00, 0x00, 0x00}, 2, false, false, false, false},
    {"avc info frame", {0x52, 0x00}, 5, false, false, false, false},
    {"h263 keyframe", {0x12, 0x00}, 1, true, false, false, false},
    {"hevc sequence start", {0x90, 'h', 'v', 'c', '1', 0x01}, 1, false, true, false, false},
    {"hevc coded frames key", {0x91, 'h', 'v', 'c', '1', 0, 0, 0, 0}, 1, true, false, false, false},
    {"hevc sequence end", {0x92, 'h', 'v', 'c', '1'}, 1, false, false, true, false},
    {"sequence end without frame type", {0x82, 'h', 'v', 'c', '1'}, 0, false, false, true, false},
    {"hevc coded frames x key", {0x93, 'h', 'v', 'c', '1', 0}, 1, true, false, false, false},
    {"av1 metadata", {0x94, 'a', 'v', '0', '1', 0x02}, 1, false, false, false, true},
    {"mpeg2ts sequence start", {0x95, 'a', 'v', '0', '1'}, 1, false, false, false, false},
    {"multitrack", {0x96, 'a', 'v', '0', '1'}, 1, false, false, false, false},
    {"vp9 inter coded frames",
     {0xA1, 'v', 'p', '0', '9', 0, 0, 0, 0},
     2,
     false,
     false,
     false,
     false},
    {"vp9 inter coded frames x", {0xA3, 'v', 'p', '0', '9', 0}, 2, false, false, false, false},
    {"extended info frame", {0xD1, 'h', 'v', 'c', '1'}, 5, false, false, false, false},
};

class FlvVideoTag : public ::testing::TestWithParam<VideoTagCase> {};

TEST_P(FlvVideoTag, ClassifiesTheFirstByte) {
    const VideoTagCase &c = GetParam();
    // For the empty row this pointer may be null, so the classifiers must go by the size before
    // they read.
    const char *data = (const char *)c.data.data();
    uint32_t size = (uint32_t)c.data.size();
    EXPECT_EQ(FlvVideoFrameType(data, size), c.frameType);
    EXPECT_EQ(FlvIsVideoKeyframe(data, size), c.keyframe);
    EXPECT_EQ(FlvIsCodecConfiguration(FLV_TAG_VIDEO, data, size), c.configuration);
    EXPECT_EQ(FlvIsSequenceEnd(data, size), c.sequenceEnd);
    EXPECT_EQ(FlvIsVideoMetadata(data, size), c.metadata);
    // The expected value comes from the top bit of the first byte instead of a table column; the
    // size test keeps the empty row from reading data[0].
    EXPECT_EQ(FlvIsExtendedVideo(data, size), size > 0 && (c.data[0] & 0x80) != 0);
}

// Each row becomes a test of its own, named after the row.
INSTANTIATE_TEST_SUITE_P(Cases, FlvVideoTag, ::testing::ValuesIn(kVideoTagCases),
                         [](const ::testing::TestParamInfo<VideoTagCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 // GoogleTest accepts just letters, digits and underscores here,
                                 // and the names must stay unique after the replacement, so two
                                 // rows may not differ in punctuation alone. The cast is needed
                                 // because isalnum is undefined for negative char values.
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             }
                             return n;
                         });

// The expected time is in milliseconds and signed; 0 also stands for a tag that carries no time or
// is too short to hold it.
struct CompositionCase {
    const char *name;
    std::vector<unsigned char> data;
    int32_t ms;
};

// A plain tag has the 24-bit time in bytes 2 to 4: 01 11 70 is 65536 + 4464 = 70000. In an
// extended tag the codec name moves it to bytes 5 to 7, where 00 00 28 is 40. Rows expecting 0
// despite nonzero bytes there guard against reading a time that the codec or packet type does not
// have, such as AV1 or packet type 3.
const CompositionCase kCompositionCases[] = {
    {"avc frame 80 ms", {0x27, 0x01, 0x00, 0x00, 0x50, 0xAA}, 80},
    {"avc frame 70000 ms", {0x27, 0x01, 0x01, 0x11, 0x70}, 70000},
    {"avc frame negative", {0x27, 0x01, 0xFF, 0xFF, 0xD8}, -40},
    {"avc sequence header", {0x17, 0x00, 0x00, 0x00, 0x50}, 0},
    {"avc frame cut short", {0x27, 0x01, 0x00, 0x00}, 0},
    {"plain hevc frame", {0x2C, 0x01, 0x00, 0x00, 0x78}, 120},
    {"h263 frame", {0x22, 0x01, 0x00, 0x00, 0x50}, 0},
    {"hevc coded frames", {0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x28, 0x00}, 40},
    {"avc coded frames extended", {0xA1, 'a', 'v', 'c', '1', 0x00, 0x00, 0xA0}, 160},
    {"hevc coded frames x", {0x93, 'h', 'v', 'c', '1', 0x00, 0x00, 0x28}, 0},
    {"av1 coded frames", {0x91, 'a', 'v', '0', '1', 0x00, 0x00, 0x28}, 0},
    {"hevc coded frames cut short", {0x91, 'h', 'v', 'c', '1', 0x00, 0x00}, 0},
    {"empty", {}, 0},
};

TEST(FlvVideoTiming, ReadsTheCompositionTime) {
    for (const CompositionCase &c : kCompositionCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FlvCompositionTime((const char *)c.data.data(), (uint32_t)c.data.size()), c.ms);
    }
}

} // namespace
