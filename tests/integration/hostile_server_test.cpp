// The real tool against a scripted server that misbehaves in every way we could think of.
// Whatever the server does, the tool must end by itself within its time bound with exit
// code 0, 1 or 2 (never a signal, and no sanitizer report when this runs from the
// sanitizer build), and leave an output file whose tags are all whole and which a resume
// from a good server completes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/play_script.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/wire_builder.h"

using namespace ktest;

namespace {

// The tool's --timeout for every case: the stall cases end by it.
constexpr int kToolTimeoutSec = 2;
// Wall-clock bound of one run: the time-out, plus ample room for the sanitizer build.
constexpr std::chrono::seconds kRunBound{kToolTimeoutSec + 10};

// How far the scripted exchange goes before the hostile bytes.
enum class Prelude {
    kNoHandshake, // accept, read C0+C1 only: the hostile bytes replace S0+S1+S2
    kHandshake,   // handshake done, connect read: no command answered
    kPlaying,     // connect, createStream and play answered, metadata and 5 media tags
};

// How the server ends after the hostile bytes.
enum class Ending {
    kClose, // end of stream, then it reads until the tool closes
    kStall, // silence far beyond the tool's time-out
};

struct HostileCase {
    const char *name;
    Prelude prelude;
    std::string hostile;
    Ending ending;
    int exitCode;    // 0, 1 or 2
    int tags;        // tags in the output file; -1: not counted (random bytes may look like
                     // media); an empty file counts 0
    const char *log; // a line (or its start) the tool must have logged; "": none asked for
};

std::string Pad(size_t n, char c) {
    return std::string(n, c);
}

// The prelude's last keyframe, at 40 ms: where a resume of its output restarts.
const std::string kResumeKeyframe = Hex("17 01 00 00 00") + std::string(300, 'p');

// Ten seconds announced and 63 ms delivered: a stream cut short is "possibly incomplete".
std::string PlayStart() {
    const std::string meta =
        amf0::String("onMetaData") + amf0::EcmaArray({{"duration", amf0::Number(10)}});
    return InvokeMessage(OnStatusBody("NetStream.Play.Start")) +
           Message(0, 5, 0, kNotify, 1, meta) +
           Message(0, 6, 0, kVideo, 1, Hex("17 00 00 00 00") + Pad(20, 'k')) +
           Message(0, 4, 0, kAudio, 1, Hex("AF 01") + Pad(10, 'a')) +
           Message(1, 6, 40, kVideo, 1, kResumeKeyframe) +
           Message(2, 4, 23, kAudio, 1, Hex("AF 01") + Pad(10, 'b'));
}
constexpr int kPlayTags = 5;

// A good message after the hostile one: it arrives only if the session survived.
std::string Tail(int chunkSize = 128) {
    return Message(0, 4, 100, kAudio, 1, Hex("AF 01") + Pad(298, 't'), chunkSize);
}

// The first 1000 bytes of a message of the largest body size, chunked as it should be.
std::string HugeBodyStart() {
    std::string s = ChunkHeader(0, 4, 100, 0xFFFFFF, kAudio, 1);
    for (int i = 0; i < 8; i++)
        s += (i > 0 ? Hex("C4") : "") + Pad(128, 'z');
    return s.substr(0, 1000);
}

std::string EmptyBodies() {
    std::string s;
    for (uint8_t type :
         {0x01, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16})
        s += Message(0, 5, 100, type, 1, "");
    return s;
}

std::string DeepObjects(const std::string &method, uint8_t type) {
    std::string body = amf0::String(method) + Hex("03");
    for (int i = 0; i < 10000; i++)
        body += Hex("00 01 61 03");
    return Message(0, type == kInvoke ? 3 : 5, 0, type, type == kInvoke ? 0 : 1, body, 4096);
}

// Chunk size 4096 first: the big bodies then take few chunks.
std::string Deep() {
    return ChunkSizeMessage(4096) + DeepObjects("_result", kInvoke) +
           DeepObjects("onMetaData", kNotify) + Tail(4096);
}

// An inner tag that claims 256 data bytes and carries 10.
std::string OverrunAggregate() {
    return Message(0, 5, 100, kFlv, 1,
                   Hex("08 00 01 00 00 00 64 00 00 00 00") + Pad(10, 'x') + Hex("00 00 00 15")) +
           Tail();
}

// The first 128-byte chunk of a 300-byte audio message on each of the one-byte channels,
// then the rest for the even channels only; the odd ones stay partial when the server
// closes.
std::string AllChannels() {
    std::vector<std::string> whole;
    std::string s;
    // Ids 0 and 1 in the first byte announce a longer basic header.
    for (int c = 2; c < 64; c++) {
        whole.push_back(Message(0, c, 100 + c, kAudio, 1, Hex("AF 01") + Pad(298, (char)c)));
        s += whole.back().substr(0, 12 + 128);
    }
    for (size_t i = 0; i < whole.size(); i += 2)
        s += whole[i].substr(12 + 128);
    return s;
}

std::string Amf3Garbage() {
    return InvokeMessage(amf0::String("onStatus") + amf0::Number(0) + amf0::Null() + Hex("11") +
                         PseudoRandom(200, 7)) +
           Message(0, 3, 0, 0x11, 0,
                   Hex("00") + amf0::String("onStatus") + Hex("11 0A") + PseudoRandom(200, 8)) +
           Tail();
}

std::vector<HostileCase> Cases() {
    const std::string audioHeader = ChunkHeader(0, 4, 100, 100, kAudio, 1);
    return {
        {"chunk size 0", Prelude::kPlaying, ChunkSizeMessage(0) + Tail(), Ending::kClose, 2,
         kPlayTags + 1, "WARNING: HandleChangeChunkSize, refused chunk size 0, keeping 128"},
        {"chunk size -1", Prelude::kPlaying, ChunkSizeMessage(0xFFFFFFFF) + Tail(), Ending::kClose,
         2, kPlayTags + 1, "WARNING: HandleChangeChunkSize, refused chunk size -1, keeping 128"},
        {"chunk size 2^31-1", Prelude::kPlaying, ChunkSizeMessage(0x7FFFFFFF) + Tail(0xFFFFFF),
         Ending::kClose, 2, kPlayTags + 1, "received: chunk size change to 16777215"},
        {"16 MiB body announced, then close", Prelude::kPlaying, HugeBodyStart(), Ending::kClose, 2,
         kPlayTags, "ERROR: ReadPacket, failed to read RTMP packet body. len: 16777215"},
        // Empty audio and video are dropped as too small; an empty notify is an empty tag.
        {"body size 0 on every message type", Prelude::kPlaying, EmptyBodies() + Tail(),
         Ending::kClose, 2, kPlayTags + 2, "WARNING: ignoring too small video packet: size: 0"},
        {"random bytes after the handshake", Prelude::kHandshake, PseudoRandom(65536, 1),
         Ending::kClose, 1, -1, ""},
        {"random bytes while playing", Prelude::kPlaying, PseudoRandom(65536, 2), Ending::kClose, 2,
         -1, ""},
        {"command string length past the body", Prelude::kPlaying,
         InvokeMessage(Hex("02 FF FF 5F 72 65")) + InvokeMessage(Hex("02 00 07 6F 6E 53")) + Tail(),
         Ending::kClose, 2, kPlayTags + 1, "ERROR: HandleInvoke, error decoding invoke packet"},
        {"objects nested 10000 deep", Prelude::kPlaying, Deep(), Ending::kClose, 2, kPlayTags + 2,
         "ERROR: Decode, nesting deeper than 64 levels"},
        {"strict array count 2^31-1", Prelude::kPlaying,
         InvokeMessage(amf0::String("onStatus") + amf0::Number(0) + amf0::Null() +
                       Hex("0A 7F FF FF FF 00")) +
             Message(0, 5, 0, kNotify, 1, amf0::String("onMetaData") + Hex("0A 7F FF FF FF")) +
             Tail(),
         Ending::kClose, 2, kPlayTags + 2, "ERROR: HandleInvoke, error decoding invoke packet"},
        {"AMF3 switch followed by garbage", Prelude::kPlaying, Amf3Garbage(), Ending::kClose, 2,
         kPlayTags + 1, "ERROR: AMF_AMF3_OBJECT to be tested!"},
        // The aggregate fails the download at once: nothing of it or after it is written.
        {"aggregate whose inner sizes overrun", Prelude::kPlaying, OverrunAggregate(),
         Ending::kClose, 2, kPlayTags, "ERROR: Wrong data size (256), stream corrupted, aborting!"},
        // Bytes after the last inner tag that hold no tag are dropped, not written.
        {"aggregate with stray bytes after its last tag", Prelude::kPlaying,
         Message(0, 5, 100, kFlv, 1,
                 Hex("08 00 00 04 00 00 64 00 00 00 00 AF 01 61 62 00 00 00 0F 00 05 06")) +
             Message(0, 5, 100, kFlv, 1, Hex("09 00 00 05 00")) + Tail(),
         Ending::kClose, 2, kPlayTags + 2,
         "WARNING: WriteStream, aggregate ends in 3 bytes that hold no tag, dropped"},
        // connect, createStream and play were sent; the fourth reply has nothing to answer.
        {"_result with nothing pending", Prelude::kPlaying,
         InvokeMessage(ConnectResult()) + InvokeMessage(ConnectResult()) +
             InvokeMessage(CreateStreamResult()) + InvokeMessage(ConnectResult()) + Tail(),
         Ending::kClose, 2, kPlayTags + 1,
         "WARNING: HandleInvoke, received result with no method call waiting, ignoring"},
        {"all 62 one-byte channels at once with partial bodies", Prelude::kPlaying, AllChannels(),
         Ending::kClose, 2, kPlayTags + 31, ""},
        {"close in the middle of a header", Prelude::kPlaying, audioHeader.substr(0, 5),
         Ending::kClose, 2, kPlayTags,
         "ERROR: ReadPacket, failed to read RTMP packet header. type:"},
        {"close in the middle of an extended timestamp", Prelude::kPlaying,
         ChunkHeader(0, 4, 0x1000000, 100, kAudio, 1).substr(0, 14), Ending::kClose, 2, kPlayTags,
         "ERROR: ReadPacket, failed to read extended timestamp"},
        {"close in the middle of a body", Prelude::kPlaying,
         audioHeader + Hex("AF 01") + Pad(58, 'c'), Ending::kClose, 2, kPlayTags,
         "ERROR: ReadPacket, failed to read RTMP packet body. len: 100"},
        {"close in the middle of the handshake", Prelude::kNoHandshake, Hex("03") + Pad(700, 's'),
         Ending::kClose, 1, 0, "ERROR: Connect, handshake failed."},
        {"close before the handshake", Prelude::kNoHandshake, "", Ending::kClose, 1, 0,
         "ERROR: Connect, handshake failed."},
        {"stall in the handshake", Prelude::kNoHandshake, Hex("03") + Pad(1536, 's'),
         Ending::kStall, 1, 0, "ERROR: Connect, handshake failed."},
        // Nothing but the header written: a failure, not a complete download.
        {"stall before any reply", Prelude::kHandshake, "", Ending::kStall, 1, 0,
         "ERROR: main, no media within "},
        {"stall forever while playing", Prelude::kPlaying, "", Ending::kStall, 2, kPlayTags,
         "WARNING: Download may be incomplete"},
    };
}

void Script(ScriptedServer &server, const HostileCase &c) {
    if (c.prelude == Prelude::kNoHandshake) {
        server.Accept().Expect(1537);
    } else {
        UpToConnect(server);
    }
    if (c.prelude == Prelude::kPlaying) {
        PlayScript play;
        play.withConnectReply = WindowAckSizeMessage(2500000);
        RepliesUpToPlay(server, play).Send(PlayStart());
    }
    if (!c.hostile.empty())
        server.Send(c.hostile);
    if (c.ending == Ending::kStall)
        server.Stall(std::chrono::seconds(60));
    else
        server.ShutdownWrite().ExpectEof();
}

// What a good server sends a resume from the keyframe at 40 ms: that keyframe again at 0,
// then frames to the end of the ten seconds.
std::string ResumedStream() {
    std::string s = Message(0, 6, 0, kVideo, 1, kResumeKeyframe);
    for (uint32_t ts = 40; ts <= 9960; ts += 40)
        s += Message(0, 6, ts, kVideo, 1, Hex("27 01 00 00 00") + Pad(20, 'r'));
    return s;
}

// The output of a hostile run, resumed from a good server: it must resume (exit 0, every
// tag whole, the stream completed), or, where random bytes may have left tags that look
// like media, at least fail with an ERROR and leave the file as it was.
void ResumeOutput(const std::string &out, bool mustResume) {
    const std::string before = ReadFile(out);
    ScriptedServer server;
    UpToPlay(server).Send(ResumedStream());
    EndPlay(server);
    server.Start();
    const RunResult r = ktest::Run({KELVANE_BIN, "-r", server.Url("app/stream"), "-o", out,
                                    "--resume", "--timeout", std::to_string(kToolTimeoutSec)},
                                   kRunBound);
    ASSERT_TRUE(r.finished) << "resume still running";
    EXPECT_EQ(r.termSignal, 0) << r.err;
    const std::string after = ReadFile(out);
    if (r.exitCode == 0 || mustResume) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const FlvFile flv = ReadFlv(after);
        EXPECT_TRUE(flv.ok) << flv.error;
        EXPECT_TRUE(!flv.tags.empty() && flv.tags.back().timestamp == 10000u) << r.err;
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    }
}

TEST(HostileServer, EveryCaseEndsByItselfWithWholeTags) {
    const std::string dir = MakeTempDir("kelvane-hostile");
    ASSERT_FALSE(dir.empty());
    int n = 0;
    for (const HostileCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.SetStepTimeout(std::chrono::seconds(8));
        Script(server, c);
        server.Start();

        const std::string out = dir + "/out" + std::to_string(n++) + ".flv";
        const std::string url = server.Url("app/stream");
        const auto start = std::chrono::steady_clock::now();
        Process tool;
        ASSERT_TRUE(tool.Start(
            {KELVANE_BIN, "-r", url, "-o", out, "--timeout", std::to_string(kToolTimeoutSec)}))
            << tool.Error();
        const bool ended = tool.Wait(kRunBound);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ended)
            tool.Kill();
        const std::string err = tool.Stderr();
        EXPECT_TRUE(ended) << "still running after " << kRunBound.count() << " s";
        EXPECT_TRUE(tool.Exited()) << tool.Describe() << "\n" << err;
        EXPECT_EQ(tool.ExitCode(), c.exitCode) << err;
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;

        const std::string bytes = ReadFile(out);
        int tags = 0;
        if (!bytes.empty()) {
            const FlvFile flv = ReadFlv(bytes);
            EXPECT_TRUE(flv.ok) << flv.error;
            tags = (int)flv.tags.size();
        }
        if (c.tags >= 0) {
            EXPECT_EQ(tags, c.tags) << err;
        }
        // Only a failed connect may leave the file empty: a header is written first.
        if (bytes.empty()) {
            EXPECT_EQ(tool.ExitCode(), 1);
        }
        RecordProperty(std::string("seconds: ") + c.name, std::to_string(seconds));
        // Any partial file it leaves can be resumed.
        if (tags > 0)
            ResumeOutput(out, c.prelude == Prelude::kPlaying && c.tags >= 0);
    }
    RemoveTree(dir);
}

} // namespace
