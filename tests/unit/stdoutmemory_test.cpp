// What standard output already holds, noted tag by tag: the keyframe a continuation
// starts from, what it hands on to the resume checks, and which resent tags are dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/wire_builder.h"
#include "tool/stdoutmemory.h"

namespace {

using namespace ktest;

// A tag before it is laid out as bytes. `data` is the body alone; the type and timestamp go into
// the header that FlvTagBytes builds.
struct TagSpec {
    uint8_t type;
    uint32_t ts;
    std::string data;
};

// 0x17 is a keyframe (1) in AVC (7), and the 01 after it marks a picture, not a sequence header.
// The timestamp is repeated in the payload so that each keyframe has a body of its own, and
// comparing bodies shows which one was kept.
TagSpec Key(uint32_t ts) {
    return {kFlvVideo, ts, Hex("17 01 00 00 00") + Be32(ts)};
}
// Differs from Key only in the frame type: 0x27 is an inter frame (2), which nothing can start
// from, so it must not become the kept keyframe.
TagSpec Inter(uint32_t ts) {
    return {kFlvVideo, ts, Hex("27 01 00 00 00") + Be32(ts)};
}
// An AAC frame: AF is the sound format, 01 says raw audio and not a configuration.
TagSpec Audio(uint32_t ts) {
    return {kFlvAudio, ts, Hex("AF 01") + Be32(ts)};
}
// The first byte is the same 0x17 as in Key; only the 00 after it marks a sequence header. Code
// that looked at the frame type alone would take this for a keyframe.
TagSpec AvcConfig(uint32_t ts) {
    return {kFlvVideo, ts, Hex("17 00 00 00 00 01 64 00 1F")};
}
// The AAC counterpart: packet type 00 instead of 01 makes it a configuration.
TagSpec AacConfig(uint32_t ts) {
    return {kFlvAudio, ts, Hex("AF 00 12 10")};
}
// The name is an AMF0 string: marker 02, a 16-bit length, then the text, with an AMF0 null (05) as
// the value. The high length byte is fixed at 00, so names must stay under 256 bytes; "onMetaData"
// gives 02 00 0A.
TagSpec Script(uint32_t ts, const std::string &name) {
    return {kFlvScript, ts,
            Hex("02") + Hex("00") + std::string(1, (char)name.size()) + name + Hex("05")};
}

// The tags follow one another with no FLV file header in front, so a reader of these bytes must be
// told not to expect one.
std::string Laid(const std::vector<TagSpec> &tags) {
    std::string bytes;
    for (const TagSpec &t : tags)
        bytes += FlvTagBytes(t.type, t.ts, t.data);
    return bytes;
}

// Notes all the tags in a single call, so NoteWritten has to walk from tag to tag by itself.
WrittenTags Written(const std::vector<TagSpec> &tags) {
    WrittenTags w;
    std::string bytes = Laid(tags);
    NoteWritten(w, bytes.data(), bytes.size());
    return w;
}

// `keyType` and `keyTs` count only where `keyframe` is true; in the other rows their zeros are
// fillers.
struct KeptRow {
    const char *name;
    std::vector<TagSpec> written;
    bool keyframe;
    uint8_t keyType;
    uint32_t keyTs;
    size_t configs;
    std::string metadataName; // "" when no onMetaData is kept
};

// The bodies are identical and only the timestamps differ, so the limit is reached by counting
// tags, not by different contents.
std::vector<TagSpec> ManyConfigs(size_t n) {
    std::vector<TagSpec> tags;
    for (size_t i = 0; i < n; i++)
        tags.push_back(AvcConfig((uint32_t)i));
    return tags;
}

TEST(StdoutMemory, KeepsTheLastKeyframeTheConfigurationsAndTheFirstMetadata) {
    const KeptRow rows[] = {
        {"nothing written", {}, false, 0, 0, 0, ""},
        {"the last video keyframe",
         {Key(0), Audio(0), Inter(40), Key(1000), Inter(1040), Audio(1040)},
         true,
         kFlvVideo,
         1000,
         0,
         ""},
        {"audio alone: the last audio tag",
         {Audio(0), Audio(23), Audio(46)},
         true,
         kFlvAudio,
         46,
         0,
         ""},
        {"audio before any video counts, after video it does not",
         {Audio(0), Inter(20), Audio(40)},
         true,
         kFlvAudio,
         0,
         0,
         ""},
        {"codec configurations are kept, never the keyframe",
         {AvcConfig(0), AacConfig(0)},
         false,
         0,
         0,
         2,
         ""},
        {"at most kMaxConfigsKept configurations", ManyConfigs(kMaxConfigsKept + 3), false, 0, 0,
         kMaxConfigsKept, ""},
        {"an empty audio tag is no keyframe", {{kFlvAudio, 10, ""}}, false, 0, 0, 0, ""},
        {"the first onMetaData only, other script data never",
         {Script(0, "onCuePoint"), Script(0, "onMetaData"), Key(0)},
         true,
         kFlvVideo,
         0,
         0,
         "onMetaData"},
    };
    for (const KeptRow &row : rows) {
        SCOPED_TRACE(row.name);
        WrittenTags w = Written(row.written);
        EXPECT_EQ(w.bKeyframe, row.keyframe);
        if (row.keyframe) {
            EXPECT_EQ(w.nKeyType, row.keyType);
            EXPECT_EQ(w.nKeyTs, row.keyTs);
            // The memory holds only the body, so the tag it came from is looked up in the input by
            // type and timestamp. With no break, the last match would win if two tags shared both.
            const TagSpec *key = nullptr;
            for (const TagSpec &t : row.written)
                if (t.type == row.keyType && t.ts == row.keyTs)
                    key = &t;
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(std::string(w.key.begin(), w.key.end()), key->data);
        }
        // Only the number of configurations is compared here, not which ones were kept.
        EXPECT_EQ(w.configs.size(), row.configs);
        std::string metadata(w.metadata.begin(), w.metadata.end());
        if (row.metadataName.empty())
            EXPECT_TRUE(metadata.empty());
        else
            EXPECT_EQ(metadata, Script(0, row.metadataName).data);
    }
}

// `written` fills the memory, `resent` is what the server sends again, and `kept` is what must
// still go out.
struct DropRow {
    const char *name;
    std::vector<TagSpec> written;
    std::vector<TagSpec> resent;
    std::vector<std::pair<uint8_t, uint32_t>> kept; // type and timestamp, in order
};

// Video and audio are each measured against the last stamp written of their own kind. In the first
// row these are 120 and 80, so the resent video at 120 is dropped while audio at 120 goes out. The
// first tag past its mark opens that kind for good.
TEST(StdoutMemory, DropsWhatStandardOutputHolds) {
    const DropRow rows[] = {
        {"resent from the keyframe: only what goes past is kept",
         {Key(0), Audio(0), Inter(40), Audio(40), Key(80), Audio(80), Inter(120)},
         {Script(0, "onMetaData"), Key(80), Audio(80), Inter(120), Audio(120), Inter(160)},
         {{kFlvAudio, 120}, {kFlvVideo, 160}}},
        {"script data after media went past is kept",
         {Key(0), Audio(0)},
         {Script(0, "onMetaData"), Key(40), Script(40, "onCuePoint"), Audio(0)},
         {{kFlvVideo, 40}, {kFlvScript, 40}}},
        {"once past, an earlier stamp of that kind is kept",
         {Key(0), Inter(40)},
         {Inter(80), Inter(20)},
         {{kFlvVideo, 80}, {kFlvVideo, 20}}},
        {"each kind goes past on its own",
         {Key(0), Audio(0), Inter(40), Audio(40)},
         {Inter(80), Audio(40), Audio(80), Inter(40)},
         {{kFlvVideo, 80}, {kFlvAudio, 80}, {kFlvVideo, 40}}},
        {"a kind never written is always kept",
         {Audio(0), Audio(40)},
         {Key(0), Audio(40), Audio(60)},
         {{kFlvVideo, 0}, {kFlvAudio, 60}}},
        {"nothing written: only script data before any media is dropped",
         {},
         {Script(0, "onMetaData"), Key(0), Audio(0)},
         {{kFlvVideo, 0}, {kFlvAudio, 0}}},
    };
    for (const DropRow &row : rows) {
        SCOPED_TRACE(row.name);
        WrittenTags w = Written(row.written);
        ResumeInfo resume;
        // Must come before the dropping, which it sets up. Its result is not checked, since the
        // row with nothing written has no keyframe to start from and is still expected to drop
        // script data.
        ContinueStdout(w, resume);
        std::string bytes = Laid(row.resent);
        // The tags that stay are moved to the front of the same buffer and their total size is
        // returned. What lies behind that size is left over and must not be read.
        size_t kept = DropWritten(w, &bytes[0], bytes.size());
        FlvReadOptions options;
        options.header = false;
        FlvFile f = ReadFlv(bytes.substr(0, kept), options);
        ASSERT_TRUE(f.ok) << f.error;
        // An ASSERT, because the loop below indexes `f.tags` by the expected count.
        ASSERT_EQ(f.tags.size(), row.kept.size());
        for (size_t i = 0; i < row.kept.size(); i++) {
            EXPECT_EQ(f.tags[i].type, row.kept[i].first) << i;
            EXPECT_EQ(f.tags[i].timestamp, row.kept[i].second) << i;
        }
    }
}

// A held tag is checked alone, with the same memory as the laid-out ones.
TEST(StdoutMemory, AHeldTagIsCheckedLikeALaidOutOne) {
    // The calls below depend on their order, because AlreadyWritten also records when a kind goes
    // past. Video at 40 is a repeat until 80 has been seen and new afterwards, while audio, not
    // yet past, is still dropped at 0.
    WrittenTags w = Written({Key(0), Audio(0), Inter(40)});
    ResumeInfo resume;
    ContinueStdout(w, resume);
    EXPECT_TRUE(AlreadyWritten(w, kFlvScript, 0));
    EXPECT_TRUE(AlreadyWritten(w, kFlvVideo, 40));
    EXPECT_FALSE(AlreadyWritten(w, kFlvVideo, 80));
    EXPECT_FALSE(AlreadyWritten(w, kFlvVideo, 40)); // video went past
    EXPECT_TRUE(AlreadyWritten(w, kFlvAudio, 0));
    EXPECT_FALSE(AlreadyWritten(w, kFlvScript, 0)); // media went past
}

TEST(StdoutMemory, AContinuationStartsAtTheLastKeyframeWithWhatTheChecksNeed) {
    WrittenTags w = Written({Script(0, "onMetaData"), AvcConfig(0), AacConfig(0), Key(0), Audio(0),
                             Key(2000), Inter(2040)});
    ResumeInfo resume;
    resume.nBytesTotal = 99; // left from an attempt before: replaced whole
    ASSERT_TRUE(ContinueStdout(w, resume));
    // The start is the keyframe at 2000, not the last tag written, the inter frame at 2040.
    // Everything from 2000 on is therefore sent again and has to be dropped.
    EXPECT_EQ(resume.nResumeTs, 2000u);
    EXPECT_EQ(resume.nResumeKeyframeType, kFlvVideo);
    EXPECT_EQ(std::string(resume.keyframe.begin(), resume.keyframe.end()), Key(2000).data);
    EXPECT_EQ(std::string(resume.metadata.begin(), resume.metadata.end()),
              Script(0, "onMetaData").data);
    // The two configurations, in the order they were written.
    ASSERT_EQ(resume.tagsHeld.size(), 2u);
    EXPECT_EQ(resume.tagsHeld[0].type, kFlvVideo);
    EXPECT_EQ(resume.tagsHeld[1].type, kFlvAudio);
    EXPECT_EQ(resume.nBytesTotal, 0u);

    // A second continuation drops the repeats afresh.
    EXPECT_FALSE(AlreadyWritten(w, kFlvVideo, 4000));
    // The call above let video go past. Without the reset made here, the inter frame at 2040 would
    // count as new and be written twice.
    ASSERT_TRUE(ContinueStdout(w, resume));
    EXPECT_TRUE(AlreadyWritten(w, kFlvVideo, 2040));

    // A configuration alone gives no place to start. `resume` still holds the keyframe at 2000
    // from above, so these checks also show that a failed call clears it.
    WrittenTags configsOnly = Written({AvcConfig(0)});
    EXPECT_FALSE(ContinueStdout(configsOnly, resume));
    EXPECT_TRUE(resume.keyframe.empty());
    EXPECT_EQ(resume.nResumeTs, 0u);
    EXPECT_TRUE(resume.tagsHeld.empty());
}

} // namespace
