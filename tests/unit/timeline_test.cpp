// A live recording's timeline across restarts of the stream on the same connection.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool/timeline.h"

namespace {

// One FLV tag of the given type, timestamp and body (under 256 bytes), built by hand.
std::string Tag(unsigned char type, uint32_t ts, const std::string &body = "ab") {
    std::string t;
    t += (char)type;
    t += std::string("\x00\x00", 2) + (char)body.size();
    t += (char)((ts >> 16) & 0xFF);
    t += (char)((ts >> 8) & 0xFF);
    t += (char)(ts & 0xFF);
    t += (char)(ts >> 24);
    t += std::string(3, '\0');
    t += body;
    t += std::string("\x00\x00\x00", 3) + (char)(11 + body.size());
    return t;
}

uint32_t TagTs(const std::string &tag) {
    const unsigned char *p = (const unsigned char *)tag.data();
    return ((uint32_t)p[7] << 24) | ((uint32_t)p[4] << 16) | ((uint32_t)p[5] << 8) | p[6];
}

constexpr unsigned char A = 8, V = 9, S = 18;

// An AVC frame's body with its composition time (signed 24 bits), or an AVC sequence
// header's.
std::string AvcBody(int32_t cts, bool config) {
    uint32_t v = (uint32_t)cts & 0xFFFFFF;
    return std::string(config ? "\x17\x00" : "\x27\x01", 2) + (char)(v >> 16) +
           (char)((v >> 8) & 0xFF) + (char)(v & 0xFF);
}

struct In {
    unsigned char type;
    uint32_t ts;
    unsigned int restarts;  // the session's restart count when the tag arrives
    int32_t cts = 0;        // video: shown this long after its timestamp
    bool reconnect = false; // the tool connected again before this tag
    bool config = false;    // video: a sequence header
};

struct Row {
    const char *name;
    std::vector<In> in;
    std::vector<uint32_t> out;
};

const Row kRows[] = {
    {"a steady stream is unchanged",
     {{V, 0, 0}, {A, 10, 0}, {V, 40, 0}, {A, 33, 0}, {V, 80, 0}},
     {0, 10, 40, 33, 80}},
    // The publisher came back: timestamps start again at 0, one frame after the last.
    {"a signalled restart continues the timeline",
     {{V, 0, 0}, {V, 40, 0}, {V, 80, 0}, {S, 0, 1}, {V, 0, 1}, {A, 5, 1}, {V, 40, 1}},
     {0, 40, 80, 80, 120, 125, 160}},
    // A stream joined mid-way starts at 0 in the file.
    {"a joined stream starts at 0", {{V, 146000, 0}, {A, 146010, 0}, {V, 146040, 0}}, {0, 10, 40}},
    {"a restart without a signal is found by the jump back",
     {{V, 5000, 0}, {V, 5040, 0}, {A, 5030, 0}, {A, 0, 0}, {V, 0, 0}, {V, 40, 0}},
     {0, 40, 30, 80, 80, 120}},
    // A server that keeps its timeline across a restart needs nothing.
    {"a restart on a kept timeline is left alone",
     {{V, 1000, 0}, {V, 1040, 0}, {V, 9000, 1}, {V, 9040, 1}},
     {0, 40, 8000, 8040}},
    // Audio stamped before the first video is written at 0, not before the file's start.
    {"small interleaving differences are not restarts",
     {{V, 2000, 0}, {A, 1500, 0}, {V, 2040, 0}, {A, 2023, 0}},
     {0, 0, 40, 23}},
    // The publisher stopped before the B-frames that the frame at 40 (shown at 240)
    // stands in front of: the new keyframe, shown 80 ms after its own time, comes after.
    {"a restart follows the last picture shown",
     {{V, 0, 0, 80}, {V, 40, 0, 200}, {S, 0, 1}, {V, 0, 1, 80}, {V, 40, 1, 200}, {A, 20, 1}},
     {0, 40, 40, 280, 320, 300}},
    {"a restart found by the jump back follows the last picture shown",
     {{V, 5000, 0, 80}, {V, 5040, 0, 200}, {V, 5080, 0, 80}, {V, 0, 0, 80}},
     {0, 40, 80, 280}},
    // The sequence headers resent on the new connection stand where the frames start.
    {"a reconnect follows the last picture shown",
     {{V, 0, 0, 80},
      {V, 40, 0, 200},
      {V, 0, 0, 0, true, true},
      {V, 0, 0, 80},
      {V, 40, 0, 200},
      {V, 80, 0, 80}},
     {0, 40, 280, 280, 320, 360}},
    // Composition times that stay inside the frames already written change nothing.
    {"a restart after pictures shown in order steps from the last tag",
     {{V, 0, 0, 0}, {V, 40, 0, 40}, {V, 80, 0, 0}, {S, 0, 1}, {V, 0, 1, 80}},
     {0, 40, 80, 80, 120}},
};

TEST(LiveTimeline, StaysMonotonicAcrossRestarts) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        LiveTimeline tl;
        std::vector<uint32_t> out;
        for (const In &in : row.in) {
            std::string tag =
                in.type == V ? Tag(V, in.ts, AvcBody(in.cts, in.config)) : Tag(in.type, in.ts);
            if (in.reconnect)
                tl.bFollowLast = tl.bSeen;
            uint32_t last = in.ts;
            ContinueTimeline(tl, &tag[0], tag.size(), in.restarts, &last);
            out.push_back(TagTs(tag));
            if (in.type != S && !in.config) {
                EXPECT_EQ(last, TagTs(tag));
            }
        }
        EXPECT_EQ(out, row.out);
    }
}

// After a reconnect (or for a recording continued from its file) the next media tag
// follows the last one written, whatever the server stamps it.
TEST(LiveTimeline, ANewConnectionFollowsTheLastTag) {
    for (uint32_t serverTs : {0u, 500u, 90000u}) {
        SCOPED_TRACE(serverTs);
        LiveTimeline tl;
        tl.bSeen = true;
        tl.nLastOut = 61200;
        tl.bFollowLast = true;
        std::string tag = Tag(V, serverTs);
        uint32_t last = 0;
        ContinueTimeline(tl, &tag[0], tag.size(), 0, &last);
        EXPECT_EQ(TagTs(tag), 61200u + kDefaultFrameStepMs);
        std::string next = Tag(A, serverTs + 20);
        ContinueTimeline(tl, &next[0], next.size(), 0, &last);
        EXPECT_EQ(TagTs(next), 61200u + kDefaultFrameStepMs + 20);
    }
}

// Sequence headers resent at 0 before frames stamped with the stream's own time: the
// frames decide where the new timeline starts, the headers stand just before them.
TEST(LiveTimeline, ResentSequenceHeadersDoNotSetTheTimeline) {
    const std::string avcHeader("\x17\x00", 2), aacHeader("\xAF\x00", 2);
    LiveTimeline tl;
    tl.bSeen = true;
    tl.nLastOut = 3000;
    tl.bFollowLast = true;
    std::vector<std::string> tags = {Tag(V, 0, avcHeader), Tag(A, 0, aacHeader), Tag(V, 50000),
                                     Tag(A, 50010), Tag(V, 50040)};
    std::vector<uint32_t> out;
    uint32_t last = 0;
    for (std::string &t : tags) {
        ContinueTimeline(tl, &t[0], t.size(), 0, &last);
        out.push_back(TagTs(t));
    }
    EXPECT_EQ(out, (std::vector<uint32_t>{3040, 3040, 3040, 3050, 3080}));
}

TEST(LiveTimeline, RewritesEveryTagOfAnAggregate) {
    LiveTimeline tl;
    std::string first = Tag(V, 0) + Tag(V, 40);
    uint32_t last = 0;
    ContinueTimeline(tl, &first[0], first.size(), 0, &last);
    std::string again = Tag(V, 0) + Tag(A, 20) + Tag(V, 40);
    ContinueTimeline(tl, &again[0], again.size(), 1, &last);
    EXPECT_EQ(TagTs(again.substr(0, 17)), 80u);
    EXPECT_EQ(TagTs(again.substr(17, 17)), 100u);
    EXPECT_EQ(TagTs(again.substr(34, 17)), 120u);
    EXPECT_EQ(last, 120u);
}

} // namespace
