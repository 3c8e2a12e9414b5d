#ifndef KELVANE_RTMP_CHUNKHEADER_H
#define KELVANE_RTMP_CHUNKHEADER_H

// Chunk headers as plain functions on bytes: the session's reader and writer wrap them
// around the socket, and tests state header cases as hex without a server.

#include <cstddef>
#include <cstdint>

namespace RTMP_LIB {

// Largest chunk header: a 3-byte basic header, the 11-byte message header and the
// extended timestamp.
constexpr size_t kMaxChunkHeaderSize = 18;
// Chunk stream ids 2-63 travel in the basic header's first byte; its low 6 bits 0 add
// one byte (ids 64-319), 1 adds two (ids 64-65599, low byte first).
constexpr int kMinTwoByteChunkStream = 64;
constexpr int kMinThreeByteChunkStream = 64 + 256;
// A 24-bit timestamp field of all ones announces a 32-bit extended timestamp after the
// header; 0xFFFFFF itself therefore travels as an extended timestamp too.
constexpr uint32_t kExtendedTimestampMarker = 0xFFFFFF;

// One chunk header. Which fields it carries depends on its format (0: all, 1: no stream
// id, 2: the timestamp only, 3: none); the others continue the channel's last header.
struct ChunkHeader {
    int fmt = 0;
    int channel = 0;
    // Bytes of the basic header as read (1-3); when encoding, 0 picks the shortest form.
    int basicSize = 0;
    uint32_t timestamp = 0; // the timestamp field (extended value when it had one)
    uint32_t bodySize = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
    bool extended = false; // 4 extended timestamp bytes follow (or, format 3, are repeated)
};

// Bytes of the basic header and message header of a format, without the extended
// timestamp, for a 1-byte basic header: 12, 8, 4 or 1.
size_t ChunkHeaderSize(int fmt);

// Bytes of the basic header that starts with first: 1, 2 or 3.
size_t BasicHeaderSize(char first);

// Whether a timestamp field value needs the extended timestamp.
bool NeedsExtendedTimestamp(uint32_t timestampField);

// Decodes the basic header at data[0, len) into out's fmt, channel and basicSize (the
// other fields untouched). Returns its size, 1-3; 0 when len is shorter than that.
size_t ParseBasicHeader(const char *data, size_t len, ChunkHeader *out);

// Parses the chunk header at data[0, len). A format 3 header repeats the extended
// timestamp when the channel's last timestamp field (prevField) announced one.
// Returns the bytes used; 0 when more are needed, with *pNeed the header's whole size.
size_t ParseChunkHeader(const char *data, size_t len, uint32_t prevField, ChunkHeader *out,
                        size_t *pNeed);

// The header format a message goes out with: current.fmt is the one asked for, lowered
// against the channel's previous message (its fields in previous): 1 becomes 2 when body
// size and type repeat, and 2 becomes 3 when the timestamp field repeats too. A full
// header (0), and anything else asked for, stays as asked.
int ChooseHeaderType(const ChunkHeader &previous, const ChunkHeader &current);

// Writes the header (the basic header in h.basicSize bytes or the shortest form for the
// channel, the fields its format carries, and the extended timestamp when h.extended)
// into out, which holds kMaxChunkHeaderSize bytes; returns the bytes written.
size_t EncodeChunkHeader(const ChunkHeader &h, char *out);

} // namespace RTMP_LIB

#endif
