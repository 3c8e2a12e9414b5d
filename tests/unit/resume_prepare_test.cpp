// The resume preparation on partial files written here, without a server: which keyframe
// it picks, where appending starts and how much of the file counts, above all when the
// file's tail holds no whole tag (torn by a crash or a full disk, or zero-filled).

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

const std::string kHeader = Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00");

std::string Keyframe(uint32_t ts) {
    return Hex("17 01 00 00 00") + Be32(ts);
}

// Metadata, then video and audio every 40 ms to 2040 ms with keyframes at 0, 1000 and
// 2000; keeps where each tag starts and where each keyframe's tag ends.
struct File {
    std::string bytes = kHeader;
    std::vector<size_t> tagStart;
    std::vector<size_t> afterKeyframe; // at 0, 1000 and 2000 ms
    void Add(uint8_t type, uint32_t ts, const std::string &data) {
        tagStart.push_back(bytes.size());
        bytes += Tag(type, ts, data);
    }
    size_t LastTag() const { return tagStart.back(); }
};

File ThreeKeyframes() {
    File f;
    f.Add(kNotify, 0, Hex("02 00 0A") + "onMetaData" + Hex("08 00 00 00 00 00 00 09"));
    for (uint32_t ts = 0; ts <= 2040; ts += 40) {
        if (ts % 1000 == 0) {
            f.Add(kVideo, ts, Keyframe(ts));
            f.afterKeyframe.push_back(f.bytes.size());
        } else {
            f.Add(kVideo, ts, Hex("27 01 00 00 00") + Be32(ts));
        }
        f.Add(kAudio, ts, Hex("AF 01") + Be32(ts));
    }
    return f;
}

struct Row {
    const char *name;
    std::string bytes;
    int skip;
    ResumeOutcome outcome;
    uint32_t resumeTs;     // kResume
    size_t resumePos;      // kResume
    size_t bytesTotal;     // kResume: the usable size
    std::string warning;   // the tail warning's line, "" when there must be none
    std::string errorLine; // kFailed
};

std::string TailWarning(size_t bytes, size_t from) {
    return "WARNING: main, the file ends in " + std::to_string(bytes) +
           " bytes that hold no whole tag (from offset " + std::to_string(from) +
           "), they will be dropped";
}

std::vector<Row> Rows() {
    const File f = ThreeKeyframes();
    const std::string &b = f.bytes;
    const size_t last = f.LastTag();
    const size_t k2000 = f.afterKeyframe[2];
    const size_t k2000Tag = k2000 - Tag(kVideo, 2000, Keyframe(2000)).size();
    // The audio tag after the keyframe at 2000 ms, its previous-tag-size replaced.
    std::string inner = b;
    inner.replace(k2000 + Tag(kAudio, 2000, Hex("AF 01") + Be32(2000)).size() - 4, 4,
                  Hex("80 00 00 01"));
    const ResumeOutcome kResume = ResumeOutcome::kResume;
    return {
        // A whole file takes the quick look only: no warning.
        {"whole file", b, 0, kResume, 2000, k2000, b.size(), "", ""},
        {"torn in the last tag's data", b.substr(0, last + 14), 0, kResume, 2000, k2000, last,
         TailWarning(14, last), ""},
        {"torn in the last tag's header", b.substr(0, last + 5), 0, kResume, 2000, k2000, last,
         TailWarning(5, last), ""},
        {"torn in the last previous-tag-size", b.substr(0, b.size() - 2), 0, kResume, 2000, k2000,
         last, TailWarning(b.size() - 2 - last, last), ""},
        {"4 KiB of zeros after the last tag", b + std::string(4096, '\0'), 0, kResume, 2000, k2000,
         b.size(), TailWarning(4096, b.size()), ""},
        {"last previous-tag-size 0", b.substr(0, b.size() - 4) + Be32(0), 0, kResume, 2000, k2000,
         last, TailWarning(b.size() - last, last), ""},
        // The keyframe itself is torn: the one before it is the last whole one.
        {"torn in the keyframe's previous-tag-size", b.substr(0, k2000 - 1), 0, kResume, 1000,
         f.afterKeyframe[1], k2000Tag, TailWarning(k2000 - 1 - k2000Tag, k2000Tag), ""},
        {"torn tail, skip one", b.substr(0, last + 14), 1, kResume, 1000, f.afterKeyframe[1], last,
         TailWarning(14, last), ""},
        // Nothing but the keyframe at 0 before the tear: a new download.
        {"torn after the first keyframe only", b.substr(0, f.afterKeyframe[0] + 7), 0,
         ResumeOutcome::kFresh, 0, 0, 0, TailWarning(7, f.afterKeyframe[0]), ""},
        {"header then zeros", kHeader + std::string(4096, '\0'), 0, ResumeOutcome::kFailed, 0, 0, 0,
         TailWarning(4096, 13), "ERROR: Couldn't find keyframe to resume from!"},
        // A whole tail with damage further in: the backward walk meets it, as ever, and the
        // size is printed unsigned.
        {"damage behind a whole tail", inner, 0, ResumeOutcome::kFailed, 0, 0, 0, "",
         "ERROR: Last tag size must be greater/equal zero (prevTagSize=2147483649) and smaller "
         "then filesize, corrupt file!"},
    };
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

class PrepareResumeTable : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-prepare-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_P(PrepareResumeTable, PicksTheLastWholeKeyframe) {
    const Row &r = GetParam();
    const std::string path = m_dir + "/part.flv";
    ASSERT_TRUE(WriteFile(path, r.bytes));
    FILE *file = nullptr;
    ResumeInfo info;
    int skip = r.skip;
    LogCapture log;
    const ResumeOutcome outcome = PrepareResume(path.c_str(), skip, &file, info);
    const std::string text = log.Text();
    if (file != nullptr)
        fclose(file);

    EXPECT_EQ(outcome, r.outcome) << text;
    EXPECT_TRUE(ReadFile(path) == r.bytes) << "the partial file was changed";
    if (r.warning.empty()) {
        EXPECT_EQ(text.find("hold no whole tag"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find(r.warning + "\n"), std::string::npos) << text;
    }
    if (!r.errorLine.empty()) {
        EXPECT_NE(text.find(r.errorLine + "\n"), std::string::npos) << text;
    }
    if (r.outcome != ResumeOutcome::kResume)
        return;
    EXPECT_EQ(info.nResumeTs, r.resumeTs);
    EXPECT_EQ(info.nResumePos, (int64_t)r.resumePos);
    EXPECT_EQ(info.nBytesTotal, (uint64_t)r.bytesTotal);
    EXPECT_EQ(info.nResumeKeyframeType, kVideo);
    EXPECT_TRUE(std::string(info.keyframe.begin(), info.keyframe.end()) == Keyframe(r.resumeTs));
    EXPECT_NE(text.find("Last keyframe found at: " + std::to_string(r.resumeTs) + " ms, size: 9"),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Resume, PrepareResumeTable, ::testing::ValuesIn(Rows()),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

} // namespace
