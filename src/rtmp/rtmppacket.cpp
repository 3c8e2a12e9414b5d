#include "rtmp/rtmppacket.h"

#include <cstring>
#include <new>

#include "foundation/log.h"

namespace RTMP_LIB {

RTMPPacket::RTMPPacket() : m_nTimeStamp(0), m_body(nullptr) {
    Reset();
}

RTMPPacket::~RTMPPacket() {
    FreePacket();
}

RTMPPacket &RTMPPacket::operator=(const RTMPPacket &other) {
    m_nHeaderType = other.m_nHeaderType;
    m_nPacketType = other.m_nPacketType;
    m_nChannel = other.m_nChannel;
    m_nInfoField1 = other.m_nInfoField1;
    m_nInfoField2 = other.m_nInfoField2;
    m_bHasAbsTimestamp = other.m_bHasAbsTimestamp;
    m_nTimeStamp = other.m_nTimeStamp;
    m_nBodySize = other.m_nBodySize;
    m_nBytesRead = other.m_nBytesRead;
    m_body = other.m_body;
    return *this;
}

void RTMPPacket::Reset() {
    m_nHeaderType = 0;
    m_nPacketType = 0;
    m_nChannel = 0;
    m_nInfoField1 = 0;
    m_nInfoField2 = 0;
    m_bHasAbsTimestamp = false;
    m_nBodySize = 0;
    m_nBytesRead = 0;
    m_body = nullptr;
}

bool RTMPPacket::AllocPacket(int size, bool bZeroFill) {
    if (size < 0)
        return false;
    char *body = new (std::nothrow) char[size > 0 ? size : 1];
    if (body == nullptr)
        return false;
    if (bZeroFill)
        memset(body, 0, size > 0 ? size : 1);
    m_body = body;
    m_nBytesRead = 0;
    return true;
}

void RTMPPacket::FreePacketHeader() {
    delete[] m_body;
    m_body = nullptr;
}

void RTMPPacket::FreePacket() {
    FreePacketHeader();
    Reset();
}

void RTMPPacket::Dump() {
    Log(LOG_LEVEL_DEBUG,
        "RTMP PACKET: packet type: 0x%02x. channel: 0x%02x. info 1: %d info 2: %d. Body size: %lu. "
        "body: 0x%02x",
        m_nPacketType, m_nChannel, (int)m_nInfoField1, (int)m_nInfoField2,
        (unsigned long)m_nBodySize, m_body ? (unsigned char)m_body[0] : 0);
}

} // namespace RTMP_LIB
