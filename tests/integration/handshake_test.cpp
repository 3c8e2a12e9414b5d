// The plain handshake against scripted servers: block sizes and layout, the echo of the
// server's block, and the warnings that do not stop it.
#include "session_harness.h"

using namespace ktest;
using namespace session_test;
using RTMP_LIB::CRTMP;

namespace {

struct HandshakeCase {
    const char *name;
    uint8_t version;
    bool echo;
    const char *versionLine;
    const char *warning; // nullptr: no WARNING line at all
};

TEST(HandShake, BlocksAndWarnings) {
    const HandshakeCase cases[] = {
        {"plain", 0x03, true, "DEBUG: HandShake: Type Answer   : 03", nullptr},
        {"version 6", 0x06, true, "DEBUG: HandShake: Type Answer   : 06",
         "WARNING: HandShake: Type mismatch: client sent 3, server answered 6"},
        {"garbage echo", 0x03, false, "DEBUG: HandShake: Type Answer   : 03",
         "WARNING: HandShake, client signiture does not match!"},
        {"high version byte", 0x80, true, "DEBUG: HandShake: Type Answer   : FFFFFF80",
         "WARNING: HandShake: Type mismatch: client sent 3, server answered -128"},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        HandshakeOptions opt;
        opt.version = c.version;
        opt.echo = c.echo;
        server.Accept().Handshake(opt);
        server.Start();
        CapturedLog log;
        CRTMP rtmp;
        ASSERT_TRUE(AttachSocket(rtmp, server.Port()));
        EXPECT_TRUE(rtmp.HandShake());
        ASSERT_TRUE(server.Wait(kScriptWait)) << server.Error();
        ConnectionRecord rec = server.Connection(0);

        ASSERT_EQ(rec.c0c1.size(), 1537u);
        EXPECT_EQ(rec.c0c1[0], 0x03);
        EXPECT_EQ(ToHex(rec.c0c1.substr(5, 4)), "00 00 00 00");
        // The client answers with the server's own block, echo or not.
        EXPECT_EQ(rec.c2, rec.s1);
        // Nothing is sent between C1 and C2.
        EXPECT_EQ(rec.all.size(), 1537u + 1536u);

        std::string text = log.Text();
        EXPECT_NE(text.find(c.versionLine), std::string::npos) << text;
        EXPECT_NE(text.find("DEBUG: HandShake: Server Uptime : 74565"), std::string::npos) << text;
        EXPECT_NE(text.find("DEBUG: HandShake: FMS Version   : 3.5.1.1"), std::string::npos)
            << text;
        if (c.warning)
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    }
}

TEST(HandShake, ServerClosingAfterVersionByteFailsWithoutHandshakeMessage) {
    ScriptedServer server;
    server.Accept().Expect(1537).Send(Hex("03")).Close();
    server.Start();
    CapturedLog log;
    CRTMP rtmp;
    ASSERT_TRUE(AttachSocket(rtmp, server.Port()));
    EXPECT_FALSE(rtmp.HandShake());
    EXPECT_FALSE(rtmp.IsConnected());
    ASSERT_TRUE(server.Wait(kScriptWait)) << server.Error();
    std::string text = log.Text();
    EXPECT_NE(text.find("DEBUG: ReadN, RTMP socket closed by server"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    EXPECT_EQ(text.find("Server Uptime"), std::string::npos) << text;
}

} // namespace
