#ifndef KELVANE_TESTS_SUPPORT_FLV_READER_H
#define KELVANE_TESTS_SUPPORT_FLV_READER_H

// A small FLV reader of its own (no code shared with the tool's writer), to compare
// outputs tag by tag. Checks the 9-byte header, PreviousTagSize0 == 0 and every
// previous-tag-size against its tag. FlvHeader and FlvTagBytes write the pieces of the
// files and aggregates a test builds itself.
//
//   ktest::FlvFile f = ktest::ReadFlvFile(path);
//   ASSERT_TRUE(f.ok) << f.error;
//   EXPECT_EQ(f.tags[0].type, ktest::kFlvScript);
//   EXPECT_EQ(f.Count(ktest::kFlvVideo), 3000);

#include <cstdint>
#include <string>
#include <vector>

namespace ktest {

constexpr uint8_t kFlvAudio = 8;
constexpr uint8_t kFlvVideo = 9;
constexpr uint8_t kFlvScript = 18;

struct FlvTag {
    uint8_t type = 0;
    uint32_t timestamp = 0; // 24 bits plus the extension byte
    uint32_t streamId = 0;
    std::string payload;
    size_t offset = 0; // of the tag header in the file

    // Video: frame type 1 in the high nibble of the first payload byte.
    bool IsKeyframe() const {
        return type == kFlvVideo && !payload.empty() && ((uint8_t)payload[0] >> 4) == 1;
    }
    // H.264/AAC sequence headers: packet type byte 0 after the codec byte.
    bool IsSequenceHeader() const;
    // An H.264 frame's composition time (signed 24 bits after the packet type byte):
    // the picture is shown at timestamp + this. 0 for every other tag.
    int32_t CompositionTime() const;
};

struct FlvReadOptions {
    bool header = true;              // false: the bytes start with PreviousTagSize0 (or a tag)
    bool allowTruncatedTail = false; // an incomplete last tag ends reading without error
};

struct FlvFile {
    bool ok = false;
    std::string error; // first problem found, with its offset
    uint8_t version = 0;
    uint8_t flags = 0; // 4 = audio, 1 = video
    uint32_t headerSize = 0;
    std::vector<FlvTag> tags;
    bool truncated = false; // the tail held an incomplete tag (allowTruncatedTail)

    int Count(uint8_t type) const;
};

FlvFile ReadFlv(const std::string &bytes, const FlvReadOptions &options = {});
// Audio and video tags only: what must survive a download unchanged.
std::vector<FlvTag> MediaTags(const FlvFile &f);
// Index of the first tag that differs (type, timestamp or payload), or -1; a shorter
// list differs at its end.
long FirstDifference(const std::vector<FlvTag> &a, const std::vector<FlvTag> &b);
FlvFile ReadFlvFile(const std::string &path, const FlvReadOptions &options = {});

// The 9-byte header with these flags (4 = audio, 1 = video), then PreviousTagSize0.
std::string FlvHeader(uint8_t flags = 5);
// One tag: type, data size, the timestamp's low 24 bits and its upper byte, stream id 0,
// the data, then the previous-tag-size.
std::string FlvTagBytes(uint8_t type, uint32_t ts, const std::string &data);

} // namespace ktest

#endif
