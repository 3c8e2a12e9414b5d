// The continuation of a cut download, without a server: what the next attempt asks
// for and where its output goes, for a live recording, a recorded stream on standard
// output or split into parts, and one in a file read back from its last keyframe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wire_builder.h"
#include "tool/continuation.h"

namespace {

using namespace ktest;

std::string Key(uint32_t ts) {
    return FlvTagBytes(kFlvVideo, ts, Hex("17 01 00 00 00") + Be32(ts));
}
std::string Inter(uint32_t ts) {
    return FlvTagBytes(kFlvVideo, ts, Hex("27 01 00 00 00") + Be32(ts));
}
std::string Config() {
    return FlvTagBytes(kFlvVideo, 0, Hex("17 00 00 00 00 01 64 00 1F"));
}

// Video every 40 ms from 0 to lastMs, keyframes every second.
std::string Stream(uint32_t lastMs) {
    std::string tags = Config();
    for (uint32_t ts = 0; ts <= lastMs; ts += 40)
        tags += ts % 1000 == 0 ? Key(ts) : Inter(ts);
    return tags;
}

// Where the keyframe tag at ts ends in FlvHeader() + Stream(...).
size_t AfterKey(const std::string &file, uint32_t ts) {
    std::string key = Key(ts);
    return file.find(key) + key.size();
}

enum class Kind { kLive, kStdout, kSplit, kFile };

struct Row {
    const char *name;
    Kind kind;
    bool media;            // the output holds media of this run
    bool timelineSeen;     // live: a tag went out
    std::string written;   // kStdout, kSplit: the tags standard output got
    std::string file;      // kFile: the file as this run left it
    bool ok;               // PrepareContinuation's result
    bool resuming;         // the next attempt continues from a keyframe
    uint32_t seekMs;       // the play start asked for next
    bool gapRetried;       // the request just before the keyframe still counted as made
    bool dropWritten;      // standard output's repeats dropped
    bool followLast;       // live: the timeline follows the last tag
    int64_t cutAt;         // kFile: where the file is cut before the next tag, -1: no cut
    uint64_t bytesTotal;   // kFile: the count shown before the next tag
    std::string errorLine; // "" when nothing is logged at ERROR
};

constexpr uint32_t kEarlierSeekMs = 777; // what the attempt before asked for

std::vector<Row> Rows() {
    const std::string file = FlvHeader() + Stream(2040);
    const std::string firstKeyOnly = FlvHeader() + Stream(960);
    const std::string zeros = FlvHeader() + std::string(4096, '\0');
    return {
        {"live: the timeline follows its last tag", Kind::kLive, true, true, "", "", true, false,
         kEarlierSeekMs, true, false, true, -1, 0, ""},
        {"live, nothing out yet: a new timeline", Kind::kLive, false, false, "", "", true, false,
         kEarlierSeekMs, true, false, false, -1, 0, ""},
        {"recorded, nothing written: the same start again", Kind::kStdout, false, false, "", "",
         true, false, kEarlierSeekMs, true, false, false, -1, 0, ""},
        {"standard output: from the last keyframe written", Kind::kStdout, true, false,
         Stream(1080), "", true, true, 1000, false, true, false, -1, 0, ""},
        {"standard output without a keyframe: a start over, its repeats dropped", Kind::kStdout,
         true, false, Config(), "", true, false, kEarlierSeekMs, false, true, false, -1, 0, ""},
        {"split into parts: as standard output", Kind::kSplit, true, false, Stream(2040), "", true,
         true, 2000, false, true, false, -1, 0, ""},
        {"file: from its last keyframe, cut after it", Kind::kFile, true, false, "", file, true,
         true, 2000, false, false, false, (int64_t)AfterKey(file, 2000), file.size(), ""},
        {"file with only its first keyframe: started again", Kind::kFile, true, false, "",
         firstKeyOnly, true, false, 0, false, false, false, 0, FLV_HEADER_SIZE, ""},
        {"file that cannot be read back: the run ends", Kind::kFile, true, false, "", zeros, false,
         false, kEarlierSeekMs, false, false, false, -1, 0,
         "ERROR: main, couldn't continue PATH from its last keyframe"},
    };
}

class Continuation : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-continuation-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_F(Continuation, TheNextAttemptContinuesWhatThisRunWrote) {
    int index = 0;
    for (const Row &row : Rows()) {
        SCOPED_TRACE(row.name);
        std::string path = m_dir + "/out" + std::to_string(index++) + ".flv";
        DownloadSettings s;
        s.bLive = row.kind == Kind::kLive;
        s.bToStdout = row.kind == Kind::kLive || row.kind == Kind::kStdout;
        if (row.kind == Kind::kSplit)
            s.nSplitSize = 1 << 20;
        s.strOutFile = &path[0];
        s.nRetries = 3;

        Download dl;
        dl.buffer = (char *)calloc(1, DOWNLOAD_BUFFER_SIZE);
        ASSERT_NE(dl.buffer, nullptr);
        dl.nSeekMs = kEarlierSeekMs;
        dl.bGapRetried = true;
        dl.timeline.bSeen = row.timelineSeen;
        if (row.kind == Kind::kFile) {
            ASSERT_TRUE(WriteFile(path, row.file));
            ASSERT_TRUE(OpenOutput(s, dl));
        }
        dl.out.bMediaInFile = row.media;
        NoteWritten(dl.written, row.written.data(), row.written.size());

        ResumeInfo resume;
        LogCapture log;
        EXPECT_EQ(PrepareContinuation(s, dl, resume), row.ok);
        EXPECT_TRUE(dl.bContinuing);
        EXPECT_EQ(dl.bResuming, row.resuming);
        EXPECT_EQ(dl.nSeekMs, row.seekMs);
        EXPECT_EQ(dl.bGapRetried, row.gapRetried);
        EXPECT_EQ(dl.bDropWritten, row.dropWritten);
        EXPECT_EQ(dl.timeline.bFollowLast, row.followLast);
        // The resume checks of the next attempt start from where it asks.
        if (row.resuming) {
            EXPECT_EQ(resume.nResumeTs, row.seekMs);
        }
        if (row.kind == Kind::kFile && row.ok) {
            EXPECT_TRUE(dl.out.bCutPending);
            EXPECT_EQ(dl.out.nCutAt, row.cutAt);
            EXPECT_EQ(dl.nBytesTotal, row.bytesTotal);
            EXPECT_EQ(dl.bCountFollowsCut, row.resuming);
            EXPECT_GE(dl.out.fd, 0);
        }
        // Nothing changes in a file before the next attempt's first tag.
        if (row.kind == Kind::kFile) {
            EXPECT_EQ(ReadFile(path), row.file);
        }
        std::string errors;
        for (const std::string &line : log.Lines())
            if (line.rfind("ERROR: main", 0) == 0)
                errors += line;
        std::string expected = row.errorLine;
        if (expected.find("PATH") != std::string::npos)
            expected.replace(expected.find("PATH"), 4, path);
        EXPECT_EQ(errors, expected);

        CloseOutput(dl);
        free(dl.buffer);
    }
}

} // namespace
