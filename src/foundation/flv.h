#ifndef KELVANE_FOUNDATION_FLV_H
#define KELVANE_FOUNDATION_FLV_H

// The FLV file format as both the session (aggregate messages carry FLV tags) and the
// tool (the file it writes and reads back) see it: one set of constants and one tag
// header reader, so every walk over tags checks its bounds the same way.

#include <cstddef>
#include <cstdint>

// "FLV", version 1, flags, data offset 9, and the first previous-tag-size 0.
constexpr unsigned int FLV_HEADER_SIZE = 13;
// Tag header: type, 24-bit data size, 24+8-bit timestamp, 24-bit stream id.
constexpr unsigned int FLV_TAG_HEADER_SIZE = 11;
// The previous-tag-size that follows each tag.
constexpr unsigned int FLV_TAG_TRAILER_SIZE = 4;

// FLV tag types (the RTMP message types, unchanged) and the aggregate message type.
constexpr unsigned char FLV_TAG_AUDIO = 8;
constexpr unsigned char FLV_TAG_VIDEO = 9;
constexpr unsigned char FLV_TAG_SCRIPT = 18;
constexpr unsigned char FLV_AGGREGATE = 22;

// Header flags byte: bit 2 audio present, bit 0 video present.
constexpr unsigned char FLV_FLAG_AUDIO = 4;
constexpr unsigned char FLV_FLAG_VIDEO = 1;

// Video frame types (upper bits of a video tag's first data byte).
constexpr unsigned char FLV_FRAME_KEY = 1;
constexpr unsigned char FLV_FRAME_INFO = 5;

// One tag's header, as read from 11 bytes.
struct FlvTagHeader {
    unsigned char type = 0;
    uint32_t dataSize = 0;
    uint32_t totalSize = 0; // header + data + previous-tag-size
    uint32_t timestamp = 0; // 24 bits and the extension byte above them
};

// Reads the tag header at data; false when fewer than 11 bytes are left. Whether the
// whole tag (totalSize) fits is the caller's check: `len < out->totalSize`.
bool ParseFlvTagHeader(const char *data, size_t len, FlvTagHeader *out);

// A tag's timestamp: 24 bits at offset 4, with the byte at offset 7 as its upper 8 bits.
// The caller guarantees the 8 header bytes lie within its buffer.
inline unsigned int FlvTagTimestamp(const char *tag) {
    const unsigned char *p = (const unsigned char *)tag;
    return ((unsigned int)p[7] << 24) | ((unsigned int)p[4] << 16) | ((unsigned int)p[5] << 8) |
           (unsigned int)p[6];
}

// Writes a tag timestamp (24 bits, then the extension byte) into a tag header.
void SetFlvTagTimestamp(char *tag, uint32_t ts);

// The frame type of a video tag's data, in both forms of the first byte: the plain one
// (frame type in bits 7-4) and the extended one (bit 7 set, frame type in bits 6-4);
// 0 for an empty tag.
unsigned char FlvVideoFrameType(const char *data, uint32_t size);

// A video tag that a decoder can start at: a keyframe holding a picture (not the codec
// configuration, the end of a sequence or metadata).
bool FlvIsVideoKeyframe(const char *data, uint32_t size);

// The extended video form: bit 7 of the first byte set, the packet type in bits 3-0 and
// the codec's FourCC in bytes 1-4.
bool FlvIsExtendedVideo(const char *data, uint32_t size);

// An extended video tag's end of a sequence: the publisher says no more pictures follow.
bool FlvIsSequenceEnd(const char *data, uint32_t size);

// An extended video tag's metadata (colour information and the like), not a picture.
bool FlvIsVideoMetadata(const char *data, uint32_t size);

// How long after its decoding time a video tag's picture is presented, in milliseconds
// (B-frames make it positive): AVC and HEVC coded frames carry it as a signed 24-bit
// field, in the plain and the extended form; 0 for every other tag.
int32_t FlvCompositionTime(const char *data, uint32_t size);

// Codec configurations (AAC or AVC sequence headers, the extended form's sequence start):
// servers resend them after a seek or a restart, and they are never a resume point.
bool FlvIsCodecConfiguration(unsigned char type, const char *data, uint32_t size);

#endif
