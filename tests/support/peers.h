#ifndef KELVANE_TESTS_SUPPORT_PEERS_H
#define KELVANE_TESTS_SUPPORT_PEERS_H

// Real peers (nginx with its RTMP module, ffmpeg, ffprobe) may be missing on a
// developer's machine: such tests skip, unless KELVANE_REQUIRE_PEERS=1 (scripts/test
// sets it), where a missing peer is a failure.
//
//   TEST(Download, FromNginx) {
//       KTEST_NEED_PEER(ktest::FindPeer("ffmpeg"));
//       ...
//   }

#include <string>

#include <gtest/gtest.h>

namespace ktest {

bool PeersRequired();

// What a peer check found: the path, or why it is missing.
struct PeerCheck {
    std::string path;
    std::string missing; // empty when found
};

// An executable on PATH (or in sbin).
PeerCheck FindPeer(const std::string &program);
// The nginx RTMP module's shared object.
PeerCheck FindNginxRtmpModule();
// The nginx stream module (TCP proxy and TLS in front of the RTMP module).
PeerCheck FindNginxStreamModule();

} // namespace ktest

// Skips (or fails, when peers are required) the current test if the check found nothing.
#define KTEST_NEED_PEER(check)                                                                     \
    do {                                                                                           \
        const ::ktest::PeerCheck ktest_peer_ = (check);                                            \
        if (!ktest_peer_.missing.empty()) {                                                        \
            if (::ktest::PeersRequired())                                                          \
                FAIL() << ktest_peer_.missing << " (KELVANE_REQUIRE_PEERS=1)";                     \
            else                                                                                   \
                GTEST_SKIP() << ktest_peer_.missing;                                               \
        }                                                                                          \
    } while (0)

#endif
