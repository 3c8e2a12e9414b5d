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

uint32_t Be24(const char *p) {
    const unsigned char *u = (const unsigned char *)p;
    return ((uint32_t)u[0] << 16) | ((uint32_t)u[1] << 8) | (uint32_t)u[2];
}

uint32_t Be32(const char *p) {
    const unsigned char *u = (const unsigned char *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) |
           (uint32_t)u[3];
}

void PutBe24(char *p, uint32_t v) {
    p[0] = (char)((v >> 16) & 0xff);
    p[1] = (char)((v >> 8) & 0xff);
    p[2] = (char)(v & 0xff);
}

void PutBe32(char *p, uint32_t v) {
    p[0] = (char)((v >> 24) & 0xff);
    PutBe24(p + 1, v);
}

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
    h.timestamp = hasField ? Be24(m) : prevField;
    if (size >= 8) {
        h.bodySize = Be24(m + 3);
        h.type = (uint8_t)m[6];
    }
    if (size == 12)
        h.streamId = (uint32_t)ReadInt32LE(m + 7);
    // Headers with a timestamp field read the extended value it announces; a 1-byte
    // header repeats it when the channel's last field announced one.
    h.extended = NeedsExtendedTimestamp(h.timestamp) && (hasField || kType3RepeatsExtendedTimestamp);
    if (!h.extended) {
        *out = h;
        return size;
    }
    *pNeed = size + kExtendedTimestampSize;
    if (len < *pNeed)
        return 0;
    if (hasField)
        h.timestamp = Be32(data + size);
    *out = h;
    return *pNeed;
}

size_t EncodeChunkHeader(const ChunkHeader &h, char *out) {
    const size_t size = ChunkHeaderSize(h.fmt);
    out[0] = (char)((h.fmt << 6) | (h.channel & 0x3f));
    if (size >= 4)
        PutBe24(out + 1, h.extended ? kExtendedTimestampMarker : h.timestamp);
    if (size >= 8) {
        PutBe24(out + 4, h.bodySize);
        out[7] = (char)h.type;
    }
    if (size == 12)
        EncodeInt32LE(out + 8, (int)h.streamId);
    if (!h.extended || (size == 1 && !kType3RepeatsExtendedTimestamp))
        return size;
    PutBe32(out + size, h.timestamp);
    return size + kExtendedTimestampSize;
}

} // namespace RTMP_LIB
