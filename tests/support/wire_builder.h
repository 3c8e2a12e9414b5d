#ifndef KELVANE_TESTS_SUPPORT_WIRE_BUILDER_H
#define KELVANE_TESTS_SUPPORT_WIRE_BUILDER_H

// Test-side encoders and decoders for the RTMP chunk stream and AMF0, written
// independently of the code under test so that tests never check our encoders
// against themselves. Byte strings are std::string (raw bytes).
//
// Example: a server "_result" to connect, then a chunk size of 4096:
//
//   using namespace ktest;
//   std::string body = amf0::String("_result") + amf0::Number(1) + amf0::Null() +
//                      amf0::Object({{"level", amf0::String("status")},
//                                    {"code", amf0::String("NetConnection.Connect.Success")}});
//   std::string bytes = ChunkSizeMessage(4096) +
//                       Message(0, 3, 0, kInvoke, 0, body, 4096);
//
// Messages the client sent are read back with ChunkStreamParser (see below).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ktest {

// "02 00 0c" (spaces optional, any case) -> raw bytes. Aborts the test on bad input.
std::string Hex(const std::string &hex);
// Raw bytes -> "02 00 0C".
std::string ToHex(const std::string &bytes);

// Message type numbers, as on the wire.
constexpr uint8_t kChunkSize = 0x01;
constexpr uint8_t kBytesRead = 0x03;
constexpr uint8_t kPing = 0x04;
constexpr uint8_t kServerBW = 0x05;
constexpr uint8_t kClientBW = 0x06;
constexpr uint8_t kAudio = 0x08;
constexpr uint8_t kVideo = 0x09;
constexpr uint8_t kNotify = 0x12;
constexpr uint8_t kInvoke = 0x14;
constexpr uint8_t kFlv = 0x16;

// Big-endian fields.
std::string Be16(uint32_t v);
std::string Be24(uint32_t v);
std::string Be32(uint32_t v);
std::string Le32(uint32_t v);

// The basic header of format fmt for channel 2..65599: one byte below 64, else two
// (64..319) or three bytes. bytes 2 or 3 forces a longer form for an id that fits.
std::string BasicHeader(int fmt, int channel, int bytes = 0);

// One chunk header of format fmt (0..3) for channel 2..65599, its basic header in the
// shortest form. Fields the format does not carry are ignored. For fmt 0..2 a timestamp
// >= 0xFFFFFF is written as 0xFFFFFF plus the 4-byte extended timestamp. For fmt 3,
// extended != 0 appends that 4-byte value (the convention for continuation chunks of a
// message that carried one).
std::string ChunkHeader(int fmt, int channel, uint32_t timestamp, uint32_t bodySize, uint8_t type,
                        uint32_t streamId, uint32_t extended = 0);

// A whole message: a header of format fmt, then the body cut at chunkSize with a format
// 3 header of the channel (0xC0 | channel below 64) between chunks; when the timestamp
// needed the extended field, each continuation header repeats it (unless repeatExtended
// is false).
std::string Message(int fmt, int channel, uint32_t timestamp, uint8_t type, uint32_t streamId,
                    const std::string &body, int chunkSize = 128, bool repeatExtended = true);

// Common server messages, all on channel 2 with a 12-byte header, timestamp 0, stream 0.
std::string ChunkSizeMessage(uint32_t size);
std::string WindowAckSizeMessage(uint32_t size);                    // type 0x05
std::string PeerBandwidthMessage(uint32_t size, uint8_t limitType); // type 0x06
std::string PingMessage(uint16_t eventType, uint32_t value);        // type 0x04, 6 bytes
// An invoke on channel 3, stream 0, 12-byte header, cut at chunkSize.
std::string InvokeMessage(const std::string &body, int chunkSize = 128);

// AMF0 values, concatenated to build bodies.
namespace amf0 {
std::string Number(double v);
// The 8 big-endian bytes of a number's value at bytes[at..at+8) (after its 00 marker).
double NumberValue(const std::string &bytes, size_t at);
std::string Bool(bool v);
std::string String(const std::string &s);
std::string Null();
// Properties are (name, encoded value); the end marker 00 00 09 is added.
std::string Object(const std::vector<std::pair<std::string, std::string>> &props);
std::string EcmaArray(const std::vector<std::pair<std::string, std::string>> &props);
std::string PropertyName(const std::string &name); // 16-bit length + bytes
std::string EndMarker();                           // 00 00 09
} // namespace amf0

// Bodies of the server's replies during the set-up, as every scripted server sends them:
// "_result" to connect (server properties, then the success status), "_result" to
// createStream, and an onStatus with level "status", the code and, when given, a
// description.
std::string ConnectResult();
std::string CreateStreamResult(double streamId = 1, double transaction = 2);
std::string OnStatusBody(const std::string &code, const std::string &description = "");

// n bytes that look random and are the same on every run for the same seed.
std::string PseudoRandom(size_t n, uint32_t seed);

// One message reassembled from the client's chunk stream.
struct ParsedMessage {
    int channel = 0;
    int firstFmt = 0; // header format of its first chunk
    uint8_t type = 0;
    uint32_t streamId = 0;
    uint32_t timestampField = 0; // the field of its first header (extended value if used)
    uint32_t timestamp = 0;      // absolute
    bool extended = false;       // its header carried the extended timestamp
    std::string header;          // the bytes of its first chunk header
    std::string body;
    // The method name when type is invoke (or the string opening the body), else "".
    std::string InvokeName() const;
};

// Reassembles a chunk stream (client or server side) fed byte by byte or in runs.
// Reads extended timestamps for fmt 0..2 when the field is 0xFFFFFF, and for fmt 3
// when the channel's last header carried one.
class ChunkStreamParser {
  public:
    void SetChunkSize(int size) { m_chunkSize = size; }
    // Returns the number of messages completed by these bytes, or -1 on a stream error
    // (see Error()).
    int Feed(const std::string &bytes);
    int Feed(char byte);
    const std::vector<ParsedMessage> &Messages() const { return m_messages; }
    const std::string &Error() const { return m_error; }
    // True when no chunk is half-read.
    bool AtBoundary() const { return m_pending.empty(); }

  private:
    struct Channel {
        bool seen = false;
        uint32_t timestampField = 0;
        uint32_t timestamp = 0;
        uint32_t bodySize = 0;
        uint8_t type = 0;
        uint32_t streamId = 0;
        bool extended = false;
        bool inProgress = false;
        ParsedMessage partial;
    };
    bool TryChunk(); // parse one chunk from m_pending if complete
    int m_chunkSize = 128;
    std::string m_pending;
    Channel m_channels[64];
    std::vector<ParsedMessage> m_messages;
    std::string m_error;
};

} // namespace ktest

#endif
