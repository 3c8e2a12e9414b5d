// The receive buffer behind ReadN: one recv serves many reads, yet nothing a server or a
// user can observe differs from reading the socket directly: how long a read waits, the
// time-out, an interrupt, what a new connection reads, and the bytes read reports.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

// Bytes waiting in the socket, not yet taken into the session's buffer.
int Pending(const CRTMP &rtmp) {
    int n = 0;
    if (ioctl(rtmp.m_socket, FIONREAD, &n) != 0)
        return -1;
    return n;
}

// Waits (bounded) until the session's buffer and its socket together hold n bytes.
bool WaitUntilAvailable(const CRTMP &rtmp, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rtmp.m_nBufferSize + Pending(rtmp) < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + i % 23);
    return s;
}

TEST(ReceiveBuffer, OneReceiveServesManyReads) {
    const std::string sent = Pattern(10000);
    ScriptedSession s;
    s.server.Accept().Send(sent).Stall(std::chrono::seconds(2));
    ASSERT_TRUE(s.Attach());
    ASSERT_TRUE(WaitUntilAvailable(s.rtmp, 10000));
    std::string got(10000, '\0');
    ASSERT_EQ(s.rtmp.ReadN(&got[0], 1), 1);
    EXPECT_EQ(Pending(s.rtmp), 0);
    EXPECT_EQ(s.rtmp.m_nBufferSize, 9999);
    // Reads of chunk-header and chunk-body sizes, all from the buffer.
    size_t pos = 1;
    for (int size : {11, 4096, 1, 4096, 1795}) {
        ASSERT_EQ(s.rtmp.ReadN(&got[pos], size), size);
        pos += (size_t)size;
    }
    EXPECT_EQ(pos, sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(s.rtmp.m_nBufferSize, 0);
}

// A read returns as soon as its bytes are there, however little the server sent.
TEST(ReceiveBuffer, ReadDoesNotWaitToFillTheBuffer) {
    ScriptedSession s;
    s.server.Accept().Send("12345").Stall(std::chrono::seconds(3));
    ASSERT_TRUE(s.Attach());
    auto start = std::chrono::steady_clock::now();
    char buf[5];
    ASSERT_EQ(s.rtmp.ReadN(buf, 5), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(std::string(buf, 5), "12345");
}

// Buffered bytes are handed out at once; only a read that needs the socket waits, and
// that wait is bounded by the time-out as before.
TEST(ReceiveBuffer, TimeOutBoundsOnlyReadsThatNeedTheSocket) {
    ScriptedSession s;
    s.server.Accept().Send("0123456789").Stall(std::chrono::seconds(4));
    ASSERT_TRUE(s.Attach());
    s.rtmp.m_nTimeout = 1;
    char buf[10];
    s.rtmp.m_nLastMediaMs = CRTMP::MonotonicMs();
    ASSERT_EQ(s.rtmp.ReadN(buf, 4), 4);
    ASSERT_TRUE(WaitUntilAvailable(s.rtmp, 6));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s.rtmp.ReadN(buf + 4, 6), 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    start = std::chrono::steady_clock::now();
    s.rtmp.m_nLastMediaMs = CRTMP::MonotonicMs(); // the time-out counts from here
    EXPECT_EQ(s.rtmp.ReadN(buf, 1), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("ERROR: ReadN, timed out after 1 s\n")) << s.log.Text();
    EXPECT_EQ(s.rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kTimedOut);
}

volatile sig_atomic_t g_interrupted = 0;

void RaiseFlag(int) {
    g_interrupted = 1;
}

// A signal that arrives while a read waits ends it through the interrupt flag its
// handler raises, also when the read had part of its bytes from the buffer.
TEST(ReceiveBuffer, InterruptEndsAWaitingRead) {
    struct sigaction sa {};
    sa.sa_handler = RaiseFlag;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    ScriptedSession s;
    s.server.Accept().Send("abc").Stall(std::chrono::seconds(4));
    ASSERT_TRUE(s.Attach());
    g_interrupted = 0;
    RTMP_LIB::SessionOptions options;
    options.pInterrupt = &g_interrupted;
    s.rtmp.SetOptions(options);
    char buf[8];
    ASSERT_EQ(s.rtmp.ReadN(buf, 1), 1);
    ASSERT_TRUE(WaitUntilAvailable(s.rtmp, 2));

    std::atomic<bool> done{false};
    pthread_t reader = pthread_self();
    // Repeated until the read has ended, so a signal that comes before the read blocks
    // is followed by one that finds it waiting.
    std::thread interrupter([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done)
                pthread_kill(reader, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    int got = s.rtmp.ReadN(buf, 8);
    auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(got, 0);
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_FALSE(s.rtmp.IsConnected());
    EXPECT_TRUE(s.log.Has("DEBUG: ReadN, interrupted\n")) << s.log.Text();
    EXPECT_EQ(s.rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kInterrupted);
}

// Bytes left in the buffer belong to the connection they came from.
TEST(ReceiveBuffer, CloseDropsWhatWasBuffered) {
    ScriptedServer first, second;
    first.Accept().Send("AAAAAAAAAA").Stall(std::chrono::seconds(2));
    second.Accept().Send("BBBBB").Stall(std::chrono::seconds(2));
    first.Start();
    second.Start();
    CRTMP rtmp;
    ASSERT_TRUE(AttachSocket(rtmp, first.Port()));
    ASSERT_TRUE(WaitUntilAvailable(rtmp, 10));
    char buf[5];
    ASSERT_EQ(rtmp.ReadN(buf, 2), 2);
    rtmp.Close();
    EXPECT_EQ(rtmp.m_nBufferSize, 0);
    ASSERT_TRUE(AttachSocket(rtmp, second.Port()));
    ASSERT_EQ(rtmp.ReadN(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "BBBBB");
}

// Each row: the server sends `first` bytes, then (after the client's ping, or after the
// client's report) `rest` more. The client reads `drained` bytes, then one read of
// `readSize`, as a plain read or as a chunk payload (which a large one skips the buffer
// for). The report carries what the unbuffered reader would have counted.
struct ReportCase {
    const char *name;
    size_t first;
    bool restAfterReport; // the server holds the rest back until it has the report
    size_t drained;
    int readSize;
    bool payload; // read with ReadPayload
    size_t rest;
    uint32_t expected;
    int inSocketAfter; // bytes still in the socket after the read; -1: not checked
};

TEST(ReceiveBuffer, BytesReadReportCarriesTheUnbufferedReadersCount) {
    const ReportCase cases[] = {
        // Everything the read needs is there: one recv would have taken it whole, so the
        // report counts the whole read.
        {"whole read available", 614300, false, 614100, 1000, false, 4096, 615100, 0},
        // The read gets 500 bytes and must wait for the rest: the report goes out before
        // the wait, with those 500 counted, and the server then sends the rest.
        {"rest held back until the report", 614500, true, 614000, 1000, false, 4096, 614500, -1},
        // A large payload takes what the buffer holds and receives exactly the rest into
        // the body: what follows stays in the socket. The counts are the same.
        {"large payload, whole read available", 614300, false, 614100, 40000, true, 40000, 654100,
         200},
        {"large payload, rest held back until the report", 614500, true, 614000, 40000, true, 40000,
         614500, -1},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rest(c.rest, 'y');
        ScriptedSession s;
        s.server.Accept().Send(std::string(c.first, 'x'));
        if (c.restAfterReport)
            s.server.ReadUntilMessage(kBytesRead).Send(rest);
        else
            s.server.ReadUntilMessage(kPing).Send(rest).ReadUntilMessage(kBytesRead);
        s.server.Stall(std::chrono::milliseconds(500));
        ASSERT_TRUE(s.Attach(3));
        s.rtmp.m_bPlaying = true;
        std::vector<char> buf(65536);
        for (size_t left = c.drained; left > 0;) {
            int want = (int)std::min(left, buf.size());
            ASSERT_EQ(s.rtmp.ReadN(buf.data(), want), want);
            left -= (size_t)want;
        }
        EXPECT_EQ(s.rtmp.m_nBytesInSent, 0);
        if (!c.restAfterReport) {
            ASSERT_TRUE(s.rtmp.SendPing(3, 1, 300));
            ASSERT_TRUE(WaitUntilAvailable(s.rtmp, (int)(c.first - c.drained + rest.size())));
        }
        std::fill(buf.begin(), buf.end(), '\0');
        if (c.payload)
            ASSERT_EQ(s.rtmp.ReadPayload(buf.data(), c.readSize), c.readSize);
        else
            ASSERT_EQ(s.rtmp.ReadN(buf.data(), c.readSize), c.readSize);
        const size_t xs = c.first - c.drained;
        EXPECT_EQ(std::string(buf.data(), (size_t)c.readSize),
                  std::string(xs, 'x') + std::string((size_t)c.readSize - xs, 'y'));
        if (c.inSocketAfter >= 0) {
            EXPECT_EQ(Pending(s.rtmp), c.inSocketAfter);
        }
        ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
        ConnectionRecord rec = s.server.Connection(0);
        ASSERT_FALSE(rec.messages.empty());
        const ParsedMessage &report = rec.messages.back();
        EXPECT_EQ(report.type, kBytesRead);
        EXPECT_EQ(ToHex(report.body), ToHex(Be32(c.expected)));
        EXPECT_EQ(s.rtmp.m_nBytesInSent, (int)c.expected);
        EXPECT_EQ(s.rtmp.m_nBytesIn, (int)(c.drained + (size_t)c.readSize));
    }
}

} // namespace
