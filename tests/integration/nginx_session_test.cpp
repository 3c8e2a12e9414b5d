// The session against a real server: Debian's nginx with its RTMP module, started by the
// shared fixture on a free loopback port and stopped by its pid.
#include <gtest/gtest.h>

#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/wire_builder.h"

using namespace ktest;
using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

namespace {

class NginxSession : public NginxTest {};

TEST_F(NginxSession, ConnectAndReadTheServerGreeting) {
    ASSERT_TRUE(StartNginx(std::string()));
    NginxServer &nginx = Nginx();

    LogCapture log;
    CRTMP rtmp;
    std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(nginx.Port()) + "/vod";
    ASSERT_TRUE(rtmp.Connect(0, "127.0.0.1", nginx.Port(), "sample", tcUrl.c_str(), nullptr,
                             nullptr, "vod", nullptr, "LNX 10,0,22,87", 0, false, 5))
        << log.Text();
    EXPECT_FALSE(log.Has("WARNING")) << log.Text();

    bool windowAck = false, peerBandwidth = false, chunkSize = false, result = false;
    for (int i = 0; i < 50 && !result; i++) {
        RTMPPacket p;
        ASSERT_TRUE(rtmp.ReadPacket(p)) << log.Text();
        if (!p.IsReady())
            continue;
        std::string body(p.m_body ? p.m_body : "", p.m_nBodySize);
        switch (p.m_nPacketType) {
        case kServerBW:
            windowAck = p.m_nBodySize == 4;
            break;
        case kClientBW:
            peerBandwidth = p.m_nBodySize == 5;
            break;
        case kChunkSize:
            ASSERT_EQ(ToHex(body), "00 00 10 00");
            // Applying it is the dispatch's job; this test reads on with it by hand.
            rtmp.m_nChunkSize = 4096;
            chunkSize = true;
            break;
        case kInvoke:
            if (body.compare(0, 10, amf0::String("_result")) == 0) {
                result = true;
                EXPECT_EQ(body.substr(10, 9), amf0::Number(1.0));
                EXPECT_NE(body.find("NetConnection.Connect.Success"), std::string::npos);
            }
            break;
        }
    }
    EXPECT_TRUE(windowAck);
    EXPECT_TRUE(peerBandwidth);
    EXPECT_TRUE(chunkSize);
    EXPECT_TRUE(result);
    EXPECT_TRUE(rtmp.IsConnected());
    EXPECT_EQ(rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
}

} // namespace
