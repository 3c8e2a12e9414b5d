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

// The format in the basic header's top two bits.
int HeaderFormat(char first) {
    return ((unsigned char)first & 0xc0) >> 6;
}

} // namespace

size_t ChunkHeaderSize(int fmt) {
    return kHeaderSizes[fmt & 3];
}

size_t BasicHeaderSize(char first) {
    const int low = first & 0x3f;
    return low == 0 ? 2 : low == 1 ? 3 : 1;
}

bool NeedsExtendedTimestamp(uint32_t timestampField) {
    return timestampField >= kExtendedTimestampMarker;
}

size_t ParseBasicHeader(const char *data, size_t len, ChunkHeader *out) {
    if (len < 1)
        return 0;
    const size_t basic = BasicHeaderSize(data[0]);
    if (len < basic)
        return 0;
    out->fmt = HeaderFormat(data[0]);
    out->basicSize = (int)basic;
    out->channel = data[0] & 0x3f;
    if (basic >= 2)
        out->channel = kMinTwoByteChunkStream + (unsigned char)data[1];
    if (basic == 3)
        out->channel += (unsigned char)data[2] * 256;
    return basic;
}

size_t ParseChunkHeader(const char *data, size_t len, uint32_t prevField, ChunkHeader *out,
                        size_t *pNeed) {
    *pNeed = 1;
    if (len < 1)
        return 0;
    ChunkHeader h;
    const size_t size = ChunkHeaderSize(HeaderFormat(data[0])) + BasicHeaderSize(data[0]) - 1;
    *pNeed = size;
    if (len < size)
        return 0;
    const char *m = data + ParseBasicHeader(data, len, &h);
    const bool hasField = h.fmt <= 2;
    h.timestamp = hasField ? (uint32_t)ReadInt24(m) : prevField;
    if (h.fmt <= 1) {
        h.bodySize = (uint32_t)ReadInt24(m + 3);
        h.type = (uint8_t)m[6];
    }
    if (h.fmt == 0)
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

int ChooseHeaderType(const ChunkHeader &previous, const ChunkHeader &current) {
    int fmt = current.fmt;
    if (fmt == 1 && previous.bodySize == current.bodySize && previous.type == current.type)
        fmt = 2;
    if (fmt == 2 && previous.timestamp == current.timestamp)
        fmt = 3;
    return fmt;
}

size_t EncodeChunkHeader(const ChunkHeader &h, char *out) {
    int basic = h.basicSize;
    if (basic == 0)
        basic = h.channel < kMinTwoByteChunkStream     ? 1
                : h.channel < kMinThreeByteChunkStream ? 2
                                                       : 3;
    const int fmtBits = (h.fmt & 3) << 6;
    const int above = h.channel - kMinTwoByteChunkStream;
    if (basic == 1) {
        out[0] = (char)(fmtBits | (h.channel & 0x3f));
    } else {
        out[0] = (char)(fmtBits | (basic == 2 ? 0 : 1));
        out[1] = (char)(above & 0xff);
        if (basic == 3)
            out[2] = (char)((above >> 8) & 0xff);
    }
    char *m = out + basic;
    const size_t size = ChunkHeaderSize(h.fmt) + (size_t)basic - 1;
    if (h.fmt <= 2)
        EncodeInt24(m, (int)(h.extended ? kExtendedTimestampMarker : h.timestamp));
    if (h.fmt <= 1) {
        EncodeInt24(m + 3, (int)h.bodySize);
        m[6] = (char)h.type;
    }
    if (h.fmt == 0)
        EncodeInt32LE(m + 7, (int)h.streamId);
    if (!h.extended || (h.fmt == 3 && !kType3RepeatsExtendedTimestamp))
        return size;
    EncodeInt32(out + size, (int)h.timestamp);
    return size + kExtendedTimestampSize;
}

} // namespace RTMP_LIB
