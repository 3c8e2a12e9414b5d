#ifndef KELVANE_TESTS_SUPPORT_DOWNLOAD_SCRIPT_H
#define KELVANE_TESTS_SUPPORT_DOWNLOAD_SCRIPT_H

// The server side of a play for tests that run build/kelvane against the scripted
// server, as nginx sends it, and the pieces of the FLV files those tests build and read
// back. All bytes come from the test's own encoders (support/wire_builder.h and
// support/flv_reader.h).

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/flv_reader.h"
#include "support/play_script.h"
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

// Handshake, connect, createStream and play as nginx answers them, up to
// NetStream.Play.Start; the play's body is recorded for the test.
inline ScriptedServer &PlayUpToMedia(ScriptedServer &s) {
    PlayScript nginx;
    nginx.chunkSize = kServerChunkSize;
    nginx.announceChunkSize = true;
    nginx.readPing = true;
    nginx.playStatus = "NetStream.Play.Start";
    return UpToPlay(s, nginx);
}

// The start value (milliseconds) of the client's play command, or -1.
inline double PlayStart(const ConnectionRecord &rec) {
    for (const ParsedMessage &m : rec.messages) {
        if (m.type != kInvoke || m.InvokeName() != "play")
            continue;
        // "play", transaction, null, playpath, start: the start is the last 8 bytes.
        if (m.body.size() < 9 || (unsigned char)m.body[m.body.size() - 9] != 0x00)
            return -1;
        return amf0::NumberValue(m.body, m.body.size() - 8);
    }
    return -1;
}

// ---- FLV pieces (FlvHeader and FlvTagBytes: support/flv_reader.h) ----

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

inline bool Contains(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

} // namespace download_test

#endif
