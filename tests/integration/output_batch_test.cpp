// build/kelvane gathers tags into large writes; the file still never lags far behind
// the stream: whatever arrived is on disk, as whole tags, while the server is quiet, and
// while a stream of small messages never goes quiet.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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
    uint8_t flags;      // the header's flags byte once the download has ended
    int chunkSize;      // of the video frames; 0: the server's usual 4096
    size_t piece;       // 0: the burst in one go; else pieces of this size, 20 ms apart
    size_t partial = 0; // then this many bytes of one more message, whose rest never comes
};

const BurstCase kBursts[] = {
    {"a few small tags", 1, 9, 5, 0, 0},
    // About 1.6 MB in one burst: several writes' worth.
    {"a burst larger than one write", 80, 20000, 5, 0, 0},
    // Large chunks are received straight into the message bodies, also when they arrive
    // a piece at a time and each read waits for the rest.
    {"large chunks arriving in pieces", 6, 300000, 5, 65536, 50000},
    // The read waits inside a message: what came before it is in the file all the same.
    {"the rest of a message still to come", 10, 20000, 5, 0, 0, 9000},
};
const BurstCase &kLargeBurst = kBursts[1];

std::string LargeFrame(uint32_t ts, size_t size) {
    std::string body = InterFrame(ts);
    body.resize(size, (char)('a' + ts % 26));
    return body;
}

// The bytes a server sends for a case, and the tags they must become.
struct Burst {
    std::string wire;
    std::string tags;
};

Burst MakeBurst(const BurstCase &c) {
    Burst b;
    b.wire = MediaMessage(kNotify, 0, MetaDataBody(60)) + MediaMessage(kVideo, 0, Keyframe(0)) +
             MediaMessage(kAudio, 0, AudioFrame(0));
    b.tags = FlvTagBytes(kNotify, 0, MetaDataBody(60)) + FlvTagBytes(kVideo, 0, Keyframe(0)) +
             FlvTagBytes(kAudio, 0, AudioFrame(0));
    if (c.chunkSize != 0)
        b.wire += ChunkSizeMessage((uint32_t)c.chunkSize);
    for (int i = 1; i <= c.videoFrames; i++) {
        uint32_t ts = (uint32_t)i * 40;
        std::string body = LargeFrame(ts, c.frameSize);
        b.wire += c.chunkSize == 0 ? MediaMessage(kVideo, ts, body)
                                   : Message(0, 6, ts, kVideo, 1, body, c.chunkSize);
        b.tags += FlvTagBytes(kVideo, ts, body);
    }
    if (c.partial != 0) {
        const uint32_t ts = (uint32_t)(c.videoFrames + 1) * 40;
        b.wire += MediaMessage(kVideo, ts, LargeFrame(ts, 20000)).substr(0, c.partial);
    }
    return b;
}

// Plays the burst (in pieces, if the case says so), then stalls.
void Serve(ScriptedServer &server, const BurstCase &c, const std::string &wire) {
    ScriptedServer &script = PlayUpToMedia(server);
    const size_t piece = c.piece == 0 ? wire.size() : c.piece;
    for (size_t at = 0; at < wire.size(); at += piece)
        script.Send(wire.substr(at, piece)).Stall(std::chrono::milliseconds(20));
    script.Stall(seconds(8));
    server.Start();
}

TEST(OutputBatch, EverythingReceivedIsInTheFileWhileTheServerIsQuiet) {
    for (const BurstCase &c : kBursts) {
        SCOPED_TRACE(c.name);
        std::string dir = MakeTempDir("kelvane-batch-");
        ASSERT_FALSE(dir.empty());
        const std::string out = dir + "/out.flv";
        const Burst b = MakeBurst(c);
        ScriptedServer server;
        Serve(server, c, b.wire);

        // The server's bytes, exactly: no seek block.
        Process p;
        ASSERT_TRUE(p.Start({KELVANE_BIN, "-r", server.Url("vod/clip"), "--timeout", "5", "-o", out,
                             "--keep-metadata"}));
        const long whole = (long)(13 + b.tags.size());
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
        EXPECT_TRUE(file == FlvHeader(c.flags) + b.tags)
            << "file differs, " << file.size() << " bytes";
        RemoveTree(dir);
    }
}

// A live stream's small messages, one every 50 ms for longer than the test waits: a
// file's batch is held for a while, never until it is full (the trickle would take
// minutes to fill one), so the first tags reach the file while the stream goes on.
TEST(OutputBatch, ATrickleReachesTheFileWhileItLasts) {
    std::string dir = MakeTempDir("kelvane-batch-");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/out.flv";
    std::string tags = FlvTagBytes(kVideo, 0, Keyframe(0));
    ScriptedServer server;
    ScriptedServer &script = PlayUpToMedia(server).Send(MediaMessage(kVideo, 0, Keyframe(0)));
    constexpr int kFrames = 1200; // a minute
    constexpr int kFramesAwaited = 10;
    for (int i = 1; i <= kFrames; i++) {
        const uint32_t ts = (uint32_t)i * 40;
        script.Send(MediaMessage(kVideo, ts, InterFrame(ts))).Stall(std::chrono::milliseconds(50));
        if (i <= kFramesAwaited)
            tags += FlvTagBytes(kVideo, ts, InterFrame(ts));
    }
    server.Start();

    Process p;
    ASSERT_TRUE(p.Start({KELVANE_BIN, "-r", server.Url("live/cam"), "--live", "--timeout", "30",
                         "-o", out, "--keep-metadata"}));
    const long awaited = (long)(13 + tags.size());
    EXPECT_TRUE(WaitForFileSize(out, awaited - 1, std::chrono::milliseconds(20000)))
        << FileSize(out) << " of " << awaited;
    ASSERT_TRUE(p.Interrupt());
    ASSERT_TRUE(p.Wait(seconds(10)));
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();

    const std::string file = ReadFile(out);
    EXPECT_EQ(file.compare(0, 13 + tags.size(), FlvHeader(1) + tags), 0);
    FlvFile f = ReadFlvFile(out);
    EXPECT_TRUE(f.ok) << f.error;
    RemoveTree(dir);
}

// Whether the process waits inside this system call (its number first in
// /proc/PID/syscall; "running" while it runs).
bool InSystemCall(pid_t pid, long number) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && atol(text.c_str()) == number;
}

// Standard output is a pipe nobody reads for a while: the write of a batch fills it and
// waits. An interrupt then cuts that write short; the rest of the batch still follows
// where it stopped, so the reader gets whole tags only.
TEST(OutputBatch, AWriteCutShortGoesOnWhereItStopped) {
    std::string dir = MakeTempDir("kelvane-batch-");
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Burst b = MakeBurst(kLargeBurst);
    ScriptedServer server;
    Serve(server, kLargeBurst, b.wire);

    Process p;
    ProcessOptions o;
    o.stdoutPath = fifo;
    ASSERT_TRUE(
        p.Start({KELVANE_BIN, "-r", server.Url("vod/clip"), "--timeout", "5", "-o", "-"}, o));
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The pipe holds part of a batch, and the tool waits inside its writev for room.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (!(queued > 0 && InSystemCall(p.Pid(), SYS_writev)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
    }
    ASSERT_TRUE(InSystemCall(p.Pid(), SYS_writev)) << queued << " bytes in the pipe";
    ASSERT_TRUE(p.Interrupt());

    std::string got;
    char block[65536];
    while (std::chrono::steady_clock::now() < deadline + seconds(5)) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, block, sizeof block);
        if (n <= 0)
            break;
        got.append(block, (size_t)n);
    }
    close(fd);
    ASSERT_TRUE(p.Wait(seconds(5)));
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
    EXPECT_GT(got.size(), (size_t)queued);
    const std::string header = FlvHeader(5);
    ASSERT_EQ(got.compare(0, header.size(), header), 0);
    EXPECT_EQ(b.tags.compare(0, got.size() - header.size(), got, header.size()), 0);
    const std::string file = dir + "/got.flv";
    ASSERT_TRUE(WriteFile(file, got));
    FlvFile f = ReadFlvFile(file);
    EXPECT_TRUE(f.ok) << f.error;
    RemoveTree(dir);
}

} // namespace
