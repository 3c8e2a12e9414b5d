// Every message the client sends: channel, header, type, timestamp, stream id and body,
// byte by byte, each from a fresh session.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "rtmp/commands.h"
#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"
#include "support/session_harness.h"
#include "tool/options.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

// A marker and not a value to compare. It cannot clash with a real expectation, since the field in
// the message is an unsigned 32-bit number.
constexpr int64_t kClockStamp = -1; // the timestamp is the session clock at sending

// One call and the message it must put on the wire. fmt is the header format of the first chunk,
// and an empty methodQueued means that the call must leave m_vecMethodCalls empty.
struct SendCase {
    const char *name;
    std::function<bool(CRTMP &)> send;
    int channel;
    int fmt;
    uint8_t type;
    int64_t timestamp;
    uint32_t streamId;
    std::string body;
    std::string methodQueued;
};

// Carries copies out of SendFresh, because the session and the server are gone when it returns.
// The two clock values enclose the moment of sending.
struct SendOutcome {
    bool ok = false;
    int clockBefore = 0, clockAfter = 0;
    ParsedMessage message;
    std::vector<std::string> queue;
};

// Sends with a fresh session and returns what the server parsed.
SendOutcome SendFresh(const std::function<bool(CRTMP &)> &send) {
    // The server is declared before the session, so the session is destroyed first and the server
    // outlives the connection.
    ScriptedServer server;
    // Reads exactly one message and lets the script end. The local copy is dropped; the test takes
    // the message from the connection record.
    server.Accept().Custom([](Peer &peer, std::string *) {
        ParsedMessage m;
        return peer.NextMessage(&m);
    });
    server.Start();
    SendOutcome out;
    CRTMP rtmp;
    EXPECT_TRUE(AttachSocket(rtmp, server.Port()));
    // Default path for the cases; a send function can replace it, since it runs afterwards.
    rtmp.m_strPlaypath = "mp4:clip";
    out.clockBefore = RTMP_LIB::GetTime();
    out.ok = send(rtmp);
    out.clockAfter = RTMP_LIB::GetTime();
    out.queue = rtmp.m_vecMethodCalls;
    // The script has to be finished before its record is read, otherwise the message might not be
    // there yet.
    EXPECT_TRUE(server.Wait(kScriptWait)) << server.Error();
    ConnectionRecord rec = server.Connection(0);
    // Without a message the outcome keeps an empty default one, and the caller's comparisons fail
    // instead of an index running past the end.
    if (!rec.messages.empty())
        out.message = rec.messages[0];
    return out;
}

std::string Str(const char *s) {
    return amf0::String(s);
}
std::string Num(double d) {
    return amf0::Number(d);
}

TEST(Commands, EveryMessageByteByByte) {
    // Pings show how the type picks the layout. SendPing(3, 1, 300) is two bytes of type, then 1
    // and 300 as four big-endian bytes each, 300 being 00 00 01 2C. Type 7 sends just the first
    // number, 258 as 00 00 01 02, and type 27 sends neither argument.
    const SendCase cases[] = {
        {"createStream", [](CRTMP &r) { return r.SendCreateStream(2.0); }, 3, 1, kInvoke, 0, 0,
         Hex("02 00 0C 63 72 65 61 74 65 53 74 72 65 61 6D 00 40 00 00 00 00 00 00 00 05"),
         "createStream"},
        {"FCSubscribe", [](CRTMP &r) { return r.SendFCSubscribe(); }, 3, 1, kInvoke, 0, 0,
         Str("FCSubscribe") + Num(0) + amf0::Null() + Str("mp4:clip"), "FCSubscribe"},
        {"play",
         [](CRTMP &r) {
             // Play is expected with a format 0 header, the one RTMP format that carries a stream
             // id. The other calls on channel 8 use format 1, so their stream id reads as 0.
             r.m_nStreamId = 5;
             return r.SendPlay();
         },
         8, 0, kInvoke, 0, 5, Str("play") + Num(0) + amf0::Null() + Str("mp4:clip") + Num(0),
         "play"},
        {"seek", [](CRTMP &r) { return r.SendSeek(1234.5); }, 8, 1, kInvoke, 0, 0,
         Str("seek") + Num(0) + amf0::Null() + Num(1234.5), "seek"},
        {"pause", [](CRTMP &r) { return r.SendPause(); }, 8, 1, kInvoke, 0, 0,
         Str("pause") + Num(0) + amf0::Null() + Hex("01 01") + Num(0), "pause"},
        {"bgHasStream",
         [](CRTMP &r) {
             // The path comes in as an argument, so the body must end with "other" and not with
             // the session's own playpath.
             char path[] = "other";
             return r.SendBGHasStream(7.0, path);
         },
         3, 1, kInvoke, 0, 0, Str("bgHasStream") + Num(7) + amf0::Null() + Str("other"),
         "bgHasStream"},
        {"_checkbw", [](CRTMP &r) { return r.SendCheckBW(); }, 3, 0, kInvoke, kClockStamp, 0,
         Str("_checkbw") + Num(0) + amf0::Null(), "_checkbw"},
        {"server BW", [](CRTMP &r) { return r.SendServerBW(); }, 2, 0, kServerBW, 0, 0,
         Hex("00 13 12 D0"), ""},
        {"bytes read report",
         [](CRTMP &r) {
             // Four different bytes, so a swapped byte order or a cut-off value would show.
             r.m_nBytesIn = 0x01020304;
             return r.SendBytesReceived();
         },
         2, 1, kBytesRead, 0, 0, Hex("01 02 03 04"), ""},
        {"ping buffer length", [](CRTMP &r) { return r.SendPing(3, 1, 300); }, 2, 1, kPing,
         kClockStamp, 0, Hex("00 03 00 00 00 01 00 00 01 2C"), ""},
        {"first buffer ping", [](CRTMP &r) { return r.SendPing(3, 0, 300); }, 2, 1, kPing,
         kClockStamp, 0, Hex("00 03 00 00 00 00 00 00 01 2C"), ""},
        {"ping response", [](CRTMP &r) { return r.SendPing(7, 258, 0); }, 2, 1, kPing, kClockStamp,
         0, Hex("00 07 00 00 01 02"), ""},
        {"ping type 27", [](CRTMP &r) { return r.SendPing(27, 1, 2); }, 2, 1, kPing, kClockStamp, 0,
         Hex("00 1B") + std::string(42, '\0'), ""},
        {"UpdateBufferMS",
         [](CRTMP &r) {
             r.SetBufferMS(0x01020304);
             return r.UpdateBufferMS();
         },
         2, 1, kPing, kClockStamp, 0, Hex("00 03 00 00 00 01 01 02 03 04"), ""},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        SendOutcome out = SendFresh(c.send);
        const ParsedMessage &m = out.message;
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(m.channel, c.channel);
        EXPECT_EQ(m.firstFmt, c.fmt);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.streamId, c.streamId);
        // Both bounds are inclusive, because the clock may not advance at all between the readings
        // and the send.
        if (c.timestamp == kClockStamp) {
            EXPECT_GE(m.timestampField, (uint32_t)out.clockBefore);
            EXPECT_LE(m.timestampField, (uint32_t)out.clockAfter);
        } else {
            EXPECT_EQ(m.timestampField, (uint32_t)c.timestamp);
        }
        EXPECT_EQ(ToHex(m.body), ToHex(c.body));
        // The whole queue is compared, so a call that registers twice or under another name fails
        // as well.
        std::vector<std::string> queue;
        if (!c.methodQueued.empty())
            queue.push_back(c.methodQueued);
        EXPECT_EQ(out.queue, queue);
    }
}

// lastValue is the final AMF number of the play command: one marker byte and eight bytes of
// big-endian double.
struct PlayStartCase {
    const char *name;
    bool live;
    double seek;
    const char *lastValue;
};

TEST(Commands, PlayStartValue) {
    // The live row has the same seek time as the next one but expects another value, so live mode
    // ignores the seek time. Negative and not-a-number seek times must both be sent as plain zero.
    const PlayStartCase cases[] = {
        {"live wins over seek", true, 5000.0, "00 C0 8F 40 00 00 00 00 00"},
        {"seek", false, 5000.0, "00 40 B3 88 00 00 00 00 00"},
        {"zero", false, 0.0, "00 00 00 00 00 00 00 00 00"},
        {"negative", false, -3.0, "00 00 00 00 00 00 00 00 00"},
        {"not a number", false, std::nan(""), "00 00 00 00 00 00 00 00 00"},
    };
    for (const PlayStartCase &c : cases) {
        SCOPED_TRACE(c.name);
        SendOutcome out = SendFresh([&](CRTMP &r) {
            r.m_bLiveStream = c.live;
            r.m_fSeekTime = c.seek;
            return r.SendPlay();
        });
        ASSERT_TRUE(out.ok);
        // The length is asserted before the cut: with fewer than nine bytes the unsigned
        // subtraction would wrap and substr would throw.
        const std::string &body = out.message.body;
        ASSERT_GE(body.size(), 9u);
        EXPECT_EQ(ToHex(body.substr(body.size() - 9)), c.lastValue);
    }
}

TEST(Commands, PlayLogsThePlayPath) {
    LogCapture log;
    EXPECT_TRUE(SendFresh([](CRTMP &r) { return r.SendPlay(); }).ok);
    EXPECT_TRUE(log.Has("DEBUG: SendPlay, sending play: mp4:clip\n"));
    EXPECT_TRUE(SendFresh([](CRTMP &r) { return r.SendPing(7, 1, 0); }).ok);
    EXPECT_TRUE(log.Has("DEBUG: sending ping. type: 0x0007\n"));
}

TEST(Commands, BandwidthCheckResultsCountUp) {
    ScriptedServer server;
    // The script ends after the second "_result", so two messages are on record once Wait returns.
    server.Accept().ReadUntilInvoke("_result").ReadUntilInvoke("_result");
    server.Start();
    CRTMP rtmp;
    ASSERT_TRUE(AttachSocket(rtmp, server.Port()));
    ASSERT_TRUE(rtmp.SendCheckBWResult());
    ASSERT_TRUE(rtmp.SendCheckBWResult());
    ASSERT_TRUE(server.Wait(kScriptWait)) << server.Error();
    // The counter goes up once per send while each body carries the value before the increment: 0
    // and 1 are sent, and 2 is left.
    EXPECT_EQ(rtmp.m_nBWCheckCounter, 2);
    EXPECT_EQ(rtmp.m_vecMethodCalls.back(), "_result");
    ConnectionRecord rec = server.Connection(0);
    ASSERT_EQ(rec.messages.size(), 2u);
    const double lastValues[] = {0.0, 1.0};
    for (int i = 0; i < 2; i++) {
        const ParsedMessage &m = rec.messages[i];
        EXPECT_EQ(m.channel, 3);
        // The timestamp follows the same count as the body: 22 * 0 = 0 for the first message and
        // 22 * 1 = 22 for the second.
        EXPECT_EQ(m.timestamp, (uint32_t)(22 * i));
        // "_result", the clock as a number, null, the count before the increment.
        ASSERT_EQ(m.body.size(), 10u + 9 + 1 + 9);
        EXPECT_EQ(m.body.substr(0, 10), amf0::String("_result"));
        // Bytes 10 to 18 are the clock as an AMF number. Its value differs from run to run, so
        // just the number marker is checked, and the comparison resumes at byte 19.
        EXPECT_EQ(m.body[10], 0x00);
        EXPECT_EQ(m.body.substr(19), amf0::Null() + amf0::Number(lastValues[i]));
    }
}

TEST(Commands, LongPlayPathsAreSentWhole) {
    // Static, so the lambda can use it without a capture. It has 4 + 3000 + 10 = 3014 characters,
    // and the query at the end would be the first thing lost in a cut.
    static const std::string path = "mp4:" + std::string(3000, 'p') + "?token=abc";
    SendOutcome out = SendFresh([](CRTMP &r) {
        r.m_strPlaypath = path.c_str();
        return r.SendPlay();
    });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(ToHex(out.message.body), ToHex(amf0::String("play") + amf0::Number(0) + amf0::Null() +
                                             amf0::String(path) + amf0::Number(0)));
}

struct TooLongCase {
    const char *name;
    std::function<bool(CRTMP &)> send;
    const char *log;
};

TEST(Commands, StringsOf65536BytesFailWithAnError) {
    static const std::string huge(65536, 'h');
    static std::string hugeCopy = huge;
    const TooLongCase cases[] = {
        {"play", [](CRTMP &r) { return r.SendPlay(); },
         "ERROR: SendPlay, string too long to send: 65536 bytes\n"},
        {"FCSubscribe", [](CRTMP &r) { return r.SendFCSubscribe(); },
         "ERROR: SendFCSubscribe, string too long to send: 65536 bytes\n"},
        {"bgHasStream", [](CRTMP &r) { return r.SendBGHasStream(1, &hugeCopy[0]); },
         "ERROR: SendBGHasStream, string too long to send: 65536 bytes\n"},
    };
    for (const TooLongCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Accept().ExpectEof();
        server.Start();
        LogCapture log;
        {
            CRTMP rtmp;
            ASSERT_TRUE(AttachSocket(rtmp, server.Port()));
            rtmp.m_strPlaypath = huge.c_str();
            EXPECT_FALSE(c.send(rtmp));
            EXPECT_TRUE(rtmp.m_vecMethodCalls.empty());
        }
        ASSERT_TRUE(server.Wait(kScriptWait)) << server.Error();
        EXPECT_EQ(server.Connection(0).stream, "");
        EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
}

TEST(Commands, FailedSendQueuesNothing) {
    // Every send here fails for want of a connection, which separates what a method changes before
    // sending from what it changes after success: the queue stays empty, but the two counters
    // below move.
    CRTMP rtmp; // never connected
    rtmp.m_strPlaypath = "x";
    EXPECT_FALSE(rtmp.SendCreateStream(2.0));
    EXPECT_FALSE(rtmp.SendPlay());
    EXPECT_TRUE(rtmp.m_vecMethodCalls.empty());
    rtmp.m_nBytesIn = 99;
    EXPECT_FALSE(rtmp.SendBytesReceived());
    EXPECT_EQ(rtmp.m_nBytesInSent, 99); // taken before sending
    EXPECT_FALSE(rtmp.SendCheckBWResult());
    EXPECT_EQ(rtmp.m_nBWCheckCounter, 1); // counted while building
}

// The connect command as the command line makes it: --conn items follow the command
// object and the --auth values, in the order given.
TEST(Commands, ConnectCarriesTheConnItemsLast) {
    const std::string objectEnd = Hex("00 00 09");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string tail; // after the command object
    } rows[] = {
        {"none", {}, ""},
        {"auth only", {"-u", "pw"}, amf0::Bool(true) + amf0::String("pw")},
        {"items after auth, whatever the order given",
         {"--conn", "S:user 1", "-u", "pw", "--conn", "N:7", "--conn", "Z:"},
         amf0::Bool(true) + amf0::String("pw") + amf0::String("user 1") + amf0::Number(7) +
             amf0::Null()},
        {"an object",
         {"--conn", "B:0", "--conn", "O:1", "--conn", "NS:token:t0k", "--conn", "NB:ok:1", "--conn",
          "O:0"},
         amf0::Bool(false) +
             amf0::Object({{"token", amf0::String("t0k")}, {"ok", amf0::Bool(true)}})},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"kelvane", "-r", "rtmp://h/app/x", "-o", "x.flv"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        static DownloadSettings settings;
        settings = DownloadSettings();
        {
            LogCapture quiet;
            ASSERT_EQ(ParseCommandLine((int)argv.size(), argv.data(), settings), -1);
        }
        SendOutcome out = SendFresh([](CRTMP &r) {
            r.m_strAuth = settings.strAuth;
            RTMP_LIB::SessionOptions options;
            options.connectExtras = settings.connectExtras;
            r.SetOptions(options);
            return r.SendConnectPacket();
        });
        ASSERT_TRUE(out.ok);
        const std::string &body = out.message.body;
        size_t end = body.find(objectEnd);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(ToHex(body.substr(0, 20)),
                  ToHex(amf0::String("connect") + amf0::Number(1) + Hex("03")));
        EXPECT_EQ(ToHex(body.substr(end + 3)), ToHex(row.tail));
    }
}

} // namespace
