#ifndef KELVANE_RTMP_CHUNKSTREAM_H
#define KELVANE_RTMP_CHUNKSTREAM_H

// The session's chunk stream: messages cut into chunks on the way out (SendRTMP) and
// reassembled from them on the way in (ReadPacket, ReadPayload), with the state of each
// chunk stream. The CRTMP members behind them are defined in chunkstream.cpp; the
// header bytes themselves are chunkheader's.

#include <cstdint>

namespace RTMP_LIB {

// Number of chunk streams ("channels") tracked per direction.
constexpr int RTMP_CHANNELS = 64;
// Incoming chunk streams above 63 are tracked from their first chunk until Close; past
// this many, a new one ends the session, so a server cannot make us hold state without
// bound.
constexpr int kMaxExtraChunkStreams = 64;
// Chunk payloads with this much still to receive go straight into the message body
// (ReadPayload): servers that set a chunk size of 60000 (several do) or more. Smaller
// ones would make a receive take less than the buffer's refill usually does.
constexpr int kDirectReceiveMin = 32 * 1024;
// The body size field is 24 bits wide.
constexpr uint32_t kMaxBodySize = 0xFFFFFF;

} // namespace RTMP_LIB

#endif
