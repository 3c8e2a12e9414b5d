// The incoming chunk stream, the dispatch and the FLV writer: the input is what a server
// sends after the handshake. It reaches the session through a socketpair whose far end has written
// the bytes and shut down, so every read ends in the data or in end of stream, never blocks.
//
// Byte 0 sets the session state the bytes meet (so the command replies and the bytes read
// reports are reached without a real exchange); the rest is the server's stream:
//   bit 0: "connect" is waiting for its reply     bit 1: "createStream" is waiting too
//   bit 2: live stream (FCSubscribe is sent)       bit 3: playing, byte counter near 2^31
//   bit 4: byte counter near 2^32 instead         bit 5: resuming after a keyframe at 1 s
// Every block the writer returns must be whole FLV tags, each with its right size after it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "rtmp/rtmp.h"
#include "tool/flvwriter.h"

using namespace RTMP_LIB;

namespace {

// Far more than one input can ever need; a stream that stops making progress still ends.
constexpr int kMaxPackets = 100000;
// Inputs larger than this are cut: the whole input must fit in the socket buffer at once.
constexpr size_t kMaxInput = 128 * 1024;
// A report is due after 614400 bytes; start this close to it.
constexpr uint32_t kCounterLead = 614400 - 64;

void Drain(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

bool FeedAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// What a partial file would hand on to a resume: its metadata and last keyframe.
const char kFileMetadata[] = "\x02\x00\x0aonMetaData\x08\x00\x00\x00\x01\x00\x08duration"
                             "\x00\x40\x24\x00\x00\x00\x00\x00\x00\x00\x00\x09";
const char kKeyframe[] = "\x17\x01\x00\x00\x00KKKKKKKK";
constexpr unsigned int kResumeTs = 1000;
// Smaller than the tool's buffer, so growing it is reached too.
constexpr unsigned int kBufferSize = 4096;

// Tag after tag: 11-byte header, data, then 11 + data size.
bool WholeTags(const char *p, int n) {
    int pos = 0;
    while (pos < n) {
        if (n - pos < 15)
            return false;
        const unsigned char *t = (const unsigned char *)p + pos;
        const uint32_t size = (uint32_t)t[1] << 16 | (uint32_t)t[2] << 8 | t[3];
        if ((int64_t)pos + 15 + size > n)
            return false;
        const unsigned char *ts = t + 11 + size;
        const uint32_t prev =
            (uint32_t)ts[0] << 24 | (uint32_t)ts[1] << 16 | (uint32_t)ts[2] << 8 | ts[3];
        if (prev != 11 + size)
            return false;
        pos += 15 + (int)size;
    }
    return true;
}

void SetState(CRTMP &rtmp, uint8_t flags) {
    rtmp.m_strHostname = "127.0.0.1";
    rtmp.m_nPort = 1935;
    rtmp.m_strApp = "app";
    rtmp.m_strTcUrl = "rtmp://127.0.0.1:1935/app";
    rtmp.m_strPlaypath = "stream";
    rtmp.m_bLiveStream = (flags & 4) != 0;
    rtmp.m_nTimeout = 1;
    rtmp.m_nLastMediaMs = CRTMP::MonotonicMs(); // the time-out counts from here
    if (flags & 1)
        rtmp.m_vecMethodCalls.push_back("connect");
    if (flags & 2)
        rtmp.m_vecMethodCalls.push_back("createStream");
    if (flags & 0x18) {
        const uint32_t wrap = (flags & 0x10) ? 0xFFFFFFFFu : 0x7FFFFFFFu;
        rtmp.m_bPlaying = true;
        rtmp.m_nBytesIn = (int)(wrap - 32);
        rtmp.m_nBytesInSent = (int)(wrap - 32 - kCounterLead);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kfuzz::QuietLog();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    data++;
    size--;
    if (size > kMaxInput)
        size = kMaxInput;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int sndbuf = 4 * 1024 * 1024;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (!FeedAll(sv[1], data, size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    // Reads never wait (all data is there, then end of stream); a write the far end has
    // no room for fails instead of blocking, which closes the session like a dead peer.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

    {
        CRTMP rtmp;
        rtmp.m_socket = sv[0];
        SetState(rtmp, flags);
        ResetWriteStreamState();
        const bool resuming = (flags & 0x20) != 0;
        char *buffer = (char *)malloc(kBufferSize);
        unsigned int ts = 0;
        unsigned char mediaFlags = 0;
        for (int i = 0; i < kMaxPackets && buffer != nullptr && rtmp.IsConnected(); i++) {
            int n =
                WriteStream(&rtmp, &buffer, kBufferSize, &ts, resuming, resuming ? kResumeTs : 0,
                            (char *)kFileMetadata, resuming ? sizeof kFileMetadata - 1 : 0,
                            (char *)kKeyframe, 9, resuming ? sizeof kKeyframe - 1 : 0, &mediaFlags);
            if (n < 0)
                break;
            if (n > 0 && !WholeTags(buffer, n))
                __builtin_trap(); // a block the driver would write is not whole tags
            Drain(sv[1]);
        }
        free(buffer);
        // The session closes the socket itself when the stream ends; otherwise its
        // destructor does.
    }
    close(sv[1]);
    return 0;
}
