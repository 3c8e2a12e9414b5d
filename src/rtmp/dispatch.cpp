// Everything the server sends arrives here: control and command messages are handled
// by the session itself, media messages are handed to the caller.

#include "rtmp/dispatch.h"

#include <cmath>
#include <cstring>

#include "amf/AMFObject.h"
#include "foundation/amf0.h"
#include "foundation/flv.h"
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

template <size_t N> bool IsOneOf(const std::string &code, const char *const (&codes)[N]) {
    for (const char *c : codes) {
        if (code == c)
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

    if (bHasMediaPacket) {
        m_bPlaying = true;
        if (packet.m_nPacketType != RTMP_PACKET_TYPE_NOTIFY)
            NoteMediaHandedOut();
        // After the media note: a sequence end is media too, and noting it would
        // otherwise cancel the window it opens.
        if (packet.m_nPacketType == RTMP_PACKET_TYPE_VIDEO)
            HandleVideo(packet);
    }
    return bHasMediaPacket;
}

// Audio, video and aggregates keep a session alive; metadata and control do not.
void CRTMP::NoteMediaHandedOut() {
    m_nLastMediaMs = MonotonicMs();
    m_outcome.bMediaSeen = true;
    if (m_liveEnd.OnMedia(m_nLastMediaMs))
        Log(LiveEndLogLevel(), "%s, media again after %s, the live stream goes on", __FUNCTION__,
            m_liveEnd.Signal().c_str());
}

int64_t CRTMP::LiveEndLeftMs() const {
    return m_liveEnd.LeftMs(MonotonicMs());
}

void CRTMP::EndLiveStreamBetweenConnections() {
    if (!m_liveEnd.Pending())
        return;
    Log(LOG_LEVEL_INFO, "%s, no media again since %s, the live stream is over", __FUNCTION__,
        m_liveEnd.Signal().c_str());
    m_outcome.end = m_liveEnd.EndBetweenConnections();
    m_outcome.nErrno = 0;
    Close();
}

// The live end messages are news for a live recording; without --live every recorded
// file on nginx sends one, so they are details there.
int CRTMP::LiveEndLogLevel() const {
    return m_bLiveStream ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG;
}

// An end signal of a live stream: ends it at once without a window, else starts one.
void CRTMP::NoteLiveEnd(const char *signal) {
    if (m_liveEnd.Pending())
        return;
    Log(LiveEndLogLevel(), "%s, live stream ended (%s), waiting %d ms for it to come back",
        __FUNCTION__, signal, m_liveEnd.WaitMs());
    if (m_liveEnd.OnEndSignal(signal, MonotonicMs()) == LiveEndWatch::SignalResult::kEndsNow)
        CloseFor(SessionEnd::kLiveEnded);
}

// A restart signal: cancels a pending live end; counted once media has been seen, so the
// tool can keep the file's timeline monotonic when timestamps start again.
void CRTMP::NoteRestart(const char *signal) {
    if (!m_outcome.bMediaSeen)
        return;
    m_outcome.nRestarts++;
    Log(LOG_LEVEL_DEBUG, "%s, stream restarts (%s)", __FUNCTION__, signal);
    if (m_liveEnd.OnRestart())
        Log(LiveEndLogLevel(), "%s, %s after %s, the live stream goes on", __FUNCTION__, signal,
            m_liveEnd.Signal().c_str());
}

// The server said all of a recorded stream was sent: the recorded rules hold, whatever
// live end signal came before (nginx sends StreamEOF just before it).
void CRTMP::NoteRecordedEnd() {
    m_outcome.bEndSignalled = true;
    m_liveEnd.OnRecordedEnd();
}

void CRTMP::HandleStatusCode(const std::string &code) {
    m_outcome.status = code;
    if (m_bLiveStream) {
        if (IsOneOf(code, kLiveEndStatusCodes)) {
            NoteLiveEnd(code.c_str());
            return;
        }
        if (IsOneOf(code, kLiveRestartStatusCodes)) {
            NoteRestart(code.c_str());
            return;
        }
    } else if (code == kStatusComplete || (code == kStatusStop && m_outcome.bMediaSeen)) {
        NoteRecordedEnd();
    } else if (code == kStatusUnpublishNotify && !m_outcome.bEndSignalled) {
        NoteLiveEnd(code.c_str());
    }
    if (IsOneOf(code, kClosingStatusCodes))
        CloseFor(SessionEnd::kClosingStatus);
}

// The metadata tags inside an aggregate set the duration like a notify does.
void CRTMP::HandleFlvAggregate(RTMPPacket &packet) {
    uint32_t pos = 0;
    FlvTagHeader h;
    // A tag needs 12 bytes at least to be looked at: its header and one byte of data.
    while (pos + FLV_TAG_HEADER_SIZE < packet.m_nBodySize &&
           ParseFlvTagHeader(packet.m_body + pos, packet.m_nBodySize - pos, &h)) {
        if (h.totalSize > packet.m_nBodySize - pos) {
            Log(LOG_LEVEL_WARNING, "Stream corrupt?!");
            break;
        }
        if (h.type == FLV_TAG_SCRIPT)
            HandleMetadata(packet.m_body + pos + FLV_TAG_HEADER_SIZE, h.dataSize);
        pos += h.totalSize;
    }
}

void CRTMP::HandleInvoke(const char *body, unsigned int size) {
    if (size == 0 || (unsigned char)body[0] != kAmf0String) {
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
        m_outcome.bPlayRefused = true;
    } else if (method == "close") {
        Log(LOG_LEVEL_ERROR, "rtmp server requested close");
        CloseFor(SessionEnd::kCloseCommand);
    } else if (method == "onStatus") {
        const std::string &code = obj.GetProperty(3).GetObject().GetProperty("code").GetString();
        Log(LOG_LEVEL_DEBUG, "%s, onStatus: %s", __FUNCTION__, code.c_str());
        if (obj.GetProperty(3).GetObject().GetProperty("level").GetString() == "error")
            m_outcome.bPlayRefused = true;
        HandleStatusCode(code);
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
    if ((nType == kPingStreamBegin || nType == kPingStreamEof || nType == kPingStreamDry) &&
        packet.m_nBodySize >= kPingStreamEventSize &&
        ReadInt32(packet.m_body + kPingTypeSize) == m_nStreamId) {
        if (nType == kPingStreamBegin)
            NoteRestart("StreamBegin");
        else if (m_bLiveStream)
            NoteLiveEnd(nType == kPingStreamEof ? "StreamEOF" : "StreamDry");
        else if (nType == kPingStreamEof && !m_outcome.bEndSignalled)
            NoteLiveEnd("StreamEOF"); // a live stream played without --live, perhaps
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

    // The end of a recorded stream also comes as onPlayStatus (nginx sends it before its
    // "NetStream.Play.Stop").
    if (obj.GetProperty(0).GetString() == "onPlayStatus" && !m_bLiveStream &&
        obj.GetProperty(1).GetObject().GetProperty("code").GetString() == kStatusComplete) {
        NoteRecordedEnd();
        return;
    }
    // ffmpeg's listening server sends a publisher's "@setDataFrame", "onMetaData", {...}
    // as it came; the duration stands in the object behind both strings (the FLV writer
    // drops the first string from the tag).
    unsigned int name = obj.GetProperty(0).GetString() == "@setDataFrame" ? 1 : 0;
    if (obj.GetProperty(name).GetString() == "onMetaData") {
        AMFObjectProperty prop;
        if (FindFirstMatchingProperty(obj, "duration", prop)) {
            m_fDuration = prop.GetNumber();
            Log(LOG_LEVEL_DEBUG, "Set duration: %f", m_fDuration);
        }
    }
}

void CRTMP::HandleAudio(const RTMPPacket &) {}

// A publisher that ends an extended-form video sequence says so in the stream itself.
void CRTMP::HandleVideo(const RTMPPacket &packet) {
    if (m_bLiveStream && FlvIsSequenceEnd(packet.m_body, packet.m_nBodySize))
        NoteLiveEnd("SequenceEnd");
}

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
