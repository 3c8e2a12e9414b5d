// The resume keyframe of files in the extended video form: coded frames with frame type
// 1 are resume points; sequence starts, sequence ends and metadata are not, whatever
// their frame type.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/wire_builder.h"
#include "tool/resume.h"

namespace {

using namespace ktest;

std::string Tag(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32(11 + (uint32_t)data.size());
}

const std::string kVideoOnlyHeader = Hex("46 4C 56 01 01 00 00 00 09 00 00 00 00");

// Frame type 1, coded frames (with a composition time) or coded frames X.
std::string CodedKeyframe(uint32_t ts) {
    return Hex("91 68 76 63 31 00 00 00") + Be32(ts);
}
std::string CodedKeyframeX(uint32_t ts) {
    return Hex("93 68 76 63 31") + Be32(ts);
}

struct Row {
    const char *name;
    std::string firstByteOfKeyframes; // "91" or "93"
    std::string trailer;              // video tags after the last keyframe
    int skip;
    uint32_t resumeTs;
};

// Sequence start, then video every 40 ms to 2040 ms with keyframes at 0, 1000 and 2000,
// then the row's trailer at 2080.
std::string Build(const Row &r, std::string *keyframeAt) {
    std::string b = kVideoOnlyHeader + Tag(kVideo, 0, Hex("90 68 76 63 31 01 02 03"));
    for (uint32_t ts = 0; ts <= 2040; ts += 40) {
        if (ts % 1000 == 0) {
            std::string k = r.firstByteOfKeyframes == "91" ? CodedKeyframe(ts) : CodedKeyframeX(ts);
            if (ts == r.resumeTs)
                *keyframeAt = k;
            b += Tag(kVideo, ts, k);
        } else {
            b += Tag(kVideo, ts, Hex("A3 68 76 63 31") + Be32(ts));
        }
    }
    return b + Tag(kVideo, 2080, r.trailer);
}

const Row kRows[] = {
    {"coded frames", "91", Hex("A1 68 76 63 31 00 00 00 00"), 0, 2000},
    {"coded frames x", "93", Hex("A3 68 76 63 31 00"), 0, 2000},
    {"sequence end after the keyframe", "93", Hex("92 68 76 63 31"), 0, 2000},
    {"sequence end without frame type", "93", Hex("82 68 76 63 31"), 0, 2000},
    {"sequence start after the keyframe", "91", Hex("90 68 76 63 31 01 02 03"), 0, 2000},
    {"metadata after the keyframe", "93", Hex("94 68 76 63 31 02 00 0A"), 0, 2000},
    {"multitrack after the keyframe", "93", Hex("96 68 76 63 31 00"), 0, 2000},
    {"skip one over a sequence end", "91", Hex("92 68 76 63 31"), 1, 1000},
    {"skip two", "93", Hex("94 68 76 63 31 02"), 2, 0},
};

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

class ResumeEnhancedTable : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-resume-enhanced-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_P(ResumeEnhancedTable, PicksACodedKeyframe) {
    const Row &r = GetParam();
    std::string keyframe;
    const std::string bytes = Build(r, &keyframe);
    const std::string path = m_dir + "/part.flv";
    ASSERT_TRUE(WriteFile(path, bytes));
    FILE *file = nullptr;
    ResumeInfo info;
    int skip = r.skip;
    LogCapture log;
    const ResumeOutcome outcome = PrepareResume(path.c_str(), skip, &file, info);
    const std::string text = log.Text();
    if (file != nullptr)
        fclose(file);
    // A resume point at 0 is no resume: the download starts afresh.
    if (r.resumeTs == 0) {
        EXPECT_EQ(outcome, ResumeOutcome::kFresh) << text;
        return;
    }
    ASSERT_EQ(outcome, ResumeOutcome::kResume) << text;
    EXPECT_EQ(info.nResumeTs, r.resumeTs);
    EXPECT_EQ(info.nResumeKeyframeType, kVideo);
    EXPECT_TRUE(std::string(info.keyframe.begin(), info.keyframe.end()) == keyframe);
}

INSTANTIATE_TEST_SUITE_P(Resume, ResumeEnhancedTable, ::testing::ValuesIn(kRows),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

} // namespace
