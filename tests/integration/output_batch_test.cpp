// build/kelvane gathers tags into large writes; the file still never lags behind the
// stream: whatever arrived is on disk, as whole tags, while the server is quiet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/flv_reader.h"
#include "support/process.h"

namespace {

using namespace download_test;
using std::chrono::seconds;

struct BurstCase {
    const char *name;
    int videoFrames; // after a keyframe and an audio frame
    size_t frameSize;
    uint8_t flags; // the header's flags byte once the download has ended
    int chunkSize; // of the video frames; 0: the server's usual 4096
    size_t piece;  // 0: the burst in one go; else pieces of this size, 20 ms apart
};

const BurstCase kBursts[] = {
    {"a few small tags", 1, 9, 5, 0, 0},
    // About 800 KB in one burst: several writes' worth.
    {"a burst larger than one write", 40, 20000, 5, 0, 0},
    // Large chunks are received straight into the message bodies, also when they arrive
    // a piece at a time and each read waits for the rest.
    {"large chunks arriving in pieces", 6, 300000, 5, 65536, 50000},
};

std::string LargeFrame(uint32_t ts, size_t size) {
    std::string body = InterFrame(ts);
    body.resize(size, (char)('a' + ts % 26));
    return body;
}

TEST(OutputBatch, EverythingReceivedIsInTheFileWhileTheServerIsQuiet) {
    for (const BurstCase &c : kBursts) {
        SCOPED_TRACE(c.name);
        std::string dir = MakeTempDir("kelvane-batch-");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/out.flv";

        std::string burst = MediaMessage(kNotify, 0, MetaDataBody(60)) +
                            MediaMessage(kVideo, 0, Keyframe(0)) +
                            MediaMessage(kAudio, 0, AudioFrame(0));
        std::string expected = FlvTagBytes(kNotify, 0, MetaDataBody(60)) +
                               FlvTagBytes(kVideo, 0, Keyframe(0)) +
                               FlvTagBytes(kAudio, 0, AudioFrame(0));
        if (c.chunkSize != 0)
            burst += ChunkSizeMessage((uint32_t)c.chunkSize);
        for (int i = 1; i <= c.videoFrames; i++) {
            uint32_t ts = (uint32_t)i * 40;
            std::string body = LargeFrame(ts, c.frameSize);
            burst += c.chunkSize == 0 ? MediaMessage(kVideo, ts, body)
                                      : Message(0, 6, ts, kVideo, 1, body, c.chunkSize);
            expected += FlvTagBytes(kVideo, ts, body);
        }
        ScriptedServer server;
        ScriptedServer &script = PlayUpToMedia(server);
        const size_t piece = c.piece == 0 ? burst.size() : c.piece;
        for (size_t at = 0; at < burst.size(); at += piece)
            script.Send(burst.substr(at, piece)).Stall(std::chrono::milliseconds(20));
        script.Stall(seconds(8));
        server.Start();

        Process p;
        ASSERT_TRUE(
            p.Start({KELVANE_BIN, "-r", server.Url("vod/clip"), "--timeout", "5", "-o", out}));
        const long whole = (long)(13 + expected.size());
        // Every byte arrives while the server still stalls, none is held back.
        EXPECT_TRUE(WaitForFileSize(out, whole - 1, std::chrono::milliseconds(5000)))
            << FileSize(out) << " of " << whole;
        EXPECT_EQ(FileSize(out), whole);
        ASSERT_TRUE(p.Interrupt());
        ASSERT_TRUE(p.Wait(seconds(5)));
        EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();

        FlvFile f = ReadFlvFile(out);
        EXPECT_TRUE(f.ok) << f.error;
        EXPECT_EQ(f.Count(kFlvVideo), 1 + c.videoFrames);
        const std::string file = ReadFile(out);
        EXPECT_TRUE(file == FlvHeader(c.flags) + expected)
            << "file differs, " << file.size() << " bytes";
        RemoveTree(dir);
    }
}

} // namespace
