#include "rtmp/chunkstream.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "rtmp/chunkheader.h"
#include "rtmp/rtmp.h"

namespace RTMP_LIB {

const int CRTMP::packetSize[4] = {12, 8, 4, 1};

namespace {

// A read cut short by a planned end or by the user is not an error of the stream.
bool EndedOnPurpose(const CRTMP &r) {
    return IsEndOnPurpose(r.m_outcome.end);
}

// The chunk header fields of a message, its format as the packet asks.
ChunkHeader HeaderOf(const RTMPPacket &packet) {
    ChunkHeader h;
    h.fmt = packet.m_nHeaderType;
    h.channel = packet.m_nChannel;
    h.timestamp = packet.m_nInfoField1;
    h.bodySize = packet.m_nBodySize;
    h.type = packet.m_nPacketType;
    h.streamId = packet.m_nInfoField2;
    h.extended = NeedsExtendedTimestamp(h.timestamp);
    return h;
}

// ReadPacket's steps, in the order of its reads: the basic header, the rest of the
// header with the extended timestamp, one chunk of the body. Their lines name it.
constexpr char kReadPacket[] = "ReadPacket";

void LogHeaderReadFailure(const CRTMP &r, const char *header) {
    if (!EndedOnPurpose(r))
        Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet header. type: %x", kReadPacket,
            (int)(signed char)header[0]);
}

// The basic header into header, decoded into *pH. Ids 64 and above take one or two more
// bytes, read before the message header; ids below keep the one-byte read pattern.
bool ReadBasicHeader(CRTMP &r, char *header, ChunkHeader *pH) {
    if (r.ReadN(header, 1) != 1) {
        if (!EndedOnPurpose(r))
            Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet header", kReadPacket);
        return false;
    }
    const int more = (int)BasicHeaderSize(header[0]) - 1;
    if (more > 0 && r.ReadN(header + 1, more) != more) {
        LogHeaderReadFailure(r, header);
        return false;
    }
    ParseBasicHeader(header, (size_t)more + 1, pH);
    return true;
}

// A header shorter than the full one continues the channel: the packet takes the
// channel's fields, and any partial body.
void ContinueChannel(const ChunkHeader &h, RTMPPacket &state, RTMPPacket &packet) {
    packet.m_nHeaderType = (uint8_t)h.fmt;
    packet.m_nChannel = h.channel;
    if (h.fmt == 0) {
        packet.m_bHasAbsTimestamp = true;
        return;
    }
    packet.FreePacketHeader();
    packet = state;
    state.m_body = nullptr;
}

// The rest of the header, then the extended timestamp if the header announces one
// (a 1-byte header: if the channel's last field did); *pH holds the basic header and
// receives the whole one.
bool ReadMessageHeader(CRTMP &r, char *header, RTMPPacket &packet, ChunkHeader *pH) {
    size_t have = (size_t)pH->basicSize, need = 0;
    const size_t withoutExtended = ChunkHeaderSize(pH->fmt) + have - 1;
    while (ParseChunkHeader(header, have, packet.m_nInfoField1, pH, &need) == 0) {
        const int more = (int)(need - have);
        if (r.ReadN(header + have, more) == more) {
            have = need;
            continue;
        }
        if (have < withoutExtended) {
            LogHeaderReadFailure(r, header);
            return false;
        }
        if (!EndedOnPurpose(r))
            Log(LOG_LEVEL_ERROR, "%s, failed to read extended timestamp", kReadPacket);
        packet.FreePacketHeader();
        return false;
    }
    return true;
}

// The fields the header carries. One with a body size begins a message: a message
// still in progress on the channel is abandoned.
void ApplyHeader(const ChunkHeader &h, RTMPPacket &state, RTMPPacket &packet) {
    if (h.fmt <= 2)
        packet.m_nInfoField1 = h.timestamp;
    if (h.fmt <= 1) {
        packet.m_nBodySize = h.bodySize;
        packet.m_nBytesRead = 0;
        packet.FreePacketHeader();
        state.FreePacketHeader();
        packet.m_nPacketType = h.type;
    }
    if (h.fmt == 0)
        packet.m_nInfoField2 = h.streamId;
}

// One chunk of the body, at most the chunk size, into its place; the body is allocated
// at the message's first chunk.
bool ReadChunkBody(CRTMP &r, RTMPPacket &packet) {
    if (packet.m_nBodySize > 0 && packet.m_body == nullptr) {
        // Not zero-filled: the chunks fill every byte before the message is handed out,
        // and a body that stays partial is released unread.
        if (!packet.AllocPacket((int)packet.m_nBodySize, false)) {
            Log(LOG_LEVEL_DEBUG, "%s, failed to allocate packet", kReadPacket);
            return false;
        }
    }
    // Guarded here as well as where the server's chunk size is applied: a chunk size that
    // cannot carry a byte would make every later read misplaced.
    if (r.m_nChunkSize <= 0) {
        Log(LOG_LEVEL_ERROR, "%s, invalid chunk size: %d", kReadPacket, r.m_nChunkSize);
        packet.FreePacketHeader();
        r.Close();
        return false;
    }
    uint32_t nToRead = packet.m_nBodySize - packet.m_nBytesRead;
    if (nToRead > (uint32_t)r.m_nChunkSize)
        nToRead = (uint32_t)r.m_nChunkSize;
    if (r.ReadPayload(packet.m_body + packet.m_nBytesRead, (int)nToRead) != (int)nToRead) {
        if (!EndedOnPurpose(r))
            Log(LOG_LEVEL_ERROR, "%s, failed to read RTMP packet body. len: %lu", kReadPacket,
                (unsigned long)packet.m_nBodySize);
        packet.FreePacketHeader();
        return false;
    }
    packet.m_nBytesRead += nToRead;
    return true;
}

// The chunk's state becomes the channel's. A complete message gets its absolute
// timestamp and keeps its body; a partial one leaves its body with the channel.
void FinishChunk(RTMPPacket &state, int &channelTimestamp, RTMPPacket &packet) {
    state = packet;
    if (!packet.IsReady()) {
        packet.m_body = nullptr;
        return;
    }
    packet.m_nTimeStamp = packet.m_nInfoField1;
    if (!packet.m_bHasAbsTimestamp)
        packet.m_nTimeStamp += (uint32_t)channelTimestamp;
    channelTimestamp = (int)packet.m_nTimeStamp;
    state.m_body = nullptr;
    state.m_nBytesRead = 0;
    state.m_bHasAbsTimestamp = false;
}

} // namespace

// A large chunk payload (servers that set a large chunk size) goes straight into the
// message body once the receive buffer is drained, which saves copying it out of the
// buffer. Only payloads of kDirectReceiveMin bytes or more take this road, so a receive
// still takes a large piece at a time. Reads, waits and the bytes read report are
// those of ReadN: the report is judged once the read has all its bytes, and before a
// read that got part of them waits for the rest.
int CRTMP::ReadPayload(char *buffer, int n) {
    if (n - m_nBufferSize < kDirectReceiveMin)
        return ReadN(buffer, n);
    // Its messages are ReadN's: to the user this is the same read.
    static const char kFunction[] = "ReadN";
    int nHandedOut = 0, nCounted = 0;
    if (m_nBufferSize > 0) {
        nHandedOut = m_nBufferSize;
        memcpy(buffer, m_pBufferStart, (size_t)nHandedOut);
        m_pBufferStart += nHandedOut;
        m_nBufferSize = 0;
    }
    while (nHandedOut < n && IsConnected()) {
        const ssize_t nBytes = ReceiveForRead(kFunction, buffer + nHandedOut,
                                              (size_t)(n - nHandedOut), nHandedOut, &nCounted);
        if (nBytes < 0)
            return 0;
        if (nBytes == 0)
            break;
        nHandedOut += (int)nBytes;
    }
    if (IsConnected())
        CountBytesHandedOut(nHandedOut - nCounted);
    return nHandedOut;
}

bool CRTMP::SendRTMP(RTMPPacket &packet) {
    if (packet.m_nChannel >= RTMP_CHANNELS) {
        Log(LOG_LEVEL_ERROR, "%s, channel out of range: %d", __FUNCTION__, packet.m_nChannel);
        return false;
    }
    if (packet.m_nBodySize > kMaxBodySize) {
        Log(LOG_LEVEL_ERROR, "%s, body too large: %lu bytes", __FUNCTION__,
            (unsigned long)packet.m_nBodySize);
        return false;
    }
    const bool isInvoke = packet.m_nPacketType == RTMP_PACKET_TYPE_INVOKE;
    // The server sets the chunk size; a value that cannot cut anything is refused here
    // before a byte is written, so the writer never loops on it.
    if (isInvoke && m_nChunkSize <= 0) {
        Log(LOG_LEVEL_ERROR, "%s, invalid chunk size: %d", __FUNCTION__, m_nChunkSize);
        return false;
    }
    ChunkHeader h = HeaderOf(packet);
    packet.m_nHeaderType = (uint8_t)ChooseHeaderType(HeaderOf(m_vecChannelsOut[h.channel]), h);
    if (packet.m_nHeaderType > 3) {
        Log(LOG_LEVEL_ERROR, "sanity failed!! tring to send header of type: 0x%02x.",
            packet.m_nHeaderType);
        return false;
    }
    h.fmt = packet.m_nHeaderType;
    char header[kMaxChunkHeaderSize];
    const size_t nSize = EncodeChunkHeader(h, header);
    // Continuation chunks: a 1-byte header of the channel (a 1-byte header is only chosen
    // for an equal timestamp field, so it repeats the extended field exactly when this
    // message carries one).
    ChunkHeader continuation = h;
    continuation.fmt = 3;
    char separator[kMaxChunkHeaderSize];
    const size_t separatorSize = EncodeChunkHeader(continuation, separator);
    // Header and chunks leave in one write: as separate small writes, Nagle's algorithm
    // and the server's delayed acknowledgement held each message back by up to 40 ms.
    std::vector<char> wire(header, header + nSize);
    wire.reserve(nSize + packet.m_nBodySize + 16);
    uint32_t left = packet.m_nBodySize;
    const char *body = packet.m_body;
    while (left > 0) {
        uint32_t chunk = left;
        if (isInvoke && (uint32_t)m_nChunkSize < chunk)
            chunk = (uint32_t)m_nChunkSize;
        wire.insert(wire.end(), body, body + chunk);
        body += chunk;
        left -= chunk;
        if (left > 0)
            wire.insert(wire.end(), separator, separator + separatorSize);
    }
    if (!WriteN(wire.data(), (int)wire.size())) {
        Log(LOG_LEVEL_WARNING, "%s: couldn't send rtmp header", __FUNCTION__);
        return false;
    }

    if (isInvoke) {
        // The method name opens the body as an AMF0 string: marker, 16-bit length, text.
        std::string method;
        if (packet.m_nBodySize >= 3) {
            unsigned int len = (unsigned short)ReadInt16(packet.m_body + 1);
            if (3 + len <= packet.m_nBodySize)
                method = ReadString(packet.m_body + 1);
        }
        m_vecMethodCalls.push_back(method);
    }
    RTMPPacket &out = m_vecChannelsOut[packet.m_nChannel];
    out = packet;
    out.m_body = nullptr;
    return true;
}

bool CRTMP::ChannelIn(int channel, RTMPPacket **ppState, int **ppTimestamp) {
    if (channel < RTMP_CHANNELS) {
        *ppState = &m_vecChannelsIn[channel];
        *ppTimestamp = &m_channelTimestamp[channel];
        return true;
    }
    auto it = m_extraChannelsIn.find(channel);
    if (it == m_extraChannelsIn.end()) {
        if ((int)m_extraChannelsIn.size() >= kMaxExtraChunkStreams) {
            Log(LOG_LEVEL_ERROR, "ReadPacket, too many chunk streams: %d", channel);
            CloseFor(SessionEnd::kSocketError, EPROTO);
            return false;
        }
        it = m_extraChannelsIn.emplace(channel, ExtraChannelIn()).first;
        it->second.packet.m_nChannel = channel;
    }
    *ppState = &it->second.packet;
    *ppTimestamp = &it->second.timestamp;
    return true;
}

bool CRTMP::ReadPacket(RTMPPacket &packet) {
    char header[kMaxChunkHeaderSize];
    ChunkHeader h;
    if (!ReadBasicHeader(*this, header, &h))
        return false;
    RTMPPacket *pState = nullptr;
    int *pTimestamp = nullptr;
    if (!ChannelIn(h.channel, &pState, &pTimestamp))
        return false;
    ContinueChannel(h, *pState, packet);
    if (!ReadMessageHeader(*this, header, packet, &h))
        return false;
    ApplyHeader(h, *pState, packet);
    if (!ReadChunkBody(*this, packet))
        return false;
    FinishChunk(*pState, *pTimestamp, packet);
    return true;
}

} // namespace RTMP_LIB
