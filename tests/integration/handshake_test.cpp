// The plain handshake against scripted servers: block sizes and layout, the echo of the
// server's block, and the warnings that do not stop it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;

namespace {

struct HandshakeCase {
    const char *name;
    // The server's first byte. It is logged as a signed char, so 0x80 appears as FFFFFF80 in hex
    // and as -128 in decimal.
    uint8_t version;
    // Whether the server's last block repeats what the client sent; false gives the signature
    // warning.
    bool echo;
    const char *versionLine;
    const char *warning; // nullptr: no WARNING line at all
};

// A wrong version or a wrong echo is only logged: HandShake returns true in every case here.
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
        // A new session for each case keeps the log and connection 0 free of what earlier cases
        // left.
        ScriptedSession s;
        HandshakeOptions opt;
        opt.version = c.version;
        opt.echo = c.echo;
        s.server.Accept().Handshake(opt);
        ASSERT_TRUE(s.Attach());
        EXPECT_TRUE(s.rtmp.HandShake());
        // The record is read only once the script has ended, so that it holds all the client sent.
        ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
        ConnectionRecord rec = s.server.Connection(0);

        // One version byte and a block of 1536. The zeros checked below start at 5, after the
        // version byte and the four-byte clock.
        ASSERT_EQ(rec.c0c1.size(), 1537u);
        EXPECT_EQ(rec.c0c1[0], 0x03);
        EXPECT_EQ(ToHex(rec.c0c1.substr(5, 4)), "00 00 00 00");
        // The client answers with the server's own block, echo or not.
        EXPECT_EQ(rec.c2, rec.s1);
        // Nothing is sent between C1 and C2.
        EXPECT_EQ(rec.all.size(), 1537u + 1536u);

        std::string text = s.log.Text();
        EXPECT_NE(text.find(c.versionLine), std::string::npos) << text;
        // This test sets neither the uptime nor the server version, so both expected values are
        // the defaults of HandshakeOptions and must change with them.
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
    ScriptedSession s;
    // The server reads the whole client block first, so the failure comes while the client reads
    // the server's block and not while it is still sending.
    s.server.Accept().Expect(1537).Send(Hex("03")).Close();
    ASSERT_TRUE(s.Attach());
    EXPECT_FALSE(s.rtmp.HandShake());
    // The failed read also closes the session, so the caller is not left with a half-open
    // connection.
    EXPECT_FALSE(s.rtmp.IsConnected());
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    std::string text = s.log.Text();
    EXPECT_NE(text.find("DEBUG: ReadN, RTMP socket closed by server"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    EXPECT_EQ(text.find("Server Uptime"), std::string::npos) << text;
}

} // namespace

namespace {

// The client block: version, the session clock, four zeros, then one rand() byte each.
// The server's uptime and version bytes are printed signed.
TEST(HandShake, ClientBlockLayoutAndSignedServerFields) {
    ScriptedSession s;
    HandshakeOptions opt;
    // The top bit is set, so the value prints as -2. The version bytes are signed one by one: 0x80
    // gives -128 and 0xFF gives -1, while 0x7F stays 127.
    opt.uptime = 0xFFFFFFFE;
    opt.serverVersion[0] = 0x80;
    opt.serverVersion[1] = 0xFF;
    opt.serverVersion[2] = 0x7F;
    opt.serverVersion[3] = 0x00;
    s.server.Accept().Handshake(opt);
    ASSERT_TRUE(s.Attach());
    // Seeding here and again below replays the same sequence, which holds only as long as nothing
    // else calls rand() before the client fills its block.
    srand(12345);
    // The two readings bracket the clock value in the block, so no exact time has to be known.
    const int before = RTMP_LIB::GetTime();
    EXPECT_TRUE(s.rtmp.HandShake());
    const int after = RTMP_LIB::GetTime();
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    // Drops the version byte, so the offsets below count from the start of the block.
    const std::string c1 = s.server.Connection(0).c0c1.substr(1);

    const int clock = CRTMP::ReadInt32(c1.data());
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, after);
    EXPECT_EQ(ToHex(c1.substr(4, 4)), "00 00 00 00");
    srand(12345);
    std::string filler;
    // 1536 less four bytes of clock and four zeros leaves 1528, one draw for each byte in order.
    for (int i = 0; i < 1528; i++)
        filler.push_back((char)(rand() & 0xff));
    EXPECT_EQ(ToHex(c1.substr(8)), ToHex(filler));

    EXPECT_TRUE(s.log.Has("DEBUG: HandShake: Server Uptime : -2")) << s.log.Text();
    EXPECT_TRUE(s.log.Has("DEBUG: HandShake: FMS Version   : -128.-1.127.0")) << s.log.Text();
}

} // namespace
