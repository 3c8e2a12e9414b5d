#include "support/enhanced_flv.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "support/process.h"
#include "support/wire_builder.h"

namespace ktest {

namespace {

// The extended video form's first byte: bit 7, the frame type in bits 6-4, the packet
// type in bits 3-0.
constexpr uint8_t kExtended = 0x80;
constexpr uint8_t kFrameKey = 1, kFrameInter = 2;
constexpr uint8_t kSequenceStart = 0, kCodedFrames = 1, kSequenceEnd = 2, kCodedFramesX = 3;

constexpr std::chrono::seconds kToolLimit{120};

struct Packet {
    int64_t pts = 0, dts = 0;
    bool key = false;
    std::string data;
};

struct Probe {
    int64_t tbNum = 1, tbDen = 1000;
    int width = 0, height = 0;
    std::string extradata;
    std::vector<Packet> packets;
};

// The bytes of ffprobe's hex dump lines ("00000010: 0000 04cd 2801 ...  ....").
bool AppendHexDumpLine(const std::string &line, std::string *out) {
    size_t colon = line.find(": ");
    if (colon != 8)
        return false;
    std::string hex;
    for (size_t i = colon + 2; i + 1 < line.size(); i++) {
        if (line[i] == ' ' && line[i + 1] == ' ')
            break;
        if (line[i] != ' ')
            hex += line[i];
    }
    if (hex.size() % 2 != 0)
        return false;
    *out += Hex(hex);
    return true;
}

int64_t Field(const std::string &line, const std::string &key) {
    return strtoll(line.c_str() + key.size(), nullptr, 10);
}

bool ParseProbe(const std::string &text, Probe *p) {
    std::istringstream in(text);
    std::string line;
    Packet *packet = nullptr;
    std::string *dump = nullptr;
    while (std::getline(in, line)) {
        if (dump != nullptr && AppendHexDumpLine(line, dump))
            continue;
        dump = nullptr;
        if (line == "[PACKET]") {
            p->packets.emplace_back();
            packet = &p->packets.back();
        } else if (line == "[/PACKET]") {
            packet = nullptr;
        } else if (packet != nullptr && line.rfind("pts=", 0) == 0) {
            packet->pts = Field(line, "pts=");
        } else if (packet != nullptr && line.rfind("dts=", 0) == 0) {
            packet->dts = Field(line, "dts=");
        } else if (packet != nullptr && line.rfind("flags=", 0) == 0) {
            packet->key = line.size() > 6 && line[6] == 'K';
        } else if (packet != nullptr && line == "data=") {
            dump = &packet->data;
        } else if (line == "extradata=") {
            dump = &p->extradata;
        } else if (line.rfind("time_base=", 0) == 0) {
            sscanf(line.c_str(), "time_base=%lld/%lld", (long long *)&p->tbNum,
                   (long long *)&p->tbDen);
        } else if (line.rfind("width=", 0) == 0) {
            p->width = (int)Field(line, "width=");
        } else if (line.rfind("height=", 0) == 0) {
            p->height = (int)Field(line, "height=");
        }
    }
    return !p->packets.empty() && p->tbNum > 0 && p->tbDen > 0;
}

int64_t Ms(int64_t ticks, const Probe &p) {
    return (int64_t)std::llround((double)ticks * 1000.0 * (double)p.tbNum / (double)p.tbDen);
}

std::string FirstByte(uint8_t frameType, uint8_t packetType) {
    return std::string(1, (char)(kExtended | (frameType << 4) | packetType));
}

std::string Metadata(const Probe &p, const std::string &fourcc, double duration) {
    uint32_t code = ((uint32_t)(uint8_t)fourcc[0] << 24) | ((uint32_t)(uint8_t)fourcc[1] << 16) |
                    ((uint32_t)(uint8_t)fourcc[2] << 8) | (uint32_t)(uint8_t)fourcc[3];
    return amf0::String("onMetaData") + amf0::EcmaArray({{"duration", amf0::Number(duration)},
                                                         {"width", amf0::Number(p.width)},
                                                         {"height", amf0::Number(p.height)},
                                                         {"videocodecid", amf0::Number(code)}});
}

} // namespace

bool ConvertMp4ToEnhancedFlv(const std::string &mp4, const std::string &fourcc,
                             const std::string &flvPath, std::vector<FlvTag> *tags,
                             std::string *error) {
    RunResult r = Run({FindProgram("ffprobe"), "-v", "error", "-select_streams", "v:0",
                       "-show_streams", "-show_packets", "-show_data", mp4},
                      kToolLimit);
    Probe p;
    if (!r.finished || r.exitCode != 0 || !ParseProbe(r.out, &p)) {
        *error = "ffprobe of " + mp4 + " failed: " + r.err;
        return false;
    }
    const int64_t firstDts = p.packets.front().dts;
    const uint32_t lastMs = (uint32_t)Ms(p.packets.back().dts - firstDts, p);
    auto add = [&](uint8_t type, uint32_t ts, const std::string &payload) {
        FlvTag t;
        t.type = type;
        t.timestamp = ts;
        t.payload = payload;
        tags->push_back(t);
    };
    tags->clear();
    add(kFlvScript, 0, Metadata(p, fourcc, (lastMs + 40) / 1000.0));
    add(kFlvVideo, 0, FirstByte(kFrameKey, kSequenceStart) + fourcc + p.extradata);
    for (const Packet &k : p.packets) {
        uint32_t ts = (uint32_t)Ms(k.dts - firstDts, p);
        int64_t cto = Ms(k.pts - k.dts, p);
        uint8_t frame = k.key ? kFrameKey : kFrameInter;
        if (cto == 0) {
            add(kFlvVideo, ts, FirstByte(frame, kCodedFramesX) + fourcc + k.data);
        } else {
            uint32_t c = (uint32_t)cto & 0xFFFFFF;
            add(kFlvVideo, ts, FirstByte(frame, kCodedFrames) + fourcc + Be24(c) + k.data);
        }
    }
    add(kFlvVideo, lastMs, FirstByte(0, kSequenceEnd) + fourcc);
    std::string bytes = FlvHeader(1);
    for (const FlvTag &t : *tags)
        bytes += FlvTagBytes(t.type, t.timestamp, t.payload);
    if (!WriteFile(flvPath, bytes)) {
        *error = "cannot write " + flvPath;
        return false;
    }
    return true;
}

EnhancedClip MakeEnhancedClip(const std::string &dir, int seconds) {
    struct Encoder {
        const char *name;
        const char *fourcc;
        std::vector<std::string> options;
    };
    const Encoder kEncoders[] = {
        {"libx265", "hvc1", {"-x265-params", "log-level=error:keyint=25:min-keyint=25"}},
        {"libsvtav1", "av01", {"-g", "25", "-preset", "12"}},
        {"libaom-av1", "av01", {"-g", "25", "-cpu-used", "8"}},
        {"libvpx-vp9", "vp09", {"-g", "25", "-deadline", "realtime"}},
    };
    EnhancedClip clip;
    RunResult list = Run({FindProgram("ffmpeg"), "-hide_banner", "-encoders"}, kToolLimit);
    for (const Encoder &e : kEncoders) {
        if (list.out.find(std::string(" ") + e.name + " ") == std::string::npos)
            continue;
        std::string mp4 = dir + "/" + e.fourcc + ".mp4";
        std::vector<std::string> args = {FindProgram("ffmpeg"),
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=320x180:rate=25",
                                         "-t",
                                         std::to_string(seconds),
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-c:v",
                                         e.name};
        args.insert(args.end(), e.options.begin(), e.options.end());
        args.push_back(mp4);
        RunResult made = Run(args, kToolLimit);
        if (!made.finished || made.exitCode != 0) {
            clip.error += std::string(e.name) + ": " + made.err + "\n";
            continue;
        }
        clip.fourcc = e.fourcc;
        clip.name = std::string(e.fourcc) + ".flv";
        clip.path = dir + "/" + clip.name;
        if (!ConvertMp4ToEnhancedFlv(mp4, clip.fourcc, clip.path, &clip.tags, &clip.error))
            return clip;
        for (const FlvTag &t : clip.tags) {
            if (t.type == kFlvVideo && ((uint8_t)t.payload[0] & 0xF0) == 0x90 &&
                ((uint8_t)t.payload[0] & 0x0F) != kSequenceStart)
                clip.keyframes++;
        }
        clip.ok = true;
        return clip;
    }
    if (clip.error.empty())
        clip.error = "ffmpeg has none of libx265, libsvtav1, libaom-av1, libvpx-vp9";
    return clip;
}

} // namespace ktest
