/*
 * Builds RTMP chunk streams and AMF0 values as raw byte strings, and takes chunk streams apart
 * again into messages. The encoders stack up: the fixed-width fields feed BasicHeader() and
 * ChunkHeader(), Message() cuts a body into chunks with them, and the amf0 functions supply bodies
 * by plain concatenation. In the other direction, ChunkStreamParser::Feed() collects bytes and
 * TryChunk() removes one complete chunk at a time, keeping per channel what later, shorter headers
 * leave out.
 */
#include "support/wire_builder.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ktest {

// nibble holds the first digit of a pair, or -1 between pairs. Whitespace is skipped wherever it
// falls, even inside a pair, so "0 2" gives the byte 02.
std::string Hex(const std::string &hex) {
    std::string out;
    int nibble = -1;
    for (char c : hex) {
        if (isspace((unsigned char)c))
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else {
            fprintf(stderr, "ktest::Hex: bad character '%c' in \"%s\"\n", c, hex.c_str());
            abort();
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back((char)((nibble << 4) | v));
            nibble = -1;
        }
    }
    if (nibble >= 0) {
        fprintf(stderr, "ktest::Hex: odd digit count in \"%s\"\n", hex.c_str());
        abort();
    }
    return out;
}

std::string ToHex(const std::string &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", (unsigned char)bytes[i]);
        out += buf;
    }
    return out;
}

std::string Be16(uint32_t v) {
    std::string s(2, '\0');
    s[0] = (char)(v >> 8);
    s[1] = (char)v;
    return s;
}

std::string Be24(uint32_t v) {
    std::string s(3, '\0');
    s[0] = (char)(v >> 16);
    s[1] = (char)(v >> 8);
    s[2] = (char)v;
    return s;
}

std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string BasicHeader(int fmt, int channel, int bytes) {
    if (bytes == 0)
        bytes = channel < 64 ? 1 : channel < 320 ? 2 : 3;
    const char fmtBits = (char)((fmt & 3) << 6);
    if (bytes == 1)
        return std::string(1, (char)(fmtBits | (channel & 0x3f)));
    // Longer forms store the id minus 64, low byte first: channel 320 in format 0 gives 01 00 01,
    // since 320 - 64 is 0x100.
    const uint32_t above = (uint32_t)(channel - 64);
    std::string h(1, (char)(fmtBits | (bytes == 2 ? 0 : 1)));
    h.push_back((char)(above & 0xff));
    if (bytes == 3)
        h.push_back((char)((above >> 8) & 0xff));
    return h;
}

std::string ChunkHeader(int fmt, int channel, uint32_t timestamp, uint32_t bodySize, uint8_t type,
                        uint32_t streamId, uint32_t extended) {
    std::string h = BasicHeader(fmt, channel);
    if (fmt == 3) {
        if (extended != 0)
            h += Be32(extended);
        return h;
    }
    // 0xFFFFFF itself must take the extended form, because in the 3-byte field it is the marker:
    // it is written as FF FF FF and later 00 FF FF FF.
    bool ext = timestamp >= 0xFFFFFF;
    h += Be24(ext ? 0xFFFFFF : timestamp);
    if (fmt <= 1) {
        h += Be24(bodySize);
        h.push_back((char)type);
    }
    if (fmt == 0)
        h += Le32(streamId);
    // The extended value comes after the whole header, stream id included, not next to the 3-byte
    // field it replaces.
    if (ext)
        h += Be32(timestamp);
    return h;
}

// chunkSize must be above 0, as at 0 the loop would never advance. A 300-byte body at 128 goes out
// as 128, 128 and 44 bytes with two format 3 headers between them; an empty body gives just the
// first header.
std::string Message(int fmt, int channel, uint32_t timestamp, uint8_t type, uint32_t streamId,
                    const std::string &body, int chunkSize, bool repeatExtended) {
    std::string out = ChunkHeader(fmt, channel, timestamp, (uint32_t)body.size(), type, streamId);
    bool ext = fmt != 3 && timestamp >= 0xFFFFFF;
    size_t pos = 0;
    while (true) {
        size_t n = body.size() - pos;
        if (n > (size_t)chunkSize)
            n = (size_t)chunkSize;
        out.append(body, pos, n);
        pos += n;
        if (pos >= body.size())
            break;
        out += ChunkHeader(3, channel, 0, 0, 0, 0, ext && repeatExtended ? timestamp : 0);
    }
    return out;
}

// Only announces the size: messages built later still need the same value passed as their
// chunkSize.
std::string ChunkSizeMessage(uint32_t size) {
    return Message(0, 2, 0, kChunkSize, 0, Be32(size));
}

std::string WindowAckSizeMessage(uint32_t size) {
    return Message(0, 2, 0, kServerBW, 0, Be32(size));
}

std::string PeerBandwidthMessage(uint32_t size, uint8_t limitType) {
    return Message(0, 2, 0, kClientBW, 0, Be32(size) + std::string(1, (char)limitType));
}

std::string PingMessage(uint16_t eventType, uint32_t value) {
    return Message(0, 2, 0, kPing, 0, Be16(eventType) + Be32(value));
}

std::string InvokeMessage(const std::string &body, int chunkSize) {
    return Message(0, 3, 0, kInvoke, 0, body, chunkSize);
}

namespace amf0 {
std::string Number(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    std::string s(1, '\x00');
    for (int i = 7; i >= 0; i--)
        s.push_back((char)(bits >> (8 * i)));
    return s;
}

double NumberValue(const std::string &bytes, size_t at) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; i++)
        bits = (bits << 8) | (uint8_t)bytes[at + i];
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

std::string Bool(bool v) {
    return std::string(1, '\x01') + std::string(1, v ? '\x01' : '\x00');
}

// s may have at most 65535 bytes: the length field wraps beyond that while the text is still
// appended whole.
std::string String(const std::string &s) {
    return std::string(1, '\x02') + Be16((uint32_t)s.size()) + s;
}

std::string Null() {
    return std::string(1, '\x05');
}

std::string PropertyName(const std::string &name) {
    return Be16((uint32_t)name.size()) + name;
}

// An empty property name, length 00 00, followed by the object-end type 09.
std::string EndMarker() {
    return Hex("00 00 09");
}

std::string Object(const std::vector<std::pair<std::string, std::string>> &props) {
    std::string s(1, '\x03');
    for (const auto &p : props)
        s += PropertyName(p.first) + p.second;
    return s + EndMarker();
}

std::string EcmaArray(const std::vector<std::pair<std::string, std::string>> &props) {
    std::string s(1, '\x08');
    s += Be32((uint32_t)props.size());
    for (const auto &p : props)
        s += PropertyName(p.first) + p.second;
    return s + EndMarker();
}
} // namespace amf0

std::string ConnectResult() {
    return amf0::String("_result") + amf0::Number(1) +
           amf0::Object(
               {{"fmsVer", amf0::String("FMS/3,0,1,123")}, {"capabilities", amf0::Number(31)}}) +
           amf0::Object({{"level", amf0::String("status")},
                         {"code", amf0::String("NetConnection.Connect.Success")}});
}

std::string CreateStreamResult(double streamId, double transaction) {
    return amf0::String("_result") + amf0::Number(transaction) + amf0::Null() +
           amf0::Number(streamId);
}

std::string OnStatusBody(const std::string &code, const std::string &description) {
    std::vector<std::pair<std::string, std::string>> info = {{"level", amf0::String("status")},
                                                             {"code", amf0::String(code)}};
    if (!description.empty())
        info.push_back({"description", amf0::String(description)});
    return amf0::String("onStatus") + amf0::Number(0) + amf0::Null() + amf0::Object(info);
}

// A linear congruential generator that wraps at 32 bits; bits 16 to 23 are taken because the
// lowest bits repeat after short periods. A shorter run is a prefix of a longer one with the same
// seed.
std::string PseudoRandom(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = (char)(seed >> 16);
    }
    return out;
}

std::string ParsedMessage::InvokeName() const {
    size_t off = type == 0x11 ? 1 : 0;
    if (body.size() < off + 3 || body[off] != 0x02)
        return std::string();
    size_t len = ((unsigned char)body[off + 1] << 8) | (unsigned char)body[off + 2];
    if (body.size() < off + 3 + len)
        return std::string();
    return body.substr(off + 3, len);
}

int ChunkStreamParser::Feed(char byte) {
    return Feed(std::string(1, byte));
}

// An error is final: later calls return -1 and add nothing, though messages completed earlier stay
// in Messages(). A received chunk size message is stored like any other, so the caller must follow
// it with SetChunkSize().
int ChunkStreamParser::Feed(const std::string &bytes) {
    if (!m_error.empty())
        return -1;
    size_t before = m_messages.size();
    m_pending += bytes;
    while (TryChunk()) {
    }
    if (!m_error.empty())
        return -1;
    return (int)(m_messages.size() - before);
}

namespace {
uint32_t Get24(const std::string &s, size_t off) {
    return ((uint32_t)(unsigned char)s[off] << 16) | ((uint32_t)(unsigned char)s[off + 1] << 8) |
           (uint32_t)(unsigned char)s[off + 2];
}
uint32_t Get32(const std::string &s, size_t off) {
    return ((uint32_t)Get24(s, off) << 8) | (uint32_t)(unsigned char)s[off + 3];
}
} // namespace

// Takes one chunk off m_pending, or returns false with buffer and channel state unchanged, so a
// chunk arriving byte by byte is parsed again from its start each time. For this reason the values
// stay in locals until the whole chunk is known to be there.
bool ChunkStreamParser::TryChunk() {
    if (m_pending.empty() || !m_error.empty())
        return false;
    if (m_chunkSize <= 0) {
        m_error = "chunk size " + std::to_string(m_chunkSize);
        return false;
    }
    const std::string &p = m_pending;
    int fmt = ((unsigned char)p[0]) >> 6;
    // The basic header is read as a single byte, so ch is 0 to 63 and fits m_channels.
    int ch = p[0] & 0x3f;
    Channel &c = m_channels[ch];
    static const size_t kSizes[4] = {12, 8, 4, 1};
    size_t hlen = kSizes[fmt];
    if (p.size() < hlen)
        return false;
    uint32_t field = fmt < 3 ? Get24(p, 1) : c.timestampField;
    bool ext = fmt < 3 ? field == 0xFFFFFF : c.extended;
    if (ext) {
        if (p.size() < hlen + 4)
            return false;
        if (fmt < 3)
            field = Get32(p, hlen);
        hlen += 4;
    }
    uint32_t bodySize = fmt <= 1 ? Get24(p, 4) : c.bodySize;
    // Format 0 or 1 starts a message even when another is half done on the channel, which is then
    // dropped; 2 and 3 start one only when none is in progress.
    bool newMessage = fmt <= 1 || !c.inProgress;
    uint32_t already = newMessage ? 0 : (uint32_t)c.partial.body.size();
    // For 300 bytes at chunk size 128, n is 128, 128, then 300 - 256 = 44. The subtraction cannot
    // go below zero, as a finished message clears inProgress.
    uint32_t n = bodySize - already;
    if (n > (uint32_t)m_chunkSize)
        n = (uint32_t)m_chunkSize;
    if (p.size() < hlen + n)
        return false;

    if (newMessage) {
        if (fmt <= 1) {
            c.bodySize = bodySize;
            c.type = (uint8_t)p[7];
        }
        if (fmt == 0)
            c.streamId = (uint32_t)(unsigned char)p[8] | ((uint32_t)(unsigned char)p[9] << 8) |
                         ((uint32_t)(unsigned char)p[10] << 16) |
                         ((uint32_t)(unsigned char)p[11] << 24);
        if (fmt < 3) {
            c.timestampField = field;
            c.extended = ext;
        }
        ParsedMessage m;
        m.channel = ch;
        m.firstFmt = fmt;
        m.type = c.type;
        m.streamId = c.streamId;
        m.timestampField = c.timestampField;
        // Only format 0 is absolute; the rest add to the channel's last time. A format 3 header
        // that opens a message reuses the last field, so after a format 0 message at 1000 it gives
        // 2000.
        m.timestamp = fmt == 0 ? field : c.timestamp + c.timestampField;
        m.extended = ext;
        m.header = p.substr(0, hlen);
        c.partial = m;
        c.inProgress = true;
        c.seen = true;
    } else if (fmt == 2) {
        // A 4-byte header inside a message only replaces the timestamp field.
        c.timestampField = field;
        c.extended = ext;
    }
    c.partial.body.append(p, hlen, n);
    // p is a reference to m_pending, so header and body had to be copied out before this erase.
    m_pending.erase(0, hlen + n);
    // Also true at once for an empty body, whose header alone makes a message.
    if (c.partial.body.size() == c.bodySize) {
        c.timestamp = c.partial.timestamp;
        c.inProgress = false;
        m_messages.push_back(c.partial);
        c.partial = ParsedMessage();
    }
    return true;
}

} // namespace ktest
