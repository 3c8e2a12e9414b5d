#ifndef KELVANE_RTMP_RTMP_H
#define KELVANE_RTMP_RTMP_H

#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "rtmp/chunkstream.h"
#include "rtmp/liveend.h"
#include "rtmp/rtmppacket.h"
#include "rtmp/sessionend.h"
#include "rtmp/tls.h"
#include "rtmp/transport.h"

struct addrinfo;

namespace RTMP_LIB {

class AMFObject;
class AMFObjectProperty;

// AMF0 string and name fields carry a 16-bit length; longer text cannot be represented.
constexpr size_t kMaxAmfStringLength = kMaxStringFieldLength;

// How the last connection ended, as the session keeps it: reset by Connect, kept after
// the close until the next one. The tool judges a download by it.
struct SessionOutcome {
    SessionEnd end = SessionEnd::kNone; // the first cause recorded after Connect
    int nErrno = 0;                     // with kSocketError
    // Recorded stream: the server said the stream is over ("NetStream.Play.Complete" or
    // "NetStream.Play.Stop" after media).
    bool bEndSignalled = false;
    bool bMediaSeen = false; // a media message was handed out on this connection
    // The server refused: "_error", or an onStatus of level "error" (a retry cannot help).
    bool bPlayRefused = false;
    // The code of the server's last onStatus, so the tool can say why a play ended.
    std::string status;
    // Counts restart signals (StreamBegin, Play.Start/Reset/PublishNotify) after media.
    unsigned int nRestarts = 0;
};

// What the caller sets once, before the first Connect; kept across reconnects.
struct SessionOptions {
    // Raised by the caller's signal handler: every wait looks at it.
    const volatile sig_atomic_t *pInterrupt = nullptr;
    // Called before every wait on the socket (a receive or a send that must wait), so the
    // caller can write out what it gathered; false ends the session. It may shorten the
    // wait (*pWakeInMs, in ms) so that it is called again when its next work is due.
    std::function<bool(int *pWakeInMs)> beforeWait;
    TlsSettings tls; // rtmps
    // AMF0 items the user gave (--conn), already encoded and in order: SendConnectPacket
    // sends them after the command object and the auth values.
    std::string connectExtras;
    int nLiveWaitMs = 5000; // grace window after a live end signal (0: end at once)
    int nLiveIdleMs = 0;    // a live stream without media this long ends (0: off)
};

// Client side of one RTMP connection: socket, handshake, chunk stream, commands and
// dispatch of what the server sends.
class CRTMP {
  public:
    CRTMP();
    virtual ~CRTMP();
    CRTMP(const CRTMP &) = delete;
    CRTMP &operator=(const CRTMP &) = delete;

    // Connection and socket I/O.
    bool Connect(int protocol, const char *hostname, unsigned int port, const char *playpath,
                 const char *tcUrl, const char *swfUrl, const char *pageUrl, const char *app,
                 const char *auth, const char *flashVer, double seekTime, bool live, long timeout);
    bool Connect();
    bool ConnectSocket();
    // The first of a resolved list that accepts (tests hand it lists of their own).
    bool ConnectToAddresses(const addrinfo *addresses);
    bool IsConnected() { return m_socket != 0; }
    // The first byte the server last connected answers hello with on a connection of its
    // own, or -1 (closed, silent, unreachable); bounded like every wait.
    int FirstByteOfAnswer(const char *hello, size_t len);
    void Close();
    bool WriteN(const char *buffer, int n);
    // One receive or send on the connection, through TLS when it runs: as recv or send
    // with MSG_DONTWAIT; on EAGAIN *pWaitFor says which readiness to wait for.
    ssize_t ReceiveSome(char *buffer, size_t len, short *pWaitFor);
    ssize_t SendSome(const char *buffer, size_t len, short *pWaitFor);
    int ReadN(char *buffer, int n);
    int ReadPayload(char *buffer, int n);
    ssize_t ReceiveForRead(const char *function, char *into, size_t want, int nHandedOut,
                           int *pnCounted);
    void CountBytesHandedOut(int nBytes);
    void AckPromptlyWhileSettingUp();
    bool FillBuffer();
    void SetBufferMS(int size);
    bool UpdateBufferMS();
    double GetDuration() { return m_fDuration; }
    // Received bytes not yet read: the next read is served without waiting.
    bool HasBufferedInput() const { return m_nBufferSize > 0; }

    // Handshake.
    bool HandShake();
    // After a handshake the server closed before its first byte: names a TLS port.
    void NameTlsPortThatClosed();

    // Chunk stream.
    bool SendRTMP(RTMPPacket &packet);
    bool ReadPacket(RTMPPacket &packet);

    // Outgoing commands.
    bool SendConnectPacket();
    bool SendServerBW();
    bool SendCreateStream(double dStreamId);
    bool SendFCSubscribe();
    bool SendPlay();
    bool SendPing(short nType, unsigned int nObject, unsigned int nTime);
    bool SendBytesReceived();
    bool SendCheckBWResult();
    bool SendCheckBW();
    bool SendSeek(double dTime);
    bool SendPause();
    bool SendBGHasStream(double dId, char *playpath);

    // Incoming message dispatch.
    bool GetNextMediaPacket(RTMPPacket &packet);
    void HandleInvoke(const char *body, unsigned int size);
    void HandlePing(const RTMPPacket &packet);
    void HandleChangeChunkSize(const RTMPPacket &packet);
    void HandleMetadata(char *body, unsigned int size);
    void HandleAudio(const RTMPPacket &packet);
    void HandleVideo(const RTMPPacket &packet);
    static bool FindFirstMatchingProperty(AMFObject &obj, std::string name, AMFObjectProperty &p);
    // Steps of the dispatch above: the FLV aggregate scan and the "_result" reply.
    void HandleFlvAggregate(RTMPPacket &packet);
    void HandleResult(const AMFObject &obj);
    // End and restart signals (dispatch.cpp).
    void HandleStatusCode(const std::string &code);
    void NoteMediaHandedOut();
    void NoteLiveEnd(const char *signal);
    void NoteRestart(const char *signal);
    void NoteRecordedEnd();
    int LiveEndLogLevel() const;
    // A live end pending: the milliseconds left before it ends the stream (0 when past);
    // -1 when none is pending.
    int64_t LiveEndLeftMs() const;
    // Between connections the pending live end came due: the stream ended as it would
    // have on a connection (the end record says so, whatever ended the connection).
    void EndLiveStreamBetweenConnections();

    // Wire primitives: big-endian fields and AMF0 scalar writers. The caller
    // guarantees the whole field lies within its buffer.
    static bool ReadBool(const char *data);
    static short ReadInt16(const char *data);
    static int ReadInt24(const char *data);
    static int ReadInt32(const char *data);
    static std::string ReadString(const char *data);
    static int EncodeInt16(char *output, short nVal);
    static int EncodeInt24(char *output, int nVal);
    static int EncodeInt32(char *output, int nVal);
    static int EncodeNumber(char *output, double dVal);
    static int EncodeBoolean(char *output, bool bVal);
    static int EncodeString(char *output, const std::string &str);
    int EncodeNumber(char *output, const std::string &strName, double dVal);
    int EncodeBoolean(char *output, const std::string &strName, bool bVal);
    int EncodeString(char *output, const std::string &strName, const std::string &strValue);

    // Chunk header sizes by header type.
    static const int packetSize[4];

    int m_socket;
    int m_nChunkSize;
    int m_nBWCheckCounter;
    int m_nBytesIn;
    int m_nBytesInSent;
    bool m_bPlaying;
    int m_nBufferMS;
    int m_nStreamId;
    std::vector<std::string> m_vecMethodCalls;

    const char *m_strHostname;
    unsigned int m_nPort;
    int m_nProtocol;
    const char *m_strPlaypath;
    const char *m_strTcUrl;
    const char *m_strSwfUrl;
    const char *m_strPageUrl;
    const char *m_strApp;
    const char *m_strAuth;
    const char *m_strFlashVer;
    double m_fSeekTime;
    bool m_bLiveStream;
    long m_nTimeout;
    // The server's address as last connected, for FirstByteOfAnswer (length 0: none).
    sockaddr_storage m_peerAddress;
    socklen_t m_nPeerAddressLen;

    char *m_pBuffer;
    char *m_pBufferStart;
    int m_nBufferSize;
    // The last plain receive took less than it asked for: the kernel had nothing more,
    // so the next one waits in poll first instead of finding nothing (until a poll ends).
    bool m_bSocketDrained = false;
    // While playing, a wait for more of the stream ends once this many bytes are there
    // (or at its slice), set by a caller whose output can wait; 0: at the first byte.
    int m_nWakeBytes = 0;
    bool m_bWakeBytesSet = false; // ... asked of this connection's socket

    RTMPPacket m_vecChannelsIn[RTMP_CHANNELS];
    RTMPPacket m_vecChannelsOut[RTMP_CHANNELS];
    int m_channelTimestamp[RTMP_CHANNELS];
    // Incoming chunk streams 64 and above, by id: the same two fields as the arrays. A
    // map, since its entries stay in place (a packet owns its body) and are few.
    struct ExtraChannelIn {
        RTMPPacket packet;
        int timestamp = 0;
    };
    std::map<int, ExtraChannelIn> m_extraChannelsIn;
    // The state of an incoming channel; false, logged and closed, when a new one would
    // pass kMaxExtraChunkStreams.
    bool ChannelIn(int channel, RTMPPacket **ppState, int **ppTimestamp);

    double m_fDuration;

    // ---- Bounded waits ----
    // Every wait (TCP connect, handshake, each receive) ends at a deadline: the time-out
    // counted from the last media message handed out (from the start of Connect until
    // the first), or earlier at the live end watch's deadline. Waits look at the
    // interrupt flag at least every kInterruptPollMs.
    static int64_t MonotonicMs();
    bool Interrupted() const {
        return m_options.pInterrupt != nullptr && *m_options.pInterrupt != 0;
    }
    // Records the first cause of the end (later ones are ignored) and closes.
    void CloseFor(SessionEnd reason, int nErrno = 0);
    int64_t m_nLastMediaMs;         // when the last media message was handed out (monotonic)
    int64_t m_nHandshakeDeadlineMs; // 0: none; else the handshakes must be done by then
    int64_t m_nPlaySentMs;          // when play went out on this connection (monotonic; 0: not yet)
    bool m_bMediaWaitTold; // the wait for the first media was told, or media came: once a run

    // ---- How the connection ended, and when a live stream is over ----
    // The tool reads them through Outcome() and LiveEnd(); tests set them directly.
    SessionOutcome m_outcome;
    LiveEndWatch m_liveEnd;
    const SessionOutcome &Outcome() const { return m_outcome; }
    const LiveEndWatch &LiveEnd() const { return m_liveEnd; }
    int64_t LastMediaMs() const { return m_nLastMediaMs; }

    // ---- The caller's options ----
    // Set once, before the first Connect.
    void SetOptions(const SessionOptions &options);
    const SessionOptions &Options() const { return m_options; }

    std::unique_ptr<TlsChannel> m_pTls; // the running TLS channel, when rtmps is connected

  private:
    SessionOptions m_options;
};

// The session clock: elapsed real time in clock ticks of times().
int GetTime();

} // namespace RTMP_LIB

// Names of the protocol numbers 0 RTMP .. 5 RTMFP (RTMP_PROTOCOL_COUNT of them), as
// logged and as URL schemes.
constexpr int RTMP_PROTOCOL_COUNT = 6;
constexpr int RTMP_PROTOCOL_RTMP = 0;
constexpr int RTMP_PROTOCOL_RTMPS = 2;
extern const char RTMPProtocolStrings[][7];
extern const char RTMPProtocolStringsLower[][7];

#endif
