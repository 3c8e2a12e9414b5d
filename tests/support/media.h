#ifndef KELVANE_TESTS_SUPPORT_MEDIA_H
#define KELVANE_TESTS_SUPPORT_MEDIA_H

// Test media made with ffmpeg once and cached next to the build (build/test-media, or
// $KELVANE_MEDIA_DIR),
// shared by every test process; and ffprobe packet counts.
//
//   KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
//   const ktest::MediaSet &m = ktest::TestMedia();
//   ASSERT_TRUE(m.ok) << m.error;
//   ... serve m.dir with nginx, play "av.flv" ...
//   ktest::PacketCounts c = ktest::ProbePackets(outFile);
//   EXPECT_EQ(c.video, ktest::ProbePackets(m.avFlv).video);

#include <string>

#include "support/process.h"

namespace ktest {

// Every file is 120 s long; video is 320x180 at 25 fps H.264 with a keyframe every 50
// frames (2 s), audio AAC 44.1 kHz.
struct MediaSet {
    bool ok = false;
    std::string error;
    std::string dir;      // the folder holding the files below (serve it as "vod")
    std::string avFlv;    // dir + "/av.flv": H.264 + AAC
    std::string audioFlv; // dir + "/audio.flv": AAC only
    std::string videoFlv; // dir + "/video.flv": H.264 only
    std::string mp4;      // dir + "/av.mp4": H.264 + AAC, moov first (+faststart)
};
constexpr int kMediaSeconds = 120;
constexpr int kMediaKeyframeInterval = 50; // frames
constexpr int kMediaFps = 25;

// Makes the files on first use (under a lock, so parallel test processes agree).
const MediaSet &TestMedia();

struct PacketCounts {
    bool ok = false;
    std::string error; // ffprobe's stderr when it failed
    int video = 0;
    int audio = 0;
    int videoKeyframes = 0;
};

// ffprobe over a file, or over a file fed to its stdin (no seeking, as from a pipe).
PacketCounts ProbePackets(const std::string &path);
PacketCounts ProbePacketsFromStdin(const std::string &path);

// ffmpeg publishing `file` in real time (-re, codecs copied) to an rtmp:// URL, e.g.
// NginxServer::LiveUrl("cam"); `loop` repeats the file forever. Stop it with Kill().
bool StartPublisher(Process &publisher, const std::string &file, const std::string &url,
                    bool loop = false);

// A publisher that comes and goes: `rounds` bounded ffmpeg runs of `publishSeconds`
// each (a new connection and a new publish every time, timestamps from 0 again), with
// `pauseSeconds` of silence between them, as one `sh -c` loop in the process group
// that Process kills. Ends by itself after rounds * publish + (rounds - 1) * pause s;
// exit code 0 when every run succeeded, ffmpeg's otherwise.
bool StartPausingPublisher(Process &publisher, const std::string &file, const std::string &url,
                           int publishSeconds, int pauseSeconds, int rounds);

} // namespace ktest

#endif
