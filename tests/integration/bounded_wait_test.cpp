// Every wait of the session ends at its deadline or on the interrupt flag, and records
// why it ended: the TCP connect, the handshake, receives and sends, against loopback
// peers that drop the SYN, stay silent, ping, trickle, close, reset or stop reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/play_script.h"
#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;
using RTMP_LIB::SessionEnd;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

const char *EndName(SessionEnd end) {
    return RTMP_LIB::DescribeEnd(end).name;
}

// A loopback peer for what the scripted server cannot do: leave SYNs unanswered, reset
// the connection, or never read. Its destructor closes every socket it holds.
class RawPeer {
  public:
    enum Behaviour {
        kDropSyns, // accept queue full (backlog 0, one client never accepted): SYNs are dropped
        kClose,    // accept, send `first`, close
        kReset,    // accept, send `first`, close with SO_LINGER 0: a reset
        kNeverRead // accept with a small receive buffer and never read
    };

    RawPeer(Behaviour behaviour, const std::string &first) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        if (behaviour == kNeverRead) {
            int small = 4096; // accepted sockets inherit it
            setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, (sockaddr *)&addr, sizeof addr) != 0 ||
            listen(m_listen, behaviour == kDropSyns ? 0 : 8) != 0 ||
            getsockname(m_listen, (sockaddr *)&addr, &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        if (behaviour == kDropSyns) {
            m_filler = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(m_filler, (sockaddr *)&addr, sizeof addr) != 0)
                m_port = 0;
            return;
        }
        m_thread = std::thread([this, behaviour, first] { Serve(behaviour, first); });
    }

    ~RawPeer() {
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_conn, m_filler, m_listen})
            if (fd >= 0)
                close(fd);
    }

    uint16_t Port() const { return m_port; }

  private:
    void Serve(Behaviour behaviour, const std::string &first) {
        pollfd p = {m_listen, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        m_conn = accept(m_listen, nullptr, nullptr);
        if (m_conn < 0)
            return;
        if (!first.empty())
            send(m_conn, first.data(), first.size(), MSG_NOSIGNAL);
        if (behaviour == kReset) {
            linger l = {1, 0};
            setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (behaviour == kReset || behaviour == kClose) {
            close(m_conn);
            m_conn = -1;
        }
    }

    int m_listen = -1;
    int m_filler = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Sends the pieces one after the other, each followed by the gap.
void Paced(ScriptedServer &s, const std::vector<std::string> &pieces, Ms gap) {
    for (const std::string &piece : pieces)
        s.Send(piece).Stall(gap);
}

// A large video message sent whole up to its 20th byte, then one byte per 300 ms.
void Trickle(ScriptedServer &s) {
    const std::string video = Message(0, 4, 0, kVideo, 1, PseudoRandom(4000, 7));
    std::vector<std::string> bytes;
    for (size_t i = 20; i < 40; i++)
        bytes.push_back(video.substr(i, 1));
    s.Send(video.substr(0, 20));
    Paced(s, bytes, Ms(300));
}

// Who the client meets: a scripted server playing its script, or a raw peer.
struct PeerSpec {
    std::function<void(ScriptedServer &)> script;
    RawPeer::Behaviour raw = RawPeer::kClose;
    std::string first; // what the raw peer sends first
};

PeerSpec Scripted(std::function<void(ScriptedServer &)> script) {
    PeerSpec p;
    p.script = std::move(script);
    return p;
}

PeerSpec Raw(RawPeer::Behaviour behaviour, const std::string &first = "") {
    PeerSpec p;
    p.raw = behaviour;
    p.first = first;
    return p;
}

enum class Client {
    kConnect,     // Connect, then read messages as long as the session stays open
    kAttachRead,  // a socket attached without a set-up, then read messages
    kAttachWrite, // a socket attached without a set-up, then one large write
};

enum class Interrupt { kNone, kFlagFromThread, kSignalWithRestart };

struct ClientSpec {
    Client how;
    long timeout;           // seconds
    bool mediaSeen = false; // attached: as if a media message had just been handed out
    int endDeadlineMs = 0;  // > 0: an end deadline (kLiveEnded) this far after the set-up
    Interrupt interrupt = Interrupt::kNone; // raised 300 ms after the start
};

struct Expected {
    bool connects; // what Connect returns (attached: true)
    SessionEnd end;
    int endErrno;
    const char *logLine; // expected in the log
    bool noError;        // no ERROR line at all
    int minMs, maxMs;    // the whole run, from before Connect or the attach
    int minPackets = 0;  // messages read before the end
};

struct WaitCase {
    const char *name;
    PeerSpec peer;
    ClientSpec client;
    Expected expect;
};

volatile sig_atomic_t g_interrupt = 0;

void RaiseInterrupt(int) {
    g_interrupt = 1;
}

struct Outcome {
    bool connected = false;
    int packets = 0;
    long elapsedMs = 0;
    SessionEnd end = SessionEnd::kNone;
    int endErrno = 0;
    bool stillConnected = false;
    std::string log;
};

int ReadUntilClosed(CRTMP &rtmp) {
    int packets = 0;
    while (rtmp.IsConnected()) {
        RTMP_LIB::RTMPPacket packet;
        const bool read = rtmp.ReadPacket(packet);
        if (read && packet.IsReady())
            packets++;
        packet.FreePacket();
        if (!read)
            break;
    }
    return packets;
}

Outcome RunClient(const ClientSpec &c, uint16_t port) {
    Outcome o;
    LogCapture log;
    CRTMP rtmp;
    g_interrupt = 0;
    RTMP_LIB::SessionOptions options;
    options.pInterrupt = &g_interrupt;
    rtmp.SetOptions(options);
    struct sigaction old {};
    if (c.interrupt == Interrupt::kSignalWithRestart) {
        // As the tool installs its handler: a restarted call would never see the flag.
        struct sigaction sa {};
        sa.sa_handler = RaiseInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, &old);
    }
    const pthread_t reader = pthread_self();
    std::thread raiser;
    if (c.interrupt != Interrupt::kNone) {
        raiser = std::thread([&c, reader] {
            std::this_thread::sleep_for(Ms(300));
            if (c.interrupt == Interrupt::kFlagFromThread)
                g_interrupt = 1;
            else
                pthread_kill(reader, SIGUSR1);
        });
    }

    const Clock::time_point start = Clock::now();
    if (c.how == Client::kConnect) {
        ConnectParams p;
        p.timeout = c.timeout;
        o.connected = ConnectTo(rtmp, port, p);
    } else {
        o.connected = AttachSocket(rtmp, port);
        rtmp.m_nTimeout = c.timeout;
        rtmp.m_nLastMediaMs = CRTMP::MonotonicMs();
        rtmp.m_outcome.bMediaSeen = c.mediaSeen;
    }
    if (c.endDeadlineMs > 0) {
        // A live end signal with a window of that length.
        options.nLiveWaitMs = c.endDeadlineMs;
        rtmp.SetOptions(options);
        rtmp.m_liveEnd.OnConnect(true);
        rtmp.m_liveEnd.OnEndSignal("StreamEOF", CRTMP::MonotonicMs());
    }
    if (o.connected) {
        if (c.how == Client::kAttachWrite) {
            const std::string big(16 << 20, 'w');
            rtmp.WriteN(big.data(), (int)big.size());
        } else {
            o.packets = ReadUntilClosed(rtmp);
        }
    }
    o.elapsedMs = (long)std::chrono::duration_cast<Ms>(Clock::now() - start).count();

    if (raiser.joinable())
        raiser.join();
    if (c.interrupt == Interrupt::kSignalWithRestart)
        sigaction(SIGUSR1, &old, nullptr);
    o.end = rtmp.m_outcome.end;
    o.endErrno = rtmp.m_outcome.nErrno;
    o.stillConnected = rtmp.IsConnected();
    o.log = log.Text();
    return o;
}

void StallAfterConnect(ScriptedServer &s) {
    UpToConnect(s);
    s.Stall(std::chrono::seconds(5));
}

TEST(BoundedWait, EveryWaitEndsInTimeWithItsCause) {
    const WaitCase cases[] = {
        {"dropped SYN",
         Raw(RawPeer::kDropSyns),
         {Client::kConnect, 2},
         {false, SessionEnd::kTimedOut, 0, "ERROR: Connect, timed out after 2 s\n", false, 1900,
          3500}},
        {"accepted, no handshake",
         Scripted(
             [](ScriptedServer &s) { s.Accept().Expect(1537).Stall(std::chrono::seconds(5)); }),
         {Client::kConnect, 2},
         {false, SessionEnd::kTimedOut, 0, "ERROR: ReadN, timed out after 2 s\n", false, 1900,
          3500}},
        {"a ping every 300 ms, no media",
         Scripted([](ScriptedServer &s) {
             UpToConnect(s);
             Paced(s, std::vector<std::string>(20, PingMessage(6, 0x1234)), Ms(300));
         }),
         {Client::kConnect, 2},
         {true, SessionEnd::kTimedOut, 0, "ERROR: ReadN, timed out after 2 s\n", false, 1900, 3500,
          4}},
        {"trickle in the set-up",
         Scripted([](ScriptedServer &s) {
             UpToConnect(s);
             Trickle(s);
         }),
         {Client::kConnect, 2},
         {true, SessionEnd::kTimedOut, 0, "ERROR: ReadN, timed out after 2 s\n", false, 1900,
          3500}},
        {"trickle after media",
         Scripted([](ScriptedServer &s) {
             s.Accept();
             Trickle(s);
         }),
         {Client::kAttachRead, 2, true},
         {true, SessionEnd::kTimedOut, 0, "ERROR: ReadN, no media for 2 s, giving up\n", false,
          1900, 3500}},
        {"end deadline before the time-out",
         Scripted(StallAfterConnect),
         {Client::kConnect, 5, false, 500},
         {true, SessionEnd::kLiveEnded, 0, "", true, 450, 1500}},
        {"interrupt flag during the TCP connect",
         Raw(RawPeer::kDropSyns),
         {Client::kConnect, 10, false, 0, Interrupt::kFlagFromThread},
         {false, SessionEnd::kInterrupted, 0, "DEBUG: Connect, interrupted\n", true, 250, 1000}},
        {"interrupt flag during a silent receive",
         Scripted(StallAfterConnect),
         {Client::kConnect, 10, false, 0, Interrupt::kFlagFromThread},
         {true, SessionEnd::kInterrupted, 0, "DEBUG: ReadN, interrupted\n", true, 250, 1000}},
        {"signal with SA_RESTART during a silent receive",
         Scripted(StallAfterConnect),
         {Client::kConnect, 10, false, 0, Interrupt::kSignalWithRestart},
         {true, SessionEnd::kInterrupted, 0, "DEBUG: ReadN, interrupted\n", true, 250, 1000}},
        {"server closes",
         Scripted([](ScriptedServer &s) {
             UpToConnect(s);
             s.Send(PingMessage(6, 1)).Close();
         }),
         {Client::kConnect, 5},
         {true, SessionEnd::kServerClosed, 0, "DEBUG: ReadN, RTMP socket closed by server\n", false,
          0, 1000, 1}},
        {"server resets",
         Raw(RawPeer::kReset, PingMessage(6, 1)),
         {Client::kAttachRead, 5},
         {true, SessionEnd::kSocketError, ECONNRESET,
          "ERROR: ReadN, RTMP recv error 104 (Connection reset by peer)\n", false, 0, 1000, 1}},
        {"server stops reading",
         Raw(RawPeer::kNeverRead),
         {Client::kAttachWrite, 1},
         {true, SessionEnd::kTimedOut, 0, "ERROR: WriteN, timed out after 1 s\n", false, 900,
          2500}},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedServer> server;
        std::unique_ptr<RawPeer> raw;
        uint16_t port;
        if (c.peer.script) {
            server.reset(new ScriptedServer);
            c.peer.script(*server);
            server->Start();
            port = server->Port();
        } else {
            raw.reset(new RawPeer(c.peer.raw, c.peer.first));
            port = raw->Port();
        }
        ASSERT_NE(port, 0);
        const Outcome o = RunClient(c.client, port);
        const Expected &e = c.expect;
        EXPECT_EQ(o.connected, e.connects) << o.log;
        EXPECT_FALSE(o.stillConnected);
        EXPECT_STREQ(EndName(o.end), EndName(e.end)) << o.log;
        EXPECT_EQ(o.endErrno, e.endErrno);
        EXPECT_GE(o.elapsedMs, e.minMs);
        EXPECT_LE(o.elapsedMs, e.maxMs) << o.log;
        EXPECT_GE(o.packets, e.minPackets);
        EXPECT_NE(o.log.find(e.logLine), std::string::npos) << o.log;
        if (e.noError) {
            EXPECT_EQ(o.log.find("ERROR"), std::string::npos) << o.log;
        }
    }
}

// The end record belongs to one connection: Connect clears it, the caller's Close keeps
// it, and the first cause after Connect is the one kept. A live end still pending is the
// stream's, not the connection's: its window runs on across the reconnect.
TEST(BoundedWait, EndRecordLivesFromConnectToTheNextConnect) {
    CRTMP rtmp;
    rtmp.CloseFor(SessionEnd::kTimedOut, ETIMEDOUT);
    rtmp.m_outcome.bEndSignalled = true;
    RTMP_LIB::SessionOptions options;
    options.nLiveWaitMs = 60000;
    rtmp.SetOptions(options);
    const int64_t signalAt = CRTMP::MonotonicMs();
    rtmp.m_liveEnd.OnConnect(true);
    rtmp.m_liveEnd.OnEndSignal("StreamEOF", signalAt);
    rtmp.m_outcome.bMediaSeen = true;
    rtmp.m_outcome.nRestarts = 3;
    ScriptedServer server;
    UpToConnect(server);
    server.Stall(Ms(500));
    server.Start();
    const int64_t before = CRTMP::MonotonicMs();
    ASSERT_TRUE(ConnectTo(rtmp, server.Port()));
    EXPECT_STREQ(EndName(rtmp.m_outcome.end), "kNone");
    EXPECT_EQ(rtmp.m_outcome.nErrno, 0);
    EXPECT_FALSE(rtmp.m_outcome.bEndSignalled);
    EXPECT_TRUE(rtmp.LiveEnd().Pending());
    SessionEnd reason = SessionEnd::kNone;
    EXPECT_EQ(rtmp.LiveEnd().Deadline(&reason), signalAt + 60000);
    EXPECT_STREQ(EndName(reason), "kLiveEnded");
    EXPECT_FALSE(rtmp.m_outcome.bMediaSeen);
    EXPECT_EQ(rtmp.m_outcome.nRestarts, 0u);
    // The set-up's time-out counts from the start of Connect.
    EXPECT_GE(rtmp.m_nLastMediaMs, before);
    EXPECT_LE(rtmp.m_nLastMediaMs, CRTMP::MonotonicMs());

    rtmp.Close();
    EXPECT_STREQ(EndName(rtmp.m_outcome.end), "kNone");
    rtmp.CloseFor(SessionEnd::kServerClosed);
    rtmp.CloseFor(SessionEnd::kSocketError, ECONNRESET);
    rtmp.Close();
    EXPECT_STREQ(EndName(rtmp.m_outcome.end), "kServerClosed");
    EXPECT_EQ(rtmp.m_outcome.nErrno, 0);
}

} // namespace
