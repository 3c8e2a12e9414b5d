// The seek block as the output uses it: made at the file's start, told of tags,
// brought up to date in place, taken over by a continued file. Files are checked with
// the test support's own reader of the block.

#include "tool/seekmeta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "support/flv_reader.h"
#include "support/seek_block.h"

using namespace ktest;

namespace {

// onMetaData { width: 20 (number), title: "x" (string), duration: 60, filesize: 1 }
const std::string kServerMeta = std::string("\x02\x00\x0aonMetaData", 13) +
                                std::string("\x08\x00\x00\x00\x04", 5) +
                                std::string("\x00\x05width\x00\x40\x34\0\0\0\0\0\0", 16) +
                                std::string("\x00\x05title\x02\x00\x01x", 11) +
                                std::string("\x00\x08"
                                            "duration\x00\x40\x4e\0\0\0\0\0\0",
                                            19) +
                                std::string("\x00\x08"
                                            "filesize\x00\x3f\xf0\0\0\0\0\0\0",
                                            19) +
                                std::string("\x00\x00\x09", 3);

const std::string kKey = std::string("\x17\x01\x00\x00\x00\xAA", 6);
const std::string kInter = std::string("\x27\x01\x00\x00\x00\xBB", 6);
const std::string kAvcConfig = std::string("\x17\x00\x00\x00\x00\x01", 6);
const std::string kAac = std::string("\xAF\x01\x11", 3);

// A file written through a block: the header, the block, then each tag committed as a
// batch of its own, the block updated where it is due (or after every tag).
struct Writer {
    SeekBlock block;
    std::string file = FlvHeader(5);
    std::string pending;
    size_t written = 0;
    int fd = -1;
    std::string path;
    Writer() {
        char name[] = "/tmp/kelvane-seekXXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~Writer() {
        close(fd);
        unlink(path.c_str());
    }
    void Tag(uint8_t type, uint32_t ts, const std::string &data) {
        std::string tag = FlvTagBytes(type, ts, data);
        block.NoteTag(type, ts, data.data(), (uint32_t)data.size(), pending.size());
        pending += tag;
    }
    void Flush(bool always = false) {
        if (!block.Begun()) {
            const std::vector<char> &b = block.Begin((int64_t)file.size());
            file.append(b.data(), b.size());
        }
        int64_t start = (int64_t)file.size();
        file += pending;
        pending.clear();
        block.Commit(start, (int64_t)file.size());
        // What is new goes at the end; the block's updates are its own writes.
        pwrite(fd, file.data() + written, file.size() - written, (off_t)written);
        written = file.size();
        if (always || block.UpdateDue())
            block.Update(fd);
    }
    std::string Bytes() const {
        std::string b(file.size(), '\0');
        pread(fd, &b[0], b.size(), 0);
        return b;
    }
};

TEST(SeekBlock, KeepsTheServerFieldsAndTellsTheTruthAfterEachUpdate) {
    Writer w;
    ASSERT_TRUE(w.block.OfferScript(kServerMeta.data(), (uint32_t)kServerMeta.size()));
    w.Tag(kFlvVideo, 0, kAvcConfig);
    w.Tag(kFlvAudio, 0, kAac);
    w.Tag(kFlvVideo, 0, kKey);
    w.Flush(true);
    EXPECT_EQ(CheckSeekBlock(w.Bytes()), "");
    const uint32_t size = w.block.BlockSize();
    for (uint32_t ts = 40; ts <= 10000; ts += 40) {
        w.Tag(kFlvVideo, ts, ts % 2000 == 0 ? kKey : kInter);
        w.Tag(kFlvAudio, ts, kAac);
        w.Flush();
    }
    w.block.Update(w.fd);
    const std::string file = w.Bytes();
    EXPECT_EQ(CheckSeekBlock(file), "");
    EXPECT_EQ(w.block.BlockSize(), size);
    SeekBlockFacts f = ReadSeekBlock(file);
    EXPECT_EQ(f.times.size(), 6u); // 0, 2, 4, 6, 8, 10 s
    EXPECT_EQ(f.duration, 10.0);
    // The server's own fields, in their order and with their types, then its duration.
    EXPECT_EQ(f.serverFields, kServerMeta.substr(18, 16 + 11));
    ServerFields fields;
    ASSERT_TRUE(ReadServerFields(file.data() + 13 + 11, f.blockSize - 15, &fields));
    EXPECT_EQ(fields.duration, 60.0);
    EXPECT_TRUE(SameServerFields(file.data() + 13 + 11, f.blockSize - 15, kServerMeta.data(),
                                 kServerMeta.size()));
}

TEST(SeekBlock, UpdatesEveryTwoSecondsOfMedia) {
    Writer w;
    w.Tag(kFlvVideo, 0, kKey);
    w.Flush(true);
    for (uint32_t ts = 100; ts <= 7000; ts += 100) {
        w.Tag(kFlvVideo, ts, ts % 1000 == 0 ? kKey : kInter);
        w.Flush();
        SeekBlockFacts f = ReadSeekBlock(w.Bytes());
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_GE(f.duration * 1000.0 + kSeekUpdateMs, (double)ts) << ts;
        EXPECT_EQ(CheckSeekBlock(w.Bytes(), kSeekUpdateMs), "") << ts;
    }
}

TEST(SeekBlock, WithoutServerMetadataNamesTheCodecs) {
    Writer w;
    w.Tag(kFlvVideo, 0, kAvcConfig);
    w.Tag(kFlvAudio, 0, kAac);
    w.Tag(kFlvVideo, 0, kKey);
    w.Flush(true);
    const std::string file = w.Bytes();
    EXPECT_EQ(CheckSeekBlock(file), "");
    EXPECT_NE(file.find(std::string("\x00\x0cvideocodecid\x00\x40\x1c", 18)), std::string::npos);
    EXPECT_NE(file.find(std::string("\x00\x0c"
                                    "audiocodecid\x00\x40\x24",
                                    18)),
              std::string::npos);
    ServerFields fields;
    ASSERT_TRUE(ReadServerFields(file.data() + 24, ReadSeekBlock(file).blockSize - 15, &fields));
    EXPECT_TRUE(fields.bSynthesized);
}

TEST(SeekBlock, AFullIndexDropsEveryOtherEntryAndStaysBounded) {
    SeekBlock block;
    block.Begin(13);
    uint64_t pos = 100000;
    const uint32_t keyframes = 3 * kSeekCapacity + 5;
    for (uint32_t i = 0; i < keyframes; i++, pos += 1000) {
        block.NoteTag(kFlvVideo, i * 2000, kKey.data(), (uint32_t)kKey.size(), 0);
        block.Commit((int64_t)pos, (int64_t)pos + 1000);
        ASSERT_LE(block.Points().size(), (size_t)kSeekCapacity);
    }
    EXPECT_EQ(block.Step(), 4u);
    ASSERT_EQ(block.Points().size(), (size_t)(keyframes + 3) / 4); // every fourth
    for (size_t i = 0; i < block.Points().size(); i++)
        EXPECT_EQ(block.Points()[i].ts, (uint32_t)(i * 4 * 2000)) << i;
}

// A file cut after a keyframe (as a resume or a retry cuts it; --skip cuts further
// back) and continued through the block taken over: the same block as a download that
// never stopped.
struct ContinueCase {
    const char *name;
    uint32_t keyframes; // in the whole download
    uint32_t written;   // the partial file holds the keyframes up to this one
    uint32_t updated;   // its block was last brought up to date after this one
    uint32_t cutAfter;  // it is continued after this keyframe's tag
};

class SeekBlockContinued : public ::testing::TestWithParam<ContinueCase> {};

TEST_P(SeekBlockContinued, EndsWithTheBlockOfAnUninterruptedDownload) {
    const ContinueCase &c = GetParam();
    Writer whole, part;
    for (Writer *w : {&whole, &part})
        w->block.OfferScript(kServerMeta.data(), (uint32_t)kServerMeta.size());
    for (uint32_t i = 0; i < c.keyframes; i++) {
        whole.Tag(kFlvVideo, i * 2000, kKey);
        whole.Flush(true);
        whole.Tag(kFlvVideo, i * 2000 + 1000, kInter);
        whole.Flush(true);
    }
    int64_t cut = 0;
    for (uint32_t i = 0; i <= c.written; i++) {
        part.Tag(kFlvVideo, i * 2000, kKey);
        part.Flush(i <= c.updated);
        if (i == c.cutAfter)
            cut = (int64_t)part.file.size();
        part.Tag(kFlvVideo, i * 2000 + 1000, kInter);
        part.Flush(i <= c.updated);
    }
    FILE *f = fopen(part.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    SeekBlock continued;
    ASSERT_TRUE(continued.Adopt(f, 13, cut));
    fclose(f);
    ASSERT_EQ(ftruncate(part.fd, cut), 0);
    part.file = part.Bytes().substr(0, (size_t)cut);
    part.written = (size_t)cut;
    part.block = continued;
    part.Tag(kFlvVideo, c.cutAfter * 2000 + 1000, kInter);
    part.Flush(true);
    for (uint32_t i = c.cutAfter + 1; i < c.keyframes; i++) {
        part.Tag(kFlvVideo, i * 2000, kKey);
        part.Flush(true);
        part.Tag(kFlvVideo, i * 2000 + 1000, kInter);
        part.Flush(true);
    }
    EXPECT_EQ(CheckSeekBlock(part.Bytes()), "");
    EXPECT_TRUE(part.Bytes() == whole.Bytes()) << "the continued file differs";
}

constexpr uint32_t kC = kSeekCapacity;

INSTANTIATE_TEST_SUITE_P(
    SeekBlock, SeekBlockContinued,
    ::testing::Values(ContinueCase{"BlockUpToDate", 20, 12, 12, 12},
                      ContinueCase{"BlockBehindByThreeKeyframes", 20, 12, 9, 12},
                      ContinueCase{"UpdatedOnlyAtTheStart", 20, 12, 0, 12},
                      ContinueCase{"CutFurtherBack", 20, 15, 15, 11},
                      ContinueCase{"AfterAThinning", kC + 40, kC + 20, kC + 18, kC + 20},
                      ContinueCase{"CutBackAcrossAThinning", kC + 40, kC + 30, kC + 30, kC - 10}),
    [](const ::testing::TestParamInfo<ContinueCase> &i) { return std::string(i.param.name); });

} // namespace
