// Writes the seed corpora of the fuzz targets: every hex byte string of the unit and
// integration test tables (the fixtures' own bytes), and whole server streams built with
// the tests' independent wire encoder. Names are content hashes, so rerunning adds only
// what is new.
//
//   make_seeds <source dir> <corpus dir>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/wire_builder.h"

using namespace ktest;

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every string literal made only of hex byte pairs ("02 00 07 ...").
std::vector<std::string> HexLiterals(const std::string &source) {
    static const std::regex literal("\"((?:[0-9A-Fa-f]{2} ?)+)\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it)
        out.push_back(Hex((*it)[1].str()));
    return out;
}

uint64_t Fnv1a(const std::string &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

int Write(const std::string &dir, const std::string &bytes) {
    char name[32];
    snprintf(name, sizeof name, "/seed-%016llx", (unsigned long long)Fnv1a(bytes));
    std::ofstream out(dir + name, std::ios::binary);
    out << bytes;
    return out ? 1 : 0;
}

std::string MetaData() {
    return amf0::String("onMetaData") + amf0::EcmaArray({{"duration", amf0::Number(61.25)},
                                                         {"width", amf0::Number(320)},
                                                         {"videocodecid", amf0::Number(7)},
                                                         {"encoder", amf0::String("Lavf")}});
}

// One FLV tag as an aggregate carries it: header, data, previous tag size.
std::string FlvTag(uint8_t type, uint32_t ts, const std::string &data) {
    return std::string(1, (char)type) + Be24((uint32_t)data.size()) + Be24(ts & 0xFFFFFF) +
           std::string(1, (char)(ts >> 24)) + Be24(0) + data + Be32(11 + (uint32_t)data.size());
}

// Server streams after the handshake, with a state byte in front (see fuzz_chunk_stream).
std::vector<std::string> Streams() {
    const std::string video(700, '\x17');
    const std::string audio = Hex("AF 01 21 10 04 60 8C 1C");
    const std::string play = WindowAckSizeMessage(2500000) + PeerBandwidthMessage(2500000, 2) +
                             ChunkSizeMessage(4096) + InvokeMessage(ConnectResult(), 4096);
    const std::string media = Message(0, 5, 0, kNotify, 1, MetaData(), 4096) +
                              Message(0, 6, 0, kVideo, 1, Hex("17 00 00 00 00 01 64 00 1F"), 4096) +
                              Message(0, 4, 0, kAudio, 1, Hex("AF 00 12 10"), 4096) +
                              Message(1, 6, 40, kVideo, 1, video, 4096) +
                              Message(2, 4, 23, kAudio, 1, audio, 4096) +
                              Message(3, 4, 0, kAudio, 1, audio, 4096);
    std::vector<std::string> out;
    out.push_back("\x01" + play +
                  InvokeMessage(amf0::String("onBWDone") + amf0::Number(0) + amf0::Null(), 4096));
    out.push_back(
        "\x02" +
        InvokeMessage(amf0::String("_result") + amf0::Number(2) + amf0::Null() + amf0::Number(1)) +
        PingMessage(0, 1) + InvokeMessage(OnStatusBody("NetStream.Play.Reset")) +
        InvokeMessage(OnStatusBody("NetStream.Play.Start")) + media +
        InvokeMessage(OnStatusBody("NetStream.Play.Stop")));
    out.push_back(std::string(1, '\0') + media + PingMessage(6, 0xFEED) + PingMessage(26, 0));
    // Extended timestamps on every header type, with continuation chunks of a video message.
    out.push_back(std::string(1, '\x00') + Message(0, 6, 0xFFFFF0, kVideo, 1, video) +
                  Message(1, 6, 0x20, kVideo, 1, video) +
                  Message(0, 7, 0x1000000, kVideo, 1, video) +
                  Message(2, 7, 0xFFFFFF, kVideo, 1, video) + Message(3, 7, 0, kVideo, 1, video));
    // Two channels interleaved chunk by chunk.
    {
        std::string a = Message(0, 6, 0, kVideo, 1, std::string(256, 'v'));
        std::string b = Message(0, 4, 0, kAudio, 1, std::string(256, 'a'));
        // 12 + 128 | 1 + 128 per message: cut each after its first chunk.
        out.push_back(std::string(1, '\x00') + a.substr(0, 140) + b.substr(0, 140) + a.substr(140) +
                      b.substr(140));
    }
    // An aggregate with metadata, audio and video inside, then one whose sizes overrun.
    const std::string aggregate = FlvTag(0x12, 0, MetaData()) + FlvTag(0x08, 0, audio) +
                                  FlvTag(0x09, 33, Hex("27 01 00 00 00 AA BB"));
    out.push_back(std::string(1, '\0') + Message(0, 5, 100, kFlv, 1, aggregate, 4096) +
                  Message(0, 5, 200, kFlv, 1, Hex("09 00 10 00 00 00 00 00 00 00 00 AA"), 4096));
    // Chunk sizes: 0, -1, 2^31-1, then 1 (a byte per chunk).
    out.push_back(std::string(1, '\0') + ChunkSizeMessage(0) + ChunkSizeMessage(0xFFFFFFFF) +
                  ChunkSizeMessage(0x7FFFFFFF) + ChunkSizeMessage(1) +
                  Message(0, 4, 0, kAudio, 1, audio, 1));
    // Commands: close, _error, _onbwcheck, AMF3 data, and a flex message.
    out.push_back("\x03" + InvokeMessage(amf0::String("_onbwcheck") + amf0::Number(3)) +
                  InvokeMessage(amf0::String("_error") + amf0::Number(1)) +
                  Message(0, 3, 0, 0x11, 0, std::string(1, '\0') + ConnectResult()) +
                  InvokeMessage(amf0::String("onStatus") + amf0::Number(0) + amf0::Null() +
                                Hex("11 0A 0B 01 09 63 6F 64 65 06 07 61 62 63 01")) +
                  InvokeMessage(amf0::String("close")));
    // Empty bodies on every type.
    {
        std::string s(1, '\x03');
        for (uint8_t t :
             {0x01, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16})
            s += Message(0, 5, 0, t, 1, "");
        out.push_back(s);
    }
    // The bytes read report: a long audio run while the counter is near the wrap.
    {
        std::string s(1, '\x18');
        for (int i = 0; i < 8; i++)
            s += Message(i == 0 ? 0 : 3, 4, 0, kAudio, 1, std::string(100, (char)i));
        out.push_back(s);
    }
    // A resumed stream: the file's metadata and keyframe again at 0, then later frames.
    {
        const std::string meta = Hex("02 00 0A") + "onMetaData" + Hex("08 00 00 00 01 00 08") +
                                 "duration" + Hex("00 40 24 00 00 00 00 00 00 00 00 09");
        const std::string key = Hex("17 01 00 00 00") + "KKKKKKKK";
        out.push_back("\x20" + Message(0, 5, 0, kNotify, 1, meta) +
                      Message(0, 6, 0, kVideo, 1, key) + Message(0, 4, 0, kAudio, 1, audio) +
                      Message(0, 6, 40, kVideo, 1, video) + Message(0, 5, 0, kFlv, 1, aggregate));
    }
    return out;
}

// Partial FLV files, with the skip count byte in front (see fuzz_resume).
std::vector<std::string> PartialFiles() {
    const std::string header = Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00");
    const std::string key = Hex("17 01 00 00 00") + std::string(30, 'K');
    const std::string inter = Hex("27 01 00 00 00") + std::string(20, 'p');
    const std::string audio = Hex("AF 01") + std::string(8, 'a');
    std::string av =
        header + FlvTag(0x12, 0, MetaData()) + FlvTag(0x09, 0, key) + FlvTag(0x08, 0, audio);
    for (uint32_t ts = 40; ts <= 400; ts += 40)
        av += FlvTag(0x09, ts, ts % 200 == 0 ? key : inter) + FlvTag(0x08, ts, audio);
    std::string audioOnly =
        Hex("46 4C 56 01 04 00 00 00 09 00 00 00 00") + FlvTag(0x12, 0, MetaData());
    for (uint32_t ts = 0; ts <= 230; ts += 23)
        audioOnly += FlvTag(0x08, ts, audio);
    std::vector<std::string> out;
    for (char skip : {'\0', '\1', '\2'}) {
        out.push_back(std::string(1, skip) + av);
        out.push_back(std::string(1, skip) + audioOnly);
    }
    out.push_back(std::string(1, '\0') + av.substr(0, av.size() - 7));
    out.push_back(std::string(1, '\0') + header);
    out.push_back(std::string(1, '\0') + av.substr(0, av.size() - 4) + Be32(11));
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <source dir> <corpus dir>\n", argv[0]);
        return 1;
    }
    const std::string src = argv[1];
    const std::string corpus = argv[2];
    int written = 0;
    const char *amf0Sources[] = {"tests/unit/amf0_test.cpp", "tests/unit/amf_robustness_test.cpp",
                                 "tests/unit/amf_model_test.cpp",
                                 "tests/unit/property_search_test.cpp"};
    for (const char *file : amf0Sources)
        for (const std::string &bytes : HexLiterals(ReadFile(src + "/" + file)))
            written += Write(corpus + "/fuzz_amf0", bytes);
    const std::vector<std::string> bodies = {ConnectResult(), MetaData(),
                                             OnStatusBody("NetStream.Play.Start")};
    for (const std::string &bytes : bodies)
        written += Write(corpus + "/fuzz_amf0", bytes);

    for (const std::string &bytes : HexLiterals(ReadFile(src + "/tests/unit/amf3_test.cpp")))
        written += Write(corpus + "/fuzz_amf3", bytes);
    for (const std::string &bytes :
         HexLiterals(ReadFile(src + "/tests/unit/amf_robustness_test.cpp")))
        written += Write(corpus + "/fuzz_amf3", bytes);

    const char *streamSources[] = {"tests/integration/chunk_stream_test.cpp",
                                   "tests/integration/dispatch_test.cpp",
                                   "tests/integration/commands_test.cpp"};
    for (const char *file : streamSources)
        for (const std::string &bytes : HexLiterals(ReadFile(src + "/" + file)))
            if (bytes.size() >= 2)
                written += Write(corpus + "/fuzz_chunk_stream", "\x03" + bytes);
    for (const std::string &bytes : Streams())
        written += Write(corpus + "/fuzz_chunk_stream", bytes);
    for (const std::string &bytes : PartialFiles())
        written += Write(corpus + "/fuzz_resume", bytes);
    printf("%d seeds written\n", written);
    return 0;
}
