// The chunk writer and reader against a scripted peer: chunking, header compression,
// reassembly, absolute timestamps and extended timestamps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "rtmp/rtmppacket.h"
#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

namespace {

// Runs `client` against a server that reads exactly `expectedBytes`.
void ExpectClientSends(const std::string &expectedBytes,
                       const std::function<void(CRTMP &)> &client) {
    // The script is queued before Attach starts the session, and the client runs to its end before
    // Wait collects the server's verdict. A failed ASSERT returns from this helper only, so the
    // calling test goes on.
    ScriptedSession s;
    s.server.Accept().ExpectBytes(expectedBytes);
    ASSERT_TRUE(s.Attach());
    client(s.rtmp);
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
}

// Fills a packet the way the command functions do.
void Fill(RTMPPacket &p, int channel, int headerType, int type, uint32_t timestamp,
          const std::string &body, uint32_t streamId = 0) {
    // Channel, header type and packet type are narrowed to one byte each. AllocPacket has to come
    // before the memcpy, which writes into the m_body it provides.
    p.m_nChannel = (uint8_t)channel;
    p.m_nHeaderType = (uint8_t)headerType;
    p.m_nPacketType = (uint8_t)type;
    p.m_nInfoField1 = timestamp;
    p.m_nInfoField2 = streamId;
    p.AllocPacket((int)body.size());
    memcpy(p.m_body, body.data(), body.size());
    p.m_nBodySize = (uint32_t)body.size();
}

// The body opens with an AMF0 string, the method name that SendRTMP records for an invoke, and is
// padded with 'b' to the size. An AMF0 string has a marker byte, two length bytes and its text, so
// a size below 4 would cut the name "x".
std::string InvokeBody(size_t size) {
    std::string body = amf0::String("x");
    body.resize(size, 'b');
    return body;
}

TEST(SendRTMP, InvokeIsCutAtTheChunkSize) {
    std::string body = InvokeBody(300);
    // 03 is format 0 on channel 3, and 00 01 2C is the length 300. The body goes out as 128 + 128
    // + 44 bytes, with C3 (format 3, channel 3) before the second and third pieces.
    std::string expected = Hex("03 00 00 00 00 01 2C 14 00 00 00 00") + body.substr(0, 128) +
                           Hex("C3") + body.substr(128, 128) + Hex("C3") + body.substr(256);
    ExpectClientSends(expected, [&](CRTMP &rtmp) {
        RTMPPacket p;
        Fill(p, 3, 0, 0x14, 0, body);
        EXPECT_TRUE(rtmp.SendRTMP(p));
        EXPECT_EQ(rtmp.m_vecMethodCalls, std::vector<std::string>{"x"});
    });
}

TEST(SendRTMP, InvokeIsOneChunkAfterChunkSize4096) {
    std::string body = InvokeBody(300);
    ExpectClientSends(Hex("03 00 00 00 00 01 2C 14 00 00 00 00") + body, [&](CRTMP &rtmp) {
        // The size has to be set before the send. With 300 below 4096 no C3 byte splits the body.
        rtmp.m_nChunkSize = 4096;
        RTMPPacket p;
        Fill(p, 3, 0, 0x14, 0, body);
        EXPECT_TRUE(rtmp.SendRTMP(p));
    });
}

TEST(SendRTMP, OtherTypesAreNeverCut) {
    std::string body(300, 'n');
    // The body is as long as in the invoke test, yet no C4 byte is expected at 128 or 256: type
    // 0x12 goes out whole. The stream id 1 is written low byte first, as 01 00 00 00.
    ExpectClientSends(Hex("04 00 00 00 00 01 2C 12 01 00 00 00") + body, [&](CRTMP &rtmp) {
        RTMPPacket p;
        Fill(p, 4, 0, 0x12, 0, body, 1);
        EXPECT_TRUE(rtmp.SendRTMP(p));
        EXPECT_TRUE(rtmp.m_vecMethodCalls.empty());
    });
}

// askedSecond is the header type the second packet asks for; secondHeader is the header that must
// really go out, which may be shorter.
struct CompressionCase {
    const char *name;
    uint32_t firstTs, secondTs;
    size_t firstSize, secondSize;
    int askedSecond;
    const char *secondHeader;
};

TEST(SendRTMP, HeaderCompression) {
    // A packet asking for type 1 gets the shortest header that still tells the change: C3 when
    // nothing differs, 83 with only the timestamp (0x19 = 25), 43 with the new length too (0x29 =
    // 41). A packet asking for type 0 keeps its full header even if nothing differs.
    const CompressionCase cases[] = {
        {"same size, same timestamp", 0, 0, 40, 40, 1, "C3"},
        {"same size, other timestamp", 0, 25, 40, 40, 1, "83 00 00 19"},
        {"other size", 0, 0, 40, 41, 1, "43 00 00 00 00 00 29 14"},
        {"full header asked", 0, 0, 40, 40, 0, "03 00 00 00 00 00 28 14 00 00 00 00"},
    };
    for (const CompressionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = InvokeBody(c.firstSize), b = InvokeBody(c.secondSize);
        // The size is written as the last byte of the three-byte length, so firstSize must stay
        // below 256. It must also stay within 128, or the invoke would be cut and a C3 byte would
        // be expected inside the body.
        std::string expected = Hex("43 00 00 00 00 00") + std::string(1, (char)c.firstSize) +
                               Hex("14") + a + Hex(c.secondHeader) + b;
        ExpectClientSends(expected, [&](CRTMP &rtmp) {
            RTMPPacket p1, p2;
            Fill(p1, 3, 1, 0x14, c.firstTs, a);
            Fill(p2, 3, c.askedSecond, 0x14, c.secondTs, b);
            EXPECT_TRUE(rtmp.SendRTMP(p1));
            EXPECT_TRUE(rtmp.SendRTMP(p2));
            EXPECT_EQ(rtmp.m_vecMethodCalls.size(), 2u);
        });
    }
}

TEST(SendRTMP, ExtendedTimestampIsWrittenAndRepeatedOnContinuations) {
    std::string body = InvokeBody(200);
    // 0x01020304 does not fit in three bytes, so the header holds FF FF FF and the real value
    // follows it, high byte first. The 200 bytes (C8) are cut into 128 + 72, and the four
    // timestamp bytes come again after the C3.
    std::string expected = Hex("03 FF FF FF 00 00 C8 14 00 00 00 00 01 02 03 04") +
                           body.substr(0, 128) + Hex("C3 01 02 03 04") + body.substr(128);
    ExpectClientSends(expected, [&](CRTMP &rtmp) {
        RTMPPacket p;
        Fill(p, 3, 0, 0x14, 0x01020304, body);
        EXPECT_TRUE(rtmp.SendRTMP(p));
    });
}

TEST(SendRTMP, TimestampAtTheMarkerTravelsExtended) {
    // A 4-byte header (same size and type as before) with a timestamp of exactly 0xFFFFFF,
    // then a repeat of it compressed to a 1-byte header that carries the extension too.
    std::string body = Hex("00 03 00 00 00 01 00 00 01 2C");
    // FF FF FF in the three-byte field marks an extension, so the value 0xFFFFFF itself must also
    // travel as 00 FF FF FF. The third packet matches the second and shrinks to C2; its timestamp
    // is compared and sent as given, not as a difference of 0.
    std::string expected = Hex("42 00 00 00 00 00 0A 04") + body + Hex("82 FF FF FF 00 FF FF FF") +
                           body + Hex("C2 00 FF FF FF") + body;
    ExpectClientSends(expected, [&](CRTMP &rtmp) {
        RTMPPacket p1, p2, p3;
        Fill(p1, 2, 1, 0x04, 0, body);
        Fill(p2, 2, 1, 0x04, 0xFFFFFF, body);
        Fill(p3, 2, 1, 0x04, 0xFFFFFF, body);
        EXPECT_TRUE(rtmp.SendRTMP(p1));
        EXPECT_TRUE(rtmp.SendRTMP(p2));
        EXPECT_TRUE(rtmp.SendRTMP(p3));
    });
}

TEST(SendRTMP, RefusesBadHeaderTypeAndChunkSize) {
    ScriptedSession s;
    // The script accepts no bytes before the end of the stream, so a header written before the
    // refusal would fail the test.
    s.server.Accept().ExpectEof();
    ASSERT_TRUE(s.Attach());
    RTMPPacket bad;
    // A basic header has two bits for the format, so 3 is the highest type and 4 the first one
    // refused.
    Fill(bad, 3, 4, 0x14, 0, InvokeBody(10));
    EXPECT_FALSE(s.rtmp.SendRTMP(bad));
    for (int size : {0, -5}) {
        s.rtmp.m_nChunkSize = size;
        RTMPPacket p;
        Fill(p, 3, 0, 0x14, 0, InvokeBody(300));
        EXPECT_FALSE(s.rtmp.SendRTMP(p));
    }
    // A refused invoke must not leave its name behind, since no call went out.
    EXPECT_TRUE(s.rtmp.m_vecMethodCalls.empty());
    s.rtmp.Close(); // the script reads until the client has gone
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    EXPECT_EQ(s.server.Connection(0).stream, "");
    EXPECT_TRUE(s.log.Has("ERROR: sanity failed!! tring to send header of type: 0x04."));
    EXPECT_TRUE(s.log.Has("ERROR: SendRTMP, invalid chunk size: -5"));
}

TEST(SendRTMP, FailedWriteClosesAndRecordsNothing) {
    ScriptedSession s;
    s.server.Accept().Close();
    ASSERT_TRUE(s.Attach());
    // Waiting here makes sure the peer has closed before the first send; otherwise the sends would
    // race with the close.
    ASSERT_TRUE(s.server.Wait(kScriptWait));
    // The first send may still reach the closed peer's buffer; the next ones fail.
    bool ok = true;
    for (int i = 0; i < 20 && ok; i++) {
        RTMPPacket p;
        Fill(p, 3, 0, 0x14, 0, InvokeBody(100000));
        ok = s.rtmp.SendRTMP(p);
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("ERROR: WriteN, RTMP send error"));
    EXPECT_TRUE(s.log.Has("WARNING: SendRTMP: couldn't send rtmp header"));
}

// ---- Reading ----

// Reads until a complete message arrives (at most `maxCalls` ReadPacket calls).
bool ReadMessage(CRTMP &rtmp, RTMPPacket &packet, int *calls, int maxCalls = 100) {
    *calls = 0;
    // Each ReadPacket call takes one chunk, so the count tells how many chunks a message took. A
    // failed read and running out of calls both return false.
    while (*calls < maxCalls) {
        ++*calls;
        if (!rtmp.ReadPacket(packet))
            return false;
        if (packet.IsReady())
            return true;
        // EXPECT is used since ASSERT needs a function that returns void.
        EXPECT_EQ(packet.m_body, nullptr) << "a partial message stays with the channel";
    }
    return false;
}

// A session attached to a server that sends `bytes` and then keeps the line open.
struct Reader : ScriptedSession {
    explicit Reader(const std::string &bytes) {
        // The stall keeps the end of the stream away while a test checks its packets, so a
        // connection found closed was closed by the client.
        server.Accept().Send(bytes).Stall(std::chrono::milliseconds(3000));
        // GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT.
        EXPECT_TRUE(Attach());
    }
};

TEST(ReadPacket, ThreeCallsFor300BytesAtChunkSize128) {
    std::string body(300, 'v');
    // The first chunk holds 0 to 127 and the second 128 to 255, so swapped chunks or a header byte
    // left in the body would show in the comparison.
    for (int i = 0; i < 300; i++)
        body[i] = (char)i;
    Reader r(Message(0, 6, 1000, kVideo, 1, body, 128));
    RTMPPacket p;
    int calls;
    ASSERT_TRUE(ReadMessage(r.rtmp, p, &calls));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), body);
    EXPECT_EQ(p.m_nPacketType, kVideo);
    EXPECT_EQ(p.m_nInfoField2, 1u);
    EXPECT_EQ(p.m_nTimeStamp, 1000u);
    EXPECT_EQ(p.m_nChannel, 6);
}

TEST(ReadPacket, OneCallAfterChunkSize4096) {
    std::string body(300, 'v');
    Reader r(Message(0, 6, 0, kVideo, 1, body, 4096));
    // The reader must use the size the wire was cut with. At 128 it would look for a header in the
    // middle of this body.
    r.rtmp.m_nChunkSize = 4096;
    RTMPPacket p;
    int calls;
    ASSERT_TRUE(ReadMessage(r.rtmp, p, &calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(p.m_nBodySize, 300u);
}

TEST(ReadPacket, EmptyBodyIsCompleteAtOnce) {
    // With length 0 no body bytes follow the header, so the message must be ready without a
    // further read.
    Reader r(ChunkHeader(0, 5, 7, 0, kNotify, 1));
    RTMPPacket p;
    ASSERT_TRUE(r.rtmp.ReadPacket(p));
    EXPECT_TRUE(p.IsReady());
    EXPECT_EQ(p.m_nBodySize, 0u);
    EXPECT_EQ(p.m_nTimeStamp, 7u);
}

struct TimestampCase {
    const char *name;
    std::string wire;
    std::vector<uint32_t> timestamps;
};

TEST(ReadPacket, TimestampArithmetic) {
    const std::string b(10, 'a');
    auto h = [&](int fmt, uint32_t ts) { return ChunkHeader(fmt, 4, ts, 10, kAudio, 1); };
    // Format 0 gives an absolute time; formats 1 and 2 give a difference, and format 3 repeats the
    // last value: 1000 + 40 + 40 = 1080. Right after a format 0 header that value is the absolute
    // time itself, so 1000 becomes 2000. Sums wrap at 32 bits: 0xFFFFFFF0 + 0x20 = 0x10.
    const TimestampCase cases[] = {
        {"12, 8, 1 bytes", h(0, 1000) + b + h(1, 40) + b + h(3, 0) + b, {1000, 1040, 1080}},
        {"12 then 1 byte", h(0, 1000) + b + h(3, 0) + b, {1000, 2000}},
        {"12, 4, 4 bytes", h(0, 500) + b + h(2, 20) + b + h(2, 30) + b, {500, 520, 550}},
        {"wraps at 32 bits", h(0, 0xFFFFFFF0u) + b + h(1, 0x20) + b, {0xFFFFFFF0u, 0x10}},
        {"extended full header", h(0, 0x01000000) + b + h(1, 5) + b, {0x01000000, 0x01000005}},
        {"extended delta", h(0, 100) + b + h(2, 0x01000000) + b, {100, 0x01000064}},
        {"extended, then 1-byte header repeating it",
         h(0, 0x01000000) + b + ChunkHeader(3, 4, 0, 0, 0, 0, 0x01000000) + b,
         {0x01000000, 0x02000000}},
    };
    for (const TimestampCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case keeps channel 4 from inheriting the previous case's
        // timestamp and size.
        Reader r(c.wire);
        for (uint32_t expected : c.timestamps) {
            RTMPPacket p;
            int calls;
            ASSERT_TRUE(ReadMessage(r.rtmp, p, &calls));
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(p.m_nTimeStamp, expected);
            EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), b);
        }
    }
}

TEST(ReadPacket, ExtendedTimestampOnEveryChunkOfALongMessage) {
    // nginx's form for a media message past 4 h 40 min: FF FF FF in the 12-byte header,
    // the 4-byte value after it, and the value repeated after every 1-byte header.
    std::string body(300, 'm');
    // The short second message proves the position in the stream: if the four repeated bytes were
    // taken for body, "tail" would not be found where its header should start.
    std::string wire =
        Message(0, 6, 0x01234567, kVideo, 1, body, 128) + Message(0, 6, 80, kVideo, 1, "tail", 128);
    Reader r(wire);
    RTMPPacket p;
    int calls;
    ASSERT_TRUE(ReadMessage(r.rtmp, p, &calls));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(p.m_nTimeStamp, 0x01234567u);
    EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), body);
    RTMPPacket q;
    ASSERT_TRUE(ReadMessage(r.rtmp, q, &calls)); // the stream is still in step
    EXPECT_EQ(std::string(q.m_body, q.m_nBodySize), "tail");
    EXPECT_EQ(q.m_nTimeStamp, 80u);
}

TEST(ReadPacket, InterleavedChannelsAreReassembledSeparately) {
    std::string a(200, 'a'), b(150, 'b');
    // The chunks arrive as 128 of a, 128 of b, the last 72 of a, the last 22 of b. The first two
    // calls therefore finish nothing, the third completes channel 4 and the fourth channel 6.
    std::string wire = ChunkHeader(0, 4, 10, 200, kAudio, 1) + a.substr(0, 128) +
                       ChunkHeader(0, 6, 20, 150, kVideo, 1) + b.substr(0, 128) +
                       ChunkHeader(3, 4, 0, 0, 0, 0) + a.substr(128) +
                       ChunkHeader(3, 6, 0, 0, 0, 0) + b.substr(128);
    Reader r(wire);
    RTMPPacket p;
    ASSERT_TRUE(r.rtmp.ReadPacket(p));
    EXPECT_FALSE(p.IsReady());
    ASSERT_TRUE(r.rtmp.ReadPacket(p));
    EXPECT_FALSE(p.IsReady());
    ASSERT_TRUE(r.rtmp.ReadPacket(p));
    ASSERT_TRUE(p.IsReady());
    EXPECT_EQ(p.m_nChannel, 4);
    EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), a);
    // A format 3 header that continues a message must not add the timestamp again: 10 stays 10,
    // not 20.
    EXPECT_EQ(p.m_nTimeStamp, 10u);
    ASSERT_TRUE(r.rtmp.ReadPacket(p)); // releases the previous body
    ASSERT_TRUE(p.IsReady());
    EXPECT_EQ(p.m_nChannel, 6);
    EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), b);
    EXPECT_EQ(p.m_nTimeStamp, 20u);
}

TEST(ReadPacket, FullHeaderAbandonsAMessageInProgress) {
    std::string a(200, 'a');
    // Only 128 of 200 bytes arrive before a format 0 header reuses channel 4. If the old bytes
    // were kept, "new" would be appended to them instead of making a complete message.
    std::string wire = ChunkHeader(0, 4, 10, 200, kAudio, 1) + a.substr(0, 128) +
                       Message(0, 4, 30, kAudio, 1, "new");
    Reader r(wire);
    RTMPPacket p;
    int calls;
    ASSERT_TRUE(ReadMessage(r.rtmp, p, &calls));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(std::string(p.m_body, p.m_nBodySize), "new");
}

TEST(ReadPacket, SmallHeaderOnAFreshChannelGivesAnEmptyTypeZeroMessage) {
    // 87 is format 2 on channel 7 and carries only a timestamp. Size and type would come from an
    // earlier message; with none they are 0, and a body of size 0 is complete at once.
    Reader r(Hex("87 00 00 05"));
    RTMPPacket p;
    ASSERT_TRUE(r.rtmp.ReadPacket(p));
    EXPECT_TRUE(p.IsReady());
    EXPECT_EQ(p.m_nPacketType, 0);
    EXPECT_EQ(p.m_nBodySize, 0u);
}

struct TruncatedCase {
    const char *name;
    std::string wire;
    const char *log;
};

TEST(ReadPacket, TruncatedStreamsFail) {
    // Each stream stops at a later stage: before the first byte, after 2 of the 11 bytes that
    // follow 03, after 50 bytes of the first 128-byte chunk, and after 1 of the 4 extension bytes
    // (12 + 1 = 13). The body error names the whole length, 300, not the chunk's.
    const TruncatedCase cases[] = {
        {"nothing", "", "ERROR: ReadPacket, failed to read RTMP packet header\n"},
        {"short header", Hex("03 00 00"),
         "ERROR: ReadPacket, failed to read RTMP packet header. type: 3\n"},
        {"short body", ChunkHeader(0, 4, 0, 300, kAudio, 1) + std::string(50, 'x'),
         "ERROR: ReadPacket, failed to read RTMP packet body. len: 300\n"},
        {"missing extended timestamp", ChunkHeader(0, 4, 0x01000000, 3, kAudio, 1).substr(0, 13),
         "ERROR: ReadPacket, failed to read extended timestamp\n"},
    };
    for (const TruncatedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        s.server.Accept().Send(c.wire).Close();
        ASSERT_TRUE(s.Attach());
        RTMPPacket p;
        int calls;
        EXPECT_FALSE(ReadMessage(s.rtmp, p, &calls));
        // The partial body must not reach the caller's packet when the read fails.
        EXPECT_EQ(p.m_body, nullptr);
        EXPECT_FALSE(s.rtmp.IsConnected());
        EXPECT_TRUE(s.log.Has(c.log)) << s.log.Text();
        ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    }
}

TEST(ReadPacket, HighHeaderByteIsLoggedSigned) {
    ScriptedSession s;
    s.server.Accept().Send(Hex("C3")).Close();
    ASSERT_TRUE(s.Attach());
    // A 1-byte header on a fresh channel reads no more header bytes: an empty message.
    RTMPPacket p;
    EXPECT_TRUE(s.rtmp.ReadPacket(p));
    // The single byte is used up, so this read meets the closed stream.
    EXPECT_FALSE(s.rtmp.ReadPacket(p));
    ASSERT_TRUE(s.server.Wait(kScriptWait));

    ScriptedServer server2;
    // 83 is format 2, which needs three timestamp bytes, but one arrives. The first connection has
    // already ended, so a second server and client are needed.
    server2.Accept().Send(Hex("83 00")).Close();
    server2.Start();
    CRTMP rtmp2;
    ASSERT_TRUE(AttachSocket(rtmp2, server2.Port()));
    EXPECT_FALSE(rtmp2.ReadPacket(p));
    // The header byte 0x83 is logged as a signed value, so it widens to ffffff83. The line comes
    // from rtmp2 but is found in the log held by s.
    EXPECT_TRUE(s.log.Has("ERROR: ReadPacket, failed to read RTMP packet header. type: ffffff83\n"))
        << s.log.Text();
    ASSERT_TRUE(server2.Wait(kScriptWait));
}

TEST(ReadPacket, BadChunkSizeIsRefusedNotMisread) {
    // The message itself is well formed, so the refusal can only come from the chunk size, which
    // is set before the first read.
    Reader r(Message(0, 4, 0, kAudio, 1, std::string(10, 'a')));
    r.rtmp.m_nChunkSize = 0;
    RTMPPacket p;
    EXPECT_FALSE(r.rtmp.ReadPacket(p));
    EXPECT_FALSE(r.rtmp.IsConnected());
    EXPECT_TRUE(r.log.Has("ERROR: ReadPacket, invalid chunk size: 0"));
}

} // namespace
