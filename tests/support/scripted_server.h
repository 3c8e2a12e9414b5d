#ifndef KELVANE_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define KELVANE_TESTS_SUPPORT_SCRIPTED_SERVER_H

// A scripted RTMP server for tests: one thread on 127.0.0.1 (ephemeral port) that plays
// the server side of a script step by step and records every byte the client sent.
// Its bytes come from the test (hex or support/wire_builder.h), never from our encoders.
//
//   ktest::ScriptedServer server;            // listening from here on; server.Port()
//   server.Accept()
//       .Handshake()                          // read C0+C1, send S0+S1+S2, read C2
//       .ReadUntilInvoke("connect")           // parse the client's chunk stream
//       .Send(ktest::WindowAckSizeMessage(2500000) + ktest::ChunkSizeMessage(4096))
//       .ParseChunkSize(4096)                 // the client now chunks invokes at 4096
//       .Send(ktest::InvokeMessage(resultBody, 4096))
//       .ReadUntilInvoke("createStream")
//       .Stall(std::chrono::milliseconds(300))
//       .Close();
//   server.Start();
//   ... run the client (in this process, or build/kelvane -r rtmp://127.0.0.1:PORT/app/x) ...
//   ASSERT_TRUE(server.Wait(std::chrono::seconds(10))) << server.Error();
//   ktest::ConnectionRecord rec = server.Connection(0);
//   EXPECT_EQ(rec.messages[0].InvokeName(), "connect");
//
// A blocking step gives up when the client stays silent (or does not connect, or does
// not read) for StepTimeout() (default 5 s): the script then stops
// with Error() set, and the connection is closed. The destructor stops the thread
// (bounded) and closes every socket, also when a test fails halfway. Steps are added
// before Start(); record accessors are meant for after Wait() (they lock, so polling
// while the script runs is safe too). The end of the script closes the connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wire_builder.h"

namespace ktest {

struct HandshakeOptions {
    uint8_t version = 0x03;                  // S0
    bool echo = true;                        // S2 = the client's C1; false: S2 is garbage
    uint32_t uptime = 0x00012345;            // S1 bytes 0..3
    uint8_t serverVersion[4] = {3, 5, 1, 1}; // S1 bytes 4..7
};

// What one accepted connection carried.
struct ConnectionRecord {
    std::string all;                     // every byte the client sent, in order
    std::string c0c1;                    // the 1537 bytes read by Handshake()
    std::string s1;                      // the S1 block sent by Handshake()
    std::string s2;                      // the S2 block sent by Handshake()
    std::string c2;                      // the 1536 bytes read by Handshake()
    std::string stream;                  // every byte not read by the Handshake step
    std::vector<ParsedMessage> messages; // stream reassembled into messages
    bool clientClosed = false;           // a read saw the client close the connection
};

// The values of the client's bytes-read reports, in the order sent.
std::vector<uint32_t> BytesReadReports(const ConnectionRecord &rec);

// Lets a Custom step drive the connection directly.
class Peer {
  public:
    virtual ~Peer() = default;
    // Reads exactly n bytes (recorded and parsed like Expect). False on time-out or close.
    virtual bool Read(size_t n, std::string *out) = 0;
    virtual bool Send(const std::string &bytes) = 0;
    // Reads until the client completes one more message; false on time-out or close.
    virtual bool NextMessage(ParsedMessage *out) = 0;
    virtual void SetParseChunkSize(int size) = 0;
};

class ScriptedServer {
  public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    uint16_t Port() const { return m_port; }
    // "rtmp://127.0.0.1:PORT/" and then the app and the stream, for build/kelvane.
    std::string Url(const std::string &appAndStream) const;
    void SetStepTimeout(std::chrono::milliseconds t) { m_stepTimeout = t; }
    std::chrono::milliseconds StepTimeout() const { return m_stepTimeout; }

    // ---- Script steps (before Start) ----
    ScriptedServer &Accept(); // wait for the next connection
    ScriptedServer &Handshake(HandshakeOptions opt = HandshakeOptions());
    ScriptedServer &Expect(size_t n);                      // read exactly n bytes
    ScriptedServer &ExpectBytes(const std::string &bytes); // read and compare
    ScriptedServer &ReadUntilMessage(uint8_t type, int channel = -1);
    ScriptedServer &ReadUntilInvoke(const std::string &name);
    ScriptedServer &ExpectEof(); // read until the client closes
    ScriptedServer &Send(const std::string &bytes);
    ScriptedServer &ParseChunkSize(int size);           // chunk size the client writes with
    ScriptedServer &Stall(std::chrono::milliseconds d); // do nothing for a while
    ScriptedServer &Close();                            // close the connection
    // End of stream for the client while still reading it: with ExpectEof after it, the
    // client sees every byte sent and then the close, and no reset cuts its reading short.
    ScriptedServer &ShutdownWrite();
    ScriptedServer &Custom(std::function<bool(Peer &, std::string *error)> fn);

    void Start();
    // Waits for the script to end; true when it ran to its end without error.
    bool Wait(std::chrono::milliseconds timeout);
    bool Done() const;
    std::string Error() const;
    size_t ConnectionCount() const;
    ConnectionRecord Connection(size_t index) const; // a copy

  private:
    struct Step {
        enum Kind {
            kAccept,
            kHandshake,
            kExpect,
            kExpectBytes,
            kUntilType,
            kUntilInvoke,
            kEof,
            kSend,
            kChunkSize,
            kStall,
            kClose,
            kCustom,
            kShutdownWrite
        };
        explicit Step(Kind k) : kind(k) {}
        Kind kind;
        size_t n = 0;
        int channel = -1;
        uint8_t type = 0;
        std::string bytes;
        HandshakeOptions hs;
        std::chrono::milliseconds duration{0};
        std::function<bool(Peer &, std::string *)> fn;
    };
    class PeerImpl;
    friend class PeerImpl;

    ScriptedServer &Add(Step s);
    void Run();
    bool RunStep(const Step &s, std::string *error);
    bool ReadSome(char *buf, size_t max, size_t *got, std::string *error);
    bool ReadExact(size_t n, std::string *out, std::string *error);
    bool SendAll(const std::string &bytes, std::string *error);
    bool ReadMessage(ParsedMessage *out, std::string *error);
    void Record(const std::string &bytes, bool toStream);
    void CloseConnection();
    bool Stopping() const;

    int m_listenFd = -1;
    int m_connFd = -1;
    uint16_t m_port = 0;
    std::chrono::milliseconds m_stepTimeout{5000};
    std::vector<Step> m_steps;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_stop = false;
    bool m_started = false;
    std::string m_error;
    std::vector<ConnectionRecord> m_records;
    bool m_handshaken = false;
    ChunkStreamParser m_parser;
    size_t m_consumedMessages = 0; // messages already handed to a ReadUntil step
};

} // namespace ktest

#endif
