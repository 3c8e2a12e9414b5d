// Everything the server sends arrives here: control and command messages are handled
// by the session itself, media messages are handed to the caller.

#include "rtmp/dispatch.h"

#include <cmath>
#include <cstring>

#include "amf/AMFObject.h"
#include "foundation/log.h"
#include "rtmp/rtmp.h"

namespace RTMP_LIB {

namespace {

// The command's number as a signed 32-bit value: truncated toward zero and, beyond the
// 32-bit range, reduced modulo 2^32; NaN and infinities give 0. A plain cast of such a
// value is undefined, and the number comes from the peer.
int TruncateToInt32(double value) {
    if (!std::isfinite(value))
        return 0;
    constexpr double kTwoTo32 = 4294967296.0;
    double wrapped = std::fmod(std::trunc(value), kTwoTo32);
    if (wrapped < 0)
        wrapped += kTwoTo32;
    return (int)(uint32_t)wrapped;
}

bool IsClosingStatus(const std::string &code) {
    for (const char *closing : kClosingStatusCodes) {
        if (code == closing)
            return true;
    }
    return false;
}

} // namespace

bool CRTMP::GetNextMediaPacket(RTMPPacket &packet) {
    bool bHasMediaPacket = false;
    while (!bHasMediaPacket && IsConnected() && ReadPacket(packet)) {
        if (!packet.IsReady()) {
            // Only a chunk of a longer message: its body waits in the channel state.
            packet.FreePacket();
            continue;
        }

        unsigned long size = packet.m_nBodySize;
        switch (packet.m_nPacketType) {
        case RTMP_PACKET_TYPE_CHUNK_SIZE:
            HandleChangeChunkSize(packet);
            break;
        case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
            Log(LOG_LEVEL_DEBUG, "%s, received: bytes read report", __FUNCTION__);
            break;
        case RTMP_PACKET_TYPE_PING:
            HandlePing(packet);
            break;
        case RTMP_PACKET_TYPE_SERVER_BW:
            Log(LOG_LEVEL_DEBUG, "%s, received: server BW", __FUNCTION__);
            break;
        case RTMP_PACKET_TYPE_CLIENT_BW:
            Log(LOG_LEVEL_DEBUG, "%s, received: client BW", __FUNCTION__);
            break;
        case RTMP_PACKET_TYPE_AUDIO:
            HandleAudio(packet);
            bHasMediaPacket = true;
            break;
        case RTMP_PACKET_TYPE_VIDEO:
            HandleVideo(packet);
            bHasMediaPacket = true;
            break;
        case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
            Log(LOG_LEVEL_DEBUG, "%s, flex stream send, size %lu bytes, not supported, ignoring",
                __FUNCTION__, size);
            break;
        case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
            Log(LOG_LEVEL_DEBUG, "%s, flex shared object, size %lu bytes, not supported, ignoring",
                __FUNCTION__, size);
            break;
        case RTMP_PACKET_TYPE_FLEX_MESSAGE:
            Log(LOG_LEVEL_DEBUG, "%s, flex message, size %lu bytes, not fully supported",
                __FUNCTION__, size);
            // The leading byte is skipped unread; an empty body is an empty invoke.
            if (packet.m_nBodySize == 0)
                HandleInvoke(packet.m_body, 0);
            else
                HandleInvoke(packet.m_body + 1, packet.m_nBodySize - 1);
            break;
        case RTMP_PACKET_TYPE_NOTIFY:
            Log(LOG_LEVEL_DEBUG, "%s, received: notify %lu bytes", __FUNCTION__, size);
            HandleMetadata(packet.m_body, packet.m_nBodySize);
            bHasMediaPacket = true;
            break;
        case RTMP_PACKET_TYPE_SHARED_OBJECT:
            Log(LOG_LEVEL_DEBUG, "%s, shared object, not supported, ignoring", __FUNCTION__);
            break;
        case RTMP_PACKET_TYPE_INVOKE:
            Log(LOG_LEVEL_DEBUG, "%s, received: invoke %lu bytes", __FUNCTION__, size);
            HandleInvoke(packet.m_body, packet.m_nBodySize);
            break;
        case RTMP_PACKET_TYPE_FLV:
            HandleFlvAggregate(packet);
            bHasMediaPacket = true;
            break;
        default:
            Log(LOG_LEVEL_DEBUG, "%s, unknown packet type received: 0x%02x", __FUNCTION__,
                packet.m_nPacketType);
            break;
        }

        if (!bHasMediaPacket)
            packet.FreePacket();
    }

    if (bHasMediaPacket)
        m_bPlaying = true;
    return bHasMediaPacket;
}

// The metadata tags inside an aggregate set the duration like a notify does.
void CRTMP::HandleFlvAggregate(RTMPPacket &packet) {
    uint32_t pos = 0;
    while (pos + kFlvTagHeaderSize < packet.m_nBodySize) {
        uint32_t dataSize = (uint32_t)ReadInt24(packet.m_body + pos + 1);
        if (pos + kFlvTagHeaderSize + dataSize + kFlvTagTrailerSize > packet.m_nBodySize) {
            Log(LOG_LEVEL_WARNING, "Stream corrupt?!");
            break;
        }
        if ((uint8_t)packet.m_body[pos] == kFlvTagScript)
            HandleMetadata(packet.m_body + pos + kFlvTagHeaderSize, dataSize);
        pos += kFlvTagHeaderSize + dataSize + kFlvTagTrailerSize;
    }
}

void CRTMP::HandleInvoke(const char *body, unsigned int size) {
    if (size == 0 || body[0] != kAmf0StringMarker) {
        Log(LOG_LEVEL_WARNING, "%s, Sanity failed. no string method in invoke packet",
            __FUNCTION__);
        return;
    }

    AMFObject obj;
    if (obj.Decode(body, (int)size, false) < 0) {
        Log(LOG_LEVEL_ERROR, "%s, error decoding invoke packet", __FUNCTION__);
        return;
    }
    obj.Dump();

    const std::string &method = obj.GetProperty(0).GetString();
    Log(LOG_LEVEL_DEBUG, "%s, server invoking <%s>", __FUNCTION__, method.c_str());

    if (method == "_result") {
        HandleResult(obj);
    } else if (method == "onBWDone") {
        // nothing to do
    } else if (method == "onFCSubscribe") {
        // nothing to do
    } else if (method == "_onbwcheck") {
        SendCheckBWResult();
    } else if (method == "_error") {
        Log(LOG_LEVEL_ERROR, "rtmp server sent error");
    } else if (method == "close") {
        Log(LOG_LEVEL_ERROR, "rtmp server requested close");
        Close();
    } else if (method == "onStatus") {
        const std::string &code = obj.GetProperty(3).GetObject().GetProperty("code").GetString();
        Log(LOG_LEVEL_DEBUG, "%s, onStatus: %s", __FUNCTION__, code.c_str());
        m_strStatusCode = code;
        if (IsClosingStatus(code))
            Close();
    }
}

// A reply belongs to our oldest unanswered call, whatever its transaction number says.
void CRTMP::HandleResult(const AMFObject &obj) {
    if (m_vecMethodCalls.empty()) {
        // Nothing of ours is waiting, so there is nothing this reply could answer.
        Log(LOG_LEVEL_WARNING, "%s, received result with no method call waiting, ignoring",
            "HandleInvoke");
        return;
    }
    std::string methodInvoked = m_vecMethodCalls.front();
    m_vecMethodCalls.erase(m_vecMethodCalls.begin());
    Log(LOG_LEVEL_DEBUG, "%s, received result for method call <%s>", "HandleInvoke",
        methodInvoked.c_str());

    if (methodInvoked == "connect") {
        SendServerBW();
        SendPing(kPingClientBuffer, kConnectPingStream, kConnectPingBufferMs);
        SendCreateStream(kCreateStreamTransaction);
        if (m_bLiveStream)
            SendFCSubscribe();
    } else if (methodInvoked == "createStream") {
        m_nStreamId = TruncateToInt32(obj.GetProperty(3).GetNumber());
        SendPlay();
        SendPing(kPingClientBuffer, kPlayPingStream, (unsigned int)m_nBufferMS);
    }
}

void CRTMP::HandlePing(const RTMPPacket &packet) {
    short nType = kPingTypeNone;
    if (packet.m_body != nullptr && packet.m_nBodySize >= kPingTypeSize)
        nType = ReadInt16(packet.m_body);
    Log(LOG_LEVEL_DEBUG, "%s, received ping. type: %d, len: %d", __FUNCTION__, nType,
        (int)packet.m_nBodySize);

    if (nType == kPingRequest && packet.m_nBodySize >= kPingRequestSize) {
        unsigned int value = (unsigned int)ReadInt32(packet.m_body + kPingTypeSize);
        SendPing(kPingResponse, value, 0);
    }
    if (nType == kPingSwfVerification) {
        Log(LOG_LEVEL_DEBUG, "%s, SWFVerification ping received: ", __FUNCTION__);
        Log(LOG_LEVEL_WARNING, "%s: Ignoring unsupported SWFVerification request", __FUNCTION__);
    }
}

void CRTMP::HandleChangeChunkSize(const RTMPPacket &packet) {
    if (packet.m_body == nullptr || packet.m_nBodySize < kChunkSizeBodySize)
        return;
    int nChunkSize = ReadInt32(packet.m_body);
    if (nChunkSize <= 0) {
        // A chunk of no bytes cannot carry anything: reading or writing with it would
        // never advance. Keep the size we have.
        Log(LOG_LEVEL_WARNING, "%s, refused chunk size %d, keeping %d", __FUNCTION__, nChunkSize,
            m_nChunkSize);
        return;
    }
    if (nChunkSize > kMaxChunkSize)
        nChunkSize = kMaxChunkSize;
    m_nChunkSize = nChunkSize;
    Log(LOG_LEVEL_DEBUG, "%s, received: chunk size change to %d", __FUNCTION__, m_nChunkSize);
}

void CRTMP::HandleMetadata(char *body, unsigned int size) {
    AMFObject obj;
    if (obj.Decode(body, (int)size, false) < 0) {
        Log(LOG_LEVEL_ERROR, "%s, error decoding meta data packet", __FUNCTION__);
        return;
    }
    obj.Dump();

    if (obj.GetProperty(0).GetString() == "onMetaData") {
        AMFObjectProperty prop;
        if (FindFirstMatchingProperty(obj, "duration", prop)) {
            m_fDuration = prop.GetNumber();
            Log(LOG_LEVEL_DEBUG, "Set duration: %f", m_fDuration);
        }
    }
}

void CRTMP::HandleAudio(const RTMPPacket &) {}

void CRTMP::HandleVideo(const RTMPPacket &) {}

// Depth first, and only into the first nested object met: the duration of onMetaData
// stands in its one top-level object.
bool CRTMP::FindFirstMatchingProperty(AMFObject &obj, std::string name, AMFObjectProperty &p) {
    for (int i = 0; i < obj.GetPropertyCount(); i++) {
        const AMFObjectProperty &prop = obj.GetProperty((unsigned)i);
        if (prop.GetPropName() == name) {
            p = prop;
            return true;
        }
        if (prop.GetType() == AMF_OBJECT) {
            AMFObject nested = prop.GetObject();
            return FindFirstMatchingProperty(nested, name, p);
        }
    }
    return false;
}

} // namespace RTMP_LIB
