/*
 * Encodes a test pattern into an MP4 with ffmpeg and rewrites that MP4 as an FLV whose video tags
 * name the codec by FourCC. MakeEnhancedClip takes an encoder from a preference table, runs it and
 * hands the MP4 to ConvertMp4ToEnhancedFlv. That parses ffprobe's text into a Probe, builds the
 * tag list from it and writes the file from the same list, so the tags a test compares with are
 * those in the file. Failures come back as text in an error string.
 */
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

// Applies to each run of ffmpeg or ffprobe separately, not to a whole conversion.
constexpr std::chrono::seconds kToolLimit{120};

// Times are in ticks of the stream's time base until Ms() converts them.
struct Packet {
    int64_t pts = 0, dts = 0;
    bool key = false;
    std::string data;
};

// The default time base of 1/1000 makes a tick one millisecond; ParseProbe replaces it when the
// output has a time_base line.
struct Probe {
    int64_t tbNum = 1, tbDen = 1000;
    int width = 0, height = 0;
    std::string extradata;
    std::vector<Packet> packets;
};

// The bytes of ffprobe's hex dump lines ("00000010: 0000 04cd 2801 ...  ....").
bool AppendHexDumpLine(const std::string &line, std::string *out) {
    // The offset in front is eight hex digits, so the colon of a dump line is at index 8. Lines
    // such as "[/PACKET]" or "flags=K__" fail this test, which is how ParseProbe notices the end
    // of a dump.
    size_t colon = line.find(": ");
    if (colon != 8)
        return false;
    std::string hex;
    // Two spaces in a row separate the hex digits from the text column, whose characters could
    // pass for hex digits. "0000 04cd  ...." therefore gives 000004cd.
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

// The caller has already matched the key at the start of the line. A value without digits, such as
// "N/A", gives 0.
int64_t Field(const std::string &line, const std::string &key) {
    return strtoll(line.c_str() + key.size(), nullptr, 10);
}

// Works line by line with two pointers as its state: packet is set between [PACKET] and [/PACKET],
// and dump points to the string that takes the hex lines following "data=" or "extradata=". The
// pts, dts, flags and data lines count only while packet is set.
bool ParseProbe(const std::string &text, Probe *p) {
    std::istringstream in(text);
    std::string line;
    Packet *packet = nullptr;
    std::string *dump = nullptr;
    while (std::getline(in, line)) {
        if (dump != nullptr && AppendHexDumpLine(line, dump))
            continue;
        // The line that ends a dump is itself matched below. Clearing dump first also means it
        // does not point into a packet that moves when the vector grows.
        dump = nullptr;
        if (line == "[PACKET]") {
            p->packets.emplace_back();
            // Taken anew after each emplace_back, because growth can move the earlier elements.
            packet = &p->packets.back();
        } else if (line == "[/PACKET]") {
            packet = nullptr;
        } else if (packet != nullptr && line.rfind("pts=", 0) == 0) {
            packet->pts = Field(line, "pts=");
        } else if (packet != nullptr && line.rfind("dts=", 0) == 0) {
            packet->dts = Field(line, "dts=");
        } else if (packet != nullptr && line.rfind("flags=", 0) == 0) {
            // "flags=" is six characters long, so index 6 is the first flag: "flags=K__" marks a
            // keyframe.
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
    // The converter calls front() and back() on the packets, and Ms() divides by tbDen, so both
    // rely on this check.
    return !p->packets.empty() && p->tbNum > 0 && p->tbDen > 0;
}

// Reads a big-endian number; the caller makes sure that four bytes are there. Going through
// uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
uint32_t BoxSize(const std::string &bytes, size_t at) {
    return ((uint32_t)(uint8_t)bytes[at] << 24) | ((uint32_t)(uint8_t)bytes[at + 1] << 16) |
           ((uint32_t)(uint8_t)bytes[at + 2] << 8) | (uint32_t)(uint8_t)bytes[at + 3];
}

// The content (after size and type) of the first `type` box inside the MP4's top-level
// moov box; the sample descriptions sit deep inside it, so this looks for the type
// there rather than walking every level.
bool MoovBoxContent(const std::string &mp4, const std::string &type, std::string *content) {
    const std::string bytes = ReadFile(mp4);
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size = BoxSize(bytes, at);
        // A size below 8 does not even cover the box's own header, and a size of 0 would keep the
        // loop in place.
        if (size < 8 || at + size > bytes.size())
            return false;
        if (bytes.compare(at + 4, 4, "moov") == 0) {
            const std::string moov = bytes.substr(at, size);
            size_t found = moov.find(type);
            if (found == std::string::npos || found < 4)
                return false;
            // The size field is the four bytes before the type, and it counts the 8 header bytes.
            // A size of 20 thus leaves 12 bytes of content, starting right after the type.
            uint32_t boxSize = BoxSize(moov, found - 4);
            if (boxSize < 8 || found - 4 + boxSize > moov.size())
                return false;
            *content = moov.substr(found + 4, boxSize - 8);
            return true;
        }
        at += size;
    }
    return false;
}

// Rounds to the nearest millisecond: with a time base of 1/12800, 512 ticks are 512 * 1000 / 12800
// = 40 ms. Negative differences work as well.
int64_t Ms(int64_t ticks, const Probe &p) {
    return (int64_t)std::llround((double)ticks * 1000.0 * (double)p.tbNum / (double)p.tbDen);
}

// A keyframe (1) with packet type 3 gives 0x80 | 0x10 | 0x03 = 0x93, and an inter frame (2) with
// type 1 gives 0xA1.
std::string FirstByte(uint8_t frameType, uint8_t packetType) {
    return std::string(1, (char)(kExtended | (frameType << 4) | packetType));
}

std::string Metadata(const Probe &p, const std::string &fourcc, double duration) {
    // The FourCC is packed with its first character in the top byte, so "hvc1" becomes 0x68766331.
    // A double holds any 32-bit integer exactly, so nothing is lost in the AMF number.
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
    // The configuration record as an MP4 muxer writes it: for VP9 the vpcC box's
    // content (version, flags, then the record), the same bytes muxers put after the
    // FourCC of a vp09 sequence start.
    if (fourcc == "vp09" && p.extradata.empty() && !MoovBoxContent(mp4, "vpcC", &p.extradata)) {
        *error = "no vpcC box in " + mp4;
        return false;
    }
    // Tag times count from the first packet's dts, so the first coded frame is at 0 even when the
    // stream starts elsewhere, for example below zero.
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
    // The 40 ms are one frame at the 25 fps that MakeEnhancedClip encodes, so that the duration
    // includes the last frame: if that is at 7960 ms, the result is 8.0 s.
    add(kFlvScript, 0, Metadata(p, fourcc, (lastMs + 40) / 1000.0));
    add(kFlvVideo, 0, FirstByte(kFrameKey, kSequenceStart) + fourcc + p.extradata);
    for (const Packet &k : p.packets) {
        uint32_t ts = (uint32_t)Ms(k.dts - firstDts, p);
        int64_t cto = Ms(k.pts - k.dts, p);
        uint8_t frame = k.key ? kFrameKey : kFrameInter;
        if (cto == 0) {
            add(kFlvVideo, ts, FirstByte(frame, kCodedFramesX) + fourcc + k.data);
        } else {
            // Keeps the low 24 bits, which is two's complement for a negative offset: 80 ms
            // becomes 00 00 50 and -40 ms becomes FF FF D8.
            uint32_t c = (uint32_t)cto & 0xFFFFFF;
            add(kFlvVideo, ts, FirstByte(frame, kCodedFrames) + fourcc + Be24(c) + k.data);
        }
    }
    // Frame type 0 makes the first byte 0x82, so the keyframe count in MakeEnhancedClip passes
    // over this tag.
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

namespace {

// The name is what ffmpeg takes after -c:v and what its encoder list shows. The options in each
// table row set a keyframe interval of 25 frames, one second at the rate used here.
struct Encoder {
    VideoCodec codec;
    const char *name;
    std::vector<std::string> options;
};

// In the order they are preferred; svt-av1 is much the faster of the two AV1 encoders.
const Encoder kEncoders[] = {
    {VideoCodec::kHevc, "libx265", {"-x265-params", "log-level=error:keyint=25:min-keyint=25"}},
    {VideoCodec::kAv1, "libsvtav1", {"-g", "25", "-preset", "12"}},
    {VideoCodec::kAv1, "libaom-av1", {"-g", "25", "-cpu-used", "8"}},
    {VideoCodec::kVp9, "libvpx-vp9", {"-g", "25", "-deadline", "realtime", "-cpu-used", "8"}},
};

// Returns the first table row for the codec that ffmpeg lists, or null. Encoders tried without
// success are added to *names for the caller's message. The row is in a static table, so the
// pointer stays valid.
const Encoder *FindEncoder(VideoCodec codec, std::string *names) {
    // Static, so ffmpeg is asked once per process and later calls search the same text.
    static const std::string list =
        Run({FindProgram("ffmpeg"), "-hide_banner", "-encoders"}, kToolLimit).out;
    for (const Encoder &e : kEncoders) {
        if (e.codec != codec)
            continue;
        // The spaces on both sides make this match a whole word, not a part of a longer encoder
        // name.
        if (list.find(std::string(" ") + e.name + " ") != std::string::npos)
            return &e;
        *names += *names == "" ? e.name : std::string(", ") + e.name;
    }
    return nullptr;
}

} // namespace

const char *CodecName(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::kHevc:
        return "hevc";
    case VideoCodec::kAv1:
        return "av1";
    case VideoCodec::kVp9:
        return "vp9";
    }
    // With no default in the switch, a compiler can warn when a new codec has no case; this line
    // covers values outside the enum's list.
    return "?";
}

const char *CodecFourCc(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::kHevc:
        return "hvc1";
    case VideoCodec::kAv1:
        return "av01";
    case VideoCodec::kVp9:
        return "vp09";
    }
    return "????";
}

PeerCheck FindEnhancedEncoder(VideoCodec codec) {
    PeerCheck check = FindPeer("ffmpeg");
    if (!check.missing.empty())
        return check;
    std::string names;
    const Encoder *e = FindEncoder(codec, &names);
    if (e == nullptr) {
        // Drops what FindPeer left in the path, so the result carries only the reason.
        check.path.clear();
        check.missing =
            "ffmpeg has no " + std::string(CodecName(codec)) + " encoder (" + names + ")";
    } else {
        check.path = e->name;
    }
    return check;
}

// Each early return leaves clip.ok false and the reason in clip.error. The encoder is looked up
// again here, so the function does not depend on an earlier FindEnhancedEncoder call.
EnhancedClip MakeEnhancedClip(const std::string &dir, int seconds, VideoCodec codec) {
    EnhancedClip clip;
    std::string names;
    const Encoder *e = FindEncoder(codec, &names);
    if (e == nullptr) {
        clip.error = "ffmpeg has no " + std::string(CodecName(codec)) + " encoder (" + names + ")";
        return clip;
    }
    clip.encoder = e->name;
    clip.fourcc = CodecFourCc(codec);
    clip.name = clip.fourcc + ".flv";
    clip.path = dir + "/" + clip.name;
    const std::string mp4 = dir + "/" + clip.fourcc + ".mp4";
    // The -y option lets ffmpeg replace an MP4 already in the folder instead of asking.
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
                                     e->name};
    // ffmpeg applies options to the next file named, so the encoder's options have to come before
    // the output path.
    args.insert(args.end(), e->options.begin(), e->options.end());
    args.push_back(mp4);
    RunResult made = Run(args, kToolLimit);
    if (!made.finished || made.exitCode != 0) {
        clip.error = std::string(e->name) + ": " + made.err;
        return clip;
    }
    if (!ConvertMp4ToEnhancedFlv(mp4, clip.fourcc, clip.path, &clip.tags, &clip.error))
        return clip;
    for (const FlvTag &t : clip.tags) {
        // The upper half 0x90 is the extended bit plus frame type 1. The sequence start has it too
        // (0x90) but holds no picture, so it is left out: 8 seconds with a keyframe every 25
        // frames count as 8.
        if (t.type == kFlvVideo && ((uint8_t)t.payload[0] & 0xF0) == 0x90 &&
            ((uint8_t)t.payload[0] & 0x0F) != kSequenceStart)
            clip.keyframes++;
    }
    clip.ok = true;
    return clip;
}

} // namespace ktest
