#ifndef KELVANE_RTMP_COMMANDS_H
#define KELVANE_RTMP_COMMANDS_H

// Fixed values of the messages the client sends (CRTMP::Send*, declared in rtmp/rtmp.h).

namespace RTMP_LIB {

// Bandwidth the client announces in its server BW message.
constexpr int kClientServerBW = 1250000;
// A bytes read report goes out once more than this many bytes arrived since the last.
constexpr unsigned int kBytesReadReportInterval = 600 * 1024;
// Play start value that asks for a live stream.
constexpr double kPlayStartLive = -1000.0;
// Timestamp step between two bandwidth-check results.
constexpr int kBWCheckTimestampStep = 22;

// Ping event types.
constexpr short kPingStreamBegin = 0;
constexpr short kPingClientBuffer = 3;
constexpr short kPingRequest = 6;
constexpr short kPingResponse = 7;
constexpr short kPingSwfVerify = 27;

// Buffer length of the first client buffer ping, sent before a stream exists.
constexpr unsigned int kInitialBufferPingMs = 300;

// Chunk channels of the messages the client sends.
constexpr int kChannelControl = 2;
constexpr int kChannelCommand = 3;
constexpr int kChannelStream = 8;

} // namespace RTMP_LIB

#endif
