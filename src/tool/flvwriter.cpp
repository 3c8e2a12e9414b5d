#include "tool/flvwriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "amf/AMFObject.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "tool/seekmeta.h"

using RTMP_LIB::AMFObject;
using RTMP_LIB::CRTMP;
using RTMP_LIB::RTMPPacket;

unsigned int nIgnoredFrameCounter = 0;
unsigned int nIgnoredFlvFrameCounter = 0;

namespace {

// Tiny messages carry nothing a player needs: a 2-byte video info or command frame,
// video of 5 bytes or less, audio of 1 byte or less. The extended video form is kept from
// 5 bytes on (its first byte and FourCC), as a sequence end is exactly that; shorter
// ones are empty or cut off.
constexpr unsigned int kVideoInfoFrameSize = 2;
constexpr unsigned int kMaxTinyVideoSize = 5;
constexpr unsigned int kMinExtendedVideoSize = 5;
constexpr unsigned int kMaxTinyAudioSize = 1;

const char kFlvHeader[FLV_HEADER_SIZE] = {'F',  'L',  'V',  0x01, 0x05, 0x00, 0x00,
                                          0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

// What a resumed download has seen so far; every field only moves forward.
struct ResumeProgress {
    bool bFoundKeyframe = false;         // the keyframe arrived as a message of its own
    bool bFoundFlvKeyframe = false;      // the keyframe was found inside an aggregate
    bool bStopIgnoring = false;          // after the keyframe, a later message has been seen
    unsigned int nKeyframeArrivalTs = 0; // the timestamp the keyframe arrived with
    unsigned int nReplayedFrames = 0;    // dropped as a replay of what the file holds
    bool bOtherKeyframeFirst = false;    // a video keyframe not the file's came at or before T
    ResumeFailure failure = ResumeFailure::kNone;
};
ResumeProgress progress;

// One message as WriteStream sees it; the resume checks may narrow body and size.
struct Message {
    unsigned char type;
    const char *body;
    unsigned int size;
    unsigned int ts;
};

// What the partial file says the new stream must restart with.
struct ResumeTarget {
    unsigned int nResumeTs;
    const char *pFileMetadata;
    unsigned int nFileMetadataSize;
    const char *pResumeKeyframe;
    unsigned char nResumeKeyframeType;
    unsigned int nResumeKeyframeSize;
    const std::vector<FlvTagCopy> *pTagsHeld;
};

// Internal: the message goes on to be written.
constexpr int kWriteIt = 1;

bool IsTinyMessage(const Message &m) {
    if (m.type == FLV_TAG_VIDEO && FlvIsExtendedVideo(m.body, m.size)) {
        if (m.size >= kMinExtendedVideoSize)
            return false;
        Log(LOG_LEVEL_WARNING, "ignoring too small video packet: size: %d", (int)m.size);
        return true;
    }
    if (m.type == FLV_TAG_VIDEO && m.size == kVideoInfoFrameSize &&
        ((unsigned char)m.body[0] >> 4) == FLV_FRAME_INFO)
        return true;
    if (m.type == FLV_TAG_VIDEO && m.size <= kMaxTinyVideoSize) {
        Log(LOG_LEVEL_WARNING, "ignoring too small video packet: size: %d", (int)m.size);
        return true;
    }
    if (m.type == FLV_TAG_AUDIO && m.size <= kMaxTinyAudioSize) {
        Log(LOG_LEVEL_WARNING, "ignoring too small audio packet: size: %d", (int)m.size);
        return true;
    }
    return false;
}

// ---- Metadata behind "@setDataFrame" ----
// A publisher sends its metadata as "@setDataFrame", "onMetaData", {...}; ffmpeg's
// listening server hands it to players as it came. Files and players expect a plain
// onMetaData tag, so the first string is dropped (CRTMP::HandleMetadata reads the
// duration behind it).
const char kSetDataFrame[] = "\x02\x00\x0d@setDataFrame";
const char kOnMetaData[] = "\x02\x00\x0aonMetaData";

void DropSetDataFrame(Message &m) {
    const size_t prefix = sizeof kSetDataFrame - 1;
    const size_t next = sizeof kOnMetaData - 1;
    if (m.type != FLV_TAG_SCRIPT || m.size < prefix + next ||
        memcmp(m.body, kSetDataFrame, prefix) != 0 ||
        memcmp(m.body + prefix, kOnMetaData, next) != 0)
        return;
    m.body += prefix;
    m.size -= (unsigned int)prefix;
}

// Records why the resume ended; returns WriteStream's result for it.
int FailResume(ResumeFailure why) {
    progress.failure = why;
    return kResumeOrStreamFailed;
}

bool AnyKeyframeFound() {
    return progress.bFoundKeyframe || progress.bFoundFlvKeyframe;
}

// A video keyframe that is a picture, not an AVC sequence header.
bool IsVideoKeyframePicture(unsigned char type, const char *data, unsigned int size) {
    return type == FLV_TAG_VIDEO && size >= 2 && FlvIsVideoKeyframe(data, size) &&
           !FlvIsCodecConfiguration(type, data, size);
}

// ---- Servers that keep their timeline after a seek ----
// Asked to play from the resume keyframe's timestamp T, a server either restarts its
// timeline, sending the keyframe stamped 0 (later messages then get T added), or keeps
// the stream's own: nginx's RTMP module resends an MP4's keyframe stamped T, and replays
// an FLV without a keyframe index from its start with the file's own timestamps. Both
// are accepted; after a keyframe at T nothing is added. Before the keyframe has arrived,
// a message stamped after 0 and before T replays what the file already holds and is
// dropped without counting it; a media message stamped after T, before any video
// keyframe, means the server started past the keyframe (nginx does so for an FLV with a
// keyframe index), and appending would leave a gap, so the resume fails at once (and the
// driver asks once more, just before the keyframe). One stamped after T that follows a
// video keyframe stamped 0 or before T is another stream's: it began at or before the
// keyframe and went past it without it. After a keyframe at T, a message stamped T is
// dropped only when the file already holds that very tag (one stamped T just before its
// keyframe, or one of its codec configurations, which nginx resends after a seek): the
// file was cut just after the keyframe, and nginx sends an audio frame stamped like the
// keyframe after it (with 48 kHz audio every 8 s), which dropping unseen would lose.

// Where the keyframe check looks: at 0 always, and at T until the keyframe is found.
bool MayBeKeyframeArrival(const Message &m, const ResumeTarget &t) {
    return m.ts == 0 || (m.ts == t.nResumeTs && !AnyKeyframeFound());
}

void NoteKeyframeArrival(unsigned int ts) {
    if (AnyKeyframeFound())
        return;
    progress.nKeyframeArrivalTs = ts;
    if (progress.nReplayedFrames > 0)
        Log(LOG_LEVEL_DEBUG, "WriteStream, dropped %u messages the file already holds",
            progress.nReplayedFrames);
}

// Added to every timestamp outside aggregates once the keyframe has arrived.
unsigned int TimestampOffset(const ResumeTarget &t) {
    return progress.nKeyframeArrivalTs == 0 ? t.nResumeTs : 0;
}

// After a keyframe at T: whether the partial file already holds this very tag.
bool FileHolds(const Message &m, const ResumeTarget &t) {
    if (t.pTagsHeld == nullptr)
        return false;
    for (const FlvTagCopy &tag : *t.pTagsHeld) {
        if (tag.type == m.type && tag.data.size() == m.size &&
            (m.size == 0 || memcmp(tag.data.data(), m.body, m.size) == 0))
            return true;
    }
    return false;
}

// Before any keyframe: kWriteIt when the plain drop-and-count rules apply, 0 for a
// replayed message, -2 for a gap or for another stream.
int CheckTimelineBeforeKeyframe(const Message &m, const ResumeTarget &t) {
    if (m.ts < t.nResumeTs && t.nResumeKeyframeType == FLV_TAG_VIDEO &&
        IsVideoKeyframePicture(m.type, m.body, m.size))
        progress.bOtherKeyframeFirst = true;
    if (m.ts > 0 && m.ts < t.nResumeTs) {
        progress.nReplayedFrames++;
        return kNothingToWrite;
    }
    bool isMedia = m.type == FLV_TAG_AUDIO || m.type == FLV_TAG_VIDEO || m.type == FLV_AGGREGATE;
    if (isMedia && m.ts > t.nResumeTs && progress.bOtherKeyframeFirst) {
        Log(LOG_LEVEL_ERROR,
            "WriteStream, the partial file belongs to another stream: its keyframe at %u ms "
            "differs from the server's",
            t.nResumeTs);
        return FailResume(ResumeFailure::kAnotherStream);
    }
    if (isMedia && m.ts > t.nResumeTs) {
        Log(LOG_LEVEL_ERROR,
            "WriteStream, stream restarts after the resume keyframe, appending would leave a gap: "
            "message at %u ms, keyframe at %u ms",
            m.ts, t.nResumeTs);
        return FailResume(ResumeFailure::kGap);
    }
    return kWriteIt;
}

// ---- Telling another stream from a server that seeks elsewhere ----
// A stream can only prove the file is not its own where it could not differ from it: its
// onMetaData at 0, or a video keyframe stamped exactly T (as such, or inside an aggregate)
// that is not the file's, or a stream that began with a keyframe at 0 or before T and went
// past T without the file's keyframe. A differing keyframe at 0 alone proves nothing (a
// server that replays from the start sends other keyframes first), nor does a codec
// configuration at T (nginx resends them after a seek), nor audio, two frames of which may
// share a millisecond: those count as the keyframe not found, which a --skip may mend.

// ---- Resume checks ----

// True when the message is an onMetaData that differs from the partial file's.
bool MetadataDiffers(const Message &m, const ResumeTarget &t) {
    if (t.nFileMetadataSize == 0 || m.type != FLV_TAG_SCRIPT)
        return false;
    AMFObject obj;
    if (obj.Decode(m.body, (int)m.size, false) < 0)
        return false;
    if (obj.GetProperty(0).GetString() != "onMetaData")
        return false;
    // The server's fields only: a file's seek block keeps them beside its own.
    return !SameServerFields(m.body, m.size, t.pFileMetadata, t.nFileMetadataSize);
}

bool IsResumeKeyframe(const Message &m, const ResumeTarget &t) {
    return m.type == t.nResumeKeyframeType && m.size == t.nResumeKeyframeSize &&
           memcmp(m.body, t.pResumeKeyframe, m.size) == 0;
}

// A video keyframe stamped T, before the resume keyframe, that the file does not hold.
bool IsOtherKeyframeAtResumeTs(const Message &m, const ResumeTarget &t) {
    return m.ts == t.nResumeTs && t.nResumeTs != 0 && !AnyKeyframeFound() &&
           t.nResumeKeyframeType == FLV_TAG_VIDEO &&
           IsVideoKeyframePicture(m.type, m.body, m.size) && !FileHolds(m, t);
}

// Walks an aggregate's inner tags for the resume keyframe. On a match the message is
// narrowed to what follows the keyframe's tag. Returns kWriteIt, 0 or -2.
int FindKeyframeInAggregate(Message &m, const ResumeTarget &t) {
    unsigned int offset = 0;
    unsigned int lastTs = 0;
    bool stopped = false;
    FlvTagHeader h;
    // A tag needs 12 bytes at least to be looked at: its header and one byte of data.
    while (offset + FLV_TAG_HEADER_SIZE < m.size &&
           ParseFlvTagHeader(m.body + offset, m.size - offset, &h)) {
        const char *tag = m.body + offset;
        unsigned int dataSize = h.dataSize;
        unsigned int ts = h.timestamp;
        lastTs = ts;
        if ((unsigned char)tag[0] == t.nResumeKeyframeType) {
            if (ts == t.nResumeTs) {
                Log(LOG_LEVEL_DEBUG, "Found keyframe with resume-keyframe timestamp!");
                // A tag whose data runs past the body cannot match; never compare past it.
                bool within = offset + FLV_TAG_HEADER_SIZE + dataSize <= m.size;
                if (!within || dataSize != t.nResumeKeyframeSize ||
                    memcmp(tag + FLV_TAG_HEADER_SIZE, t.pResumeKeyframe, dataSize) != 0) {
                    Log(LOG_LEVEL_ERROR, "FLV Stream: Keyframe doesn't match!");
                    bool another =
                        within && IsVideoKeyframePicture((unsigned char)tag[0],
                                                         tag + FLV_TAG_HEADER_SIZE, dataSize);
                    return FailResume(another ? ResumeFailure::kAnotherStream
                                              : ResumeFailure::kNotFound);
                }
                NoteKeyframeArrival(m.ts);
                progress.bFoundFlvKeyframe = true;
                unsigned int tagEnd =
                    offset + dataSize + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE;
                if (tagEnd > m.size) {
                    Log(LOG_LEVEL_WARNING,
                        "Non skipable packet since it doesn't end with chunk, stream corrupt!");
                    return kResumeOrStreamFailed;
                }
                m.body += tagEnd;
                m.size -= tagEnd;
                stopped = true;
                break;
            }
            if (ts > t.nResumeTs) {
                stopped = true;
                break;
            }
        }
        offset += h.totalSize;
    }
    if (!stopped && lastTs < t.nResumeTs)
        Log(LOG_LEVEL_ERROR, "First packet does not contain keyframe, all timestamps are smaller "
                             "than the keyframe timestamp, so probably the resume seek failed?");
    if (!progress.bFoundFlvKeyframe) {
        Log(LOG_LEVEL_ERROR, "Couldn't find the seeked keyframe in this chunk!");
        return kNothingToWrite;
    }
    return kWriteIt;
}

// Drops what comes before the resume keyframe and the keyframe itself. Returns kWriteIt
// when the (possibly narrowed) message is to be written, otherwise WriteStream's result.
int ApplyResumeChecks(Message &m, const ResumeTarget &t) {
    if (m.ts == 0 && MetadataDiffers(m, t)) {
        Log(LOG_LEVEL_ERROR, "WriteStream, the partial file belongs to another stream: its "
                             "metadata differs from the server's");
        return FailResume(ResumeFailure::kAnotherStream);
    }
    if (MayBeKeyframeArrival(m, t) && t.nResumeKeyframeSize != 0) {
        if (IsResumeKeyframe(m, t)) {
            Log(LOG_LEVEL_DEBUG, "Checked keyframe successfully!");
            NoteKeyframeArrival(m.ts);
            progress.bFoundKeyframe = true;
            return kNothingToWrite;
        }
        if (IsOtherKeyframeAtResumeTs(m, t)) {
            Log(LOG_LEVEL_ERROR,
                "WriteStream, the partial file belongs to another stream: its keyframe at %u ms "
                "differs from the server's",
                t.nResumeTs);
            return FailResume(ResumeFailure::kAnotherStream);
        }
        if (m.type == FLV_AGGREGATE) {
            int r = FindKeyframeInAggregate(m, t);
            if (r != kWriteIt)
                return r;
        }
    }
    if (m.ts != progress.nKeyframeArrivalTs && AnyKeyframeFound()) {
        progress.bFoundKeyframe = true;
        progress.bFoundFlvKeyframe = true;
    }

    bool isAggregate = m.type == FLV_AGGREGATE;
    bool waiting = isAggregate ? !progress.bFoundFlvKeyframe : !progress.bFoundKeyframe;
    if (waiting) {
        if (!AnyKeyframeFound()) {
            int r = CheckTimelineBeforeKeyframe(m, t);
            if (r != kWriteIt)
                return r;
        }
        unsigned int &counter = isAggregate ? nIgnoredFlvFrameCounter : nIgnoredFrameCounter;
        Log(LOG_LEVEL_WARNING,
            isAggregate ? "Stream does not start with requested FLV frame, ignoring data... "
                        : "Stream does not start with requested frame, ignoring data... ");
        counter++;
        return counter > MAX_IGNORED_FRAMES ? FailResume(ResumeFailure::kNotFound)
                                            : kNothingToWrite;
    }

    if (!progress.bStopIgnoring && !isAggregate) {
        if (m.ts == progress.nKeyframeArrivalTs) {
            // Stamped like the keyframe: after a restart at 0 such messages count as in the
            // file; on a kept timeline only what the file really holds is dropped.
            if (progress.nKeyframeArrivalTs == 0 || FileHolds(m, t) || IsResumeKeyframe(m, t))
                return kNothingToWrite;
            return kWriteIt;
        }
        progress.bStopIgnoring = true;
    }
    return kWriteIt;
}

// ---- Layout ----

void NoteMediaFlag(unsigned char type, unsigned char *pnMediaFlags) {
    if (pnMediaFlags == nullptr)
        return;
    if (type == FLV_TAG_AUDIO)
        *pnMediaFlags |= FLV_FLAG_AUDIO;
    else if (type == FLV_TAG_VIDEO)
        *pnMediaFlags |= FLV_FLAG_VIDEO;
}

bool IsMediaTag(unsigned char type) {
    return type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
}

// The progress timestamp follows audio and video only: servers stamp script data such as
// onPlayStatus at 0, which would drop the percentage of a complete download to nothing.
struct LastMediaTs {
    bool bSeen = false;
    unsigned int nTs = 0;
    void Note(unsigned char type, unsigned int ts) {
        if (IsMediaTag(type)) {
            bSeen = true;
            nTs = ts;
        }
    }
};

// Checks and repairs the previous-tag-sizes of an aggregate copied to data. total grows
// when the last one is missing. Returns false for an inner tag that runs past the end.
bool RepairAggregate(char *data, unsigned int size, unsigned int *total, LastMediaTs *last,
                     unsigned char *pnMediaFlags) {
    unsigned int offset = 0;
    FlvTagHeader h;
    while (offset + FLV_TAG_HEADER_SIZE < size &&
           ParseFlvTagHeader(data + offset, size - offset, &h)) {
        unsigned int dataSize = h.dataSize;
        unsigned char innerType = h.type;
        last->Note(innerType, h.timestamp);
        NoteMediaFlag(innerType, pnMediaFlags);
        unsigned int dataEnd = offset + FLV_TAG_HEADER_SIZE + dataSize;
        if (dataEnd + FLV_TAG_TRAILER_SIZE > size) {
            if (dataEnd > size) {
                Log(LOG_LEVEL_ERROR, "Wrong data size (%lu), stream corrupted, aborting!",
                    (unsigned long)dataSize);
                return false;
            }
            Log(LOG_LEVEL_WARNING, "No tagSize found, appending!");
            EncodeInt32(data + dataEnd, (int)(dataSize + FLV_TAG_HEADER_SIZE));
            // One to three stray bytes after the data are replaced by the size, so the
            // output ends exactly after it and carries no stale buffer bytes.
            *total = dataEnd + FLV_TAG_TRAILER_SIZE;
        } else if ((unsigned int)ReadInt32(data + dataEnd) != dataSize + FLV_TAG_HEADER_SIZE) {
            EncodeInt32(data + dataEnd, (int)(dataSize + FLV_TAG_HEADER_SIZE));
        }
        offset = dataEnd + FLV_TAG_TRAILER_SIZE;
    }
    // Fewer than 12 bytes after the last tag hold no tag: written out, they would end the
    // file's chain of tags in the middle of one.
    if (offset < size) {
        Log(LOG_LEVEL_WARNING, "%s, aggregate ends in %u bytes that hold no tag, dropped",
            "WriteStream", size - offset);
        *total = offset;
    }
    return true;
}

bool GrowBuffer(char **ppBuffer, unsigned int size) {
    char *grown = (char *)realloc(*ppBuffer, size);
    if (grown == nullptr) {
        Log(LOG_LEVEL_ERROR, "Couldn't reallocate memory!");
        free(*ppBuffer);
        *ppBuffer = nullptr;
        return false;
    }
    *ppBuffer = grown;
    return true;
}

// The 11-byte header of a plain message's tag.
void EncodeTagHeader(char *out, unsigned char type, unsigned int size, unsigned int tagTs) {
    out[0] = (char)type;
    EncodeInt24(out + 1, (int)size);
    EncodeInt24(out + 4, (int)(tagTs & 0xFFFFFF));
    out[7] = (char)(tagTs >> 24);
    EncodeInt24(out + 8, 0);
}

int LayOutTags(const Message &m, char **ppBuffer, unsigned int nBufLen, unsigned int *pnTimestamp,
               unsigned int nTsOffset, unsigned char *pnMediaFlags) {
    bool isAggregate = m.type == FLV_AGGREGATE;
    unsigned int total = m.size + (isAggregate ? 0 : FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE);
    // Room for a previous-tag-size appended to an aggregate.
    if (total + FLV_TAG_TRAILER_SIZE > nBufLen &&
        !GrowBuffer(ppBuffer, total + FLV_TAG_TRAILER_SIZE))
        return kNoMessage;

    char *out = *ppBuffer;
    char *data = out;
    LastMediaTs last;
    if (!isAggregate) {
        NoteMediaFlag(m.type, pnMediaFlags);
        unsigned int tagTs = m.ts + nTsOffset;
        last.Note(m.type, tagTs);
        EncodeTagHeader(out, m.type, m.size, tagTs);
        data = out + FLV_TAG_HEADER_SIZE;
    }
    if (m.size > 0)
        memcpy(data, m.body, m.size);
    if (isAggregate) {
        if (!RepairAggregate(data, m.size, &total, &last, pnMediaFlags))
            return kResumeOrStreamFailed;
    } else {
        EncodeInt32(data + m.size, (int)(m.size + FLV_TAG_HEADER_SIZE));
    }
    if (pnTimestamp != nullptr && last.bSeen)
        *pnTimestamp = last.nTs;
    return (int)total;
}

// A plain message's tag around its own body, which the packet hands over: nothing of the
// body is copied, and a large message costs its size once.
int HoldTag(const Message &m, RTMPPacket &packet, HeldTag *pHeld, unsigned int *pnTimestamp,
            unsigned int nTsOffset, unsigned char *pnMediaFlags) {
    NoteMediaFlag(m.type, pnMediaFlags);
    unsigned int tagTs = m.ts + nTsOffset;
    EncodeTagHeader(pHeld->header, m.type, m.size, tagTs);
    EncodeInt32(pHeld->trailer, (int)(m.size + FLV_TAG_HEADER_SIZE));
    pHeld->data = m.body;
    pHeld->size = m.size;
    pHeld->block = packet.TakeBody(&pHeld->capacity);
    if (pnTimestamp != nullptr && IsMediaTag(m.type))
        *pnTimestamp = tagTs;
    return (int)(m.size + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE);
}

} // namespace

int WriteHeader(char **ppBuffer, unsigned int nBufLen) {
    if (nBufLen < FLV_HEADER_SIZE && !GrowBuffer(ppBuffer, FLV_HEADER_SIZE))
        return -1;
    memcpy(*ppBuffer, kFlvHeader, FLV_HEADER_SIZE);
    return (int)FLV_HEADER_SIZE;
}

int PullTags(CRTMP *pRtmp, char **ppBuffer, unsigned int nBufLen, unsigned int *pnTimestamp,
             bool bResuming, unsigned int nResumeTs, char *pFileMetadata,
             unsigned int nFileMetadataSize, char *pResumeKeyframe,
             unsigned char nResumeKeyframeType, unsigned int nResumeKeyframeSize,
             unsigned char *pnMediaFlags, const std::vector<FlvTagCopy> *pTagsHeld,
             HeldTag *pHeld) {
    if (pHeld != nullptr)
        pHeld->block = nullptr;
    RTMPPacket packet; // its body is released on every return, unless handed over
    if (!pRtmp->GetNextMediaPacket(packet))
        return kNoMessage;

    Message m{packet.m_nPacketType, packet.m_body, packet.m_nBodySize, packet.m_nTimeStamp};
    if (IsTinyMessage(m))
        return kNothingToWrite;
    DropSetDataFrame(m);

    unsigned int nTsOffset = nResumeTs;
    if (bResuming) {
        ResumeTarget t{nResumeTs,           pFileMetadata,       nFileMetadataSize, pResumeKeyframe,
                       nResumeKeyframeType, nResumeKeyframeSize, pTagsHeld};
        int r = ApplyResumeChecks(m, t);
        if (r != kWriteIt)
            return r;
        nTsOffset = TimestampOffset(t);
    }
    if (pHeld != nullptr && m.type != FLV_AGGREGATE && m.size >= kMinHeldBody)
        return HoldTag(m, packet, pHeld, pnTimestamp, nTsOffset, pnMediaFlags);
    return LayOutTags(m, ppBuffer, nBufLen, pnTimestamp, nTsOffset, pnMediaFlags);
}

int WriteStream(CRTMP *pRtmp, char **ppBuffer, unsigned int nBufLen, unsigned int *pnTimestamp,
                bool bResuming, unsigned int nResumeTs, char *pFileMetadata,
                unsigned int nFileMetadataSize, char *pResumeKeyframe,
                unsigned char nResumeKeyframeType, unsigned int nResumeKeyframeSize,
                unsigned char *pnMediaFlags, const std::vector<FlvTagCopy> *pTagsHeld) {
    return PullTags(pRtmp, ppBuffer, nBufLen, pnTimestamp, bResuming, nResumeTs, pFileMetadata,
                    nFileMetadataSize, pResumeKeyframe, nResumeKeyframeType, nResumeKeyframeSize,
                    pnMediaFlags, pTagsHeld, nullptr);
}

ResumeFailure LastResumeFailure() {
    return progress.failure;
}

void ResetWriteStreamState() {
    progress = ResumeProgress();
    nIgnoredFrameCounter = 0;
    nIgnoredFlvFrameCounter = 0;
}
