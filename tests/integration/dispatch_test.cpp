// The session's reactions to what a server sends, driven through GetNextMediaPacket
// against the scripted loopback server. What the client sent is read back with the
// server's own chunk parser; log lines are captured from the log stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "rtmp/rtmp.h"
#include "support/flv_reader.h"
#include "support/play_script.h"
#include "support/scripted_server.h"
#include "support/session_harness.h"

using namespace ktest;
using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

namespace {

// Plays scripted server messages to a real client session and checks the media handed out, the
// replies sent and the lines logged. A test queues the whole script first, then connects, then
// pulls packets with Next or Drain; replies and control messages are handled during those pulls,
// so nothing is answered until the test reads. SentAfterConnect waits for the script to end and
// returns what the client wrote, which Describe turns into comparable text. Most scripts end with
// Close, since that is what lets Drain finish.
constexpr long kClientTimeoutSeconds = 3;
const char kPlaypath[] = "stream";

// A copy of one packet handed out, kept independent of the RTMPPacket so that results can be
// collected and compared after the session has ended.
struct Media {
    uint8_t type;
    uint32_t timestamp;
    std::string body;
};

// One client session against one script; either side gives up after 3 s of silence.
struct Session : ScriptedSession {
    Session() { server.SetStepTimeout(std::chrono::seconds(3)); }

    // The script every case starts with: the client connects and sends connect.
    ScriptedServer &Script() { return UpToConnect(server); }

    // Hides the base class's Connect and fills in the address and app shared by these tests. It
    // returns once the connect command is sent; the server's reply is not handled until the first
    // Next or Drain.
    bool Connect(const char *playpath = kPlaypath, double seek = 0.0, bool live = false) {
        ConnectParams p;
        p.playpath = playpath;
        p.tcUrl = "rtmp://127.0.0.1/app";
        p.app = "app";
        p.seekTime = seek;
        p.live = live;
        p.timeout = kClientTimeoutSeconds;
        return ScriptedSession::Connect(p);
    }

    // Returns false once the session hands out nothing more and leaves *media untouched in that
    // case.
    bool Next(Media *media) {
        RTMPPacket packet;
        if (!rtmp.GetNextMediaPacket(packet))
            return false;
        media->type = packet.m_nPacketType;
        media->timestamp = packet.m_nTimeStamp;
        // The explicit length keeps zero bytes inside the body. A null body is replaced by an
        // empty literal, which fits a size of 0.
        media->body.assign(packet.m_body ? packet.m_body : "", packet.m_nBodySize);
        return true;
    }

    // Everything handed out until the session ends.
    std::vector<Media> Drain() {
        std::vector<Media> all;
        Media m;
        // The cap is tested before the read, so a session that failed to end would stop the loop
        // at 1000 packets instead of hanging the test.
        while (all.size() < 1000 && Next(&m))
            all.push_back(m);
        return all;
    }

    // The client's messages after connect, once the script has ended.
    std::vector<ParsedMessage> SentAfterConnect() {
        // Waiting first matters: the list is complete only when the script has run to its end, and
        // a script failure is reported here with the server's own error text.
        EXPECT_TRUE(server.Wait(kScriptWait)) << server.Error();
        // Without a connection there is no record to index, so the caller gets an empty list and
        // fails on its own comparison.
        if (server.ConnectionCount() == 0)
            return {};
        std::vector<ParsedMessage> all = server.Connection(0).messages;
        EXPECT_FALSE(all.empty());
        // The connect command is checked by name and removed, so index 0 in the tests is the
        // client's first reaction to the server. The guard keeps a failed expectation from
        // indexing an empty vector.
        if (!all.empty()) {
            EXPECT_EQ(all[0].InvokeName(), "connect");
            all.erase(all.begin());
        }
        return all;
    }
};

// A message as the tests compare it: type, channel and body in hex.
std::string Describe(const ParsedMessage &m) {
    // The longest prefix, with an 11-character channel number, takes 24 characters and the
    // terminator, so 32 bytes are enough. Timestamp, stream id and header format are left out;
    // tests that depend on them check them separately.
    char head[32];
    snprintf(head, sizeof head, "type %02X ch %d: ", m.type, m.channel);
    return head + ToHex(m.body);
}
// Builds the expected text through the same formatter as the received messages, so the two sides
// cannot differ in layout alone.
std::string Describe(uint8_t type, int channel, const std::string &body) {
    ParsedMessage m;
    m.type = type;
    m.channel = channel;
    m.body = body;
    return Describe(m);
}
// Keeps the order of the messages, so comparing two lists checks order, count and content at once,
// and a failure prints both lists.
std::vector<std::string> DescribeAll(const std::vector<ParsedMessage> &msgs) {
    std::vector<std::string> out;
    for (const ParsedMessage &m : msgs)
        out.push_back(Describe(m));
    return out;
}

// The transaction number is deliberately not 2: replies are matched by order alone.
std::string CreateStreamReply(double streamId) {
    return CreateStreamResult(streamId, 7);
}
// The replies up to play, and the buffer-length ping after play read.
PlayScript Replies(double streamId, int chunkSize = 128) {
    // The chunk size must be the one in force when these replies are sent, or the client would
    // split the stream at the wrong places. With readPing set, the script also reads the ping that
    // follows play before it goes on.
    PlayScript script;
    script.chunkSize = chunkSize;
    script.createStreamReply = CreateStreamReply(streamId);
    script.readPing = true;
    return script;
}
std::string OnStatus(const std::string &code) {
    return OnStatusBody(code, "scripted");
}
// Used as a marker as well as media: when it is handed out, the session survived whatever was sent
// before it. Its timestamp is 1000. A chunk size other than 128 has to match what the client was
// told earlier in the same script.
std::string AudioMessage(const std::string &body, int chunkSize = 128) {
    return Message(0, 4, 1000, kAudio, 1, body, chunkSize);
}
// Uses channel 2 and stream 0, which RTMP reserves for protocol control messages.
std::string ControlMessage(uint8_t type, const std::string &body) {
    return Message(0, 2, 0, type, 0, body);
}
// A ping the client must answer: its response marks that everything sent before
// the fence has been handled.
std::string Fence() {
    return PingMessage(6, 0xFEED);
}
// The answer to Fence: type 6 becomes 7 and the four value bytes come back unchanged.
const char kFenceAnswer[] = "00 07 00 00 FE ED";

// This message and the ping below are the client's first two reactions to the connect reply, ahead
// of createStream. That is why createStream is found at index 2 in the tests that answer connect.
const char kServerBWBody[] = "00 13 12 D0";
// Has the layout of the ping after play, which ends in the buffer length. Here the last four bytes
// are 300 whatever was passed to SetBufferMS, as the case with 36000000 shows.
const char kConnectPingBody[] = "00 03 00 00 00 00 00 00 01 2C";

// The transaction number 2 is what the client sends. The scripted reply carries 7 and is accepted
// all the same.
std::string CreateStreamBody() {
    return amf0::String("createStream") + amf0::Number(2) + amf0::Null();
}
// Play goes out with transaction number 0. The start value is a plain number that may be negative:
// live playback sends -1000.
std::string PlayBody(const std::string &playpath, double start) {
    return amf0::String("play") + amf0::Number(0) + amf0::Null() + amf0::String(playpath) +
           amf0::Number(start);
}

// ---- The command exchange up to play ----

struct ExchangeCase {
    const char *name;
    bool live;
    double seek;
    // A double because AMF0 numbers are doubles on the wire. The client cuts the fraction off
    // toward zero, so 1.9 gives 1 and -1.5 gives -1 in the next field.
    double streamIdSent;
    int streamId;
    // The start value expected in play: the seek time for a recording, 0 where the seek is
    // negative, and -1000 for live whatever seek was given.
    double start;
    int bufferMs;
};

// Follows the full command exchange and compares the complete list of client messages, so an
// extra, missing or reordered message fails as surely as a wrong body.
TEST(Dispatch, RepliesDriveTheCommandExchangeUpToPlay) {
    const ExchangeCase cases[] = {
        {"recorded from the start", false, 0.0, 1.0, 1, 0.0, 36000000},
        {"recorded, resumed at 5 s", false, 5000.0, 1.9, 1, 5000.0, 300},
        {"recorded, negative seek", false, -3.0, -1.5, -1, 0.0, 1000},
        {"live ignores the seek", true, 5000.0, 5.0, 5, -1000.0, 300},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        RepliesUpToPlay(s.Script(), Replies(c.streamIdSent)).Close();
        // Has to be set before the replies are handled, because the ping sent after play reads it.
        s.rtmp.SetBufferMS(c.bufferMs);
        ASSERT_TRUE(s.Connect(kPlaypath, c.seek, c.live));
        EXPECT_TRUE(s.Drain().empty());
        EXPECT_EQ(s.rtmp.m_nStreamId, c.streamId);

        std::vector<std::string> want = {
            Describe(kServerBW, 2, Hex(kServerBWBody)),
            Describe(kPing, 2, Hex(kConnectPingBody)),
            Describe(kInvoke, 3, CreateStreamBody()),
        };
        // Only live playback subscribes. The extra command goes out after createStream is answered
        // or sent, and before play, so it shifts play's position in the list by one.
        if (c.live)
            want.push_back(Describe(kInvoke, 3,
                                    amf0::String("FCSubscribe") + amf0::Number(0) + amf0::Null() +
                                        amf0::String(kPlaypath)));
        want.push_back(Describe(kInvoke, 8, PlayBody(kPlaypath, c.start)));
        // Only the last four bytes depend on the case. The leading six are expected unchanged even
        // where the stream id is 5 or -1.
        want.push_back(Describe(kPing, 2, Hex("00 03 00 00 00 01") + Be32((uint32_t)c.bufferMs)));

        std::vector<ParsedMessage> sent = s.SentAfterConnect();
        EXPECT_EQ(DescribeAll(sent), want);
        for (const ParsedMessage &m : sent) {
            // The body comparison does not cover the message header. Play must use the full
            // header, format 0, because that is the only RTMP chunk header that carries a stream
            // id; an id of -1 appears there as its unsigned 32-bit value.
            if (m.InvokeName() == "play") {
                EXPECT_EQ(m.firstFmt, 0);
                EXPECT_EQ(m.streamId, (uint32_t)c.streamId);
            }
        }
        // The log names the call that each reply was matched to, which shows that the queue was
        // emptied in the order the calls were made.
        EXPECT_TRUE(
            s.log.HasLine("DEBUG", "HandleInvoke, received result for method call <connect>"));
        EXPECT_TRUE(
            s.log.HasLine("DEBUG", "HandleInvoke, received result for method call <createStream>"));
    }
}

// After play our oldest waiting call is "play"; one more reply takes it, and a reply
// beyond that has no call to answer.
TEST(Dispatch, ResultWithNoCallWaitingIsLoggedAndIgnored) {
    Session s;
    // The same result is sent twice. The first takes "play" off the queue; the second finds the
    // queue empty and must only cause the warning.
    std::string result = amf0::String("_result") + amf0::Number(9) + amf0::Null();
    RepliesUpToPlay(s.Script(), Replies(1))
        .Send(InvokeMessage(result) + InvokeMessage(result) + AudioMessage("\xAF\x01") + Fence())
        .ReadUntilMessage(kPing)
        .Close();
    ASSERT_TRUE(s.Connect());
    std::vector<Media> media = s.Drain();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].type, kAudio);
    EXPECT_TRUE(s.rtmp.m_vecMethodCalls.empty());

    std::vector<ParsedMessage> sent = s.SentAfterConnect();
    // Two messages after the connect reply, then createStream, play and the buffer ping make five,
    // so the answer to the fence is the sixth, at index 5. It proves that the client went on after
    // the stray result.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(Describe(sent[5]), Describe(kPing, 2, Hex(kFenceAnswer)));
    EXPECT_TRUE(s.log.HasLine("DEBUG", "HandleInvoke, received result for method call <play>"));
    EXPECT_TRUE(s.log.HasLine(
        "WARNING", "HandleInvoke, received result with no method call waiting, ignoring"));
}

// The check is sent before connect is answered, so the client has to reply while its own first
// call is still waiting.
TEST(Dispatch, BandwidthCheckIsAnsweredWithAResult) {
    Session s;
    s.Script()
        .Send(InvokeMessage(amf0::String("_onbwcheck") + amf0::Number(3) + amf0::Null()))
        .ReadUntilInvoke("_result")
        .Send(InvokeMessage(ConnectResult()))
        .ReadUntilInvoke("createStream")
        .Close();
    ASSERT_TRUE(s.Connect());
    s.Drain();
    // The script's first request is the bandwidth check, so the client's first message after
    // connect is the answer to it.
    std::vector<ParsedMessage> sent = s.SentAfterConnect();
    ASSERT_GE(sent.size(), 1u);
    const ParsedMessage &answer = sent[0];
    EXPECT_EQ(answer.type, kInvoke);
    EXPECT_EQ(answer.channel, 3);
    EXPECT_EQ(answer.timestampField, 0u);
    // "_result", the clock as the transaction number, null, the counter 0.
    std::string head = amf0::String("_result") + std::string(1, '\0');
    std::string tail = amf0::Null() + amf0::Number(0);
    // The 8 bytes in the middle are the clock value, which a test cannot predict, so only the
    // length and the parts around it are compared: 11 bytes of head, 8 of clock and 10 of tail, 29
    // in total.
    ASSERT_EQ(answer.body.size(), head.size() + 8 + tail.size());
    EXPECT_EQ(ToHex(answer.body.substr(0, head.size())), ToHex(head));
    EXPECT_EQ(ToHex(answer.body.substr(head.size() + 8)), ToHex(tail));
    // The answer took its place in the queue after connect, so the connect reply still
    // went to connect.
    EXPECT_TRUE(s.log.HasLine("DEBUG", "HandleInvoke, received result for method call <connect>"));
}

// A flex message is an invoke behind one leading byte, whatever that byte holds.
TEST(Dispatch, FlexMessageIsHandledFromItsSecondByte) {
    for (char lead : {'\x00', '\x02', '\xFF'}) {
        // The cast through unsigned char makes the trace show 255 rather than -1 for the last lead
        // byte where char is signed.
        SCOPED_TRACE((int)(unsigned char)lead);
        Session s;
        s.Script()
            .Send(Message(0, 3, 0, 0x11, 0, std::string(1, lead) + ConnectResult()))
            .ReadUntilInvoke("createStream")
            .Close();
        ASSERT_TRUE(s.Connect());
        s.Drain();
        std::vector<ParsedMessage> sent = s.SentAfterConnect();
        // The two messages that follow a connect reply and then createStream: the wrapped reply
        // had the same effect as a plain invoke.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(Describe(sent[2]), Describe(kInvoke, 3, CreateStreamBody()));
        char line[96];
        // The logged size counts the lead byte, hence the 1 added to the length of the reply.
        snprintf(line, sizeof line,
                 "GetNextMediaPacket, flex message, size %zu bytes, not fully supported",
                 ConnectResult().size() + 1);
        EXPECT_TRUE(s.log.HasLine("DEBUG", line));
    }
}

// ---- Invokes that end the session, or do not ----

struct InvokeCase {
    const char *name;
    std::string body;
    // True when the invoke must end the session before the audio message sent behind it is handed
    // out.
    bool closes;
    const char *level;
    const char *line;
};

// Status codes are matched exactly, including case: "NetStream.Play.Stop" ends the session and
// "netstream.play.stop" does not. An _error reply is logged and playback goes on, while close ends
// the session.
TEST(Dispatch, FinalStatusErrorAndCloseInvokes) {
    const InvokeCase cases[] = {
        {"stop", OnStatus("NetStream.Play.Stop"), true, "DEBUG",
         "HandleInvoke, onStatus: NetStream.Play.Stop"},
        {"failed", OnStatus("NetStream.Failed"), true, "DEBUG",
         "HandleInvoke, onStatus: NetStream.Failed"},
        {"play failed", OnStatus("NetStream.Play.Failed"), true, "DEBUG",
         "HandleInvoke, onStatus: NetStream.Play.Failed"},
        {"not found", OnStatus("NetStream.Play.StreamNotFound"), true, "DEBUG",
         "HandleInvoke, onStatus: NetStream.Play.StreamNotFound"},
        {"invalid app", OnStatus("NetConnection.Connect.InvalidApp"), true, "DEBUG",
         "HandleInvoke, onStatus: NetConnection.Connect.InvalidApp"},
        {"start goes on", OnStatus("NetStream.Play.Start"), false, "DEBUG",
         "HandleInvoke, onStatus: NetStream.Play.Start"},
        {"case matters", OnStatus("netstream.play.stop"), false, "DEBUG",
         "HandleInvoke, onStatus: netstream.play.stop"},
        {"no info object", amf0::String("onStatus") + amf0::Number(0) + amf0::Null(), false,
         "DEBUG", "HandleInvoke, onStatus: "},
        {"error goes on",
         amf0::String("_error") + amf0::Number(1) + amf0::Null() +
             amf0::Object({{"code", amf0::String("NetConnection.Call.Failed")}}),
         false, "ERROR", "rtmp server sent error"},
        {"close", amf0::String("close") + amf0::Number(0) + amf0::Null(), true, "ERROR",
         "rtmp server requested close"},
        {"other method", amf0::String("onBWDone") + amf0::Number(0) + amf0::Null(), false, "DEBUG",
         "HandleInvoke, server invoking <onBWDone>"},
    };
    for (const InvokeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // The invoke and the audio go out together, so a session that closes does so with media
        // already sent behind the invoke. That tells a real close from a mere lack of data.
        s.Script().Send(InvokeMessage(c.body) + AudioMessage("\xAF\x01\x02")).Close();
        ASSERT_TRUE(s.Connect());
        Media m;
        bool gotMedia = s.Next(&m);
        EXPECT_EQ(gotMedia, !c.closes);
        if (c.closes) {
            EXPECT_FALSE(s.rtmp.IsConnected());
            // A closed session answers at once, without reading.
            EXPECT_FALSE(s.Next(&m));
        } else {
            EXPECT_EQ(m.type, kAudio);
            // The first media packet sets this flag; the invoke itself is not what the test relies
            // on.
            EXPECT_TRUE(s.rtmp.m_bPlaying);
        }
        EXPECT_TRUE(s.log.HasLine(c.level, c.line)) << s.log.Text();
        // "_error" does not answer connect: it stays waiting.
        EXPECT_EQ(s.rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
        // Reads on to the server's close, so the client side is finished before the script's
        // result is checked.
        s.Drain();
        EXPECT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    }
}

// A malformed body and the line it must cause. The type selects the path: a plain invoke is
// decoded from its first byte, a flex message from its second.
struct BadInvokeCase {
    const char *name;
    uint8_t type;
    const char *bodyHex;
    const char *level;
    const char *line;
};

// Two failures are told apart. A body that does not begin with a string gives a warning; one that
// does but cannot be decoded gives an error. In "string overruns" the length says 7 and only 3
// bytes follow. A flex message holding just its lead byte leaves an empty invoke and gets the same
// warning as one.
TEST(Dispatch, MalformedInvokesAreDropped) {
    const BadInvokeCase cases[] = {
        {"empty invoke", kInvoke, "", "WARNING",
         "HandleInvoke, Sanity failed. no string method in invoke packet"},
        {"number first", kInvoke, "00 3F F0 00 00 00 00 00 00", "WARNING",
         "HandleInvoke, Sanity failed. no string method in invoke packet"},
        {"empty flex message", 0x11, "", "WARNING",
         "HandleInvoke, Sanity failed. no string method in invoke packet"},
        {"flex lead byte only", 0x11, "02", "WARNING",
         "HandleInvoke, Sanity failed. no string method in invoke packet"},
        {"string overruns", kInvoke, "02 00 07 5F 72 65", "ERROR",
         "HandleInvoke, error decoding invoke packet"},
    };
    for (const BadInvokeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.Script().Send(Message(0, 3, 0, c.type, 0, Hex(c.bodyHex)) + AudioMessage("\xAF")).Close();
        ASSERT_TRUE(s.Connect());
        std::vector<Media> media = s.Drain();
        // The audio behind the malformed message is still handed out, so the bad invoke was
        // dropped without closing the session or losing its place in the stream.
        ASSERT_EQ(media.size(), 1u);
        EXPECT_EQ(media[0].type, kAudio);
        EXPECT_TRUE(s.log.HasLine(c.level, c.line)) << s.log.Text();
        EXPECT_EQ(s.rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
    }
}

// ---- Pings ----

struct PingCase {
    const char *name;
    const char *bodyHex;
    const char *answerHex; // "" for no answer
    // The type is logged as -1 when the body is shorter than the two bytes that hold it.
    const char *line;
};

// A request is answered only when type and value are complete, which takes 6 bytes: a 5-byte
// request gets no answer, and a 7-byte one is answered with 6, without its extra byte. The type is
// read as a signed 16-bit number, so FF FE is logged as -2.
TEST(Dispatch, PingRequestsAreAnsweredWithTheirValue) {
    const PingCase cases[] = {
        {"request", "00 06 00 00 30 39", "00 07 00 00 30 39",
         "HandlePing, received ping. type: 6, len: 6"},
        {"request with extra bytes", "00 06 DE AD BE EF 00", "00 07 DE AD BE EF",
         "HandlePing, received ping. type: 6, len: 7"},
        {"request of 5 bytes", "00 06 00 00 30", "", "HandlePing, received ping. type: 6, len: 5"},
        {"empty", "", "", "HandlePing, received ping. type: -1, len: 0"},
        {"one byte", "06", "", "HandlePing, received ping. type: -1, len: 1"},
        {"stream begin", "00 00 00 00 00 01", "", "HandlePing, received ping. type: 0, len: 6"},
        {"negative type", "FF FE 00 00 00 01", "", "HandlePing, received ping. type: -2, len: 6"},
        {"swf verification", "00 1A 00 00", "", "HandlePing, received ping. type: 26, len: 4"},
    };
    for (const PingCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.Script().Send(ControlMessage(kPing, Hex(c.bodyHex)) + Fence()).ReadUntilMessage(kPing);
        // The fence's answer is read in every case. A ping that gets its own answer needs one more
        // read, or the server would close before the second one arrived.
        if (*c.answerHex)
            s.server.ReadUntilMessage(kPing);
        s.server.Close();
        ASSERT_TRUE(s.Connect());
        EXPECT_TRUE(s.Drain().empty());

        std::vector<std::string> want;
        // The ping's own answer must come before the fence's, since the client handles messages in
        // the order they were sent.
        if (*c.answerHex)
            want.push_back(Describe(kPing, 2, Hex(c.answerHex)));
        want.push_back(Describe(kPing, 2, Hex(kFenceAnswer)));
        std::vector<ParsedMessage> sent = s.SentAfterConnect();
        EXPECT_EQ(DescribeAll(sent), want);
        // The first message on channel 2 asks for, and gets, the 8-byte header.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].firstFmt, 1);
        EXPECT_TRUE(s.log.HasLine("DEBUG", c.line)) << s.log.Text();
    }
}

// The table above shows that a ping of this type gets no answer; this test adds the two lines that
// the refusal leaves in the log.
TEST(Dispatch, SwfVerificationPingIsRefusedWithAWarning) {
    Session s;
    s.Script().Send(ControlMessage(kPing, Hex("00 1A 00 00 00 00"))).Close();
    ASSERT_TRUE(s.Connect());
    s.Drain();
    EXPECT_TRUE(s.log.HasLine("DEBUG", "HandlePing, SWFVerification ping received: "));
    EXPECT_TRUE(
        s.log.HasLine("WARNING", "HandlePing: Ignoring unsupported SWFVerification request"));
}

// ---- Chunk size ----

struct ChunkSizeCase {
    const char *name;
    // The raw message body, so a case can also give a length other than 4.
    const char *bodyHex;
    int chunkSize; // in force afterwards, for reading and for writing invokes
    const char *level;
    const char *line; // nullptr: the message logs nothing of its own
};

// The size is read as a signed 32-bit number. Zero and negative values are refused and 128 stays
// in force; 7F FF FF FF is accepted but capped at 16777215, the largest length a 24-bit message
// size can express. A 3-byte body is too short to be read and changes nothing.
TEST(Dispatch, ChunkSizeGovernsReadingAndWritingOrIsRefused) {
    const ChunkSizeCase cases[] = {
        {"4096", "00 00 10 00", 4096, "DEBUG",
         "HandleChangeChunkSize, received: chunk size change to 4096"},
        {"below the default", "00 00 00 40", 64, "DEBUG",
         "HandleChangeChunkSize, received: chunk size change to 64"},
        {"zero refused", "00 00 00 00", 128, "WARNING",
         "HandleChangeChunkSize, refused chunk size 0, keeping 128"},
        {"minus one refused", "FF FF FF FF", 128, "WARNING",
         "HandleChangeChunkSize, refused chunk size -1, keeping 128"},
        {"largest signed, capped", "7F FF FF FF", 16777215, "DEBUG",
         "HandleChangeChunkSize, received: chunk size change to 16777215"},
        {"3-byte body ignored", "00 10 00", 128, nullptr, nullptr},
    };
    // A play path long enough that play needs three chunks at 128.
    const std::string playpath(300, 'p');
    // At 128 the audio takes three chunks of 128, 128 and 44 bytes; at 64 it takes five; at 4096
    // just one. A client using the wrong size would therefore mix chunk headers into the body.
    const std::string audio(300, '\x5A');
    for (const ChunkSizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // The audio follows in the same send and is already cut at the new size, so the change has
        // to apply from the very next message. The server's parser is switched at this point too,
        // before it reads what the client writes next.
        s.Script()
            .Send(ControlMessage(kChunkSize, Hex(c.bodyHex)) + AudioMessage(audio, c.chunkSize))
            .ParseChunkSize(c.chunkSize);
        // Adds to s.server directly, because Script() would queue the accept and connect steps a
        // second time.
        RepliesUpToPlay(s.server, Replies(1, c.chunkSize)).Close();
        ASSERT_TRUE(s.Connect(playpath.c_str()));
        Media m;
        // This one call takes in the chunk size message first and then returns the audio behind
        // it.
        ASSERT_TRUE(s.Next(&m));
        EXPECT_EQ(m.type, kAudio);
        EXPECT_EQ(m.body, audio);
        EXPECT_EQ(s.rtmp.m_nChunkSize, c.chunkSize);
        EXPECT_TRUE(s.Drain().empty());

        std::vector<ParsedMessage> sent = s.SentAfterConnect();
        ASSERT_EQ(sent.size(), 5u);
        // Play's body is 329 bytes here, so it goes out in chunks of 128, 128 and 73 at the
        // default size. The server can only rebuild it if the client writes with the same size
        // that it reads with.
        EXPECT_EQ(Describe(sent[3]), Describe(kInvoke, 8, PlayBody(playpath, 0.0)));
        std::string text = s.log.Text();
        // The short body logs nothing, so that case checks instead that the handler left no line
        // whatsoever.
        if (c.line) {
            EXPECT_TRUE(s.log.HasLine(c.level, c.line)) << text;
        } else {
            EXPECT_EQ(text.find("HandleChangeChunkSize"), std::string::npos) << text;
        }
    }
}

// ---- Types handed out, logged or dropped ----

struct TypeCase {
    // The message type as sent. Unknown ones appear in the log as two lowercase hex digits, so
    // 0x0A is expected as 0x0a.
    uint8_t type;
    const char *line;
};

// Known but unhandled types and unknown ones are treated alike: one debug line, no packet handed
// out and no reply.
TEST(Dispatch, ControlAndUnknownTypesAreLoggedAndDropped) {
    const TypeCase cases[] = {
        {0x00, "GetNextMediaPacket, unknown packet type received: 0x00"},
        {0x02, "GetNextMediaPacket, unknown packet type received: 0x02"},
        {0x07, "GetNextMediaPacket, unknown packet type received: 0x07"},
        {0x0A, "GetNextMediaPacket, unknown packet type received: 0x0a"},
        {0x15, "GetNextMediaPacket, unknown packet type received: 0x15"},
        {0x17, "GetNextMediaPacket, unknown packet type received: 0x17"},
        {0xFF, "GetNextMediaPacket, unknown packet type received: 0xff"},
        {0x03, "GetNextMediaPacket, received: bytes read report"},
        {0x05, "GetNextMediaPacket, received: server BW"},
        {0x06, "GetNextMediaPacket, received: client BW"},
        {0x0F, "GetNextMediaPacket, flex stream send, size 5 bytes, not supported, ignoring"},
        {0x10, "GetNextMediaPacket, flex shared object, size 5 bytes, not supported, ignoring"},
        {0x13, "GetNextMediaPacket, shared object, not supported, ignoring"},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.line);
        Session s;
        // The same 5-byte body serves for each type, which is where the "size 5 bytes" in two of
        // the expected lines comes from.
        s.Script()
            .Send(Message(0, 5, 0, c.type, 1, Hex("00 00 26 25 A0")) + AudioMessage("\xAF\x01"))
            .Close();
        ASSERT_TRUE(s.Connect());
        std::vector<Media> media = s.Drain();
        ASSERT_EQ(media.size(), 1u);
        EXPECT_EQ(media[0].type, kAudio);
        EXPECT_EQ(media[0].timestamp, 1000u);
        EXPECT_TRUE(s.log.HasLine("DEBUG", c.line)) << s.log.Text();
        // Connect is never answered in this script, so a message from the client could only be a
        // reaction to the type under test.
        EXPECT_TRUE(s.SentAfterConnect().empty());
    }
}

TEST(Dispatch, MediaIsHandedOutWholeAcrossChunks) {
    Session s;
    // 1000 bytes make seven full chunks of 128 and one of 104. The audio's 129 bytes are the
    // smallest body that needs a second chunk.
    std::string video(1000, '\x17');
    video[1] = 1;
    s.Script()
        .Send(Message(0, 6, 40, kVideo, 1, video) + AudioMessage(std::string(129, 'a')))
        .Close();
    ASSERT_TRUE(s.Connect());
    // Connecting alone does not count as playing.
    EXPECT_FALSE(s.rtmp.m_bPlaying);
    std::vector<Media> media = s.Drain();
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].type, kVideo);
    EXPECT_EQ(media[0].timestamp, 40u);
    EXPECT_EQ(media[0].body, video);
    EXPECT_EQ(media[1].type, kAudio);
    EXPECT_EQ(media[1].body, std::string(129, 'a'));
}

// ---- Metadata and the duration ----

struct MetadataCase {
    // The duration of 0.0 means that none was found. Such a case also demands that no "Set
    // duration" line is logged.
    const char *name;
    std::string message; // whole server message(s)
    uint8_t handedOut;   // type of the one message handed out
    double duration;
    const char *level; // a line that must be logged, or nullptr
    const char *line;
};

std::string Notify(const std::string &body) {
    return Message(0, 5, 0, kNotify, 1, body);
}
std::string FlvMessage(const std::string &body) {
    return Message(0, 5, 0, kFlv, 1, body);
}

// The duration is picked up on the way through: the message that carries it is still handed out,
// even when it cannot be decoded.
TEST(Dispatch, MetadataSetsTheDuration) {
    // The duration is not the first property, so finding it takes a search through the array
    // rather than a look at its first entry.
    const std::string meta =
        amf0::String("onMetaData") +
        amf0::EcmaArray({{"width", amf0::Number(320)}, {"duration", amf0::Number(120.5)}});
    // With an object value ahead of it, the 99 is not picked up and the expected duration stays 0.
    const std::string nestedFirst =
        amf0::String("onMetaData") +
        amf0::EcmaArray({{"trackinfo", amf0::Object({{"length", amf0::Number(9)}})},
                         {"duration", amf0::Number(99)}});
    const std::string inObject =
        amf0::String("onMetaData") + amf0::Object({{"duration", amf0::Number(61.25)}});
    // Holds a duration as well, but under another message name, so it must not be used.
    const std::string cuePoint =
        amf0::String("onCuePoint") + amf0::Object({{"duration", amf0::Number(5)}});
    // Two FLV tags in one message: the metadata is found inside the aggregate, and the video tag
    // behind it must not disturb that.
    const std::string aggregate =
        FlvTagBytes(0x12, 0,
                    amf0::String("onMetaData") +
                        amf0::EcmaArray({{"duration", amf0::Number(60)}})) +
        FlvTagBytes(0x09, 40, Hex("17 01 00 00 00 AA BB"));
    std::string overrun = FlvTagBytes(0x12, 0, meta);
    // Dropping the last five bytes makes the aggregate end before its tag does. The session then
    // logs the corruption and sets no duration, yet hands the message out.
    overrun = overrun.substr(0, overrun.size() - 5);

    // The case "last one wins" sends 61.25 and then 120.5 and expects the second. The aggregate of
    // 11 bytes is as long as an FLV tag header and has no data behind it; it is passed over
    // without the corruption warning.
    const MetadataCase cases[] = {
        {"onMetaData", Notify(meta), kNotify, 120.5, "DEBUG", "Set duration: 120.500000"},
        {"nested object first", Notify(nestedFirst), kNotify, 0.0, nullptr, nullptr},
        {"plain object", Notify(inObject), kNotify, 61.25, "DEBUG", "Set duration: 61.250000"},
        {"other data message", Notify(cuePoint), kNotify, 0.0, nullptr, nullptr},
        {"last one wins", Notify(inObject) + Notify(meta), kNotify, 120.5, nullptr, nullptr},
        {"undecodable", Notify(Hex("02 00 0A 6F 6E")), kNotify, 0.0, "ERROR",
         "HandleMetadata, error decoding meta data packet"},
        {"empty notify", Notify(""), kNotify, 0.0, nullptr, nullptr},
        {"in an aggregate", FlvMessage(aggregate), kFlv, 60.0, "DEBUG", "Set duration: 60.000000"},
        {"aggregate overruns", FlvMessage(overrun), kFlv, 0.0, "WARNING", "Stream corrupt?!"},
        {"aggregate of 11 bytes", FlvMessage(Hex("12 00 00 20 00 00 00 00 00 00 00")), kFlv, 0.0,
         nullptr, nullptr},
    };
    for (const MetadataCase &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.Script().Send(c.message).Close();
        ASSERT_TRUE(s.Connect());
        std::vector<Media> media = s.Drain();
        // The check protects back() below. The last packet is the one compared, because "last one
        // wins" hands out two.
        ASSERT_FALSE(media.empty());
        EXPECT_EQ(media.back().type, c.handedOut);
        EXPECT_DOUBLE_EQ(s.rtmp.GetDuration(), c.duration);
        std::string text = s.log.Text();
        if (c.line) {
            EXPECT_TRUE(s.log.HasLine(c.level, c.line)) << text;
        }
        if (c.duration == 0.0) {
            EXPECT_EQ(text.find("Set duration"), std::string::npos) << text;
        }
        // The warning must appear in exactly one case, which is picked out by its name; renaming
        // that case means changing the text here as well.
        EXPECT_EQ(text.find("Stream corrupt?!") != std::string::npos,
                  std::string(c.name) == "aggregate overruns");
    }
}

// The two inner tags, at 100 and 120 ms, are not split into packets of their own. The caller gets
// a single body, byte for byte as sent, with the timestamp of the outer message.
TEST(Dispatch, AggregateIsHandedOutWhole) {
    Session s;
    std::string body =
        FlvTagBytes(0x08, 100, Hex("AF 01 21 00")) + FlvTagBytes(0x09, 120, Hex("27 01 00"));
    s.Script().Send(Message(0, 5, 100, kFlv, 1, body)).Close();
    ASSERT_TRUE(s.Connect());
    std::vector<Media> media = s.Drain();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(ToHex(media[0].body), ToHex(body));
    EXPECT_EQ(media[0].timestamp, 100u);
}

} // namespace
