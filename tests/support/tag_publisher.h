#ifndef KELVANE_TESTS_SUPPORT_TAG_PUBLISHER_H
#define KELVANE_TESTS_SUPPORT_TAG_PUBLISHER_H

// A small RTMP publisher for streams ffmpeg cannot publish (its 5.1 knows no FourCC
// video over RTMP). It builds its bytes with wire_builder, never with the code under
// test: the plain handshake (C0, C1 of zeros and pseudo-random bytes, C2 echoing S1),
// connect, releaseStream, FCPublish, createStream, publish NAME "live", a chunk size,
// then each FLV tag as a message of its own type on the new stream (script data as
// @setDataFrame), paced by the tags' timestamps, and at the end FCUnpublish and
// deleteStream before the socket is closed. Loopback only; every wait is bounded.
//
//   ktest::PublishOptions o;
//   o.port = nms.Port();
//   o.name = "cam";
//   ktest::PublishResult r = ktest::PublishTags(o, clip.tags);
//   ASSERT_TRUE(r.ok) << r.error;

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/flv_reader.h"

namespace ktest {

struct PublishOptions {
    int port = 0; // on 127.0.0.1
    std::string app = "live";
    std::string name;
    uint32_t chunkSize = 4096;
    // Media time per wall time: 1 plays in real time, 4 four times as fast, 0 sends
    // everything at once.
    double speed = 1;
    // The longest wait for each reply, and for each send to make progress.
    std::chrono::milliseconds timeout{10000};
};

struct PublishResult {
    bool ok = false;
    std::string error;
    size_t tagsSent = 0;
    // The onStatus codes the server sent, in order ("NetStream.Publish.Start", ...).
    std::vector<std::string> statusCodes;
};

// Publishes the tags and returns once the socket is closed (or on the first failure).
PublishResult PublishTags(const PublishOptions &options, const std::vector<FlvTag> &tags);

} // namespace ktest

#endif
