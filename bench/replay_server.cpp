// A server for the benchmark that is never the bottleneck: it replays what a real server
// sent one client, as fast as the socket takes it, so a download shows the client's own
// ceiling. It shares no code with the tool, so it cannot agree with a bug of the tool's.
//
//   replay_server record PORT UPSTREAM_HOST UPSTREAM_PORT DIR
//       relays one client session to the upstream server and stores both byte streams
//       in DIR: server.bin, client.bin and records (one line per piece the server sent:
//       "<client bytes forwarded so far> <offset in server.bin> <length>").
//   replay_server replay PORT NAME=DIR [NAME=DIR ...]
//       serves every client in turn: its own handshake (S2 echoes the client's C1),
//       the recorded answers to connect and createStream with the client's transaction
//       numbers, and after play the rest of the recording named by the play path.
//   replay_server count DIR
//       prints "<audio> <video> <largest message>" of the recorded server stream.
//
// PORT 0 picks a free loopback port; the modes that listen print "port N" on standard
// output once they accept connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kHandshakeBlock = 1536;
constexpr size_t kServerHandshake = 1 + 2 * kHandshakeBlock;
constexpr uint32_t kDefaultChunkSize = 128;
// A client's commands are small; a message claiming more is a broken stream.
constexpr uint32_t kMaxClientMessage = 1 << 20;
constexpr uint8_t kTypeChunkSize = 1;
constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeAmf3Command = 17;
constexpr uint8_t kTypeAmf0Command = 20;
constexpr size_t kRelayRead = 1 << 20;
// Large pieces per sendfile call: fewer calls, and the kernel fills the socket at once.
constexpr size_t kSendPiece = 8 << 20;
// A session that neither sends nor takes anything for this long is closed.
constexpr int kIdleMs = 30000;

volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

void Fail(const char *what) {
    fprintf(stderr, "replay_server: %s: %s\n", what, strerror(errno));
    exit(1);
}

// --- a minimal chunk stream reader ---------------------------------------------------

struct Message {
    uint8_t type = 0;
    uint32_t streamId = 0;
    std::string body;
    uint64_t firstPayload = 0; // stream offset of the body's first byte
    uint32_t firstChunkLen = 0;
    uint64_t end = 0; // stream offset just past the message's last chunk
};

// Turns a chunk stream into messages; the offsets it reports count from the first byte
// fed. Set Chunk Size is applied as it passes.
class ChunkReader {
  public:
    using Sink = std::function<void(const Message &)>;
    explicit ChunkReader(Sink sink) : sink_(std::move(sink)) {}
    // The server's stream carries whole video frames; the client's must stay small.
    void AllowLargeMessages() { big_ = true; }
    // Counting media needs the sizes only, not the bytes.
    void DropMediaBodies() { keepBodies_ = false; }

    // Returns false on a stream it cannot follow.
    bool Feed(const uint8_t *data, size_t len) {
        // Whole chunks are read in place; only an unfinished one is kept for the next feed.
        const uint8_t *p = data;
        size_t n = len;
        if (!pending_.empty()) {
            pending_.append((const char *)data, len);
            p = (const uint8_t *)pending_.data();
            n = pending_.size();
        }
        size_t pos = 0;
        for (;;) {
            int used = OneChunk(p + pos, n - pos, consumed_ + pos);
            if (used < 0)
                return false;
            if (used == 0)
                break;
            pos += (size_t)used;
        }
        consumed_ += pos;
        std::string rest((const char *)p + pos, n - pos);
        pending_.swap(rest);
        return true;
    }

  private:
    struct Stream {
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t streamId = 0;
        bool extended = false;
        bool started = false;
        Message partial;
    };

    static uint32_t Be(const uint8_t *p, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | p[i];
        return v;
    }

    // Returns the bytes of one whole chunk, 0 when it has not all arrived, -1 on error.
    int OneChunk(const uint8_t *p, size_t len, uint64_t offset) {
        if (len < 1)
            return 0;
        unsigned fmt = p[0] >> 6;
        uint32_t csid = p[0] & 0x3f;
        size_t pos = 1;
        if (csid < 2) {
            size_t extra = csid == 0 ? 1 : 2;
            if (len < 1 + extra)
                return 0;
            csid = csid == 0 ? 64u + p[1] : 64u + p[1] + 256u * p[2];
            pos += extra;
        }
        static const size_t kHeaderSize[4] = {11, 7, 3, 0};
        if (len < pos + kHeaderSize[fmt])
            return 0;
        Stream &s = streams_[csid];
        const uint8_t *h = p + pos;
        uint32_t stamp = s.extended ? 0xffffff : 0;
        if (fmt <= 2)
            stamp = Be(h, 3);
        if (fmt <= 1) {
            s.length = Be(h + 3, 3);
            s.type = h[6];
        }
        if (fmt == 0)
            s.streamId =
                (uint32_t)h[7] | (uint32_t)h[8] << 8 | (uint32_t)h[9] << 16 | (uint32_t)h[10] << 24;
        pos += kHeaderSize[fmt];
        // A type-3 chunk repeats the extended timestamp of the header it continues.
        bool extended = fmt <= 2 ? stamp == 0xffffff : s.extended;
        if (extended) {
            if (len < pos + 4)
                return 0;
            pos += 4;
        }
        s.extended = extended;
        if (s.length > kMaxClientMessage && !big_)
            return -1;
        if (!s.started) {
            s.partial = Message();
            s.partial.type = s.type;
            s.partial.streamId = s.streamId;
            s.partial.firstPayload = offset + pos;
            s.started = true;
        }
        size_t want = std::min<size_t>(chunkSize_, s.length - s.partial.body.size());
        if (len < pos + want)
            return 0;
        if (s.partial.body.empty())
            s.partial.firstChunkLen = (uint32_t)want;
        if (keepBodies_ || (s.partial.type != kTypeAudio && s.partial.type != kTypeVideo))
            s.partial.body.append((const char *)p + pos, want);
        else
            s.partial.body.resize(s.partial.body.size() + want);
        pos += want;
        if (s.partial.body.size() >= s.length) {
            s.partial.end = offset + pos;
            s.started = false;
            if (s.partial.type == kTypeChunkSize && s.partial.body.size() >= 4)
                chunkSize_ = Be((const uint8_t *)s.partial.body.data(), 4) & 0x7fffffff;
            sink_(s.partial);
        }
        return (int)pos;
    }

  private:
    Sink sink_;
    std::string pending_;
    uint64_t consumed_ = 0;
    uint32_t chunkSize_ = kDefaultChunkSize;
    std::map<uint32_t, Stream> streams_;
    bool big_ = false;
    bool keepBodies_ = true;
};

// The name and the raw 8-byte transaction number of a command message; false if the body
// does not start with an AMF0 string and number.
struct Command {
    std::string name;
    std::string txn;        // the number's 8 bytes as sent
    std::string stream;     // play: the stream name
    uint32_t txnOffset = 0; // offset of the number's bytes in the body
};

bool ParseCommand(const Message &m, Command &c) {
    const std::string &b = m.body;
    size_t pos = m.type == kTypeAmf3Command ? 1 : 0;
    if (b.size() < pos + 3 || b[pos] != 0x02)
        return false;
    size_t n = (uint8_t)b[pos + 1] << 8 | (uint8_t)b[pos + 2];
    pos += 3;
    if (b.size() < pos + n + 9 || b[pos + n] != 0x00)
        return false;
    c.name = b.substr(pos, n);
    pos += n + 1;
    c.txnOffset = (uint32_t)pos;
    c.txn = b.substr(pos, 8);
    pos += 8;
    // play: the command object (null) and then the stream name.
    if (pos < b.size() && b[pos] == 0x05 && pos + 4 <= b.size() && b[pos + 1] == 0x02) {
        size_t sn = (uint8_t)b[pos + 2] << 8 | (uint8_t)b[pos + 3];
        if (pos + 4 + sn <= b.size())
            c.stream = b.substr(pos + 4, sn);
    }
    return true;
}

// Clients name the same stream "x.flv", "x" or "flv:x".
std::string StreamKey(std::string name) {
    if (name.compare(0, 4, "flv:") == 0)
        name.erase(0, 4);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".flv") == 0)
        name.erase(name.size() - 4);
    return name;
}

bool IsCommand(const Message &m) {
    return m.type == kTypeAmf0Command || m.type == kTypeAmf3Command;
}

// --- sockets -------------------------------------------------------------------------

int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        Fail("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) < 0 || listen(fd, 8) < 0)
        Fail("bind");
    socklen_t alen = sizeof a;
    getsockname(fd, (sockaddr *)&a, &alen);
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    return fd;
}

int ConnectTo(const char *host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (fd < 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        connect(fd, (sockaddr *)&a, sizeof a) < 0)
        Fail("connect upstream");
    return fd;
}

bool SendAll(int fd, const void *data, size_t len) {
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool RecvAll(int fd, void *data, size_t len) {
    char *p = (char *)data;
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void SetTimeouts(int fd) {
    timeval tv{kIdleMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

double NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

std::string ReadFile(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        Fail(path.c_str());
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// --- record --------------------------------------------------------------------------

struct Recorder {
    FILE *server = nullptr;
    FILE *client = nullptr;
    FILE *records = nullptr;
    uint64_t serverBytes = 0;
    uint64_t clientBytes = 0;
};

int Record(int port, const char *upHost, int upPort, const std::string &dir) {
    int lfd = Listen(port);
    int cfd = accept(lfd, nullptr, nullptr);
    if (cfd < 0)
        Fail("accept");
    close(lfd);
    int ufd = ConnectTo(upHost, upPort);
    Recorder r;
    r.server = fopen((dir + "/server.bin").c_str(), "wb");
    r.client = fopen((dir + "/client.bin").c_str(), "wb");
    r.records = fopen((dir + "/records").c_str(), "w");
    if (r.server == nullptr || r.client == nullptr || r.records == nullptr)
        Fail("open the recording");
    fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
    // What the client has not taken yet: the relay keeps reading the upstream at full
    // speed, so the server never waits for the client being recorded.
    std::string toClient;
    size_t toClientHead = 0;
    std::vector<char> buf(kRelayRead);
    bool upOpen = true;
    for (;;) {
        pollfd p[2] = {{cfd, POLLIN, 0}, {ufd, POLLIN, 0}};
        if (toClientHead < toClient.size())
            p[0].events |= POLLOUT;
        if (!upOpen)
            p[1].fd = -1;
        if (!upOpen && toClientHead == toClient.size())
            break;
        if (poll(p, 2, kIdleMs) <= 0)
            break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(ufd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                upOpen = false;
            } else {
                fprintf(r.records, "%llu %llu %zd\n", (unsigned long long)r.clientBytes,
                        (unsigned long long)r.serverBytes, n);
                fwrite(buf.data(), 1, (size_t)n, r.server);
                r.serverBytes += (uint64_t)n;
                toClient.append(buf.data(), (size_t)n);
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(cfd, buf.data(), buf.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0) {
                fwrite(buf.data(), 1, (size_t)n, r.client);
                r.clientBytes += (uint64_t)n;
                if (!SendAll(ufd, buf.data(), (size_t)n))
                    upOpen = false;
            }
        }
        if ((p[0].revents & POLLOUT) && toClientHead < toClient.size()) {
            ssize_t n = send(cfd, toClient.data() + toClientHead, toClient.size() - toClientHead,
                             MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                toClientHead += (size_t)n;
            if (toClientHead == toClient.size() || toClientHead > (64u << 20)) {
                toClient.erase(0, toClientHead);
                toClientHead = 0;
            }
        }
    }
    close(cfd);
    close(ufd);
    fclose(r.server);
    fclose(r.client);
    fclose(r.records);
    fprintf(stderr, "Record, session done: %llu server bytes, %llu client bytes\n",
            (unsigned long long)r.serverBytes, (unsigned long long)r.clientBytes);
    return 0;
}

// --- replay plan ---------------------------------------------------------------------

// One recorded answer: the server bytes from the end of the previous answer to the end of
// this one, and where its transaction number sits, to be replaced by the client's.
struct Answer {
    std::string command;
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t txnAt = 0; // 0: not patchable
};

struct Recording {
    std::string name;
    int fd = -1;
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    std::vector<Answer> answers;
    uint64_t playFrom = 0; // the bulk: from here to the end, sent after play
};

// Which client command each recorded reply answers, and where the bytes after play start.
void LoadRecording(const std::string &name, const std::string &dir, Recording &rec) {
    rec.name = name;
    rec.fd = open((dir + "/server.bin").c_str(), O_RDONLY);
    if (rec.fd < 0)
        Fail("open server.bin");
    struct stat st;
    fstat(rec.fd, &st);
    rec.size = (uint64_t)st.st_size;
    void *m = mmap(nullptr, rec.size, PROT_READ, MAP_SHARED, rec.fd, 0);
    if (m == MAP_FAILED)
        Fail("mmap server.bin");
    rec.data = (const uint8_t *)m;

    std::string client = ReadFile(dir + "/client.bin");
    std::map<std::string, std::string> commandByTxn;
    uint64_t playEnd = 0;
    ChunkReader cr([&](const Message &msg) {
        Command c;
        if (!IsCommand(msg) || !ParseCommand(msg, c))
            return;
        if (c.name == "play" && playEnd == 0)
            playEnd = msg.end + 2 * kHandshakeBlock + 1;
        if (playEnd == 0)
            commandByTxn[c.txn] = c.name;
    });
    const size_t clientHandshake = 1 + 2 * kHandshakeBlock;
    if (client.size() < clientHandshake ||
        !cr.Feed((const uint8_t *)client.data() + clientHandshake,
                 client.size() - clientHandshake) ||
        playEnd == 0) {
        fprintf(stderr, "replay_server: %s: no play command in client.bin\n", dir.c_str());
        exit(1);
    }

    // The first server byte that came after the client's play had been forwarded.
    uint64_t split = rec.size;
    FILE *f = fopen((dir + "/records").c_str(), "r");
    if (f == nullptr)
        Fail("open records");
    unsigned long long seen, off, len;
    while (fscanf(f, "%llu %llu %llu", &seen, &off, &len) == 3) {
        if (seen >= playEnd) {
            split = off;
            break;
        }
    }
    fclose(f);

    uint64_t last = kServerHandshake;
    ChunkReader sr([&](const Message &msg) {
        Command c;
        if (!IsCommand(msg) || !ParseCommand(msg, c) || msg.end > split)
            return;
        auto it = commandByTxn.find(c.txn);
        if ((c.name != "_result" && c.name != "_error") || it == commandByTxn.end())
            return;
        Answer a;
        a.command = it->second;
        a.begin = last;
        a.end = kServerHandshake + msg.end;
        // The number is patched in place, so it must not straddle a chunk boundary.
        if (c.txnOffset + 8 <= msg.firstChunkLen)
            a.txnAt = kServerHandshake + msg.firstPayload + c.txnOffset;
        rec.answers.push_back(a);
        last = a.end;
    });
    sr.AllowLargeMessages();
    if (split < kServerHandshake ||
        !sr.Feed(rec.data + kServerHandshake, split - kServerHandshake)) {
        fprintf(stderr, "replay_server: %s: cannot read the server stream before play\n",
                dir.c_str());
        exit(1);
    }
    rec.playFrom = last;
    fprintf(stderr, "Load, recording %s: %llu bytes, %zu answers before play, bulk from %llu\n",
            name.c_str(), (unsigned long long)rec.size, rec.answers.size(),
            (unsigned long long)rec.playFrom);
}

// Every recording must start the same way, since the answers before play are sent before
// the client names the stream.
bool SamePrelude(const Recording &a, const Recording &b) {
    if (a.playFrom != b.playFrom || a.answers.size() != b.answers.size())
        return false;
    return memcmp(a.data + kServerHandshake, b.data + kServerHandshake,
                  a.playFrom - kServerHandshake) == 0;
}

// --- replay --------------------------------------------------------------------------

struct Session {
    int fd;
    const std::vector<Recording> &recs;
    size_t nextAnswer = 0;
    const Recording *playing = nullptr;
    uint64_t sent = 0;
    bool broken = false;
};

bool Handshake(int fd) {
    std::vector<uint8_t> c01(1 + kHandshakeBlock);
    if (!RecvAll(fd, c01.data(), c01.size()))
        return false;
    std::vector<uint8_t> s(kServerHandshake, 0);
    s[0] = 3;
    // S1: time and version zero (a non-zero version invites clients to check a digest we
    // do not make), then random bytes.
    for (size_t i = 9; i < 1 + kHandshakeBlock; i++)
        s[i] = (uint8_t)rand();
    memcpy(s.data() + 1 + kHandshakeBlock, c01.data() + 1, kHandshakeBlock);
    if (!SendAll(fd, s.data(), s.size()))
        return false;
    std::vector<char> c2(kHandshakeBlock);
    if (!RecvAll(fd, c2.data(), c2.size()))
        return false;
    return true;
}

// Sends the recorded bytes [begin, end), with the client's transaction number in place of
// the recorded one.
bool SendAnswer(Session &s, const Answer &a, const std::string &txn) {
    const uint8_t *d = s.recs[0].data;
    if (a.txnAt == 0 || txn.size() != 8) {
        s.sent += a.end - a.begin;
        return SendAll(s.fd, d + a.begin, a.end - a.begin);
    }
    std::string out((const char *)d + a.begin, a.end - a.begin);
    memcpy(&out[a.txnAt - a.begin], txn.data(), 8);
    s.sent += out.size();
    return SendAll(s.fd, out.data(), out.size());
}

void OnClientCommand(Session &s, const Command &c) {
    if (s.playing != nullptr)
        return;
    const std::vector<Answer> &answers = s.recs[0].answers;
    if (c.name == "play") {
        const Recording *rec = nullptr;
        for (const Recording &r : s.recs)
            if (StreamKey(r.name) == StreamKey(c.stream))
                rec = &r;
        if (rec == nullptr) {
            fprintf(stderr, "Serve, no recording for the stream: %s\n", c.stream.c_str());
            s.broken = true;
            return;
        }
        // Answers the client never asked for still belong to the byte stream before play.
        for (; s.nextAnswer < answers.size(); s.nextAnswer++)
            if (!SendAnswer(s, answers[s.nextAnswer], ""))
                s.broken = true;
        s.playing = rec;
        return;
    }
    size_t match = s.nextAnswer;
    while (match < answers.size() && answers[match].command != c.name)
        match++;
    if (match == answers.size())
        return;
    // Answers to commands this client skipped go out as recorded, to keep the byte stream.
    for (; s.nextAnswer < match; s.nextAnswer++)
        if (!SendAnswer(s, answers[s.nextAnswer], ""))
            s.broken = true;
    if (!SendAnswer(s, answers[match], c.txn))
        s.broken = true;
    s.nextAnswer = match + 1;
    // Anything else (bandwidth checks, stream length queries) went unanswered when it was
    // recorded too, or its answer comes with the bulk.
}

// Sends the bulk as fast as the socket takes it, reading and dropping whatever the client
// sends meanwhile (bytes read reports), so neither side waits on the other.
void SendBulk(Session &s) {
    const Recording &rec = *s.playing;
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    off_t off = (off_t)rec.playFrom;
    static char sink[65536];
    bool clientOpen = true;
    while (!gStop) {
        bool more = (uint64_t)off < rec.size;
        if (!more)
            break;
        pollfd p{s.fd, (short)(POLLIN | POLLOUT), 0};
        if (poll(&p, 1, kIdleMs) <= 0)
            break;
        if (p.revents & (POLLERR | POLLHUP))
            break;
        if (p.revents & POLLIN) {
            ssize_t n = recv(s.fd, sink, sizeof sink, 0);
            if (n == 0) {
                clientOpen = false;
                break;
            }
        }
        if (p.revents & POLLOUT) {
            size_t want = std::min<uint64_t>(kSendPiece, rec.size - (uint64_t)off);
            off_t before = off;
            ssize_t n = sendfile(s.fd, rec.fd, &off, want);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            s.sent += (uint64_t)(off - before);
        }
    }
    // The client ends the session, as it would with the real server.
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    while (clientOpen && !gStop) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, kIdleMs) <= 0)
            break;
        ssize_t n = recv(s.fd, sink, sizeof sink, 0);
        if (n <= 0)
            break;
    }
}

void Serve(int fd, const std::vector<Recording> &recs) {
    double t0 = NowMs();
    SetTimeouts(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session s{fd, recs};
    if (!Handshake(fd)) {
        fprintf(stderr, "Serve, handshake failed: %s\n", strerror(errno));
        close(fd);
        return;
    }
    ChunkReader reader([&](const Message &m) {
        Command c;
        if (IsCommand(m) && ParseCommand(m, c))
            OnClientCommand(s, c);
    });
    char buf[65536];
    while (s.playing == nullptr && !s.broken && !gStop) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        if (!reader.Feed((const uint8_t *)buf, (size_t)n)) {
            fprintf(stderr, "Serve, unreadable client stream after: %llu bytes sent\n",
                    (unsigned long long)s.sent);
            break;
        }
    }
    if (s.playing != nullptr && !s.broken)
        SendBulk(s);
    close(fd);
    fprintf(stderr, "Serve, session done: %s %llu bytes sent in %.0f ms\n",
            s.playing ? s.playing->name.c_str() : "-", (unsigned long long)s.sent, NowMs() - t0);
}

int Replay(int port, int argc, char **argv) {
    std::vector<Recording> recs(argc);
    for (int i = 0; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq == nullptr) {
            fprintf(stderr, "replay_server: NAME=DIR expected: %s\n", argv[i]);
            return 1;
        }
        LoadRecording(std::string(argv[i], (size_t)(eq - argv[i])), eq + 1, recs[i]);
        if (i > 0 && !SamePrelude(recs[0], recs[i])) {
            fprintf(stderr, "replay_server: %s starts differently from %s\n", argv[i],
                    recs[0].name.c_str());
            return 1;
        }
    }
    int lfd = Listen(port);
    while (!gStop) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            Fail("accept");
        }
        Serve(fd, recs);
    }
    close(lfd);
    return 0;
}

int Count(const std::string &dir) {
    int fd = open((dir + "/server.bin").c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        Fail("open server.bin");
    size_t size = (size_t)st.st_size;
    void *m = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (m == MAP_FAILED)
        Fail("mmap server.bin");
    const uint8_t *all = (const uint8_t *)m;
    long audio = 0, video = 0;
    size_t largest = 0;
    ChunkReader r([&](const Message &m) {
        if (m.type == kTypeAudio)
            audio++;
        if (m.type == kTypeVideo)
            video++;
        if (m.type == kTypeAudio || m.type == kTypeVideo)
            largest = std::max(largest, m.body.size());
    });
    r.AllowLargeMessages();
    r.DropMediaBodies();
    if (size < kServerHandshake || !r.Feed(all + kServerHandshake, size - kServerHandshake)) {
        fprintf(stderr, "replay_server: %s: the server stream cannot be read\n", dir.c_str());
        return 1;
    }
    printf("%ld %ld %zu\n", audio, video, largest);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 6)
        return Record(atoi(argv[2]), argv[3], atoi(argv[4]), argv[5]);
    if (mode == "replay" && argc >= 4)
        return Replay(atoi(argv[2]), argc - 3, argv + 3);
    if (mode == "count" && argc == 3)
        return Count(argv[2]);
    fprintf(stderr, "usage: replay_server record PORT UPSTREAM_HOST UPSTREAM_PORT DIR\n"
                    "       replay_server replay PORT NAME=DIR [NAME=DIR ...]\n"
                    "       replay_server count DIR\n");
    return 1;
}
