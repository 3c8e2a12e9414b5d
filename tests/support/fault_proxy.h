#ifndef KELVANE_TESTS_SUPPORT_FAULT_PROXY_H
#define KELVANE_TESTS_SUPPORT_FAULT_PROXY_H

// A loopback TCP relay that breaks the server-to-client direction on purpose: the
// client talks to Port(), the proxy connects each client to 127.0.0.1:target and
// relays both ways, and at a chosen byte offset (bytes already relayed to the client)
// it cuts, resets, stalls or trickles; or it plays a server that is down for a while.
// One thread per connection; everything stops, bounded, in the destructor.
//
//   ktest::FaultProxy proxy;
//   proxy.SetFault(0, {ktest::Fault::kCut, 20000});   // first connection only
//   ASSERT_TRUE(proxy.Start(nginx.Port())) << proxy.Error();
//   ... run the tool on rtmp://127.0.0.1:<proxy.Port()>/vod/av.flv ...
//   EXPECT_TRUE(proxy.Fired(0));
//   EXPECT_EQ(proxy.BytesToClient(0), 20000u);
//
// A refused connection needs no proxy: a FreeLoopbackPort() nobody listens on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktest {

enum class Fault {
    kNone,
    kCut,     // close both sides cleanly (FIN)
    kReset,   // RST to the client (SO_LINGER {1, 0}, then close); FIN to the server
    kStall,   // relay nothing more either way, sockets stay open until Release()
    kTrickle, // from the offset on, one byte to the client per `pace`
};

struct FaultPlan {
    Fault fault = Fault::kNone;
    uint64_t offset = 0;                 // bytes relayed to the client before the fault fires
    std::chrono::milliseconds pace{100}; // kTrickle only
};

class FaultProxy {
  public:
    static constexpr int kEveryConnection = -1;

    FaultProxy();
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // Listens on 127.0.0.1 (ephemeral port) and relays to 127.0.0.1:targetPort.
    bool Start(int targetPort);
    // Listens and accepts, but never relays nor answers: a server that stays silent.
    bool StartSilent();
    // Stops accepting, ends every connection and joins every thread.
    void Stop();

    // Connection 0 is the first one accepted. Takes effect for connections accepted
    // after the call; a plan for one connection wins over kEveryConnection.
    void SetFault(int connection, const FaultPlan &plan);
    // Closes the connections stalled so far, both sides with a FIN.
    void Release();
    // A server that is down, then back: while down, every open connection and every new
    // one is reset at once (new ones are not counted as accepted).
    void SetDown(bool down) { m_down = down; }

    int Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }
    uint64_t BytesToClient(int connection) const; // 0 for a connection not seen
    bool Fired(int connection) const;
    // Bounded waits for the tests, true once the condition holds.
    bool WaitAccepted(int count, std::chrono::milliseconds timeout) const;
    bool WaitFired(int connection, std::chrono::milliseconds timeout) const;
    const std::string &Error() const { return m_error; }

  private:
    struct Connection;

    bool Listen();
    void AcceptLoop();
    void Relay(Connection &c);
    void FireFault(Connection &c);
    FaultPlan PlanFor(int connection) const;
    const Connection *Find(int connection) const;

    int m_listenFd = -1;
    int m_port = 0;
    int m_targetPort = 0;
    bool m_silent = false;
    std::string m_error;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_down{false};
    std::atomic<int> m_releases{0};
    std::atomic<int> m_accepted{0};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex; // guards the members below
    std::map<int, FaultPlan> m_plans;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<int> m_silentFds;
};

} // namespace ktest

#endif
