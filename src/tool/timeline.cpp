#include "tool/timeline.h"

#include <cstdint>

#include "foundation/flv.h"

namespace {

uint32_t Shifted(const LiveTimeline &tl, uint32_t ts) {
    int64_t out = (int64_t)ts + tl.nOffset;
    return out < 0 ? 0 : (uint32_t)out;
}

// The latest of the last tag written and the last picture shown (a frame decoded
// before a join may be presented after it).
uint32_t Latest(const LiveTimeline &tl) {
    return tl.nLastShown > tl.nLastOut ? tl.nLastShown : tl.nLastOut;
}

// Where a new segment starts: one step after everything written so far.
uint32_t JoinAt(const LiveTimeline &tl) {
    return Latest(tl) + tl.nStep;
}

void NoteShown(LiveTimeline &tl, uint32_t out, int32_t composition) {
    int64_t shown = (int64_t)out + composition;
    if (shown > (int64_t)tl.nLastShown)
        tl.nLastShown = shown > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)shown;
}

// One media tag: decides whether the server restarted, and what the tag is stamped.
uint32_t PlaceMediaTag(LiveTimeline &tl, unsigned char type, uint32_t ts, bool restarted) {
    int kind = type == FLV_TAG_VIDEO ? 1 : 0;
    if (tl.bInSeen[kind] && ts > tl.nLastIn[kind]) {
        uint32_t step = ts - tl.nLastIn[kind];
        if (step <= kMaxFrameStepMs && (kind == 1 || !tl.bInSeen[1]))
            tl.nStep = step;
    }
    bool jumpedBack = tl.bInSeen[kind] && ts + kBackwardJumpMs < tl.nLastIn[kind];
    if (!tl.bSeen) {
        // The first media tag is at 0, audio and video keep their offsets from it (a
        // tag stamped before it is written at 0).
        tl.nOffset = -(int64_t)ts;
    } else if (tl.bFollowLast || ((jumpedBack || restarted) && Shifted(tl, ts) < Latest(tl))) {
        tl.nOffset = (int64_t)JoinAt(tl) - ts;
    }
    tl.bFollowLast = false;
    tl.nLastIn[kind] = ts;
    tl.bInSeen[kind] = true;
    uint32_t out = Shifted(tl, ts);
    if (!tl.bSeen || out > tl.nLastOut)
        tl.nLastOut = out;
    tl.bSeen = true;
    return out;
}

void NoteRestarts(LiveTimeline &tl, unsigned int nRestarts) {
    if (nRestarts != tl.nRestarts)
        tl.bRestartPending = true;
    tl.nRestarts = nRestarts;
}

// Restamps one tag; true, with its new timestamp in *pOut, for a media tag.
bool RestampTag(LiveTimeline &tl, char *header, const char *data, const FlvTagHeader &h,
                uint32_t *pOut) {
    unsigned char type = h.type;
    uint32_t ts = h.timestamp;
    bool media = type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
    bool rebaseDue = !tl.bSeen || tl.bFollowLast || tl.bRestartPending;
    // Servers stamp resent sequence headers 0 whatever the stream's time, so they
    // cannot say where a new timeline starts: they stand where it will start, and
    // the first frame sets it.
    if (media && rebaseDue && FlvIsCodecConfiguration(type, data, h.dataSize)) {
        *pOut = tl.bSeen ? JoinAt(tl) : 0;
        SetFlvTagTimestamp(header, *pOut);
    } else if (media) {
        *pOut = PlaceMediaTag(tl, type, ts, tl.bRestartPending);
        tl.bRestartPending = false;
        if (type == FLV_TAG_VIDEO)
            NoteShown(tl, *pOut, FlvCompositionTime(data, h.dataSize));
        SetFlvTagTimestamp(header, *pOut);
    } else {
        // Script data (metadata sent again with a restart) never goes back in time.
        uint32_t out = Shifted(tl, ts);
        SetFlvTagTimestamp(header, tl.bSeen && out < tl.nLastOut ? tl.nLastOut : out);
    }
    return media;
}

} // namespace

void ContinueTimeline(LiveTimeline &tl, char *tags, size_t len, unsigned int nRestarts,
                      uint32_t *pnLastTs) {
    NoteRestarts(tl, nRestarts);
    size_t pos = 0;
    bool anyMedia = false;
    uint32_t lastMedia = 0;
    FlvTagHeader h;
    while (ParseFlvTagHeader(tags + pos, len - pos, &h) && h.totalSize <= len - pos) {
        char *tag = tags + pos;
        uint32_t out = 0;
        if (RestampTag(tl, tag, tag + FLV_TAG_HEADER_SIZE, h, &out)) {
            anyMedia = true;
            lastMedia = out;
        }
        pos += h.totalSize;
    }
    if (anyMedia && pnLastTs != nullptr)
        *pnLastTs = lastMedia;
}

void ContinueTimelineOfTag(LiveTimeline &tl, char *header, const char *data, unsigned int nRestarts,
                           uint32_t *pnLastTs) {
    NoteRestarts(tl, nRestarts);
    FlvTagHeader h;
    if (!ParseFlvTagHeader(header, FLV_TAG_HEADER_SIZE, &h))
        return;
    uint32_t out = 0;
    if (RestampTag(tl, header, data, h, &out) && pnLastTs != nullptr)
        *pnLastTs = out;
}
