#include "rtmp/chunkheader.h"

#include "foundation/bytes.h"

namespace RTMP_LIB {

namespace {

constexpr size_t kHeaderSizes[4] = {12, 8, 4, 1};
constexpr size_t kExtendedTimestampSize = 4;

// Peer quirk, decided here only (reader and writer): after a header with an extended
// timestamp, the 1-byte headers of that channel (continuation chunks and messages that
// repeat the header) repeat the 4 extended bytes. That is the usual convention; a few
// peers omit them, and those are not supported. "Carried one" is judged by the stored
// field being 0xFFFFFF or more, since only an extended timestamp can hold such a value.
constexpr bool kType3RepeatsExtendedTimestamp = true;

} // namespace

size_t ChunkHeaderSize(int fmt) {
    return kHeaderSizes[fmt & 3];
}

bool NeedsExtendedTimestamp(uint32_t timestampField) {
    return timestampField >= kExtendedTimestampMarker;
}

size_t ParseChunkHeader(const char *data, size_t len, uint32_t prevField, ChunkHeader *out,
                        size_t *pNeed) {
    *pNeed = 1;
    if (len < 1)
        return 0;
    ChunkHeader h;
    h.fmt = ((unsigned char)data[0] & 0xc0) >> 6;
    h.channel = data[0] & 0x3f;
    const size_t size = ChunkHeaderSize(h.fmt);
    *pNeed = size;
    if (len < size)
        return 0;
    const char *m = data + 1;
    const bool hasField = size >= 4;
    h.timestamp = hasField ? (uint32_t)ReadInt24(m) : prevField;
    if (size >= 8) {
        h.bodySize = (uint32_t)ReadInt24(m + 3);
        h.type = (uint8_t)m[6];
    }
    if (size == 12)
        h.streamId = (uint32_t)ReadInt32LE(m + 7);
    // Headers with a timestamp field read the extended value it announces; a 1-byte
    // header repeats it when the channel's last field announced one.
    h.extended =
        NeedsExtendedTimestamp(h.timestamp) && (hasField || kType3RepeatsExtendedTimestamp);
    if (!h.extended) {
        *out = h;
        return size;
    }
    *pNeed = size + kExtendedTimestampSize;
    if (len < *pNeed)
        return 0;
    if (hasField)
        h.timestamp = (uint32_t)ReadInt32(data + size);
    *out = h;
    return *pNeed;
}

size_t EncodeChunkHeader(const ChunkHeader &h, char *out) {
    const size_t size = ChunkHeaderSize(h.fmt);
    out[0] = (char)((h.fmt << 6) | (h.channel & 0x3f));
    if (size >= 4)
        EncodeInt24(out + 1, (int)(h.extended ? kExtendedTimestampMarker : h.timestamp));
    if (size >= 8) {
        EncodeInt24(out + 4, (int)h.bodySize);
        out[7] = (char)h.type;
    }
    if (size == 12)
        EncodeInt32LE(out + 8, (int)h.streamId);
    if (!h.extended || (size == 1 && !kType3RepeatsExtendedTimestamp))
        return size;
    EncodeInt32(out + size, (int)h.timestamp);
    return size + kExtendedTimestampSize;
}

} // namespace RTMP_LIB
