#ifndef KELVANE_TOOL_TIMELINE_H
#define KELVANE_TOOL_TIMELINE_H

// A live recording's timeline: it starts at 0 in the file (a stream joined mid-way
// carries the server's running time), and it keeps rising when the server restarts the
// stream on the same connection (the publisher came back, timestamps start again at 0,
// the sequence headers arrive again) and when the tool reconnects. The tags are written
// on, shifted to follow the last one: one step after the latest time a picture written
// so far is shown, so presentation times keep rising across the join too.

#include <cstddef>
#include <cstdint>

// Rule: a jump back of more than this within one kind of media is a restart even when
// the server sent no restart signal (some servers send none).
constexpr uint32_t kBackwardJumpMs = 1000;
// The step put between the last tag before a restart and the first after it when no
// frame interval has been seen yet (25 fps).
constexpr uint32_t kDefaultFrameStepMs = 40;
// Rule: a measured frame interval above this is a gap, not a frame step.
constexpr uint32_t kMaxFrameStepMs = 1000;

struct LiveTimeline {
    int64_t nOffset = 0;   // added to every timestamp from the server
    bool bSeen = false;    // a media tag has been written
    uint32_t nLastOut = 0; // the latest media timestamp written
    // The latest presentation time written (timestamp plus composition time): with
    // B-frames a picture decoded before the join can be shown after the last timestamp.
    uint32_t nLastShown = 0;
    uint32_t nLastIn[2] = {}; // the last server timestamp of audio, video
    bool bInSeen[2] = {};
    uint32_t nStep = kDefaultFrameStepMs; // the last video (else audio) frame interval
    unsigned int nRestarts = 0;           // the session's restart count already accounted for
    bool bRestartPending = false;         // a restart was signalled; the next media tag shows it
    // A new connection (or a recording continued from its file): the next media tag
    // follows the last one written by one step, whatever its own timestamp.
    bool bFollowLast = false;
};

// Rewrites the timestamps of the FLV tags in tags[0, len) in place. nRestarts is the
// session's count of restart signals; *pnLastTs, when it names the last media tag's
// server timestamp, is changed to the one written.
void ContinueTimeline(LiveTimeline &tl, char *tags, size_t len, unsigned int nRestarts,
                      uint32_t *pnLastTs);
// The same for one tag whose data lies apart from its 11-byte header.
void ContinueTimelineOfTag(LiveTimeline &tl, char *header, const char *data, unsigned int nRestarts,
                           uint32_t *pnLastTs);

#endif
