// A client that plays a stream through Kelvane's own session and writes nothing: it
// counts the audio and video messages the server delivers. It shows what a client that
// reads and parses as fast as Kelvane does, but never waits for a disk, receives.
//
// usage: parse_only HOST PORT APP PLAYPATH BUFFER_MS
// Prints "<audio/video messages> <bytes>" on standard output, the bytes being what the
// messages would take as FLV tags.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmppacket.h"

using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

namespace {

constexpr uint8_t kAudio = 0x08;
constexpr uint8_t kVideo = 0x09;
constexpr uint8_t kAggregate = 0x16;
constexpr uint32_t kFlvTagHeaderSize = 11;
constexpr uint32_t kFlvTagTrailerSize = 4;

uint32_t ReadUint24(const char *p) {
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] << 16 | (uint32_t)u[1] << 8 | u[2];
}

// The audio and video tags inside an aggregate message.
long CountAggregateTags(const RTMPPacket &packet) {
    long count = 0;
    uint32_t pos = 0;
    while (pos + kFlvTagHeaderSize <= packet.m_nBodySize) {
        uint8_t type = (uint8_t)packet.m_body[pos] & 0x1f;
        uint32_t size = ReadUint24(packet.m_body + pos + 1);
        if (type == kAudio || type == kVideo)
            count++;
        pos += kFlvTagHeaderSize + size + kFlvTagTrailerSize;
    }
    return count;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: parse_only HOST PORT APP PLAYPATH BUFFER_MS\n");
        return 1;
    }
    // The session's debug lines would cost more than the parsing being measured.
    FILE *quiet = fopen("/dev/null", "w");
    if (quiet != nullptr)
        LogSetOutput(quiet);

    const std::string host = argv[1];
    const std::string app = argv[3];
    const std::string tcUrl = "rtmp://" + host + ":" + argv[2] + "/" + app;
    CRTMP rtmp;
    rtmp.SetBufferMS(atoi(argv[5]));
    if (!rtmp.Connect(0, host.c_str(), (unsigned)atoi(argv[2]), argv[4], tcUrl.c_str(), nullptr,
                      nullptr, app.c_str(), nullptr, "LNX 10,0,22,87", 0, false, 30)) {
        fprintf(stderr, "parse_only: could not connect\n");
        return 1;
    }
    long messages = 0;
    unsigned long long bytes = 0;
    while (rtmp.IsConnected()) {
        RTMPPacket packet;
        if (!rtmp.GetNextMediaPacket(packet))
            continue;
        if (packet.m_nPacketType == kAggregate) {
            messages += CountAggregateTags(packet);
            bytes += packet.m_nBodySize;
            continue;
        }
        if (packet.m_nPacketType == kAudio || packet.m_nPacketType == kVideo)
            messages++;
        bytes += packet.m_nBodySize + kFlvTagHeaderSize + kFlvTagTrailerSize;
    }
    printf("%ld %llu\n", messages, bytes);
    return 0;
}
