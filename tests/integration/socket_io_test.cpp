// ReadN, WriteN and FillBuffer on a real loopback socket: short counts, the bytes read
// report and the time-out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/play_script.h"
#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

// A close in the middle of a read still hands over what came before it: 40 of the 100 bytes asked
// for, where a time-out returns 0. Either way the session is no longer connected afterwards.
TEST(ReadN, ServerClosingMidReadGivesAShortCount) {
    ScriptedSession s;
    s.server.Accept().Send(std::string(40, 'r')).Close();
    ASSERT_TRUE(s.Attach());
    char buf[100];
    EXPECT_EQ(s.rtmp.ReadN(buf, 100), 40);
    EXPECT_EQ(std::string(buf, 40), std::string(40, 'r'));
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("DEBUG: ReadN, RTMP socket closed by server\n"));
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
}

TEST(ReadN, TimedOutReadReturnsZeroEvenAfterSomeBytes) {
    ScriptedSession s;
    // The stall outlasts the 1 s limit, so the read ends by the time-out and not by the server
    // closing.
    s.server.Accept().Send(std::string(40, 'r')).Stall(std::chrono::seconds(3));
    ASSERT_TRUE(s.Attach());
    // Connect does not run here, so the test sets by hand the limit and the moment it is counted
    // from.
    s.rtmp.m_nTimeout = 1;
    s.rtmp.m_nLastMediaMs = CRTMP::MonotonicMs();
    char buf[100];
    EXPECT_EQ(s.rtmp.ReadN(buf, 100), 0);
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("ERROR: ReadN, timed out after 1 s\n")) << s.log.Text();
    EXPECT_EQ(s.rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kTimedOut);
}

// After Connect the time-out bounds every read, counted from the start of Connect until
// the first media message: a stalled server makes ReadPacket fail after --timeout seconds.
TEST(ReadN, StalledServerFailsAReadAfterTheTimeout) {
    ScriptedSession s;
    UpToConnect(s.server).Stall(std::chrono::seconds(4));
    ConnectParams p;
    p.timeout = 1;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Connect(p));
    RTMP_LIB::RTMPPacket packet;
    EXPECT_FALSE(s.rtmp.ReadPacket(packet));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The upper bound stays below the 4 s stall, so the end of the server's script cannot be what
    // ended the read.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("ERROR: ReadN, timed out after 1 s\n")) << s.log.Text();
    EXPECT_TRUE(s.log.Has("ERROR: ReadPacket, failed to read RTMP packet header\n"));
    EXPECT_EQ(s.rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kTimedOut);
}

// Reads n bytes through ReadN in pieces of at most 64 KiB.
void Drain(CRTMP &rtmp, size_t n) {
    std::vector<char> buf(65536);
    while (n > 0) {
        // For 614401 bytes this gives nine reads of 65536 and a last one of 24577, so the 614400
        // threshold is passed only in the last read. A failed assertion leaves Drain alone, not
        // the calling test.
        int want = (int)std::min(n, buf.size());
        ASSERT_EQ(rtmp.ReadN(buf.data(), want), want);
        n -= (size_t)want;
    }
}

TEST(BytesReadReport, SentOnlyWhenMoreThan614400BytesArrived) {
    ScriptedSession s;
    s.server.Accept()
        .Send(std::string(614400, 'x'))
        .ReadUntilMessage(kPing) // the client's marker: no report before it
        .Send("y")
        .ReadUntilMessage(kBytesRead);
    ASSERT_TRUE(s.Attach());
    // Bytes count only while this is set; no play exchange happens here, so the test sets it.
    s.rtmp.m_bPlaying = true;
    Drain(s.rtmp, 614400);
    EXPECT_EQ(s.rtmp.m_nBytesInSent, 0);
    // TCP keeps the order of messages: a report sent at exactly 614400 bytes would reach the
    // server ahead of this ping and be messages[0]. The server holds back the last byte until the
    // ping arrives.
    ASSERT_TRUE(s.rtmp.SendPing(3, 1, 300));
    Drain(s.rtmp, 1);
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    ConnectionRecord rec = s.server.Connection(0);
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0].type, kPing);
    EXPECT_EQ(rec.messages[1].type, kBytesRead);
    EXPECT_EQ(rec.messages[1].channel, 2);
    // The body is the byte count, big-endian: 614401 is 0x00096001.
    EXPECT_EQ(ToHex(rec.messages[1].body), "00 09 60 01");
    EXPECT_EQ(s.rtmp.m_nBytesInSent, 614401);
}

// 700000 bytes would be enough for a report while playing. The ping ends the server's script, so a
// report sent earlier would show up as a second message.
TEST(BytesReadReport, NothingIsCountedBeforePlaying) {
    ScriptedSession s;
    s.server.Accept().Send(std::string(700000, 'x')).ReadUntilMessage(kPing);
    ASSERT_TRUE(s.Attach());
    Drain(s.rtmp, 700000);
    ASSERT_TRUE(s.rtmp.SendPing(3, 1, 300));
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    EXPECT_EQ(s.server.Connection(0).messages.size(), 1u);
    EXPECT_EQ(s.rtmp.m_nBytesIn, 0);
}

struct WrapCase {
    const char *name;
    uint32_t start;
};

// The counters are set through int, so they turn negative on the way: 0xFFFFFFF0 is -16, and
// 614401 bytes later the report must carry 614385, the sum modulo 2^32. The start 0x7FFFFFF0 must
// give 0x80095FF1.
TEST(BytesReadReport, KeepsGoingAcross2And4GiB) {
    const WrapCase cases[] = {
        {"from zero", 0},
        {"across 2^31", 0x7FFFFFF0u},
        {"across 2^32", 0xFFFFFFF0u},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        s.server.Accept().Send(std::string(614401, 'x')).ReadUntilMessage(kBytesRead);
        ASSERT_TRUE(s.Attach());
        s.rtmp.m_bPlaying = true;
        s.rtmp.m_nBytesIn = (int)c.start;
        // Both counters start equal, so the distance since the last report is 0 and exactly one
        // report falls due, at the last byte.
        s.rtmp.m_nBytesInSent = (int)c.start;
        Drain(s.rtmp, 614401);
        ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
        ConnectionRecord rec = s.server.Connection(0);
        ASSERT_EQ(rec.messages.size(), 1u);
        EXPECT_EQ(ToHex(rec.messages[0].body), ToHex(Be32(c.start + 614401u)));
    }
}

TEST(WriteN, FailsOnAClosedSession) {
    CRTMP rtmp;
    EXPECT_FALSE(rtmp.WriteN("abc", 3));
    char c;
    EXPECT_EQ(rtmp.ReadN(&c, 1), 0);
}

// The server keeps the connection open after ten bytes, so FillBuffer must return with what has
// arrived instead of waiting for a full buffer.
TEST(FillBuffer, OneReceiveIntoTheSessionBuffer) {
    ScriptedSession s;
    s.server.Accept().Send("0123456789").Stall(std::chrono::seconds(2));
    ASSERT_TRUE(s.Attach());
    ASSERT_TRUE(s.rtmp.FillBuffer());
    EXPECT_EQ(s.rtmp.m_nBufferSize, 10);
    EXPECT_EQ(s.rtmp.m_pBufferStart, s.rtmp.m_pBuffer);
    EXPECT_EQ(std::string(s.rtmp.m_pBuffer, 10), "0123456789");
}

// A closed session has descriptor 0 in m_socket; its socket primitives must not read or
// write standard input instead. Standard input is a socket here, so a stray recv would
// succeed and take the byte.
TEST(SocketIO, ClosedSessionLeavesDescriptorZeroAlone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Descriptor 0 belongs to the whole process, so the real standard input is kept aside and put
    // back below.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(pair[0], 0), 0);
    ASSERT_EQ(write(pair[1], "xy", 2), 2);

    CRTMP rtmp;
    char buf[2];
    // Results are only stored here and checked once descriptor 0 is restored, so a failed check
    // cannot leave the socket in its place.
    const bool filled = rtmp.FillBuffer();
    const int read = rtmp.ReadN(buf, 2);
    const bool written = rtmp.WriteN("z", 1);
    char left[2] = {0, 0};
    // Both bytes must still be waiting, and nothing may have reached the other end. MSG_DONTWAIT
    // makes an empty socket return -1 at once instead of hanging the test.
    const ssize_t leftCount = recv(0, left, 2, MSG_DONTWAIT);
    char peer;
    const ssize_t peerCount = recv(pair[1], &peer, 1, MSG_DONTWAIT);

    dup2(savedStdin, 0);
    close(savedStdin);
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(filled);
    EXPECT_EQ(rtmp.m_nBufferSize, 0);
    EXPECT_EQ(read, 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(leftCount, 2);
    EXPECT_EQ(std::string(left, 2), "xy");
    EXPECT_EQ(peerCount, -1);
}

} // namespace
