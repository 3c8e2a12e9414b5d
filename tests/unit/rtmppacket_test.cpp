// One RTMP message: reset, allocation, ownership of the body and the debug line.
#include <gtest/gtest.h>

#include "rtmp/rtmppacket.h"
#include "support/log_capture.h"

using namespace RTMP_LIB;

namespace {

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

RTMPPacket Filled() {
    RTMPPacket p;
    p.m_nHeaderType = 1;
    p.m_nPacketType = 0x14;
    p.m_nChannel = 3;
    p.m_nInfoField1 = 40;
    p.m_nInfoField2 = 1;
    p.m_bHasAbsTimestamp = true;
    p.m_nTimeStamp = 1040;
    p.m_nBodySize = 4;
    return p;
}

TEST(RTMPPacket, NewPacketIsEmptyAndComplete) {
    RTMPPacket p;
    ExpectEmptyHeader(p);
    EXPECT_EQ(p.m_nTimeStamp, 0u);
    EXPECT_TRUE(p.IsReady());
}

TEST(RTMPPacket, AllocGivesZeroedBodyAndKeepsSize) {
    RTMPPacket p = Filled();
    p.m_nBytesRead = 3;
    ASSERT_TRUE(p.AllocPacket(4));
    ASSERT_NE(p.m_body, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p.m_body[i], 0);
    EXPECT_EQ(p.m_nBytesRead, 0u);
    EXPECT_EQ(p.m_nBodySize, 4u);
    EXPECT_FALSE(p.IsReady());
}

TEST(RTMPPacket, ResetForgetsTheBodyAndKeepsTheTimestamp) {
    RTMPPacket owner = Filled();
    ASSERT_TRUE(owner.AllocPacket(4));
    RTMPPacket view;
    view = owner;
    EXPECT_EQ(view.m_body, owner.m_body);
    EXPECT_EQ(view.m_nTimeStamp, 1040u);
    view.Reset();
    ExpectEmptyHeader(view);
    EXPECT_EQ(view.m_nTimeStamp, 1040u);
    EXPECT_NE(owner.m_body, nullptr); // still owned once, released by owner's destructor
}

TEST(RTMPPacket, FreePacketReleasesAndEmpties) {
    RTMPPacket p = Filled();
    ASSERT_TRUE(p.AllocPacket(4));
    p.FreePacketHeader();
    EXPECT_EQ(p.m_body, nullptr);
    EXPECT_EQ(p.m_nBodySize, 4u); // header fields stay
    ASSERT_TRUE(p.AllocPacket(4));
    p.FreePacket();
    ExpectEmptyHeader(p);
}

TEST(RTMPPacket, DumpLine) {
    RTMPPacket p = Filled();
    ktest::LogCapture capture;
    p.Dump();
    ASSERT_TRUE(p.AllocPacket(4));
    p.m_body[0] = (char)0xAB;
    p.Dump();
    const std::vector<std::string> expected = {
        "DEBUG: RTMP PACKET: packet type: 0x14. channel: 0x03. info 1: 40 info 2: 1. Body size: "
        "4. body: 0x00",
        "DEBUG: RTMP PACKET: packet type: 0x14. channel: 0x03. info 1: 40 info 2: 1. Body size: "
        "4. body: 0xab",
    };
    EXPECT_EQ(capture.Lines(), expected);
}

} // namespace
