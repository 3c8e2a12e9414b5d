#include "support/flv_reader.h"

#include <algorithm>

#include "support/process.h"
#include "support/wire_builder.h"

namespace ktest {

namespace {
constexpr size_t kHeaderSize = 9;
constexpr size_t kTagHeaderSize = 11;
constexpr size_t kTrailerSize = 4;

// Big-endian: the bytes 00 01 02 with width 3 give 258. The cast keeps a byte such as FF from
// being sign-extended over the higher bits. There is no bounds check, so callers compare sizes
// first.
uint32_t Be(const std::string &b, size_t pos, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | (uint8_t)b[pos + i];
    return v;
}

// Works on a copy of the partly filled file, so the tags read before the error stay available
// beside it.
FlvFile Fail(FlvFile f, size_t offset, const std::string &what) {
    f.ok = false;
    f.error = what + " at offset " + std::to_string(offset);
    return f;
}
} // namespace

// The codec sits in the low nibble for video and in the high one for audio: 17 00 and AF 00 are
// sequence headers, 17 01 and AF 01 are not.
bool FlvTag::IsSequenceHeader() const {
    if (payload.size() < 2)
        return false;
    const uint8_t first = (uint8_t)payload[0];
    if (type == kFlvVideo)
        return (first & 0x0F) == 7 && payload[1] == 0; // AVC
    if (type == kFlvAudio)
        return (first >> 4) == 10 && payload[1] == 0; // AAC
    return false;
}

int32_t FlvTag::CompositionTime() const {
    if (type != kFlvVideo || payload.size() < 5 || ((uint8_t)payload[0] & 0x0F) != 7 ||
        payload[1] != 1)
        return 0;
    uint32_t v = ((uint32_t)(uint8_t)payload[2] << 16) | ((uint32_t)(uint8_t)payload[3] << 8) |
                 (uint8_t)payload[4];
    return (int32_t)(v << 8) >> 8; // sign-extend the 24 bits
}

int FlvFile::Count(uint8_t type) const {
    int n = 0;
    for (const FlvTag &t : tags)
        n += t.type == type;
    return n;
}

FlvFile ReadFlv(const std::string &b, const FlvReadOptions &options) {
    FlvFile f;
    size_t pos = 0;
    if (options.header) {
        if (b.size() < kHeaderSize || b.compare(0, 3, "FLV") != 0)
            return Fail(f, 0, "no FLV signature");
        f.version = (uint8_t)b[3];
        f.flags = (uint8_t)b[4];
        f.headerSize = Be(b, 5, 4);
        if (f.headerSize < kHeaderSize || f.headerSize > b.size())
            return Fail(f, 5, "bad header size " + std::to_string(f.headerSize));
        // Follows the size stored in the header, so one longer than 9 bytes is skipped whole.
        pos = f.headerSize;
        if (b.size() < pos + kTrailerSize)
            return Fail(f, pos, "missing PreviousTagSize0");
        if (Be(b, pos, 4) != 0)
            return Fail(f, pos, "PreviousTagSize0 is not 0");
        pos += kTrailerSize;
    }
    while (pos < b.size()) {
        if (b.size() - pos < kTagHeaderSize) {
            if (options.allowTruncatedTail) {
                f.truncated = true;
                break;
            }
            return Fail(f, pos, "truncated tag header");
        }
        FlvTag t;
        t.offset = pos;
        // The type is the low five bits; the upper three are dropped.
        t.type = (uint8_t)b[pos] & 0x1F;
        const uint32_t size = Be(b, pos + 1, 3);
        // The fourth byte is the top one, not the lowest: 00 00 01 followed by 01 is 0x01000001,
        // or 16777217 ms.
        t.timestamp = Be(b, pos + 4, 3) | ((uint32_t)(uint8_t)b[pos + 7] << 24);
        t.streamId = Be(b, pos + 8, 3);
        // The trailer counts as part of the tag: 100 bytes of data need 115 here, and a tag that
        // lacks only its last size field is still incomplete.
        if (b.size() - pos < kTagHeaderSize + size + kTrailerSize) {
            if (options.allowTruncatedTail) {
                f.truncated = true;
                break;
            }
            return Fail(f, pos, "truncated tag of " + std::to_string(size) + " bytes");
        }
        t.payload = b.substr(pos + kTagHeaderSize, size);
        const uint32_t prev = Be(b, pos + kTagHeaderSize + size, 4);
        // A wrong size is an error even with allowTruncatedTail, which forgives only missing
        // bytes.
        if (prev != kTagHeaderSize + size)
            return Fail(f, pos + kTagHeaderSize + size,
                        "previous tag size " + std::to_string(prev) + " instead of " +
                            std::to_string(kTagHeaderSize + size));
        pos += kTagHeaderSize + size + kTrailerSize;
        f.tags.push_back(std::move(t));
    }
    f.ok = true;
    return f;
}

FlvFile ReadFlvFile(const std::string &path, const FlvReadOptions &options) {
    return ReadFlv(ReadFile(path), options);
}

std::string FlvHeader(uint8_t flags) {
    return Hex("46 4C 56 01") + std::string(1, (char)flags) + Hex("00 00 00 09 00 00 00 00");
}

// The closing size covers the 11 header bytes and the data, as ReadFlv expects: 5 bytes of data
// give 16.
std::string FlvTagBytes(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32((uint32_t)data.size() + 11);
}

std::vector<FlvTag> MediaTags(const FlvFile &f) {
    std::vector<FlvTag> v;
    for (const FlvTag &t : f.tags)
        if (t.type == kFlvAudio || t.type == kFlvVideo)
            v.push_back(t);
    return v;
}

// When one list is a prefix of the other, the result is the shorter length: 3 tags against 5 give
// 3.
long FirstDifference(const std::vector<FlvTag> &a, const std::vector<FlvTag> &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i].type != b[i].type || a[i].timestamp != b[i].timestamp ||
            a[i].payload != b[i].payload)
            return (long)i;
    return a.size() == b.size() ? -1 : (long)n;
}

} // namespace ktest
