#ifndef KELVANE_TESTS_INTEGRATION_DOWNLOAD_SCRIPT_H
#define KELVANE_TESTS_INTEGRATION_DOWNLOAD_SCRIPT_H

// The server side of a play for tests that run build/kelvane against the scripted
// server, and the pieces of FLV files those tests build and read back. All bytes come
// from the test's own encoders (support/wire_builder.h and FlvTagBytes below).

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scripted_server.h"
#include "support/wire_builder.h"

namespace download_test {

using namespace ktest;

// Replies as nginx sends them: chunk size 4096 after connect.
constexpr int kServerChunkSize = 4096;

inline std::string OnStatus(const std::string &code) {
    return InvokeMessage(OnStatusBody(code), kServerChunkSize);
}

// onMetaData with a duration in seconds (none when negative).
inline std::string MetaDataBody(double duration) {
    std::vector<std::pair<std::string, std::string>> props;
    if (duration >= 0)
        props.push_back({"duration", amf0::Number(duration)});
    props.push_back({"width", amf0::Number(320)});
    return amf0::String("onMetaData") + amf0::EcmaArray(props);
}

// One media or data message on the channels nginx uses (audio 6, video 7, data 5).
inline std::string MediaMessage(uint8_t type, uint32_t ts, const std::string &body) {
    int channel = type == kAudio ? 6 : type == kVideo ? 7 : 5;
    return Message(0, channel, ts, type, 1, body, kServerChunkSize);
}

// Handshake, connect, createStream and play; the play's body is recorded for the test.
inline ScriptedServer &PlayUpToMedia(ScriptedServer &s) {
    return s.Accept()
        .Handshake()
        .ReadUntilInvoke("connect")
        .Send(ChunkSizeMessage(kServerChunkSize))
        .Send(InvokeMessage(ConnectResult(), kServerChunkSize))
        .ReadUntilInvoke("createStream")
        .Send(InvokeMessage(CreateStreamResult(), kServerChunkSize))
        .ReadUntilInvoke("play")
        // The buffer-length ping that follows play: read, so that a later close leaves
        // nothing unread (which would turn the close into a reset that loses our bytes).
        .ReadUntilMessage(kPing)
        .Send(OnStatus("NetStream.Play.Start"));
}

// The start value (milliseconds) of the client's play command, or -1.
inline double PlayStart(const ConnectionRecord &rec) {
    for (const ParsedMessage &m : rec.messages) {
        if (m.type != kInvoke || m.InvokeName() != "play")
            continue;
        // "play", transaction, null, playpath, start: the start is the last 8 bytes.
        if (m.body.size() < 9 || (unsigned char)m.body[m.body.size() - 9] != 0x00)
            return -1;
        uint64_t bits = 0;
        for (size_t i = m.body.size() - 8; i < m.body.size(); i++)
            bits = (bits << 8) | (unsigned char)m.body[i];
        double v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    return -1;
}

// ---- FLV pieces ----

inline std::string FlvHeader(uint8_t flags = 5) {
    return Hex("46 4C 56 01") + std::string(1, (char)flags) + Hex("00 00 00 09 00 00 00 00");
}

inline std::string FlvTagBytes(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32((uint32_t)data.size() + 11);
}

// Frames distinct by timestamp, so a misplaced one shows.
inline std::string Keyframe(uint32_t ts) {
    return Hex("17 01 00 00 00") + Be32(ts) + std::string("KEY");
}
inline std::string InterFrame(uint32_t ts) {
    return Hex("27 01 00 00 00") + Be32(ts);
}
inline std::string AudioFrame(uint32_t ts) {
    return Hex("AF 01") + Be32(ts);
}

inline long FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Waits (bounded) until the file holds more than `bytes`.
inline bool WaitForFileSize(const std::string &path, long bytes, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (FileSize(path) > bytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace download_test

#endif
