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

// Ping event type of a SWF verification response: 42 bytes after the type, all zero
// here. (The other ping types are named in rtmp/dispatch.h.)
constexpr short kPingSwfVerifyResponse = 27;
constexpr int kPingSwfVerifyResponseSize = 44;

// Chunk channels of the messages the client sends.
constexpr int kChannelControl = 2;
constexpr int kChannelCommand = 3;
constexpr int kChannelStream = 8;

} // namespace RTMP_LIB

#endif
