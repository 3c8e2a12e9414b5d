#include "tool/timeline.h"

#include "rtmp/rtmp.h"
#include "tool/flvwriter.h"

using RTMP_LIB::CRTMP;

namespace {

void SetTagTimestamp(char *tag, uint32_t ts) {
    CRTMP::EncodeInt24(tag + 4, (int)(ts & 0xFFFFFF));
    tag[7] = (char)(ts >> 24);
}

uint32_t Shifted(const LiveTimeline &tl, uint32_t ts) {
    int64_t out = (int64_t)ts + tl.nOffset;
    return out < 0 ? 0 : (uint32_t)out;
}

// AAC or AVC sequence headers: servers stamp them 0 when they resend them, whatever the
// stream's time, so they cannot say where a new timeline starts.
bool IsSequenceHeader(unsigned char type, const char *data, uint32_t size) {
    if (size < 2 || data[1] != 0)
        return false;
    unsigned char first = (unsigned char)data[0];
    return (type == FLV_TAG_AUDIO && (first >> 4) == 10) ||
           (type == FLV_TAG_VIDEO && (first & 0x0F) == 7);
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
    } else if (tl.bFollowLast || ((jumpedBack || restarted) && Shifted(tl, ts) < tl.nLastOut)) {
        tl.nOffset = (int64_t)tl.nLastOut + tl.nStep - ts;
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

} // namespace

void ContinueTimeline(LiveTimeline &tl, char *tags, size_t len, unsigned int nRestarts,
                      uint32_t *pnLastTs) {
    if (nRestarts != tl.nRestarts)
        tl.bRestartPending = true;
    tl.nRestarts = nRestarts;
    size_t pos = 0;
    bool anyMedia = false;
    uint32_t lastMedia = 0;
    while (pos + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE <= len) {
        char *tag = tags + pos;
        unsigned char type = (unsigned char)tag[0];
        uint32_t dataSize = (uint32_t)CRTMP::ReadInt24(tag + 1);
        uint32_t ts = FlvTagTimestamp(tag);
        bool media = type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
        bool rebaseDue = !tl.bSeen || tl.bFollowLast || tl.bRestartPending;
        if (media && rebaseDue && IsSequenceHeader(type, tag + FLV_TAG_HEADER_SIZE, dataSize)) {
            // Written where the new timeline will start; the first frame sets it.
            SetTagTimestamp(tag, tl.bSeen ? tl.nLastOut + tl.nStep : 0);
        } else if (media) {
            uint32_t out = PlaceMediaTag(tl, type, ts, tl.bRestartPending);
            tl.bRestartPending = false;
            SetTagTimestamp(tag, out);
            anyMedia = true;
            lastMedia = out;
        } else {
            // Script data (metadata sent again with a restart) never goes back in time.
            uint32_t out = Shifted(tl, ts);
            SetTagTimestamp(tag, tl.bSeen && out < tl.nLastOut ? tl.nLastOut : out);
        }
        pos += FLV_TAG_HEADER_SIZE + dataSize + FLV_TAG_TRAILER_SIZE;
    }
    if (anyMedia && pnLastTs != nullptr)
        *pnLastTs = lastMedia;
}
