/*
 * Sends a list of FLV tags to an RTMP server on loopback as a live publisher and reports how far
 * it got. One Publisher runs its steps in a fixed order, each relying on what earlier ones left:
 * the socket, the stream id, the outgoing chunk size. Incoming bytes go from Receive to Feed,
 * which completes messages in the parser, and Await searches those for the reply a step needs. A
 * failing step leaves its reason in the result and ends the run.
 */
#include "support/tag_publisher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/wire_builder.h"

namespace ktest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Size of C1, S1, C2 and S2 alike; the single version byte of C0 or S0 comes on top.
constexpr size_t kHandshakeSize = 1536;
constexpr char kRtmpVersion = 3;
// A fixed seed, so C1 carries the same bytes on every run.
constexpr uint32_t kHandshakeSeed = 0x5eed;
// Commands on 3 as every client sends them; each media kind on a channel of its own,
// so a format 0 header per message is all a tag needs.
constexpr int kCommandChannel = 3;
constexpr int kAudioChannel = 4;
constexpr int kDataChannel = 5;
constexpr int kVideoChannel = 6;
constexpr uint8_t kAmfNumber = 0x00, kAmfString = 0x02;
// After deleteStream: how long the server may take to read the rest before we close.
constexpr milliseconds kCloseDrain{1000};

// The number right after an invoke's name: its transaction id; -1 when there is none.
double TransactionId(const ParsedMessage &m) {
    const std::string name = m.InvokeName();
    // For "connect" the name takes 3 + 7 bytes (marker, two length bytes, text), so the number's
    // marker is at 10 and the body needs at least 19 bytes.
    const size_t at = 3 + name.size();
    if (name.empty() || m.body.size() < at + 9 || (uint8_t)m.body[at] != kAmfNumber)
        return -1;
    return amf0::NumberValue(m.body, at + 1);
}

// The first number among an invoke's arguments after the transaction id, past any nulls
// (createStream's result: null, then the stream id); -1 when there is none.
double ResultNumber(const ParsedMessage &m) {
    // For "_result" the search starts at 3 + 7 + 9 = 19. With a null there, the number's marker is
    // at 20 and the body must reach 29 bytes.
    size_t at = 3 + m.InvokeName().size() + 9;
    while (at < m.body.size()) {
        const uint8_t marker = (uint8_t)m.body[at];
        if (marker == kAmfNumber && at + 9 <= m.body.size())
            return amf0::NumberValue(m.body, at + 1);
        if (marker != 0x05) // null
            return -1;
        at++;
    }
    return -1;
}

// A string property of an onStatus info object ("code", "level"), found by its name.
std::string StatusField(const ParsedMessage &m, const std::string &name) {
    // The string marker is part of the key, so a property of this name that holds another type is
    // not matched.
    const std::string key = amf0::PropertyName(name) + std::string(1, kAmfString);
    const size_t at = m.body.find(key);
    if (at == std::string::npos || at + key.size() + 2 > m.body.size())
        return std::string();
    const size_t start = at + key.size();
    // The length is big-endian: 00 17 gives 23, the size of "NetStream.Publish.Start". It comes
    // from the server, so it is checked against the body before the text is cut out.
    const size_t len = ((size_t)(uint8_t)m.body[start] << 8) | (uint8_t)m.body[start + 1];
    if (start + 2 + len > m.body.size())
        return std::string();
    return m.body.substr(start + 2, len);
}

// Reads errno when called, so it must follow the failing call before anything else can overwrite
// it.
std::string Errno(const std::string &what) {
    return what + ": " + strerror(errno);
}

// Keeps a reference to the options and a pointer to the result, so both must outlive it.
class Publisher {
  public:
    Publisher(const PublishOptions &o, PublishResult *r) : m_o(o), m_r(r) {}
    ~Publisher() {
        if (m_fd >= 0)
            close(m_fd);
    }

    // The chain stops at the first step that returns false; that step has already stored its
    // reason through Fail.
    bool Run(const std::vector<FlvTag> &tags) {
        return Connect() && Handshake() && ConnectApp() && CreateStream() && Publish() &&
               SendTags(tags) && Unpublish();
    }

  private:
    bool Fail(const std::string &why) {
        // The first reason stays, being closest to the cause. The constant false lets a step
        // return the call directly.
        if (m_r->error.empty())
            m_r->error = why;
        return false;
    }

    bool Connect() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return Fail(Errno("socket"));
        timeval tv{};
        // Splits the milliseconds: 1500 become 1 s and 500000 us. Set before connect, because on
        // Linux the send limit bounds that call too.
        tv.tv_sec = (time_t)(m_o.timeout.count() / 1000);
        tv.tv_usec = (suseconds_t)(m_o.timeout.count() % 1000) * 1000;
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Without this, a small command could be held back until the server acknowledges earlier
        // data.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)m_o.port);
        if (connect(m_fd, (sockaddr *)&addr, sizeof addr) != 0)
            return Fail(Errno("connect to 127.0.0.1:" + std::to_string(m_o.port)));
        return true;
    }

    bool Send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
            // turns a connection closed by the server into an error here instead of a SIGPIPE that
            // would end the test process.
            ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail(Errno("send"));
            done += (size_t)n;
        }
        return true;
    }

    // Waits up to `wait` for bytes and takes what is there; false on EOF or an error.
    bool Receive(milliseconds wait, std::string *into) {
        // True does not mean that bytes came: a quiet wait or an interrupted call leaves `into` as
        // it was. Callers that need data therefore loop against a deadline of their own.
        pollfd p{m_fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)wait.count());
        if (ready < 0)
            return errno == EINTR || Fail(Errno("poll"));
        if (ready == 0)
            return true;
        char buf[16384];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            return true;
        if (n == 0)
            return Fail("the server closed the connection");
        if (n < 0)
            return Fail(Errno("recv"));
        into->append(buf, (size_t)n);
        return true;
    }

    bool ReceiveExactly(size_t size, std::string *into) {
        // Returns with at least `size` bytes, possibly more, since Receive takes whatever is
        // there. The caller has to deal with the surplus. Bytes already in `into` count, so a full
        // buffer returns without waiting.
        const auto deadline = Clock::now() + m_o.timeout;
        while (into->size() < size) {
            if (Clock::now() >= deadline)
                return Fail("no handshake reply within " + std::to_string(m_o.timeout.count()) +
                            " ms");
            if (!Receive(milliseconds(50), into))
                return false;
        }
        return true;
    }

    bool Handshake() {
        const std::string c1 =
            std::string(8, '\0') + PseudoRandom(kHandshakeSize - 8, kHandshakeSeed);
        if (!Send(std::string(1, kRtmpVersion) + c1))
            return false;
        std::string s0s1;
        if (!ReceiveExactly(1 + kHandshakeSize, &s0s1))
            return false;
        if (s0s1[0] != kRtmpVersion)
            return Fail("S0 is not version 3: " + ToHex(s0s1.substr(0, 1)));
        // C2 goes out before S2 is awaited, so a server that holds S2 back until it has C2 does
        // not block the exchange.
        if (!Send(s0s1.substr(1, kHandshakeSize)))
            return false;
        // S2 may already have come with S1; whatever is left over is the chunk stream.
        std::string rest = s0s1.substr(1 + kHandshakeSize);
        // If S0, S1 and S2 came together as 3073 bytes, `rest` already holds all 1536 of S2 and
        // Feed gets an empty string.
        if (!ReceiveExactly(kHandshakeSize, &rest))
            return false;
        return Feed(rest.substr(kHandshakeSize));
    }

    // The server's chunk stream, a byte at a time so that its chunk size applies from
    // the message that sets it; onStatus codes are noted as they come.
    bool Feed(const std::string &bytes) {
        for (char c : bytes) {
            if (m_parser.Feed(c) < 0)
                return Fail("server chunk stream: " + m_parser.Error());
            const auto &all = m_parser.Messages();
            // m_seen lasts across calls, so each message is acted on once and no status code is
            // noted twice.
            for (; m_seen < all.size(); m_seen++) {
                const ParsedMessage &m = all[m_seen];
                // The size is big-endian: 00 00 10 00 gives 4096. Masking the top bit keeps the
                // value from turning negative as an int.
                if (m.type == kChunkSize && m.body.size() >= 4)
                    m_parser.SetChunkSize(
                        (int)(((uint32_t)(uint8_t)m.body[0] << 24 |
                               (uint32_t)(uint8_t)m.body[1] << 16 |
                               (uint32_t)(uint8_t)m.body[2] << 8 | (uint32_t)(uint8_t)m.body[3]) &
                              0x7FFFFFFF));
                if (m.type == kInvoke && m.InvokeName() == "onStatus")
                    m_r->statusCodes.push_back(StatusField(m, "code"));
            }
        }
        return true;
    }

    // Reads until a message satisfies `match`, within the time-out.
    template <typename Match> bool Await(const std::string &what, Match match) {
        const auto deadline = Clock::now() + m_o.timeout;
        // Starts at the first message of the session, not at the newest, so a reply that came
        // during an earlier step is still found. `match` must therefore tell its reply from older
        // messages, by transaction id or content.
        size_t checked = 0;
        while (true) {
            const auto &all = m_parser.Messages();
            for (; checked < all.size(); checked++) {
                if (match(all[checked]))
                    return true;
            }
            if (Clock::now() >= deadline)
                return Fail("no " + what + " within " + std::to_string(m_o.timeout.count()) +
                            " ms");
            std::string bytes;
            if (!Receive(milliseconds(50), &bytes) || !Feed(bytes))
                return false;
        }
    }

    // The reply to transaction `id`: "_result" (kept in *reply) or "_error" (a failure).
    bool AwaitResult(double id, const std::string &command, ParsedMessage *reply = nullptr) {
        // Both answers end the wait, so a refusal fails at once instead of running into the
        // time-out.
        bool refused = false;
        bool ok = Await(command + " result", [&](const ParsedMessage &m) {
            if (m.type != kInvoke || TransactionId(m) != id)
                return false;
            refused = m.InvokeName() == "_error";
            if (reply != nullptr)
                *reply = m;
            return true;
        });
        if (ok && refused)
            return Fail(command + " refused");
        return ok;
    }

    bool Invoke(const std::string &body, uint32_t streamId = 0) {
        // The body is cut at the chunk size in force now, which Publish changes later.
        return Send(Message(0, kCommandChannel, 0, kInvoke, streamId, body, m_chunkSize));
    }

    bool ConnectApp() {
        const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(m_o.port) + "/" + m_o.app;
        const std::string body =
            amf0::String("connect") + amf0::Number(1) +
            amf0::Object({{"app", amf0::String(m_o.app)},
                          {"type", amf0::String("nonprivate")},
                          {"flashVer", amf0::String("FMLE/3.0 (compatible; tag publisher)")},
                          {"tcUrl", amf0::String(tcUrl)}});
        return Invoke(body) && AwaitResult(1, "connect");
    }

    bool CreateStream() {
        ParsedMessage reply;
        // The three commands go out back to back and only transaction 4 is awaited. Replies to 2
        // and 3 are passed over, so an "_error" for either does not stop the run.
        if (!Invoke(amf0::String("releaseStream") + amf0::Number(2) + amf0::Null() +
                    amf0::String(m_o.name)) ||
            !Invoke(amf0::String("FCPublish") + amf0::Number(3) + amf0::Null() +
                    amf0::String(m_o.name)) ||
            !Invoke(amf0::String("createStream") + amf0::Number(4) + amf0::Null()) ||
            !AwaitResult(4, "createStream", &reply))
            return false;
        const double id = ResultNumber(reply);
        // Catches both the -1 for a missing number and a stream id of 0, which the connection's
        // own commands use.
        if (id <= 0)
            return Fail("createStream result without a stream id: " + ToHex(reply.body));
        m_streamId = (uint32_t)id;
        return true;
    }

    bool Publish() {
        if (!Invoke(amf0::String("publish") + amf0::Number(5) + amf0::Null() +
                        amf0::String(m_o.name) + amf0::String("live"),
                    m_streamId))
            return false;
        std::string refusal;
        // The answer is taken from onStatus, not from a "_result". An error level ends the wait as
        // a refusal; any other status except the start code is skipped.
        bool ok = Await("NetStream.Publish.Start", [&](const ParsedMessage &m) {
            if (m.type != kInvoke || m.InvokeName() != "onStatus")
                return false;
            if (StatusField(m, "level") == "error")
                refusal = StatusField(m, "code");
            return !refusal.empty() || StatusField(m, "code") == "NetStream.Publish.Start";
        });
        if (ok && !refusal.empty())
            return Fail("publish refused: " + refusal);
        if (!ok || !Send(ChunkSizeMessage(m_o.chunkSize)))
            return false;
        // Changed only after the announcement is sent, since that message is still cut at the old
        // size. A 5000-byte body takes 40 chunks at 128 but 2 at 4096.
        m_chunkSize = (int)m_o.chunkSize;
        return true;
    }

    bool SendTag(const FlvTag &t) {
        // Any tag that is neither audio nor script data goes out on the video channel.
        int channel = kVideoChannel;
        std::string body = t.payload;
        if (t.type == kFlvAudio) {
            channel = kAudioChannel;
        } else if (t.type == kFlvScript) {
            channel = kDataChannel;
            body = amf0::String("@setDataFrame") + body;
        }
        // The tag type serves directly as the message type, as FLV and RTMP share these numbers.
        return Send(Message(0, channel, t.timestamp, t.type, m_streamId, body, m_chunkSize));
    }

    bool SendTags(const std::vector<FlvTag> &tags) {
        const auto start = Clock::now();
        for (const FlvTag &t : tags) {
            // Each due time counts from the common start, not from the previous tag, so delays do
            // not add up. At speed 4 a tag stamped 2000 ms is due after 500000 us, half a second.
            if (m_o.speed > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds((int64_t)(t.timestamp * 1000.0 / m_o.speed)));
            if (!SendTag(t))
                return false;
            // Counts tags written whole to the socket, so after a failure it shows how far the run
            // got.
            m_r->tagsSent++;
            // Take what the server said meanwhile, so its replies never pile up.
            std::string bytes;
            // A zero wait only picks up what is already there and does not upset the pacing. It
            // also notices a server that has closed, which ends the run.
            if (!Receive(milliseconds(0), &bytes) || !Feed(bytes))
                return false;
        }
        return true;
    }

    bool Unpublish() {
        if (!Invoke(amf0::String("FCUnpublish") + amf0::Number(6) + amf0::Null() +
                    amf0::String(m_o.name)) ||
            !Invoke(amf0::String("deleteStream") + amf0::Number(7) + amf0::Null() +
                    amf0::Number(m_streamId)))
            return false;
        // Half-close, then read until the server closes or a moment has passed: closing
        // with unread bytes would send a reset, which may lose what we sent last.
        shutdown(m_fd, SHUT_WR);
        // Reads the socket directly, because Receive would report the server's close as a failure
        // while here it is the expected end. The commands above are not answered for either: the
        // step succeeds however the drain ends.
        const auto deadline = Clock::now() + kCloseDrain;
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(m_fd, buf, sizeof buf, 0) <= 0)
                break;
        }
        return true;
    }

    const PublishOptions &m_o;
    PublishResult *m_r;
    int m_fd = -1;
    // RTMP's initial chunk size, valid for what we send until Publish announces another; the
    // parser tracks the server's direction separately.
    int m_chunkSize = 128;
    uint32_t m_streamId = 0;
    ChunkStreamParser m_parser;
    size_t m_seen = 0;
};

} // namespace

PublishResult PublishTags(const PublishOptions &options, const std::vector<FlvTag> &tags) {
    PublishResult r;
    // Destroyed on return, which closes the socket after success and failure alike.
    Publisher p(options, &r);
    r.ok = p.Run(tags);
    return r;
}

} // namespace ktest
