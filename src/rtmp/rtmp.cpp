#include "rtmp/rtmp.h"

#include <cassert>
#include <cstring>
#include <new>
#include <sys/times.h>
#include <unistd.h>

#include "foundation/amf0.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "rtmp/dispatch.h"

const char RTMPProtocolStrings[RTMP_PROTOCOL_COUNT][7] = {"RTMP",  "RTMPT",  "RTMPS",
                                                          "RTMPE", "RTMPTE", "RTMFP"};
const char RTMPProtocolStringsLower[RTMP_PROTOCOL_COUNT][7] = {"rtmp",  "rtmpt",  "rtmps",
                                                               "rtmpe", "rtmpte", "rtmfp"};

namespace RTMP_LIB {

// ---- Wire primitives ----
// The field codecs live in foundation/bytes, where the AMF code uses them as well.

bool CRTMP::ReadBool(const char *data) {
    return ::ReadBool(data);
}

short CRTMP::ReadInt16(const char *data) {
    return ::ReadInt16(data);
}

int CRTMP::ReadInt24(const char *data) {
    return ::ReadInt24(data);
}

int CRTMP::ReadInt32(const char *data) {
    return ::ReadInt32(data);
}

std::string CRTMP::ReadString(const char *data) {
    return ::ReadString(data);
}

int CRTMP::EncodeInt16(char *output, short nVal) {
    return ::EncodeInt16(output, nVal);
}

int CRTMP::EncodeInt24(char *output, int nVal) {
    return ::EncodeInt24(output, nVal);
}

int CRTMP::EncodeInt32(char *output, int nVal) {
    return ::EncodeInt32(output, nVal);
}

int CRTMP::EncodeNumber(char *output, double dVal) {
    return ::EncodeNumber(output, dVal);
}

int CRTMP::EncodeBoolean(char *output, bool bVal) {
    return ::EncodeBoolean(output, bVal);
}

int CRTMP::EncodeString(char *output, const std::string &str) {
    return ::EncodeString(output, str);
}

int CRTMP::EncodeNumber(char *output, const std::string &strName, double dVal) {
    return ::EncodeNumber(output, strName, dVal);
}

int CRTMP::EncodeBoolean(char *output, const std::string &strName, bool bVal) {
    return ::EncodeBoolean(output, strName, bVal);
}

int CRTMP::EncodeString(char *output, const std::string &strName, const std::string &strValue) {
    return ::EncodeString(output, strName, strValue);
}

// ---- Session and connect ----

namespace {
constexpr int kDefaultChunkSize = 128;
constexpr unsigned int kDefaultPort = 1935;
constexpr int kDefaultBufferMS = 300;
constexpr std::align_val_t kBufferAlignment{4096};
} // namespace

int GetTime() {
    struct tms t;
    return (int)times(&t);
}

CRTMP::CRTMP()
    : m_socket(0), m_nChunkSize(kDefaultChunkSize), m_nBWCheckCounter(0), m_nBytesIn(0),
      m_nBytesInSent(0), m_bPlaying(false), m_nBufferMS(0), m_nStreamId(0), m_strHostname(nullptr),
      m_nPort(0), m_nProtocol(0), m_strPlaypath(nullptr), m_strTcUrl(nullptr), m_strSwfUrl(nullptr),
      m_strPageUrl(nullptr), m_strApp(nullptr), m_strAuth(nullptr), m_strFlashVer(nullptr),
      m_fSeekTime(0), m_bLiveStream(false), m_nTimeout(0), m_peerAddress(), m_nPeerAddressLen(0),
      m_pBuffer(nullptr), m_pBufferStart(nullptr), m_nBufferSize(0), m_fDuration(0.0),
      m_nLastMediaMs(0), m_nHandshakeDeadlineMs(0), m_nPlaySentMs(0), m_bMediaWaitTold(false) {
    m_liveEnd.Configure(m_options.nLiveWaitMs, m_options.nLiveIdleMs);
    for (int i = 0; i < RTMP_CHANNELS; i++)
        m_channelTimestamp[i] = 0;
    Close();
    // Page-aligned: the kernel's copy out of the socket and our copies out of the buffer
    // run several times slower when the destination sits a few bytes ahead of the source
    // within a page, and a buffer 16 bytes past a page start locks every refill into that.
    m_pBuffer = static_cast<char *>(::operator new[](RTMP_BUFFER_SIZE, kBufferAlignment));
    m_nBufferMS = kDefaultBufferMS;
    m_fDuration = 0.0;
}

CRTMP::~CRTMP() {
    Close();
    ::operator delete[](m_pBuffer, kBufferAlignment);
}

void CRTMP::SetOptions(const SessionOptions &options) {
    m_options = options;
    m_liveEnd.Configure(options.nLiveWaitMs, options.nLiveIdleMs);
}

void CRTMP::CloseFor(SessionEnd reason, int nErrno) {
    if (m_outcome.end == SessionEnd::kNone) {
        m_outcome.end = reason;
        m_outcome.nErrno = nErrno;
    }
    Close();
}

void CRTMP::SetBufferMS(int size) {
    m_nBufferMS = size;
}

bool CRTMP::UpdateBufferMS() {
    return SendPing(kPingClientBuffer, 1, (unsigned int)m_nBufferMS);
}

bool CRTMP::Connect(int protocol, const char *hostname, unsigned int port, const char *playpath,
                    const char *tcUrl, const char *swfUrl, const char *pageUrl, const char *app,
                    const char *auth, const char *flashVer, double seekTime, bool live,
                    long timeout) {
    // A new connection starts with a clean end record; its set-up, until the first media
    // message, shares one time-out. A live end still pending keeps its window: the window
    // runs from the first end signal, across reconnects.
    m_outcome = SessionOutcome();
    m_liveEnd.OnConnect(live);
    m_nPlaySentMs = 0;
    m_nLastMediaMs = MonotonicMs();
    // A reconnect starts the exchange afresh: nothing of the old connection is pending.
    m_vecMethodCalls.clear();
    for (int i = 0; i < RTMP_CHANNELS; i++)
        m_channelTimestamp[i] = 0;

    assert(protocol < 6);
    if (protocol < 0 || protocol >= RTMP_PROTOCOL_COUNT) {
        Log(LOG_LEVEL_ERROR, "%s, unknown protocol: %d", __FUNCTION__, protocol);
        return false;
    }
    Log(LOG_LEVEL_DEBUG, "Protocol : %s", RTMPProtocolStrings[protocol]);
    Log(LOG_LEVEL_DEBUG, "Hostname : %s", hostname ? hostname : "(null)");
    Log(LOG_LEVEL_DEBUG, "Port     : %d", (int)port);
    Log(LOG_LEVEL_DEBUG, "Playpath : %s", playpath ? playpath : "(null)");
    if (tcUrl)
        Log(LOG_LEVEL_DEBUG, "tcUrl    : %s", tcUrl);
    if (swfUrl)
        Log(LOG_LEVEL_DEBUG, "swfUrl   : %s", swfUrl);
    if (pageUrl)
        Log(LOG_LEVEL_DEBUG, "pageUrl  : %s", pageUrl);
    if (app)
        Log(LOG_LEVEL_DEBUG, "app      : %s", app);
    // The auth string is a credential: the log shows only its length.
    if (auth)
        Log(LOG_LEVEL_DEBUG, "auth     : <hidden, %lu bytes>", (unsigned long)strlen(auth));
    if (flashVer)
        Log(LOG_LEVEL_DEBUG, "flashVer : %s", flashVer);
    if (seekTime > 0)
        Log(LOG_LEVEL_DEBUG, "SeekTime : %lf", seekTime);
    Log(LOG_LEVEL_DEBUG, "live     : %s", live ? "yes" : "no");
    Log(LOG_LEVEL_DEBUG, "timeout  : %d sec", (int)timeout);

    m_nProtocol = protocol;
    m_strHostname = hostname;
    m_nPort = port == 0 ? kDefaultPort : port;
    m_strPlaypath = playpath;
    m_strTcUrl = tcUrl;
    m_strSwfUrl = swfUrl;
    m_strPageUrl = pageUrl;
    m_strApp = app;
    m_strAuth = auth;
    m_strFlashVer = flashVer;
    m_fSeekTime = seekTime;
    m_bLiveStream = live;
    m_nTimeout = timeout;

    Close();

    if (!ConnectSocket())
        return false;

    Log(LOG_LEVEL_DEBUG, "%s, ... connected, handshaking", __FUNCTION__);
    if (!HandShake()) {
        Log(LOG_LEVEL_ERROR, "%s, handshake failed.", __FUNCTION__);
        Close();
        return false;
    }
    m_nHandshakeDeadlineMs = 0;
    Log(LOG_LEVEL_DEBUG, "%s, handshaked", __FUNCTION__);
    if (!Connect()) {
        Log(LOG_LEVEL_ERROR, "%s, RTMP connect failed.", __FUNCTION__);
        Close();
        return false;
    }
    return true;
}

bool CRTMP::Connect() {
    if (!SendConnectPacket()) {
        Log(LOG_LEVEL_ERROR, "%s, failed to send connect RTMP packet", __FUNCTION__);
        return false;
    }
    return true;
}

// The end record (m_outcome.end) outlives the connection: the tool reads it after the close.
void CRTMP::Close() {
    m_pTls.reset(); // its close_notify goes out before the socket closes
    if (IsConnected())
        close(m_socket);
    m_socket = 0;
    m_nChunkSize = kDefaultChunkSize;
    m_nBWCheckCounter = 0;
    m_nBytesIn = 0;
    m_nBytesInSent = 0;
    for (int i = 0; i < RTMP_CHANNELS; i++) {
        m_vecChannelsIn[i].FreePacket();
        m_vecChannelsOut[i].FreePacket();
        m_vecChannelsIn[i].m_nChannel = (uint8_t)i;
        m_vecChannelsOut[i].m_nChannel = (uint8_t)i;
    }
    // Their timestamps go too: a later connection opens these ids afresh.
    m_extraChannelsIn.clear();
    m_bPlaying = false;
    m_nBufferSize = 0;
    m_bSocketDrained = false;
    m_bWakeBytesSet = false;
    m_nHandshakeDeadlineMs = 0;
}

} // namespace RTMP_LIB
