#ifndef KELVANE_RTMP_DISPATCH_H
#define KELVANE_RTMP_DISPATCH_H

// Named values of the incoming message dispatch (CRTMP::GetNextMediaPacket and its
// handlers, in dispatch.cpp).

#include <cstdint>

namespace RTMP_LIB {

// Ping event types (first 16 bits of a ping body).
constexpr short kPingStreamBegin = 0;      // stream id: the stream (re)starts
constexpr short kPingStreamEof = 1;        // stream id: playback of the stream is over
constexpr short kPingStreamDry = 2;        // stream id: no more data for now (live source gone)
constexpr short kPingClientBuffer = 3;     // client buffer length: stream id, milliseconds
constexpr short kPingRequest = 6;          // server asks for a response
constexpr short kPingResponse = 7;         // our answer, echoing the request's 4 bytes
constexpr short kPingSwfVerification = 26; // SWF verification request; not supported

// A ping body holds its 16-bit event type only when it has at least this many bytes.
constexpr uint32_t kPingTypeSize = 2;
// A ping request carries its 4-byte value after the type: 6 bytes or no answer.
constexpr uint32_t kPingRequestSize = 6;
// Reported as the event type of a ping too short to hold one.
constexpr short kPingTypeNone = -1;

// The first buffer-length ping after the connect reply: stream 0, 300 ms, fixed.
constexpr unsigned int kConnectPingStream = 0;
constexpr unsigned int kConnectPingBufferMs = 300;
// The buffer-length ping after the createStream reply names stream 1, fixed.
constexpr unsigned int kPlayPingStream = 1;
// Transaction number of our one createStream.
constexpr double kCreateStreamTransaction = 2.0;

// A chunk size message body: one 32-bit big-endian value; shorter bodies are ignored.
constexpr uint32_t kChunkSizeBodySize = 4;
// Rule: no message body can exceed 24 bits, so a larger chunk size reads and writes
// exactly like this one; the cap keeps chunk arithmetic far from int overflow.
constexpr int kMaxChunkSize = 0xFFFFFF;

// A stream-event ping names its stream in the 4 bytes after the type.
constexpr uint32_t kPingStreamEventSize = 6;

// onStatus codes after which the server sends nothing more worth reading.
constexpr const char *kClosingStatusCodes[] = {
    "NetStream.Failed",
    "NetStream.Play.Failed",
    "NetStream.Play.Stop",
    "NetStream.Play.StreamNotFound",
    "NetConnection.Connect.InvalidApp",
};

// Live streams end and come back on the same connection; which signals say so differs
// by server, measured on loopback: nginx's RTMP module sends only the StreamEOF ping when
// a publisher stops (with publish_notify also "NetStream.Play.UnpublishNotify", with
// play_restart also "NetStream.Play.Stop", then StreamBegin, "NetStream.Play.Reset" and
// "NetStream.Play.Start" when one comes back); node-media-server 2.7 sends
// "NetStream.Play.UnpublishNotify" and StreamEOF, and "NetStream.Play.PublishNotify"
// with StreamBegin on return; node-media-server 4.4 sends nothing (only --live-idle can
// tell). For a live stream none of these closes the session: an end signal starts the
// grace window (LiveEndWatch), a restart signal or media inside it cancels it. An
// extended-form video sequence end (HandleVideo) is one more end signal.
constexpr const char *kLiveEndStatusCodes[] = {
    "NetStream.Play.Stop",
    "NetStream.Play.UnpublishNotify",
};
constexpr const char *kLiveRestartStatusCodes[] = {
    "NetStream.Play.Start",
    "NetStream.Play.Reset",
    "NetStream.Play.PublishNotify",
};
// Recorded streams: the server says all of the stream was sent ("NetStream.Play.Complete"
// in onPlayStatus or onStatus; "NetStream.Play.Stop" once media has arrived).
constexpr const char kStatusComplete[] = "NetStream.Play.Complete";
constexpr const char kStatusStop[] = "NetStream.Play.Stop";
// Played without --live, the stream may be live all the same: StreamEOF or this status
// for our stream, without a recorded end, ends it by the live end rule (the window and
// the idle limit); Play.Stop there is the recorded end.
constexpr const char kStatusUnpublishNotify[] = "NetStream.Play.UnpublishNotify";

} // namespace RTMP_LIB

#endif
