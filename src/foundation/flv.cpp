#include "foundation/flv.h"

namespace {

constexpr unsigned char kSoundFormatAac = 10;
constexpr unsigned char kVideoCodecAvc = 7;
// HEVC in the plain form, as some publishers send it (the same layout as AVC).
constexpr unsigned char kVideoCodecHevcPlain = 12;
// The extended video form: bit 7 of the first byte, the packet type in bits 3-0.
constexpr unsigned char kExtendedVideoBit = 0x80;
constexpr unsigned char kExtendedSequenceStart = 0;
constexpr unsigned char kExtendedCodedFrames = 1;
constexpr unsigned char kExtendedSequenceEnd = 2;
constexpr unsigned char kExtendedCodedFramesX = 3;
constexpr unsigned char kExtendedMetadata = 4;
constexpr unsigned char kExtendedPacketTypeMask = 0x0F;
// The plain AVC and AAC forms: the packet type in the second byte, 0 for configuration.
constexpr unsigned char kPlainSequenceHeader = 0;
constexpr unsigned char kPlainCodedFrames = 1;
// Where the composition time lies: after the codec byte and the packet type (plain), or
// after the first byte and the FourCC (extended).
constexpr uint32_t kPlainCompositionAt = 2;
constexpr uint32_t kExtendedCompositionAt = 5;

uint32_t Be24(const unsigned char *p) {
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | (uint32_t)p[2];
}

int32_t Si24(const unsigned char *p) {
    uint32_t v = Be24(p);
    return (int32_t)(v & 0x800000 ? v | 0xFF000000u : v);
}

bool NamesFourCc(const char *data, const char *fourcc) {
    return data[1] == fourcc[0] && data[2] == fourcc[1] && data[3] == fourcc[2] &&
           data[4] == fourcc[3];
}

} // namespace

bool ParseFlvTagHeader(const char *data, size_t len, FlvTagHeader *out) {
    if (len < FLV_TAG_HEADER_SIZE)
        return false;
    const unsigned char *p = (const unsigned char *)data;
    out->type = p[0];
    out->dataSize = Be24(p + 1);
    // The data size is at most 16777215, so the total peaks at 16777230 and can't overflow 32
    // bits.
    out->totalSize = FLV_TAG_HEADER_SIZE + out->dataSize + FLV_TAG_TRAILER_SIZE;
    out->timestamp = FlvTagTimestamp(data);
    return true;
}

void SetFlvTagTimestamp(char *tag, uint32_t ts) {
    // The top byte goes last, after the lower 24 bits: 0x01020304 is stored as 02 03 04 01.
    tag[4] = (char)((ts >> 16) & 0xFF);
    tag[5] = (char)((ts >> 8) & 0xFF);
    tag[6] = (char)(ts & 0xFF);
    tag[7] = (char)(ts >> 24);
}

unsigned char FlvVideoFrameType(const char *data, uint32_t size) {
    if (size == 0)
        return 0;
    unsigned char first = (unsigned char)data[0];
    if (first & kExtendedVideoBit)
        return (first >> 4) & 0x07;
    return first >> 4;
}

bool FlvIsExtendedVideo(const char *data, uint32_t size) {
    return size > 0 && ((unsigned char)data[0] & kExtendedVideoBit);
}

bool FlvIsSequenceEnd(const char *data, uint32_t size) {
    return FlvIsExtendedVideo(data, size) &&
           ((unsigned char)data[0] & kExtendedPacketTypeMask) == kExtendedSequenceEnd;
}

bool FlvIsVideoMetadata(const char *data, uint32_t size) {
    return FlvIsExtendedVideo(data, size) &&
           ((unsigned char)data[0] & kExtendedPacketTypeMask) == kExtendedMetadata;
}

bool FlvIsVideoKeyframe(const char *data, uint32_t size) {
    if (FlvVideoFrameType(data, size) != FLV_FRAME_KEY)
        return false;
    // An empty tag has frame type 0 and has already returned, so data[0] exists here.
    unsigned char first = (unsigned char)data[0];
    if (first & kExtendedVideoBit) {
        unsigned char packetType = first & kExtendedPacketTypeMask;
        return packetType == kExtendedCodedFrames || packetType == kExtendedCodedFramesX;
    }
    return true;
}

bool FlvIsCodecConfiguration(unsigned char type, const char *data, uint32_t size) {
    if (size == 0)
        return false;
    unsigned char first = (unsigned char)data[0];
    // The type test matters: an AAC audio byte such as AF also has bit 7 set and would otherwise
    // be taken for extended video.
    if (type == FLV_TAG_VIDEO && (first & kExtendedVideoBit))
        return (first & kExtendedPacketTypeMask) == kExtendedSequenceStart;
    if (size < 2 || (unsigned char)data[1] != kPlainSequenceHeader)
        return false;
    // AF 00 as audio matches because the sound format is the upper half (10); 17 00 as video
    // matches because the codec is the lower half (7).
    return (type == FLV_TAG_AUDIO && (first >> 4) == kSoundFormatAac) ||
           (type == FLV_TAG_VIDEO && (first & 0x0F) == kVideoCodecAvc);
}

int32_t FlvCompositionTime(const char *data, uint32_t size) {
    if (size == 0)
        return 0;
    const unsigned char *p = (const unsigned char *)data;
    if (p[0] & kExtendedVideoBit) {
        // Only avc1 and hvc1 coded frames carry the field; coded frames X mean 0.
        if ((p[0] & kExtendedPacketTypeMask) != kExtendedCodedFrames ||
            size < kExtendedCompositionAt + 3 ||
            !(NamesFourCc(data, "avc1") || NamesFourCc(data, "hvc1")))
            return 0;
        return Si24(p + kExtendedCompositionAt);
    }
    unsigned char codec = p[0] & 0x0F;
    if ((codec != kVideoCodecAvc && codec != kVideoCodecHevcPlain) ||
        size < kPlainCompositionAt + 3 || p[1] != kPlainCodedFrames)
        return 0;
    return Si24(p + kPlainCompositionAt);
}
