// Metadata that comes as "@setDataFrame", "onMetaData", {...}: written as a plain
// onMetaData tag and its duration used. Against the scripted server, and against ffmpeg's
// own listening server with ffprobe reading the file back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::seconds;

constexpr seconds kRunLimit{20};

std::string Media(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t ts = from; ts <= to; ts += 40) {
        s += MediaMessage(kVideo, ts, ts % 1000 == 0 ? Keyframe(ts) : InterFrame(ts));
        s += MediaMessage(kAudio, ts, AudioFrame(ts));
    }
    return s;
}

std::string RecordedEnd() {
    return MediaMessage(kNotify, 0,
                        amf0::String("onPlayStatus") +
                            amf0::Object({{"code", amf0::String("NetStream.Play.Complete")}})) +
           OnStatus("NetStream.Play.Stop");
}

// Whether a socket listens on 127.0.0.1:port, from the kernel's table (state 0A).
bool Listening(int port) {
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string table = ReadFile("/proc/net/tcp");
    for (size_t at = table.find(local); at != std::string::npos; at = table.find(local, at + 1)) {
        size_t state = table.find_first_not_of(' ', table.find(' ', table.find(' ', at) + 1));
        if (table.compare(state, 2, "0A") == 0)
            return true;
    }
    return false;
}

class SetDataFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir("kelvane-setdataframe-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { RemoveTree(m_dir); }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

struct MetadataCase {
    const char *name;
    std::string metadata; // the body of the data message at 0
    uint32_t lastTs;      // media up to here, then the recorded end
    int exitCode;         // 0 only when the duration of 10 s was read
    std::string line;
    std::string firstTag; // the payload of the file's first tag
};

TEST_F(SetDataFrame, WrittenAsPlainOnMetaDataWithItsDuration) {
    const std::string plain = MetaDataBody(10);
    const std::string wrapped = amf0::String("@setDataFrame") + plain;
    const MetadataCase cases[] = {
        {"near the duration", wrapped, 9520, 0, "Closing connection", plain},
        {"short of the duration", wrapped, 6000, 2,
         "WARNING: Download may be incomplete (downloaded about 60.0%), try --resume!", plain},
        {"plain as before", plain, 6000, 2, "(downloaded about 60.0%)", plain},
        // Only the pair is unwrapped: other data keeps its first string.
        {"another data frame", amf0::String("@setDataFrame") + amf0::String("onCuePoint"), 2000, 0,
         "Closing connection", amf0::String("@setDataFrame") + amf0::String("onCuePoint")},
    };
    for (const MetadataCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        PlayUpToMedia(server)
            .Send(MediaMessage(kNotify, 0, c.metadata) + Media(0, c.lastTs) + RecordedEnd())
            .ExpectEof();
        server.Start();
        const std::string out = Path("out.flv");
        // The server's metadata as it came: what this test is about.
        RunResult r = ktest::Run({KELVANE_BIN, "-r",
                                  "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod/x",
                                  "-o", out, "--timeout", "5", "--keep-metadata"},
                                 kRunLimit);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
        FlvFile f = ReadFlvFile(out);
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_FALSE(f.tags.empty());
        EXPECT_EQ(f.tags[0].type, kFlvScript);
        EXPECT_EQ(ToHex(f.tags[0].payload), ToHex(c.firstTag));
        RemoveTree(m_dir);
        m_dir = MakeTempDir("kelvane-setdataframe-");
    }
}

// ffmpeg listening as the server sends a publisher's "@setDataFrame" as it is; the file
// must still read as ordinary FLV, with the clip's duration.
TEST_F(SetDataFrame, FromFfmpegsListeningServerReadByFfprobe) {
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    KTEST_NEED_PEER(FindPeer("ffprobe"));
    const std::string clip = Path("clip.flv");
    RunResult made = ktest::Run({"ffmpeg", "-v",    "error", "-y",
                                 "-f",     "lavfi", "-i",    "testsrc=size=160x90:rate=25",
                                 "-f",     "lavfi", "-i",    "sine=frequency=440:sample_rate=44100",
                                 "-t",     "6",     "-c:v",  "libx264",
                                 "-g",     "50",    "-c:a",  "aac",
                                 "-f",     "flv",   clip},
                                seconds(60));
    ASSERT_TRUE(made.finished && made.exitCode == 0) << made.err;

    const int port = FreeLoopbackPort();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/stream";
    Process server;
    ASSERT_TRUE(server.Start({"ffmpeg", "-v", "error", "-i", clip, "-c", "copy", "-f", "flv",
                              "-listen", "1", "-rw_timeout", "15000000", url}));
    // A probing connection would be the one client ffmpeg serves: wait for its listening
    // socket instead.
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (!Listening(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Listening(port)) << server.Stderr();

    const std::string out = Path("out.flv");
    RunResult r = ktest::Run({KELVANE_BIN, "-r", url, "-o", out, "--timeout", "10"}, kRunLimit);
    ASSERT_TRUE(r.finished);
    // ffmpeg closes the connection without an end signal: possibly incomplete, by the rule.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    server.Wait(seconds(5));

    FlvFile f = ReadFlvFile(out);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_FALSE(f.tags.empty());
    EXPECT_EQ(f.tags[0].type, kFlvScript);
    EXPECT_EQ(ToHex(f.tags[0].payload.substr(0, 13)), ToHex(amf0::String("onMetaData")));
    EXPECT_FALSE(Contains(f.tags[0].payload, "@setDataFrame"));

    RunResult probe = ktest::Run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out},
        seconds(20));
    ASSERT_TRUE(probe.finished && probe.exitCode == 0) << probe.err;
    double duration = atof(probe.out.c_str());
    EXPECT_NEAR(duration, 6.0, 0.2) << probe.out;
    EXPECT_EQ(ProbePackets(out).video, ProbePackets(clip).video);
}

} // namespace
