#include "rtmp/commands.h"

#include <cstring>
#include <vector>

#include "foundation/amf0.h"
#include "foundation/log.h"
#include "rtmp/dispatch.h"
#include "rtmp/rtmp.h"

namespace RTMP_LIB {

namespace {

// Builds a message body of exactly the size its values need, with the session's
// encoders, so long URLs or play paths never overrun a fixed buffer. A string that
// AMF0 cannot carry (65536 bytes or more) marks the body as failed.
class BodyWriter {
  public:
    explicit BodyWriter(CRTMP &rtmp) : m_rtmp(rtmp) {}

    void String(const std::string &s) {
        if (!Fits(s))
            return;
        Append(3 + s.size(), [&](char *p) { return CRTMP::EncodeString(p, s); });
    }
    void Number(double v) {
        Append(9, [&](char *p) { return CRTMP::EncodeNumber(p, v); });
    }
    void Boolean(bool v) {
        Append(2, [&](char *p) { return CRTMP::EncodeBoolean(p, v); });
    }
    void NamedString(const std::string &name, const std::string &value) {
        if (!Fits(name) || !Fits(value))
            return;
        Append(2 + name.size() + 3 + value.size(),
               [&](char *p) { return m_rtmp.EncodeString(p, name, value); });
    }
    void NamedNumber(const std::string &name, double v) {
        if (!Fits(name))
            return;
        Append(2 + name.size() + 9, [&](char *p) { return m_rtmp.EncodeNumber(p, name, v); });
    }
    void NamedBoolean(const std::string &name, bool v) {
        if (!Fits(name))
            return;
        Append(2 + name.size() + 2, [&](char *p) { return m_rtmp.EncodeBoolean(p, name, v); });
    }
    void Int16(short v) {
        Append(2, [&](char *p) { return CRTMP::EncodeInt16(p, v); });
    }
    void Int32(int v) {
        Append(4, [&](char *p) { return CRTMP::EncodeInt32(p, v); });
    }
    // The opening of every command but connect: method name, transaction number and a
    // null command object.
    void Command(const char *name, double transaction) {
        String(name);
        Number(transaction);
        Null();
    }
    void Null() {
        Append(1, [](char *p) { return EncodeNull(p); });
    }
    void ObjectStart() {
        Append(1, [](char *p) { return EncodeObjectStart(p); });
    }
    void ObjectEnd() {
        Append(kAmf0ObjectEndSize, [](char *p) { return EncodeObjectEnd(p); });
    }
    // Values already encoded elsewhere (the --conn items), copied as they are.
    void Encoded(const std::string &bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    void Zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, '\0'); }

    // Gives the packet a body of exactly the bytes written. False, with the ERROR line,
    // when a string was too long or the body cannot be allocated.
    bool Finish(RTMPPacket &packet, const char *function) {
        // A rejected string was left out of the body, so sending the rest would shift the meaning
        // of the values after it.
        if (m_tooLong != 0) {
            Log(LOG_LEVEL_ERROR, "%s, string too long to send: %lu bytes", function,
                (unsigned long)m_tooLong);
            return false;
        }
        if (!packet.AllocPacket((int)m_bytes.size())) {
            Log(LOG_LEVEL_ERROR, "%s, failed to allocate packet", function);
            return false;
        }
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!m_bytes.empty())
            memcpy(packet.m_body, m_bytes.data(), m_bytes.size());
        packet.m_nBodySize = (uint32_t)m_bytes.size();
        return true;
    }

  private:
    // Keeps the size of the first string that is too long, for the log line in Finish. Later
    // writes still run but can no longer make the body valid.
    bool Fits(const std::string &s) {
        if (s.size() <= kMaxAmfStringLength)
            return true;
        if (m_tooLong == 0)
            m_tooLong = s.size();
        return false;
    }
    // Grows the body by the space the value needs, lets the encoder write there, then trims to the
    // count it returned. The encoder must not write more than size bytes, and its pointer holds
    // only for this call because a later resize may move the buffer.
    template <typename Encode> void Append(size_t size, Encode encode) {
        size_t at = m_bytes.size();
        m_bytes.resize(at + size);
        int written = encode(m_bytes.data() + at);
        // A zero or negative count drops the whole reservation, leaving the body as it was before
        // the call.
        m_bytes.resize(at + (size_t)(written > 0 ? written : 0));
    }

    CRTMP &m_rtmp;
    std::vector<char> m_bytes;
    size_t m_tooLong = 0;
};

void SetHeader(RTMPPacket &packet, int channel, int headerType, int type) {
    packet.m_nChannel = (uint8_t)channel;
    packet.m_nHeaderType = (uint8_t)headerType;
    packet.m_nPacketType = (uint8_t)type;
}

} // namespace

bool CRTMP::SendConnectPacket() {
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_INVOKE);

    BodyWriter w(*this);
    w.String("connect");
    w.Number(1.0);
    w.ObjectStart();
    if (m_strApp)
        w.NamedString("app", m_strApp);
    if (m_strFlashVer)
        w.NamedString("flashVer", m_strFlashVer);
    if (m_strSwfUrl)
        w.NamedString("swfUrl", m_strSwfUrl);
    if (m_strTcUrl)
        w.NamedString("tcUrl", m_strTcUrl);
    w.NamedBoolean("fpad", false);
    w.NamedNumber("capabilities", 15.0);
    w.NamedNumber("audioCodecs", 1639.0);
    w.NamedNumber("videoCodecs", 252.0);
    w.NamedNumber("videoFunction", 1.0);
    if (m_strPageUrl)
        w.NamedString("pageUrl", m_strPageUrl);
    w.ObjectEnd();
    if (m_strAuth) {
        w.Boolean(true);
        w.String(m_strAuth);
    }
    w.Encoded(m_options.connectExtras);
    if (!w.Finish(packet, __FUNCTION__))
        return false;
    return SendRTMP(packet);
}

bool CRTMP::SendServerBW() {
    RTMPPacket packet;
    SetHeader(packet, kChannelControl, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_SERVER_BW);
    BodyWriter w(*this);
    w.Int32(kClientServerBW);
    // A failed Finish short-circuits, so an incomplete packet never reaches SendRTMP.
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendCreateStream(double dStreamId) {
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    BodyWriter w(*this);
    w.Command("createStream", dStreamId);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendFCSubscribe() {
    if (m_strPlaypath == nullptr) {
        Log(LOG_LEVEL_ERROR, "%s, no play path", __FUNCTION__);
        return false;
    }
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    BodyWriter w(*this);
    w.Command("FCSubscribe", 0.0);
    w.String(m_strPlaypath);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendPlay() {
    if (m_strPlaypath == nullptr) {
        Log(LOG_LEVEL_ERROR, "%s, no play path", __FUNCTION__);
        return false;
    }
    RTMPPacket packet;
    SetHeader(packet, kChannelStream, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_INVOKE);
    packet.m_nInfoField2 = (uint32_t)m_nStreamId;
    BodyWriter w(*this);
    w.Command("play", 0.0);
    Log(LOG_LEVEL_DEBUG, "%s, sending play: %s", __FUNCTION__, m_strPlaypath);
    w.String(m_strPlaypath);
    // Live streams always start at "now"; a not-a-number seek time compares false.
    double start = 0.0;
    if (m_bLiveStream)
        start = kPlayStartLive;
    else if (m_fSeekTime > 0)
        start = m_fSeekTime;
    w.Number(start);
    if (!w.Finish(packet, __FUNCTION__) || !SendRTMP(packet))
        return false;
    m_nPlaySentMs = MonotonicMs(); // the wait for media starts here
    return true;
}

// Sends a ping whose layout depends on nType. Only the client buffer type carries nTime, and the
// SWF verification response ignores both nObject and nTime.
bool CRTMP::SendPing(short nType, unsigned int nObject, unsigned int nTime) {
    // Going through unsigned short stops sign extension, so a type of -1 prints as 0xffff and not
    // 0xffffffff.
    Log(LOG_LEVEL_DEBUG, "sending ping. type: 0x%04x", (unsigned int)(unsigned short)nType);
    RTMPPacket packet;
    SetHeader(packet, kChannelControl, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_PING);
    packet.m_nInfoField1 = (uint32_t)GetTime();

    // The sizes include the 2-byte type: 2 + 4 + 4 = 10 with a time, 2 + 4 = 6 without.
    int nSize = nType == kPingClientBuffer ? 10 : 6;
    if (nType == kPingSwfVerifyResponse)
        nSize = kPingSwfVerifyResponseSize;
    BodyWriter w(*this);
    w.Int16(nType);
    if (nType == kPingSwfVerifyResponse) {
        // The type already took 2 of the 44 bytes, leaving 42.
        w.Zeros((size_t)nSize - 2);
    } else {
        w.Int32((int)nObject);
        if (nSize > 6)
            w.Int32((int)nTime);
    }
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendBytesReceived() {
    RTMPPacket packet;
    SetHeader(packet, kChannelControl, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_BYTES_READ_REPORT);
    BodyWriter w(*this);
    w.Int32(m_nBytesIn);
    // The mark moves before the send, so it advances even when the send fails.
    m_nBytesInSent = m_nBytesIn;
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendCheckBWResult() {
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    // Uses the counter before the increment below, so timestamp and result belong to the same
    // check: at 2 the message has timestamp 44 and value 2, and the counter becomes 3.
    packet.m_nInfoField1 = (uint32_t)(kBWCheckTimestampStep * m_nBWCheckCounter);
    BodyWriter w(*this);
    w.Command("_result", (double)GetTime());
    w.Number((double)m_nBWCheckCounter++);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendCheckBW() {
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_INVOKE);
    packet.m_nInfoField1 = (uint32_t)GetTime();
    BodyWriter w(*this);
    w.Command("_checkbw", 0.0);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

bool CRTMP::SendSeek(double dTime) {
    RTMPPacket packet;
    SetHeader(packet, kChannelStream, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    BodyWriter w(*this);
    w.Command("seek", 0.0);
    w.Number(dTime);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

// The flag is fixed at true and the position at 0, so this call can pause but not resume.
bool CRTMP::SendPause() {
    RTMPPacket packet;
    SetHeader(packet, kChannelStream, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    BodyWriter w(*this);
    w.Command("pause", 0.0);
    w.Boolean(true);
    w.Number(0.0);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

// dId travels as the transaction number. The null check must come before playpath is converted to
// a std::string.
bool CRTMP::SendBGHasStream(double dId, char *playpath) {
    if (playpath == nullptr) {
        Log(LOG_LEVEL_ERROR, "%s, no play path", __FUNCTION__);
        return false;
    }
    RTMPPacket packet;
    SetHeader(packet, kChannelCommand, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    BodyWriter w(*this);
    w.Command("bgHasStream", dId);
    w.String(playpath);
    return w.Finish(packet, __FUNCTION__) && SendRTMP(packet);
}

} // namespace RTMP_LIB
