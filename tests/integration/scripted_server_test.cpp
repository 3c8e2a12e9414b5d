// The scripted server against a plain socket client written here, so that the tool's
// own tests can rely on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/scripted_server.h"

using namespace ktest;

namespace {

// A blocking loopback client with a 5 s receive limit.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        // A failed connect is kept in m_ok rather than asserted here, because gtest's ASSERT
        // macros return from the function and cannot be used in a constructor.
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv = {5, 0};
        // With this limit a silent server makes recv return -1 after 5 s, so Read comes back short
        // instead of hanging the test.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = connect(m_fd, (sockaddr *)&a, sizeof a) == 0;
    }
    ~RawClient() { close(m_fd); }
    bool ok() const { return m_ok; }
    void Send(const std::string &s) {
        ASSERT_EQ(send(m_fd, s.data(), s.size(), 0), (ssize_t)s.size());
    }
    // Reads up to n bytes; fewer when the server closes.
    std::string Read(size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            // Never asks for more than is still missing, so bytes after the first n stay in the
            // socket for the next Read.
            size_t want = std::min(sizeof buf, n - out.size());
            ssize_t r = recv(m_fd, buf, want, 0);
            if (r <= 0)
                break;
            out.append(buf, (size_t)r);
        }
        return out;
    }

  private:
    int m_fd;
    bool m_ok;
};

TEST(ScriptedServer, PlaysHandshakeAndRecordsClientMessages) {
    ScriptedServer server;
    ASSERT_NE(server.Port(), 0);
    HandshakeOptions hs;
    hs.version = 6;
    std::string reply = InvokeMessage(amf0::String("_result") + amf0::Number(1) + amf0::Null());
    server.Accept()
        .Handshake(hs)
        .ReadUntilInvoke("connect")
        .Send(reply)
        .ReadUntilMessage(kPing)
        .Close();
    server.Start();

    RawClient client(server.Port());
    ASSERT_TRUE(client.ok());
    std::string c1(1536, '\0');
    // The low byte of i * 13 repeats only every 256 bytes (i = 20 gives 260, stored as 4), so an
    // echo shifted by a few bytes would not match.
    for (int i = 0; i < 1536; i++)
        c1[i] = (char)(i * 13);
    client.Send(std::string(1, '\x03') + c1);
    // 1 version byte, 1536 bytes of the server's own block and 1536 bytes of c1 echoed: 3073, with
    // the echo starting at offset 1537.
    std::string s = client.Read(1 + 1536 + 1536);
    ASSERT_EQ(s.size(), 3073u);
    // The client offered version 3, so the 6 can only come from the handshake options.
    EXPECT_EQ(s[0], 6);
    EXPECT_EQ(s.substr(1537), c1);
    client.Send(s.substr(1, 1536));
    std::string body(300, 'q');
    // 10 bytes of string, 9 of number and 300 of filler make 319, which at 128 bytes a chunk
    // travels as 128, 128 and 63 and must be joined again in the record.
    body = amf0::String("connect") + amf0::Number(1) + body;
    client.Send(InvokeMessage(body, 128));
    EXPECT_EQ(client.Read(reply.size()), reply);
    // 0x42 is header format 1 on channel 2; then come three bytes of time, the length 6, type 4
    // and the six body bytes.
    client.Send(Hex("42 00 00 00 00 00 06 04 00 07 00 00 01 02"));
    EXPECT_EQ(client.Read(1), ""); // closed by the script

    ASSERT_TRUE(server.Wait(std::chrono::seconds(5))) << server.Error();
    ASSERT_EQ(server.ConnectionCount(), 1u);
    ConnectionRecord rec = server.Connection(0);
    EXPECT_EQ(rec.c0c1.substr(1), c1);
    EXPECT_EQ(rec.c2, rec.s1);
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0].body, body);
    EXPECT_EQ(rec.messages[0].channel, 3);
    EXPECT_EQ(ToHex(rec.messages[1].body), "00 07 00 00 01 02");
    EXPECT_EQ(rec.messages[1].firstFmt, 1);
    EXPECT_EQ(rec.all.size(), 1537u + 1536u + rec.stream.size());
}

TEST(ScriptedServer, StepTimesOutWhenTheClientStaysSilent) {
    ScriptedServer server;
    server.SetStepTimeout(std::chrono::milliseconds(200));
    // Steps count from 0, so Accept is step 0 and Expect step 1. Only three of its ten bytes ever
    // come.
    server.Accept().Expect(10);
    server.Start();
    RawClient client(server.Port());
    client.Send("abc");
    ASSERT_FALSE(server.Wait(std::chrono::seconds(5)));
    EXPECT_NE(server.Error().find("step 1 (Expect)"), std::string::npos) << server.Error();
    EXPECT_EQ(server.Connection(0).all, "abc");
}

TEST(ScriptedServer, DestructorStopsABlockedScript) {
    auto start = std::chrono::steady_clock::now();
    {
        ScriptedServer server;
        server.SetStepTimeout(std::chrono::seconds(60));
        // No client connects, so the script sits in Accept with a 60 s limit when the block ends.
        server.Accept();
        server.Start();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ScriptedServer, AcceptsASecondConnection) {
    ScriptedServer server;
    server.Accept().ExpectBytes("one").Close().Accept().ExpectBytes("two").ExpectEof();
    server.Start();
    {
        RawClient a(server.Port());
        a.Send("one");
        // The empty read shows that the first connection is over before the second client
        // connects.
        EXPECT_EQ(a.Read(1), "");
    }
    {
        // Leaving this block closes the socket, which is what the script's ExpectEof waits for.
        RawClient b(server.Port());
        b.Send("two");
    }
    ASSERT_TRUE(server.Wait(std::chrono::seconds(5))) << server.Error();
    EXPECT_EQ(server.Connection(1).all, "two");
    EXPECT_TRUE(server.Connection(1).clientClosed);
}

} // namespace
