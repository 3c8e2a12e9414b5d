#ifndef KELVANE_RTMP_RTMPPACKET_H
#define KELVANE_RTMP_RTMPPACKET_H

#include <cstdint>

namespace RTMP_LIB {

// RTMP message types.
enum {
    RTMP_PACKET_TYPE_CHUNK_SIZE = 0x01,
    RTMP_PACKET_TYPE_BYTES_READ_REPORT = 0x03,
    RTMP_PACKET_TYPE_PING = 0x04,
    RTMP_PACKET_TYPE_SERVER_BW = 0x05,
    RTMP_PACKET_TYPE_CLIENT_BW = 0x06,
    RTMP_PACKET_TYPE_AUDIO = 0x08,
    RTMP_PACKET_TYPE_VIDEO = 0x09,
    RTMP_PACKET_TYPE_FLEX_STREAM_SEND = 0x0F,
    RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT = 0x10,
    RTMP_PACKET_TYPE_FLEX_MESSAGE = 0x11,
    RTMP_PACKET_TYPE_NOTIFY = 0x12,
    RTMP_PACKET_TYPE_SHARED_OBJECT = 0x13,
    RTMP_PACKET_TYPE_INVOKE = 0x14,
    RTMP_PACKET_TYPE_FLV = 0x16,
};

// Chunk header types: 12-, 8-, 4- and 1-byte headers.
enum {
    RTMP_PACKET_SIZE_LARGE = 0,
    RTMP_PACKET_SIZE_MEDIUM = 1,
    RTMP_PACKET_SIZE_SMALL = 2,
    RTMP_PACKET_SIZE_MINIMUM = 3,
};

// One RTMP message: chunk header fields, absolute timestamp and body.
// Copies share the body pointer; whoever copies sets one pointer to null so that
// exactly one packet owns each buffer.
class RTMPPacket {
  public:
    RTMPPacket();
    virtual ~RTMPPacket();
    RTMPPacket(const RTMPPacket &other) = default;
    RTMPPacket &operator=(const RTMPPacket &other);

    void Reset();
    bool IsReady() const { return m_nBytesRead == m_nBodySize; }
    // Bodies are zero-filled unless the caller fills every byte before anyone reads it.
    bool AllocPacket(int size, bool bZeroFill = true);
    // Hands the body to the caller, who gives it back with ReleaseBody once done with it
    // (the output writes large bodies from where they lie). The packet keeps no body.
    char *TakeBody(uint32_t *pnCapacity);
    void FreePacketHeader();
    void FreePacket();
    void Dump();

    uint8_t m_nHeaderType; // chunk header format 0-3 (RTMP_PACKET_SIZE_*)
    uint8_t m_nPacketType; // message type (RTMP_PACKET_TYPE_*)
    int m_nChannel;        // chunk stream id (0-65599)
    // The chunk header's timestamp field as it travels: absolute after a format 0
    // header, a difference to the channel's last message after formats 1 and 2, and
    // repeated unchanged by format 3. m_nTimeStamp holds the absolute value.
    uint32_t m_nInfoField1;
    uint32_t m_nInfoField2;  // the message stream id (0 for control, the play stream's id)
    bool m_bHasAbsTimestamp; // m_nInfoField1 is absolute (a format 0 header)
    uint32_t m_nTimeStamp;   // absolute timestamp in ms, once the message is complete
    uint32_t m_nBodySize;
    uint32_t m_nBytesRead; // body bytes received so far (chunks still arriving)
    char *m_body;
    uint32_t m_nBodyCapacity; // bytes allocated for m_body, for ReleaseBody
};

// Gives back a body taken with TakeBody. Bodies come from a small pool of this thread:
// a download needs one per message, and each fresh allocation of a large one would be a
// new mapping and its page faults.
void ReleaseBody(char *body, uint32_t capacity);

} // namespace RTMP_LIB

#endif
