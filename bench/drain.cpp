// A client that only drains: plays a stream and takes the bytes as they come, either
// throwing them away or writing them to a file unchanged. It parses nothing but the end
// status, so its cost is what receiving (and writing) the bytes costs this machine: the
// floor a real client is held against.
//
// usage: drain HOST PORT APP STREAM BUFFER_MS [OUTFILE [copy|gather]]
// Prints the bytes received after the handshake; with OUTFILE they are written there.
//
// The two modes do the tool's input and output around the same bytes without parsing
// them: receives of up to 256 KiB without blocking (a wait in poll, after writing what
// it holds), writes of about 1 MiB, a bytes-read report every 600 KiB. "copy" copies
// every byte once into the write batch, as a client does that moves each chunk payload
// into its message body; "gather" receives into a ring of four buffers and writes them
// with one writev of pieces at the chunk stride (4097 bytes) once the ring is full, as a
// client would that writes the payloads from where they were received.
//
// Knobs for the modes, in the environment (for measuring variants of the pattern):
// DRAIN_RECV_KIB, the largest receive (256); DRAIN_RING, the receive buffers gather
// fills before it writes (4); DRAIN_WORK, iterations of a small loop run per 4 KiB
// received, as a stand-in for the work a parser does between receives (0).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHandshakeBlock = 1536;
constexpr size_t kOutChunk = 128;
// One receive takes whatever has arrived, up to this; the buffer is page-aligned so the
// kernel copies whole pages both ways.
constexpr size_t kRecvSize = 1 << 20;
// The server sends nothing after the status that ends the play, so the end is found in
// the stream's last bytes alone, and the drain never scans the media.
constexpr size_t kScan = 1024;
// The modes' sizes, the tool's own.
constexpr size_t kModeRecvSize = 256 << 10;
constexpr size_t kCopyBatch = 1 << 20;
constexpr int kMaxGatherBuffers = 16;
// The stride of 4096-byte chunk payloads and their 1-byte headers: the pieces start where
// a parser's payloads would. Page-aligned 4096-byte pieces instead cost the kernel's copy
// into the page cache about a fifth more here, an effect of the alignment alone.
constexpr size_t kGatherPiece = 4097;
constexpr unsigned long long kReportInterval = 600 << 10;

void Die(const char *what) {
    perror(what);
    exit(1);
}

std::string AmfString(const std::string &s) {
    std::string out = "\x02";
    out += (char)(s.size() >> 8);
    out += (char)(s.size() & 0xff);
    return out + s;
}

std::string AmfNumber(double x) {
    uint64_t bits;
    memcpy(&bits, &x, 8);
    std::string out(1, '\0');
    for (int i = 7; i >= 0; i--)
        out += (char)(bits >> (8 * i));
    return out;
}

std::string AmfProperty(const std::string &key, const std::string &value) {
    std::string out;
    out += (char)(key.size() >> 8);
    out += (char)(key.size() & 0xff);
    return out + key + value;
}

// One message behind a 12-byte header, cut into 128-byte chunks.
std::string Message(uint8_t csid, uint8_t type, uint32_t streamId, const std::string &body) {
    std::string out;
    out += (char)csid;
    out.append(3, '\0');
    out += (char)(body.size() >> 16);
    out += (char)(body.size() >> 8);
    out += (char)body.size();
    out += (char)type;
    for (int i = 0; i < 4; i++)
        out += (char)(streamId >> (8 * i));
    for (size_t i = 0; i < body.size(); i += kOutChunk) {
        if (i > 0)
            out += (char)(0xc0 | csid);
        out += body.substr(i, kOutChunk);
    }
    return out;
}

void SendAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            Die("drain: send");
        done += (size_t)n;
    }
}

void RecvAll(int fd, char *data, size_t len) {
    while (len > 0) {
        ssize_t n = recv(fd, data, len, 0);
        if (n <= 0) {
            fprintf(stderr, "drain: closed in the handshake\n");
            exit(1);
        }
        data += n;
        len -= (size_t)n;
    }
}

// One search per receive: "NetStream.Play." followed by Stop or Complete.
bool HasEndMarker(const char *p, size_t n) {
    static const char kPrefix[] = "NetStream.Play.";
    const size_t len = sizeof kPrefix - 1;
    const char *end = p + n;
    while (p < end) {
        const char *hit = (const char *)memmem(p, (size_t)(end - p), kPrefix, len);
        if (hit == nullptr || hit + len >= end)
            return false;
        size_t left = (size_t)(end - hit) - len;
        if ((left >= 4 && memcmp(hit + len, "Stop", 4) == 0) ||
            (left >= 8 && memcmp(hit + len, "Complete", 8) == 0))
            return true;
        p = hit + len;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const bool copy = argc == 8 && strcmp(argv[7], "copy") == 0;
    const bool gather = argc == 8 && strcmp(argv[7], "gather") == 0;
    const bool mode = copy || gather;
    if (argc != 6 && argc != 7 && !mode) {
        fprintf(stderr, "usage: drain HOST PORT APP STREAM BUFFER_MS [OUTFILE [copy|gather]]\n");
        return 1;
    }
    const std::string host = argv[1], app = argv[3], stream = argv[4];
    int out = -1;
    if (argc >= 7 && (out = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0)
        Die("drain: open");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(argv[2]));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, (sockaddr *)&a, sizeof a) < 0)
        Die("drain: connect");

    std::string c01(1 + kHandshakeBlock, '\0');
    c01[0] = 3;
    for (size_t i = 9; i < c01.size(); i++)
        c01[i] = (char)rand();
    SendAll(fd, c01);
    std::string s012(1 + 2 * kHandshakeBlock, '\0');
    RecvAll(fd, &s012[0], s012.size());
    SendAll(fd, s012.substr(1, kHandshakeBlock));

    const std::string tcUrl = "rtmp://" + host + ":" + argv[2] + "/" + app;
    std::string connect = AmfString("connect") + AmfNumber(1) + "\x03" +
                          AmfProperty("app", AmfString(app)) +
                          AmfProperty("tcUrl", AmfString(tcUrl)) + std::string("\0\0\x09", 3);
    std::string create = AmfString("createStream") + AmfNumber(2) + "\x05";
    std::string play = AmfString("play") + AmfNumber(0) + "\x05" + AmfString(stream);
    uint32_t buffer = (uint32_t)atoi(argv[5]);
    std::string buflen = std::string("\0\x03\0\0\0\x01", 6);
    for (int i = 3; i >= 0; i--)
        buflen += (char)(buffer >> (8 * i));
    // The server answers in order and gives the first stream id 1, so nothing needs to
    // wait for its replies.
    SendAll(fd, Message(3, 0x14, 0, connect) + Message(3, 0x14, 0, create) +
                    Message(8, 0x14, 1, play) + Message(2, 0x04, 0, buflen));

    auto map = [](size_t len) {
        void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            Die("drain: mmap");
        return (char *)m;
    };
    auto knob = [](const char *name, long fallback, long low, long high) {
        const char *v = getenv(name);
        const long n = v != nullptr ? atol(v) : fallback;
        return n < low ? low : n > high ? high : n;
    };
    const size_t recvSize =
        mode ? (size_t)knob("DRAIN_RECV_KIB", (long)(kModeRecvSize >> 10), 4, 16384) << 10
             : kRecvSize;
    const int gatherBuffers = (int)knob("DRAIN_RING", 4, 1, kMaxGatherBuffers);
    const long work = mode ? knob("DRAIN_WORK", 0, 0, 1000000) : 0;
    char *ring[kMaxGatherBuffers];
    size_t ringLen[kMaxGatherBuffers] = {};
    int ringUsed = 0;
    for (int i = 0; i < (gather ? gatherBuffers : 1); i++)
        ring[i] = map(recvSize);
    char *buf = ring[0];
    // Room for one more receive past a batch that is not yet full.
    char *batch = copy ? map(kCopyBatch + recvSize) : nullptr;
    size_t batchLen = 0;
    auto writeAll = [out](const char *p, size_t n) {
        for (size_t done = 0; done < n;) {
            ssize_t w = write(out, p + done, n - done);
            if (w <= 0)
                Die("drain: write");
            done += (size_t)w;
        }
    };
    // What the mode holds goes out: the batch, or the ring's buffers at the chunk stride.
    auto flush = [&]() {
        if (copy) {
            writeAll(batch, batchLen);
            batchLen = 0;
            return;
        }
        std::vector<iovec> iov;
        for (int i = 0; i < ringUsed; i++)
            for (size_t off = 0; off < ringLen[i]; off += kGatherPiece)
                iov.push_back({ring[i] + off, std::min(kGatherPiece, ringLen[i] - off)});
        for (size_t done = 0; done < iov.size();) {
            const int count = (int)std::min(iov.size() - done, (size_t)IOV_MAX);
            size_t want = 0;
            for (int i = 0; i < count; i++)
                want += iov[done + (size_t)i].iov_len;
            if (writev(out, &iov[done], count) != (ssize_t)want)
                Die("drain: writev");
            done += (size_t)count;
        }
        ringUsed = 0;
        buf = ring[0];
    };
    char window[kScan];
    size_t windowLen = 0;
    unsigned long long total = 0, reported = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, recvSize, mode ? MSG_DONTWAIT : 0);
        if (n < 0 && mode && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            flush();
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n < 0)
            Die("drain: recv");
        if (n == 0)
            break;
        total += (unsigned long long)n;
        if (mode && total - reported > kReportInterval) {
            reported = total;
            std::string count;
            for (int i = 3; i >= 0; i--)
                count += (char)(total >> (8 * i));
            SendAll(fd, Message(2, 0x03, 0, count));
        }
        if (work > 0) {
            volatile unsigned sink = 0;
            for (ssize_t off = 0; off < n; off += 4096) {
                sink = sink + (unsigned char)buf[off];
                for (long k = 0; k < work; k++)
                    sink = sink * 3 + 1;
            }
        }
        size_t take = std::min<size_t>((size_t)n, kScan);
        size_t keep = std::min(windowLen, kScan - take);
        memmove(window, window + windowLen - keep, keep);
        memcpy(window + keep, buf + n - take, take);
        windowLen = keep + take;
        if (copy) {
            memcpy(batch + batchLen, buf, (size_t)n);
            batchLen += (size_t)n;
            if (batchLen >= kCopyBatch)
                flush();
        } else if (gather) {
            ringLen[ringUsed++] = (size_t)n;
            if (ringUsed == gatherBuffers)
                flush();
            else
                buf = ring[ringUsed];
        } else if (out >= 0) {
            writeAll(buf, (size_t)n);
        }
        if (HasEndMarker(window, windowLen))
            break;
    }
    if (mode)
        flush();
    close(fd);
    if (out >= 0 && close(out) < 0)
        Die("drain: close");
    printf("%llu\n", total);
    return 0;
}
