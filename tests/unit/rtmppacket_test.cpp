// RTMPPacket: states, body ownership across copies, and its debug line.

#include <cstring>

#include <gtest/gtest.h>

#include "rtmp/rtmppacket.h"
#include "support/log_capture.h"

namespace {

using RTMP_LIB::RTMPPacket;

// Gives every header field a non-zero value, so that a reset which misses one is noticed. The body
// pointer is left alone: a test that needs a buffer allocates or assigns it itself.
void FillHeader(RTMPPacket &p) {
    p.m_nHeaderType = 1;
    p.m_nPacketType = 0x14;
    p.m_nChannel = 3;
    p.m_nInfoField1 = 1000;
    p.m_nInfoField2 = 1;
    p.m_bHasAbsTimestamp = true;
    p.m_nTimeStamp = 4242;
    p.m_nBodySize = 4;
    p.m_nBytesRead = 2;
}

// Leaves out m_nTimeStamp on purpose, since Reset keeps it; tests that care about the timestamp
// check it themselves.
void ExpectEmptyHeader(const RTMPPacket &p) {
    EXPECT_EQ(p.m_nHeaderType, 0);
    EXPECT_EQ(p.m_nPacketType, 0);
    EXPECT_EQ(p.m_nChannel, 0);
    EXPECT_EQ(p.m_nInfoField1, 0u);
    EXPECT_EQ(p.m_nInfoField2, 0u);
    EXPECT_FALSE(p.m_bHasAbsTimestamp);
    EXPECT_EQ(p.m_nBodySize, 0u);
    EXPECT_EQ(p.m_nBytesRead, 0u);
    EXPECT_EQ(p.m_body, nullptr);
}

TEST(RTMPPacket, NewPacketIsEmptyAndCompleteWithoutBody) {
    RTMPPacket p;
    ExpectEmptyHeader(p);
    EXPECT_EQ(p.m_nTimeStamp, 0u);
    // Zero bytes read of a zero body size counts as complete, so IsReady does not imply that there
    // is a body.
    EXPECT_TRUE(p.IsReady());
}

TEST(RTMPPacket, ReadyOnlyWhenAllBytesArrived) {
    RTMPPacket p;
    p.m_nBodySize = 10;
    p.m_nBytesRead = 9;
    EXPECT_FALSE(p.IsReady());
    p.m_nBytesRead = 10;
    EXPECT_TRUE(p.IsReady());
}

TEST(RTMPPacket, AllocPacketGivesZeroedBodyAndKeepsBodySize) {
    RTMPPacket p;
    // Both values differ from what AllocPacket is given or sets, which shows that it clears the
    // read count but does not store the requested 4 as the body size. Callers have to set
    // m_nBodySize themselves.
    p.m_nBodySize = 77;
    p.m_nBytesRead = 3;
    ASSERT_TRUE(p.AllocPacket(4));
    ASSERT_NE(p.m_body, nullptr);
    EXPECT_EQ(memcmp(p.m_body, "\0\0\0\0", 4), 0);
    EXPECT_EQ(p.m_nBytesRead, 0u);
    EXPECT_EQ(p.m_nBodySize, 77u);
    // An empty body is a valid allocation too.
    RTMPPacket empty;
    EXPECT_TRUE(empty.AllocPacket(0));
    EXPECT_NE(empty.m_body, nullptr);
}

TEST(RTMPPacket, ResetForgetsTheBodyAndKeepsTheTimestamp) {
    RTMPPacket owner;
    ASSERT_TRUE(owner.AllocPacket(8));
    RTMPPacket borrower;
    FillHeader(borrower);
    borrower.m_body = owner.m_body; // owner keeps the buffer
    // Reset only drops the pointer. If it freed the buffer, the owner would release the same
    // memory again.
    borrower.Reset();
    ExpectEmptyHeader(borrower);
    EXPECT_EQ(borrower.m_nTimeStamp, 4242u);
    EXPECT_NE(owner.m_body, nullptr); // still owned and released once, by owner
}

TEST(RTMPPacket, FreePacketReleasesTheBodyAndEmptiesThePacket) {
    RTMPPacket p;
    FillHeader(p);
    ASSERT_TRUE(p.AllocPacket(16));
    p.FreePacket();
    ExpectEmptyHeader(p);
    p.FreePacket(); // twice is harmless
    EXPECT_EQ(p.m_body, nullptr);
}

// Despite its name this leaves the checked header fields as they were. Afterwards m_nBodySize is
// still 4 while m_body is null, so the size alone does not tell whether there is a buffer to read.
TEST(RTMPPacket, FreePacketHeaderReleasesOnlyTheBody) {
    RTMPPacket p;
    FillHeader(p);
    ASSERT_TRUE(p.AllocPacket(16));
    p.FreePacketHeader();
    EXPECT_EQ(p.m_body, nullptr);
    EXPECT_EQ(p.m_nPacketType, 0x14);
    EXPECT_EQ(p.m_nBodySize, 4u);
}

// Under the sanitizer build a double release or a leak here fails the test run.
TEST(RTMPPacket, CopySharesTheBodyAndOneOwnerReleasesIt) {
    // On the heap, so that the source of the copy can be destroyed while the copy is still in use.
    RTMPPacket *a = new RTMPPacket;
    FillHeader(*a);
    ASSERT_TRUE(a->AllocPacket(4));
    // AllocPacket has just set the count to 0; a non-zero value is needed to see that it is
    // copied.
    a->m_nBytesRead = 2;
    a->m_body[0] = 0x5A;
    RTMPPacket b;
    b = *a;
    EXPECT_EQ(b.m_body, a->m_body);
    EXPECT_EQ(b.m_nTimeStamp, 4242u);
    EXPECT_EQ(b.m_nBytesRead, 2u);
    EXPECT_TRUE(b.m_bHasAbsTimestamp);
    EXPECT_EQ(b.m_nInfoField1, 1000u);
    a->m_body = nullptr; // b owns the buffer now
    delete a;
    EXPECT_EQ(b.m_body[0], 0x5A);
}

TEST(RTMPPacket, DumpLogsOneDebugLine) {
    struct Row {
        bool withBody;
        const char *line;
    } rows[] = {
        {true, "DEBUG: RTMP PACKET: packet type: 0x14. channel: 0x03. info 1: 1000 info 2: 1. "
               "Body size: 4. body: 0xab"},
        {false, "DEBUG: RTMP PACKET: packet type: 0x14. channel: 0x03. info 1: 1000 info 2: 1. "
                "Body size: 4. body: 0x00"},
    };
    for (const Row &row : rows) {
        RTMPPacket p;
        FillHeader(p);
        if (row.withBody) {
            ASSERT_TRUE(p.AllocPacket(4));
            // As a signed char this byte is negative; the expected "0xab" requires that it is
            // printed without sign extension.
            p.m_body[0] = (char)0xAB;
        }
        ktest::LogCapture log;
        p.Dump();
        // Comparing the whole list also fails if Dump logs a second line.
        EXPECT_EQ(log.Lines(), std::vector<std::string>{row.line});
    }
}

} // namespace
