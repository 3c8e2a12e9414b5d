/*
 * Relays loopback TCP connections and disturbs the server-to-client direction at a chosen byte
 * count. The accept thread takes a client, copies the plan for its number and starts a relay
 * thread, which owns both sockets from then on and moves bytes through one buffer per direction.
 * The count of bytes sent to the client decides when the fault fires. Tests follow progress
 * through atomic counters, while the mutex covers the plans and the lists. Plans must be set
 * before the connection they concern is accepted, and shutdown joins the accept thread before the
 * relay threads.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ktest {

namespace {
// Every wait is this short, so Stop() and Release() are seen at once.
constexpr int kTickMs = 20;
// What one read takes from a socket; the relay holds at most this much per direction.
constexpr size_t kChunk = 64 * 1024;
// Draining before a clean close: bounded, a peer that keeps sending is not waited for.
constexpr int kDrainReads = 64;
constexpr auto kWaitStep = std::chrono::milliseconds(5);

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return addr;
}

// Non-blocking and without Nagle, so a trickled byte leaves when it is written.
void PrepareSocket(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Non-blocking, so a target whose backlog is full cannot hold the thread past `stop`.
int ConnectLoopback(int port, const std::atomic<bool> &stop) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    PrepareSocket(fd);
    sockaddr_in addr = Loopback(port);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0)
        return fd;
    // Any error other than EINPROGRESS skips the loop and goes straight to the close below.
    int err = errno;
    while (err == EINPROGRESS && !stop) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kTickMs) <= 0)
            continue;
        // Readiness says that the attempt has ended, not that it succeeded; SO_ERROR tells which.
        // A failure stored in err also ends the loop, since it is no longer EINPROGRESS.
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0)
            return fd;
    }
    close(fd);
    return -1;
}

// FIN, then read what is left: a close with unread input would send RST instead.
void CloseGently(int &fd) {
    if (fd < 0)
        return;
    shutdown(fd, SHUT_WR);
    // At most 64 reads of 4096 bytes, 256 KiB, are thrown away. MSG_DONTWAIT ends the loop sooner
    // when nothing is waiting.
    char sink[4096];
    for (int i = 0; i < kDrainReads && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
    }
    close(fd);
    fd = -1;
}

// With a linger time of zero, close drops unsent data and sends RST. The descriptor becomes -1, so
// a later CloseGently on it does nothing.
void CloseWithReset(int &fd) {
    if (fd < 0)
        return;
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    fd = -1;
}

// Reads errno, so it must be called right after the failed recv or send. An interrupted call
// counts as one to try again.
bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The condition is tested before the deadline, so even a zero timeout checks it once.
template <typename Done> bool WaitUntil(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kWaitStep);
    }
    return true;
}
} // namespace

// Plan and descriptors are used by the relay thread once it runs; tests read just the two atomics,
// without stopping the relay.
struct FaultProxy::Connection {
    FaultPlan plan;
    int client = -1;
    int server = -1;
    std::atomic<uint64_t> toClient{0};
    std::atomic<bool> fired{false};
    std::thread thread;
};

FaultProxy::FaultProxy() = default;

FaultProxy::~FaultProxy() {
    Stop();
}

// Target and mode are plain members, so they are set before Listen starts the thread that reads
// them.
bool FaultProxy::Start(int targetPort) {
    m_targetPort = targetPort;
    m_silent = false;
    return Listen();
}

bool FaultProxy::StartSilent() {
    m_silent = true;
    return Listen();
}

bool FaultProxy::Listen() {
    // Stop never clears m_stop, so an object that was stopped cannot be started again.
    if (m_listenFd >= 0 || m_stop) {
        m_error = "already started";
        return false;
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (m_listenFd < 0 || bind(m_listenFd, (sockaddr *)&addr, sizeof addr) != 0 ||
        listen(m_listenFd, 64) != 0 || getsockname(m_listenFd, (sockaddr *)&addr, &len) != 0) {
        // The error text is taken before close, which could change errno.
        m_error = std::string("cannot listen on 127.0.0.1: ") + strerror(errno);
        if (m_listenFd >= 0)
            close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread(&FaultProxy::AcceptLoop, this);
    return true;
}

// May run twice, as when a test calls it and the destructor follows: joined threads and closed
// descriptors are skipped. The connections stay listed, so their counters can still be read
// afterwards.
void FaultProxy::Stop() {
    m_stop = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // The accept thread is gone: nothing adds to the lists any more.
    for (auto &c : m_connections) {
        if (c->thread.joinable())
            c->thread.join();
    }
    for (int fd : m_silentFds)
        close(fd);
    m_silentFds.clear();
    if (m_listenFd >= 0)
        close(m_listenFd);
    m_listenFd = -1;
}

void FaultProxy::SetFault(int connection, const FaultPlan &plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_plans[connection] = plan;
}

void FaultProxy::Release() {
    // A count rather than a flag: each stall compares it with the value seen on entry, so an
    // earlier release does not end a later stall.
    m_releases++;
}

// The caller holds m_mutex, which is not recursive, so it must not be locked here. Without a
// matching plan the default one applies, a plain relay.
FaultPlan FaultProxy::PlanFor(int connection) const {
    auto it = m_plans.find(connection);
    if (it == m_plans.end())
        it = m_plans.find(kEveryConnection);
    return it == m_plans.end() ? FaultPlan{} : it->second;
}

void FaultProxy::AcceptLoop() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (poll(&p, 1, kTickMs) <= 0)
            continue;
        int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Skipping the count below keeps the numbering intact: the first client accepted after the
        // down time gets the next unused number and its plan.
        if (m_down) {
            CloseWithReset(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_silent) {
            // Held open until Stop closes it. It counts as accepted but has no Connection, so its
            // byte count reads 0.
            m_silentFds.push_back(fd);
        } else {
            PrepareSocket(fd);
            auto c = std::make_unique<Connection>();
            c->plan = PlanFor(m_accepted);
            c->client = fd;
            // The reference stays good after the move and when the vector grows, because the
            // Connection itself lives on the heap.
            Connection &ref = *c;
            m_connections.push_back(std::move(c));
            ref.thread = std::thread(&FaultProxy::Relay, this, std::ref(ref));
        }
        m_accepted++; // after the connection is listed, so its counters can be read
    }
}

// A cut needs no step of its own: it falls to the default case and both sides are closed with a
// FIN. After a reset the client is already -1, so just the server gets one.
void FaultProxy::FireFault(Connection &c) {
    switch (c.plan.fault) {
    case Fault::kReset:
        CloseWithReset(c.client);
        break;
    case Fault::kStall: {
        const int seen = m_releases;
        while (!m_stop && m_releases == seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        break;
    }
    default:
        break;
    }
    CloseGently(c.client);
    CloseGently(c.server);
}

void FaultProxy::Relay(Connection &c) {
    c.server = ConnectLoopback(m_targetPort, m_stop);
    if (c.server < 0) {
        CloseGently(c.client);
        return;
    }
    std::string up, down; // read but not yet written: client to server, server to client
    bool serverDone = false;
    bool trickling = false;
    Clock::time_point nextByte = Clock::now();
    char buf[kChunk];
    while (!m_stop) {
        if (m_down) {
            CloseWithReset(c.client);
            CloseGently(c.server);
            return;
        }
        // Tested before the end-of-stream check, so a fault placed exactly at the stream's length
        // still fires; one placed beyond it never does. Offset 0 fires before any byte is relayed.
        if (!c.fired && c.plan.fault != Fault::kNone && c.toClient >= c.plan.offset) {
            c.fired = true;
            if (c.plan.fault != Fault::kTrickle) {
                FireFault(c);
                return;
            }
            trickling = true;
        }
        if (serverDone && down.empty())
            break;
        // How much may go to the client now: never past a pending fault's offset, and
        // one byte per pace once trickling.
        const bool pending = !c.fired && c.plan.fault != Fault::kNone;
        size_t budget = down.size();
        int timeout = kTickMs;
        // With offset 20000 and 16384 bytes already sent, at most 3616 more may go out. The count
        // thus stops exactly at the offset, and the next pass fires the fault.
        if (pending)
            budget = std::min<uint64_t>(budget, c.plan.offset - c.toClient);
        if (trickling) {
            const auto now = Clock::now();
            budget = now < nextByte ? 0 : std::min<size_t>(budget, 1);
            if (now < nextByte) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextByte - now);
                // The cast rounds down, so 0.4 ms left would become 0 and make poll spin; adding 1
                // waits just past the due time.
                timeout = std::min<int>(timeout, (int)wait.count() + 1);
            }
        }
        // Each side is read only while its buffer is empty, which bounds memory to one chunk per
        // direction and lets a slow reader hold back the sender.
        const short clientEvents = (up.empty() ? POLLIN : 0) | (budget > 0 ? POLLOUT : 0);
        // After the server's end of stream its socket would stay readable for good, so serverDone
        // stops asking for input.
        const short serverEvents =
            (down.empty() && !serverDone ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT);
        // A negative fd is ignored by poll: no wake-ups for a side we do not serve now.
        pollfd fds[2] = {{clientEvents ? c.client : -1, clientEvents, 0},
                         {serverEvents ? c.server : -1, serverEvents, 0}};
        if (poll(fds, 2, timeout) <= 0)
            continue;
        // A hang-up or an error can arrive without POLLIN; recv then returns 0 or fails, and that
        // result decides what happens.
        const short readable = POLLIN | POLLHUP | POLLERR;
        if ((clientEvents & POLLIN) && (fds[0].revents & readable)) {
            ssize_t n = recv(c.client, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && !WouldBlock()))
                break; // the client left: nothing more to relay either way
            if (n > 0)
                up.append(buf, (size_t)n);
        }
        if ((serverEvents & POLLIN) && (fds[1].revents & readable)) {
            ssize_t n = recv(c.server, buf, sizeof buf, 0);
            if (n > 0)
                down.append(buf, (size_t)n);
            else if (n == 0 || !WouldBlock())
                serverDone = true; // still hand the client what is left
        }
        if ((serverEvents & POLLOUT) && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by
            // default end the whole test process.
            ssize_t n = send(c.server, up.data(), up.size(), MSG_NOSIGNAL);
            if (n < 0 && !WouldBlock())
                break;
            if (n > 0)
                up.erase(0, (size_t)n);
        }
        if ((clientEvents & POLLOUT) && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = send(c.client, down.data(), budget, MSG_NOSIGNAL);
            if (n < 0 && !WouldBlock())
                break;
            if (n > 0) {
                down.erase(0, (size_t)n);
                // Counts what the kernel accepted for sending, which may be more than the client
                // has read so far.
                c.toClient += (uint64_t)n;
                // Set after every send, trickling or not, so the first trickled byte also waits
                // one pace after the last normal send.
                nextByte = Clock::now() + c.plan.pace;
            }
        }
    }
    CloseGently(c.client);
    CloseGently(c.server);
}

// The pointer outlives the lock because connections are never taken off the list while the proxy
// exists.
const FaultProxy::Connection *FaultProxy::Find(int connection) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (connection < 0 || (size_t)connection >= m_connections.size())
        return nullptr;
    return m_connections[(size_t)connection].get();
}

uint64_t FaultProxy::BytesToClient(int connection) const {
    const Connection *c = Find(connection);
    return c != nullptr ? c->toClient.load() : 0;
}

bool FaultProxy::Fired(int connection) const {
    const Connection *c = Find(connection);
    return c != nullptr && c->fired;
}

bool FaultProxy::WaitAccepted(int count, std::chrono::milliseconds timeout) const {
    return WaitUntil(timeout, [&] { return Accepted() >= count; });
}

bool FaultProxy::WaitFired(int connection, std::chrono::milliseconds timeout) const {
    // The connection is looked up afresh on each try, so the wait may begin before it has been
    // accepted.
    return WaitUntil(timeout, [&] { return Fired(connection); });
}

} // namespace ktest
