/*
 * Plays a scripted TCP server on the loopback address, so that a test can decide byte by byte what
 * a client receives and check what it sends. The step methods only fill m_steps; Start hands them
 * to a thread that runs them in order and stops at the first failure. Received bytes all pass
 * through ReadSome, which records them and, outside the handshake, feeds them to the chunk parser
 * that the message steps read from. The test thread sees only the records, the error and the done
 * flag, which m_mutex guards, while the parser and the connection belong to the script thread.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktest {

namespace {
// Poll slice: how quickly a blocked step notices that the server is being destroyed.
constexpr int kSliceMs = 20;

using Clock = std::chrono::steady_clock;

const char *KindName(int kind) {
    // Indexed by the step's kind, so the names must keep the order of the Step enumerators; a new
    // kind needs its name at the same position.
    static const char *names[] = {"Accept",           "Handshake",       "Expect",    "ExpectBytes",
                                  "ReadUntilMessage", "ReadUntilInvoke", "ExpectEof", "Send",
                                  "ParseChunkSize",   "Stall",           "Close",     "Custom",
                                  "ShutdownWrite"};
    return names[kind];
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}
} // namespace

// The view of the server that a Custom step gets. Its calls go through the same reading and
// sending code as the built-in steps, so their bytes are recorded too, and a failure writes its
// reason straight into the step's error string.
class ScriptedServer::PeerImpl : public Peer {
  public:
    PeerImpl(ScriptedServer &s, std::string *error) : m_s(s), m_error(error) {}
    bool Read(size_t n, std::string *out) override { return m_s.ReadExact(n, out, m_error); }
    bool Send(const std::string &bytes) override { return m_s.SendAll(bytes, m_error); }
    bool NextMessage(ParsedMessage *out) override { return m_s.ReadMessage(out, m_error); }
    void SetParseChunkSize(int size) override { m_s.m_parser.SetChunkSize(size); }

  private:
    ScriptedServer &m_s;
    std::string *m_error;
};

ScriptedServer::ScriptedServer() {
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname below
    // reads back the one chosen.
    addr.sin_port = 0;
    if (bind(m_listenFd, (sockaddr *)&addr, sizeof addr) != 0 || listen(m_listenFd, 8) != 0) {
        // The constructor does not throw: the message stays in m_error, and Run then skips every
        // step and reports it.
        m_error = std::string("listen failed: ") + strerror(errno);
        return;
    }
    socklen_t len = sizeof addr;
    getsockname(m_listenFd, (sockaddr *)&addr, &len);
    m_port = ntohs(addr.sin_port);
    // With a blocking listener, accept could hang past the step time-out and ignore a stop
    // request.
    SetNonBlocking(m_listenFd);
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The thread uses both sockets, so it has to end before they are closed. It notices m_stop
    // between poll slices, or when a Custom function returns.
    if (m_thread.joinable())
        m_thread.join();
    CloseConnection();
    if (m_listenFd >= 0)
        close(m_listenFd);
}

std::string ScriptedServer::Url(const std::string &appAndStream) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + appAndStream;
}

ScriptedServer &ScriptedServer::Add(Step s) {
    // Steps are stored without a lock and the script thread reads them without one, so the whole
    // script must be queued before Start.
    m_steps.push_back(std::move(s));
    return *this;
}

ScriptedServer &ScriptedServer::Accept() {
    return Add(Step(Step::kAccept));
}

ScriptedServer &ScriptedServer::Handshake(HandshakeOptions opt) {
    Step s{Step::kHandshake};
    s.hs = opt;
    return Add(s);
}

ScriptedServer &ScriptedServer::Expect(size_t n) {
    Step s{Step::kExpect};
    s.n = n;
    return Add(s);
}

ScriptedServer &ScriptedServer::ExpectBytes(const std::string &bytes) {
    Step s{Step::kExpectBytes};
    s.bytes = bytes;
    return Add(s);
}

ScriptedServer &ScriptedServer::ReadUntilMessage(uint8_t type, int channel) {
    Step s{Step::kUntilType};
    s.type = type;
    s.channel = channel;
    return Add(s);
}

ScriptedServer &ScriptedServer::ReadUntilInvoke(const std::string &name) {
    Step s{Step::kUntilInvoke};
    s.bytes = name;
    return Add(s);
}

ScriptedServer &ScriptedServer::ExpectEof() {
    return Add(Step(Step::kEof));
}

ScriptedServer &ScriptedServer::Send(const std::string &bytes) {
    Step s{Step::kSend};
    s.bytes = bytes;
    return Add(s);
}

ScriptedServer &ScriptedServer::ParseChunkSize(int size) {
    Step s{Step::kChunkSize};
    s.n = (size_t)size;
    return Add(s);
}

ScriptedServer &ScriptedServer::Stall(std::chrono::milliseconds d) {
    Step s{Step::kStall};
    s.duration = d;
    return Add(s);
}

ScriptedServer &ScriptedServer::Close() {
    return Add(Step(Step::kClose));
}

ScriptedServer &ScriptedServer::ShutdownWrite() {
    return Add(Step(Step::kShutdownWrite));
}

ScriptedServer &ScriptedServer::Custom(std::function<bool(Peer &, std::string *)> fn) {
    Step s{Step::kCustom};
    s.fn = std::move(fn);
    return Add(s);
}

void ScriptedServer::Start() {
    m_started = true;
    m_thread = std::thread([this] { Run(); });
}

bool ScriptedServer::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_started)
        return false;
    m_cv.wait_for(lock, timeout, [this] { return m_done; });
    // False covers three cases: never started, still running at the time-out, and ended with an
    // error. Error tells them apart in part, as it says "script still running" for the first two.
    return m_done && m_error.empty();
}

bool ScriptedServer::Done() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

std::string ScriptedServer::Error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_done && m_error.empty())
        return "script still running";
    return m_error;
}

size_t ScriptedServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

std::vector<uint32_t> BytesReadReports(const ConnectionRecord &rec) {
    std::vector<uint32_t> reports;
    for (const ParsedMessage &m : rec.messages) {
        // The four body bytes are read as a big-endian number: 00 00 10 00 gives 4096. The casts
        // to uint8_t keep a byte of 0x80 or more from being sign-extended. Bodies of another
        // length are passed over.
        if (m.type == kBytesRead && m.body.size() == 4)
            reports.push_back((uint32_t)((uint8_t)m.body[0] << 24 | (uint8_t)m.body[1] << 16 |
                                         (uint8_t)m.body[2] << 8 | (uint8_t)m.body[3]));
    }
    return reports;
}

// Returns a copy, since the script thread may still be adding to the record. An index that was
// never accepted gives an empty record.
ConnectionRecord ScriptedServer::Connection(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_records.size())
        return ConnectionRecord();
    return m_records[index];
}

bool ScriptedServer::Stopping() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

void ScriptedServer::Run() {
    std::string error = m_error; // a failed listen shows up here
    for (size_t i = 0; i < m_steps.size() && error.empty(); i++) {
        std::string why;
        // Steps count from 0 in the message, so a failing third step reads "step 2 (Send): ...".
        if (!RunStep(m_steps[i], &why))
            error = "step " + std::to_string(i) + " (" + KindName(m_steps[i].kind) + "): " + why;
    }
    // Ending the script ends the connection, so a client waiting on it sees the close.
    CloseConnection();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
    // The error and the done flag change under one lock, so a waiter that sees m_done also sees
    // the final error. By then the connection is already closed.
    m_done = true;
    m_cv.notify_all();
}

void ScriptedServer::CloseConnection() {
    if (m_connFd >= 0) {
        close(m_connFd);
        m_connFd = -1;
    }
}

bool ScriptedServer::RunStep(const Step &s, std::string *error) {
    // Only Accept uses this deadline; the read and send helpers each start their own.
    const Clock::time_point deadline = Clock::now() + m_stepTimeout;
    // Catches a step placed before the first Accept or after Close, which would otherwise use
    // descriptor -1 and a record that may not exist.
    auto needConn = [&]() {
        if (m_connFd < 0) {
            *error = "no connection";
            return false;
        }
        return true;
    };
    switch (s.kind) {
    case Step::kAccept: {
        // A second Accept in a script ends the previous connection first, which is how a script
        // serves a client that reconnects.
        CloseConnection();
        while (true) {
            if (Stopping()) {
                *error = "stopped";
                return false;
            }
            int fd = accept(m_listenFd, nullptr, nullptr);
            if (fd >= 0) {
                SetNonBlocking(fd);
                m_connFd = fd;
                break;
            }
            if (Clock::now() >= deadline) {
                *error = "no client connected in time";
                return false;
            }
            pollfd p = {m_listenFd, POLLIN, 0};
            poll(&p, 1, kSliceMs);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each accepted client gets a record of its own, and the parser state starts afresh so
        // that nothing left over from the last connection is taken for this one's data.
        m_records.emplace_back();
        m_parser = ChunkStreamParser();
        m_consumedMessages = 0;
        m_handshaken = false;
        return true;
    }
    case Step::kHandshake: {
        if (!needConn())
            return false;
        std::string c0c1, c2;
        m_handshaken = true; // keeps these bytes out of the chunk stream
        // 1537 bytes are the version byte C0 and the 1536 bytes of C1.
        if (!ReadExact(1537, &c0c1, error))
            return false;
        std::string s1 = Be32(s.hs.uptime);
        for (int i = 0; i < 4; i++)
            s1.push_back((char)s.hs.serverVersion[i]);
        // The uptime and the version take bytes 0 to 7, so the filler starts at 8 and brings S1 to
        // 1536 bytes. It is a fixed pattern, 59 at index 8 and 66 at index 9, so every run sends
        // the same bytes.
        for (int i = 8; i < 1536; i++)
            s1.push_back((char)((i * 7 + 3) & 0xff));
        std::string s2;
        if (s.hs.echo) {
            // Dropping C0 leaves exactly C1, which is what an echoing server returns as S2.
            s2 = c0c1.substr(1);
        } else {
            // A reply that does not echo C1: the bytes run 0x5A, 0x5B, 0x58 and so on.
            for (int i = 0; i < 1536; i++)
                s2.push_back((char)(0x5A ^ (i & 0xff)));
        }
        {
            // Stored before sending, so the record holds both sides of the exchange even when the
            // client drops out on reading the reply.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.back().c0c1 = c0c1;
            m_records.back().s1 = s1;
            m_records.back().s2 = s2;
        }
        if (!SendAll(std::string(1, (char)s.hs.version) + s1 + s2, error))
            return false;
        if (!ReadExact(1536, &c2, error))
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.back().c2 = c2;
        // From here on received bytes belong to the chunk stream and Record feeds them to the
        // parser.
        m_handshaken = false;
        return true;
    }
    case Step::kExpect: {
        std::string got;
        // The bytes are dropped here, but they still reach the record and the parser, so a message
        // completed by them is waiting for the next ReadUntil step.
        return needConn() && ReadExact(s.n, &got, error);
    }
    case Step::kExpectBytes: {
        std::string got;
        if (!needConn() || !ReadExact(s.bytes.size(), &got, error))
            return false;
        if (got != s.bytes) {
            *error = "expected " + ToHex(s.bytes) + " got " + ToHex(got);
            return false;
        }
        return true;
    }
    case Step::kUntilType:
    case Step::kUntilInvoke: {
        if (!needConn())
            return false;
        while (true) {
            ParsedMessage m;
            if (!ReadMessage(&m, error))
                return false;
            // A negative channel matches any channel. Messages that do not match are used up, so a
            // later step cannot wait for them, though they stay in the record.
            if (s.kind == Step::kUntilType && m.type == s.type &&
                (s.channel < 0 || m.channel == s.channel))
                return true;
            if (s.kind == Step::kUntilInvoke && (m.type == kInvoke || m.type == 0x11) &&
                m.InvokeName() == s.bytes)
                return true;
        }
    }
    case Step::kEof: {
        if (!needConn())
            return false;
        char buf[4096];
        // Whatever the client still sends is read and recorded. Each read has its own time-out, so
        // the limit applies to silence and not to the length of the step.
        while (true) {
            size_t got = 0;
            if (!ReadSome(buf, sizeof buf, &got, error))
                return false;
            if (got == 0)
                return true;
        }
    }
    case Step::kSend:
        return needConn() && SendAll(s.bytes, error);
    case Step::kChunkSize:
        m_parser.SetChunkSize((int)s.n);
        return true;
    case Step::kStall: {
        const Clock::time_point end = Clock::now() + s.duration;
        while (Clock::now() < end) {
            if (Stopping()) {
                *error = "stopped";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    case Step::kClose:
        CloseConnection();
        return true;
    case Step::kShutdownWrite:
        // Closes only the sending side: the client sees end of stream, while later steps can still
        // read from it.
        return needConn() && shutdown(m_connFd, SHUT_WR) == 0;
    case Step::kCustom: {
        if (!needConn())
            return false;
        PeerImpl peer(*this, error);
        if (!s.fn(peer, error)) {
            // Keeps a more exact reason if the function or one of its Peer calls has already set
            // one.
            if (error->empty())
                *error = "custom step failed";
            return false;
        }
        return true;
    }
    }
    *error = "unknown step";
    return false;
}

// One recv of up to max bytes within the step time-out; got = 0 means the client closed.
bool ScriptedServer::ReadSome(char *buf, size_t max, size_t *got, std::string *error) {
    const Clock::time_point deadline = Clock::now() + m_stepTimeout;
    while (true) {
        if (Stopping()) {
            *error = "stopped";
            return false;
        }
        ssize_t r = recv(m_connFd, buf, max, 0);
        if (r > 0) {
            *got = (size_t)r;
            // Recording here, at the only recv, keeps the record complete whichever step did the
            // reading.
            Record(std::string(buf, (size_t)r), !m_handshaken);
            return true;
        }
        if (r == 0) {
            *got = 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.back().clientClosed = true;
            return true;
        }
        // These three errors mean no data yet or an interrupted call, so the loop goes on; any
        // other ends the step.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = std::string("recv: ") + strerror(errno);
            return false;
        }
        // The clock is checked after recv, so bytes that have already arrived are taken even when
        // the deadline has passed.
        if (Clock::now() >= deadline) {
            *error = "timed out waiting for client bytes";
            return false;
        }
        pollfd p = {m_connFd, POLLIN, 0};
        poll(&p, 1, kSliceMs);
    }
}

bool ScriptedServer::ReadExact(size_t n, std::string *out, std::string *error) {
    out->clear();
    char buf[4096];
    while (out->size() < n) {
        size_t want = n - out->size();
        size_t got = 0;
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next step: for n = 5000 the first read asks for 4096, and if that comes in full the next
        // asks for 904.
        if (!ReadSome(buf, want < sizeof buf ? want : sizeof buf, &got, error))
            return false;
        if (got == 0) {
            *error = "client closed after " + std::to_string(out->size()) + " of " +
                     std::to_string(n) + " bytes";
            return false;
        }
        out->append(buf, got);
    }
    return true;
}

bool ScriptedServer::ReadMessage(ParsedMessage *out, std::string *error) {
    // Byte by byte, so that no byte after the message is consumed by this step.
    while (m_parser.Messages().size() <= m_consumedMessages) {
        char c;
        size_t got = 0;
        if (!ReadSome(&c, 1, &got, error))
            return false;
        if (got == 0) {
            *error = "client closed before the awaited message";
            return false;
        }
        if (!m_parser.Error().empty()) {
            *error = "client chunk stream: " + m_parser.Error();
            return false;
        }
    }
    *out = m_parser.Messages()[m_consumedMessages++];
    return true;
}

void ScriptedServer::Record(const std::string &bytes, bool toStream) {
    if (toStream)
        m_parser.Feed(bytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    ConnectionRecord &rec = m_records.back();
    rec.all += bytes;
    if (toStream) {
        rec.stream += bytes;
        const std::vector<ParsedMessage> &all = m_parser.Messages();
        // The parser's list holds the connection's messages from the start, so only those past the
        // record's own count are new: with 2 recorded and 3 parsed, index 2 alone is copied.
        for (size_t i = rec.messages.size(); i < all.size(); i++)
            rec.messages.push_back(all[i]);
    }
}

bool ScriptedServer::SendAll(const std::string &bytes, std::string *error) {
    // One deadline covers the whole payload, however many partial sends it takes. Empty input
    // succeeds without touching the socket.
    const Clock::time_point deadline = Clock::now() + m_stepTimeout;
    size_t off = 0;
    while (off < bytes.size()) {
        if (Stopping()) {
            *error = "stopped";
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE it
        // would otherwise raise kills the test process by default.
        ssize_t r = send(m_connFd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += (size_t)r;
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = std::string("send: ") + strerror(errno) + " after " + std::to_string(off) +
                     " bytes";
            return false;
        }
        if (Clock::now() >= deadline) {
            *error = "timed out sending (client not reading)";
            return false;
        }
        pollfd p = {m_connFd, POLLOUT, 0};
        poll(&p, 1, kSliceMs);
    }
    return true;
}

} // namespace ktest
