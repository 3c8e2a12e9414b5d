// Connect: the log lines, the connect command for parameter combinations, and the
// failures that end it.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/play_script.h"
#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

// Checks what Connect sends, logs and leaves behind by running a real client session against a
// scripted server on the loopback address. A test first queues the server's steps, then calls
// Connect, then waits for the script to end before it reads what the server recorded.
// ConnectAndCapture packs that sequence for the tests of the command body and the log. The failure
// tests script their own early ending or use a bare CRTMP, and the last test covers Close without
// a server.
const char *kOpening = "02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00 03";
// These 99 bytes, with the opening's 20 and the 3-byte end marker, make up the 122 of the smallest
// body. Their place is fixed: after tcUrl and before pageUrl.
const char *kFixedProperties =
    "00 04 66 70 61 64 01 00 00 0C 63 61 70 61 62 69 6C 69 74 69 65 73 00 40 2E 00 00 00 00 00 "
    "00 00 0B 61 75 64 69 6F 43 6F 64 65 63 73 00 40 99 9C 00 00 00 00 00 00 0B 76 69 64 65 6F "
    "43 6F 64 65 63 73 00 40 6F 80 00 00 00 00 00 00 0D 76 69 64 65 6F 46 75 6E 63 74 69 6F 6E "
    "00 3F F0 00 00 00 00 00 00";

// Encodes one string property as the expected body holds it. A null parameter gets no Prop at all,
// so leaving a property out and sending it empty are different expectations.
std::string Prop(const std::string &name, const std::string &value) {
    return amf0::PropertyName(name) + amf0::String(value);
}

// Runs Connect against a server that records the connect command.
ParsedMessage ConnectAndCapture(const ConnectParams &params, std::string *log = nullptr) {
    ScriptedSession s;
    UpToConnect(s.server);
    EXPECT_TRUE(s.Connect(params));
    // The server's record is read only after the script has ended; before that the connect command
    // may not have been parsed yet.
    EXPECT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    if (log)
        *log = s.log.Text();
    ConnectionRecord rec = s.server.Connection(0);
    // The script sends no reply to connect, so its name must still be waiting in the queue when
    // Connect returns.
    EXPECT_EQ(s.rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
    // Calling back() on an empty vector is undefined. The default message makes the caller's
    // comparisons fail with readable output instead of crashing the test program.
    if (rec.messages.empty())
        return ParsedMessage();
    return rec.messages.back();
}

TEST(Connect, AllNullParametersGiveThe122ByteBody) {
    ParsedMessage m = ConnectAndCapture(ConnectParams());
    // The three pieces are joined without a space between them, so Hex has to accept bytes that
    // touch, such as the 03 and 00 at the first seam.
    EXPECT_EQ(ToHex(m.body), ToHex(Hex(std::string(kOpening) + kFixedProperties + "00 00 09")));
    EXPECT_EQ(m.body.size(), 122u);
    EXPECT_EQ(m.channel, 3);
    EXPECT_EQ(m.firstFmt, 0);
    EXPECT_EQ(m.type, kInvoke);
    EXPECT_EQ(m.timestamp, 0u);
    EXPECT_EQ(m.streamId, 0u);
}

// The set-up commands are small writes that each wait for a reply; held back by Nagle's
// algorithm they would wait for the server's delayed ACK first.
TEST(Connect, CommandsAreNotHeldBackForAcks) {
    ScriptedSession s;
    UpToConnect(s.server);
    ASSERT_TRUE(s.Connect(ConnectParams()));
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(getsockopt(s.rtmp.m_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    // Socket options of this kind report on as some nonzero value, so the check does not insist on
    // 1.
    EXPECT_NE(noDelay, 0);
    EXPECT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
}

// One parameter set with the bytes expected after the common opening. The expectation is a
// std::string because the encoded body contains zero bytes, which would end a C string early.
struct ConnectCase {
    const char *name;
    ConnectParams params;
    std::string expectedAfterOpening; // properties, end marker and the auth values
};

TEST(Connect, BodyForParameterCombinations) {
    const std::string fixed = Hex(kFixedProperties);
    const std::string end = Hex("00 00 09");
    std::vector<ConnectCase> cases;
    {
        // A non-null auth adds a boolean and a string after the end marker, the same pair the next
        // case builds with amf0::Bool and amf0::String. A null auth adds nothing, as the 122-byte
        // body shows.
        ConnectCase c{"empty auth", ConnectParams(), fixed + end + Hex("01 01 02 00 00")};
        c.params.auth = "";
        cases.push_back(c);
    }
    {
        ConnectCase c{"everything", ConnectParams(), ""};
        c.params.app = "vod";
        c.params.flashVer = "LNX 10,0,22,87";
        c.params.swfUrl = "http://h/p.swf";
        c.params.tcUrl = "rtmp://127.0.0.1:1935/vod";
        c.params.pageUrl = "http://h/page";
        c.params.auth = "secret";
        // The order is part of the expectation: four properties before the fixed block, pageUrl
        // behind it, and auth outside the object, after the end marker.
        c.expectedAfterOpening =
            Prop("app", "vod") + Prop("flashVer", "LNX 10,0,22,87") +
            Prop("swfUrl", "http://h/p.swf") + Prop("tcUrl", "rtmp://127.0.0.1:1935/vod") + fixed +
            Prop("pageUrl", "http://h/page") + end + amf0::Bool(true) + amf0::String("secret");
        cases.push_back(c);
    }
    {
        ConnectCase c{"empty strings are sent", ConnectParams(), ""};
        c.params.app = "";
        c.params.pageUrl = "";
        c.expectedAfterOpening = Prop("app", "") + fixed + Prop("pageUrl", "") + end;
        cases.push_back(c);
    }
    {
        // Far beyond the 4096 bytes a fixed buffer would hold.
        static const std::string longUrl = "rtmp://127.0.0.1/" + std::string(6000, 'u');
        // Static storage keeps both strings alive past this block, so the pointers stored in the
        // case still refer to them when the loop below connects. At 6017 and 5009 bytes they stay
        // under the 65535 that a 16-bit AMF0 string length can express.
        static const std::string longPage = "http://h/" + std::string(5000, 'p');
        ConnectCase c{"long urls", ConnectParams(), ""};
        c.params.tcUrl = longUrl.c_str();
        c.params.pageUrl = longPage.c_str();
        c.expectedAfterOpening = Prop("tcUrl", longUrl) + fixed + Prop("pageUrl", longPage) + end;
        cases.push_back(c);
    }
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        ParsedMessage m = ConnectAndCapture(c.params);
        // Comparing hex text rather than raw bytes makes a mismatch printable, since the bodies
        // hold zeros and control characters.
        EXPECT_EQ(ToHex(m.body), ToHex(Hex(kOpening) + c.expectedAfterOpening));
    }
}

// The auth value has to reach the server unchanged while the log shows only its length: "hunter2"
// appears in the body, and the log has "<hidden, 7 bytes>" in its place.
TEST(Connect, LogLinesAndMaskedAuth) {
    ConnectParams p;
    p.app = "vod";
    p.auth = "hunter2";
    p.timeout = 7;
    std::string log;
    ParsedMessage m = ConnectAndCapture(p, &log);
    EXPECT_NE(m.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    const char *lines[] = {
        "DEBUG: Protocol : RTMP\n",
        "DEBUG: Hostname : 127.0.0.1\n",
        "DEBUG: Playpath : stream\n",
        "DEBUG: app      : vod\n",
        "DEBUG: auth     : <hidden, 7 bytes>\n",
        "DEBUG: live     : no\n",
        "DEBUG: timeout  : 7 sec\n",
        "DEBUG: Connect, ... connected, handshaking\n",
        "DEBUG: Connect, handshaked\n",
    };
    // Each search starts at the previous match, so a line logged too early counts as missing. When
    // one is missing, the position stays put and the remaining lines are still checked.
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << log;
        if (found != std::string::npos)
            at = found;
    }
    // Neither parameter was set in this test, so neither may leave a line in the log.
    EXPECT_EQ(log.find("tcUrl"), std::string::npos);
    EXPECT_EQ(log.find("SeekTime"), std::string::npos);
}

TEST(Connect, SeekTimeAndLiveAreLogged) {
    ConnectParams p;
    p.seekTime = 1500.5;
    p.live = true;
    std::string log;
    ConnectAndCapture(p, &log);
    EXPECT_NE(log.find("DEBUG: SeekTime : 1500.500000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG: live     : yes\n"), std::string::npos) << log;
}

// 70000 bytes do not fit the 16-bit length of an AMF0 string. The handshake still completes,
// because the command is only built afterwards; then the client must give up without sending part
// of it, which the empty stream and the ExpectEof step confirm.
TEST(Connect, StringTooLongForAmfFailsBeforeSending) {
    static const std::string huge(70000, 'x');
    ConnectParams p;
    p.swfUrl = huge.c_str();
    ScriptedSession s;
    s.server.Accept().Handshake().ExpectEof();
    EXPECT_FALSE(s.Connect(p));
    EXPECT_FALSE(s.rtmp.IsConnected());
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    EXPECT_EQ(s.server.Connection(0).stream, "");
    // The failed command must not stay in the queue, or a later reply would be matched to it.
    EXPECT_TRUE(s.rtmp.m_vecMethodCalls.empty());
    std::string text = s.log.Text();
    EXPECT_NE(text.find("ERROR: SendConnectPacket, string too long to send: 70000 bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR: Connect, failed to send connect RTMP packet"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Connect, RTMP connect failed."), std::string::npos);
}

TEST(Connect, RefusedConnectionIsReported) {
    uint16_t port;
    {
        ScriptedServer probe; // a port that is free once the probe is gone
        port = probe.Port();
    }
    LogCapture log;
    CRTMP rtmp;
    EXPECT_FALSE(ConnectTo(rtmp, port));
    EXPECT_FALSE(rtmp.IsConnected());
    EXPECT_TRUE(log.Has("ERROR: Connect, failed to connect socket. Error: 111 (Connection "
                        "refused), address 127.0.0.1:" +
                        std::to_string(port) + "\n"))
        << log.Text();
    EXPECT_EQ(rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kSocketError);
    EXPECT_EQ(rtmp.m_outcome.nErrno, ECONNREFUSED);
}

TEST(Connect, PortZeroIsLoggedAndMeans1935) {
    LogCapture log;
    CRTMP rtmp;
    // Whether something listens on 1935 here does not matter; the time-out bounds it.
    rtmp.Connect(0, "127.0.0.1", 0, "s", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                 false, 1);
    // The log shows the port as it was passed in, while the member holds the default that replaced
    // it.
    EXPECT_TRUE(log.Has("DEBUG: Port     : 0\n"));
    EXPECT_EQ(rtmp.m_nPort, 1935u);
}

TEST(Connect, UnknownHostIsADnsProblem) {
    LogCapture log;
    CRTMP rtmp;
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails whatever
    // network the test runs on.
    EXPECT_FALSE(rtmp.Connect(0, "no-such-host.invalid", 1935, "s", nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, 0, false, 1));
    EXPECT_TRUE(log.Has("ERROR: Problem accessing the DNS. (addr: no-such-host.invalid)"));
    EXPECT_FALSE(rtmp.IsConnected());
}

TEST(Connect, HandshakeFailureIsReported) {
    ScriptedSession s;
    // The client's opening handshake bytes are one version byte and a 1536-byte block, 1537
    // together. Closing right after them leaves the client waiting for an answer that cannot come.
    s.server.Accept().Expect(1537).Close();
    EXPECT_FALSE(s.Connect());
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    EXPECT_TRUE(s.log.Has("ERROR: Connect, handshake failed."));
    EXPECT_FALSE(s.rtmp.IsConnected());
}

// A server that accepts and never answers: the time-out already bounds the handshake.
TEST(Connect, TimeoutBoundsTheHandshake) {
    ScriptedSession s;
    s.server.Accept().Expect(1537).Stall(std::chrono::seconds(4));
    ConnectParams p;
    p.timeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Connect(p));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    std::string text = s.log.Text();
    EXPECT_NE(text.find("ERROR: ReadN, timed out after 1 s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Connect, handshake failed."), std::string::npos) << text;
    EXPECT_EQ(s.rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kTimedOut);
}

// The fields are set by hand, so Close is seen to reset them even with no connection open. Buffer
// length, stream id, duration and the waiting calls survive; the chunk size returns to 128, and
// the counters and the playing flag are cleared.
TEST(Close, KeepsWhatItShouldAndResetsTheRest) {
    CRTMP rtmp;
    rtmp.Close(); // never connected: nothing to close
    EXPECT_EQ(rtmp.m_nChunkSize, 128);
    rtmp.m_nChunkSize = 4096;
    rtmp.m_nBytesIn = 5;
    rtmp.m_nBWCheckCounter = 3;
    rtmp.m_bPlaying = true;
    rtmp.SetBufferMS(1234);
    rtmp.m_nStreamId = 9;
    rtmp.m_fDuration = 12.5;
    rtmp.m_vecMethodCalls.push_back("connect");
    rtmp.Close();
    EXPECT_EQ(rtmp.m_nChunkSize, 128);
    EXPECT_EQ(rtmp.m_nBytesIn, 0);
    EXPECT_EQ(rtmp.m_nBWCheckCounter, 0);
    EXPECT_FALSE(rtmp.m_bPlaying);
    EXPECT_EQ(rtmp.m_nBufferMS, 1234);
    EXPECT_EQ(rtmp.m_nStreamId, 9);
    EXPECT_EQ(rtmp.GetDuration(), 12.5);
    EXPECT_EQ(rtmp.m_vecMethodCalls.size(), 1u);
    // After the reset an incoming channel's number must again equal its index.
    for (int i = 0; i < RTMP_LIB::RTMP_CHANNELS; i++)
        EXPECT_EQ(rtmp.m_vecChannelsIn[i].m_nChannel, i);
}

} // namespace
