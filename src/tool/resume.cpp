#include "tool/resume.h"

#include <sys/types.h>

#include <utility>

#include "amf/AMFObject.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "tool/flvwriter.h"
#include "tool/seekmeta.h"

using RTMP_LIB::AMFObject;
using RTMP_LIB::AMFObjectProperty;
using RTMP_LIB::CRTMP;

namespace {

// Offsets in the FLV file header.
constexpr int kHeaderFlagsOffset = 4;
constexpr int kHeaderDataOffsetOffset = 5;
// Walking back, the end of the tags still to examine must lie past the header and the
// first previous-tag-size (byte 12); reaching it means the sizes don't chain to the start.
constexpr int64_t kLastHeaderByte = FLV_HEADER_SIZE - 1;
// Rule: a previous-tag-size covers an 11-byte header at least and must fit in the file
// after the header and its own 4 bytes; anything else is a corrupt file.
constexpr int64_t kMinPrevTagSize = FLV_TAG_HEADER_SIZE;
constexpr int64_t kPrevTagSizeReserve = FLV_HEADER_SIZE + FLV_TAG_TRAILER_SIZE;

bool ReadAt(FILE *f, int64_t pos, char *out, size_t n) {
    if (fseeko(f, (off_t)pos, SEEK_SET) != 0)
        return false;
    return fread(out, 1, n, f) == n;
}

uint32_t ReadU32(const char *p) {
    return (uint32_t)ReadInt32(p);
}

bool Fail(const char *message) {
    Log(LOG_LEVEL_ERROR, "%s", message);
    return false;
}

// The tag header and the first data byte of a tag read from the file.
bool IsVideoKeyframe(const FlvTagHeader &h, const char *firstDataByte) {
    return h.type == FLV_TAG_VIDEO && FlvIsVideoKeyframe(firstDataByte, h.dataSize == 0 ? 0 : 1);
}

// Header and first previous-tag-size; returns the position of the first tag.
bool CheckHeader(FILE *f, ResumeInfo &info, int64_t *firstTag) {
    char header[FLV_HEADER_SIZE];
    if (!ReadAt(f, 0, header, sizeof(header)))
        return Fail("Couldn't read FLV file header!");
    if (header[0] != 'F' || header[1] != 'L' || header[2] != 'V' || header[3] != 0x01)
        return Fail("Inavlid FLV file!");
    unsigned char flags = (unsigned char)header[kHeaderFlagsOffset];
    if ((flags & (FLV_FLAG_AUDIO | FLV_FLAG_VIDEO)) == 0)
        return Fail("FLV file contains neither video nor audio, aborting!");
    info.bAudioOnlyFile = (flags & FLV_FLAG_AUDIO) && !(flags & FLV_FLAG_VIDEO);
    if (info.bAudioOnlyFile)
        Log(LOG_LEVEL_DEBUG, "Resuming audio only stream!");

    int64_t dataOffset = ReadU32(header + kHeaderDataOffsetOffset);
    char prev[FLV_TAG_TRAILER_SIZE];
    if (!ReadAt(f, dataOffset, prev, sizeof(prev)))
        return Fail("Invalid FLV file: missing first prevTagSize!");
    uint32_t firstPrev = ReadU32(prev);
    if (firstPrev != 0)
        Log(LOG_LEVEL_WARNING, "First prevTagSize is not zero: prevTagSize = 0x%08X", firstPrev);
    *firstTag = dataOffset + FLV_TAG_TRAILER_SIZE;
    return true;
}

// Keeps the first onMetaData tag's data and its duration. Ends quietly at a short read.
void ScanMetadata(FILE *f, int64_t size, int64_t pos, ResumeInfo &info) {
    bool found = false;
    while (pos < size - 4 && !found) {
        char tag[FLV_TAG_HEADER_SIZE];
        FlvTagHeader h;
        if (!ReadAt(f, pos, tag, sizeof(tag)) || !ParseFlvTagHeader(tag, sizeof(tag), &h))
            break;
        uint32_t dataSize = h.dataSize;
        if (h.type == FLV_TAG_SCRIPT) {
            // The data is read into a buffer of its own size, and only when the file holds it.
            if (pos + FLV_TAG_HEADER_SIZE + (int64_t)dataSize > size)
                break;
            std::vector<char> data(dataSize);
            if (dataSize > 0 && !ReadAt(f, pos + FLV_TAG_HEADER_SIZE, data.data(), dataSize))
                break;
            if (IsSeekBlock(data.data(), data.size())) {
                // Our own block: the server's fields and duration are kept in it; one made
                // without server metadata leaves the search to a later onMetaData.
                ServerFields fields;
                ReadServerFields(data.data(), data.size(), &fields);
                if (!fields.bSynthesized) {
                    info.metadata.swap(data);
                    info.fDuration = fields.duration;
                    if (info.fDuration > 0)
                        Log(LOG_LEVEL_DEBUG, "File has duration: %f", info.fDuration);
                    found = true;
                }
                pos += h.totalSize;
                continue;
            }
            AMFObject obj;
            if (obj.Decode(data.data(), (int)dataSize, false) < 0) {
                Log(LOG_LEVEL_ERROR, "%s, error decoding meta data packet", "main");
                break;
            }
            if (obj.GetProperty(0).GetString() == "onMetaData") {
                obj.Dump();
                info.metadata.swap(data);
                AMFObjectProperty prop;
                if (CRTMP::FindFirstMatchingProperty(obj, "duration", prop)) {
                    info.fDuration = prop.GetNumber();
                    Log(LOG_LEVEL_DEBUG, "File has duration: %f", info.fDuration);
                }
                found = true;
            }
        }
        pos += h.totalSize;
    }
    if (!found)
        Log(LOG_LEVEL_WARNING, "Couldn't locate meta data!");
}

// Rule: of the tags a server may resend, at most this many and this many bytes are kept;
// a real stream has a few small ones.
constexpr size_t kMaxTagsHeld = 16;
constexpr size_t kMaxBytesHeld = 1048576;

// Codec configurations (AAC or AVC sequence headers) stand among the first tags.
constexpr int kLeadingTagsScanned = 32;

// Keeps the codec configurations among the file's first tags; stops quietly at anything
// odd, they only refine which resent messages are dropped.
void CollectCodecConfigurations(FILE *f, int64_t size, int64_t pos, ResumeInfo &info) {
    for (int i = 0; i < kLeadingTagsScanned && info.tagsHeld.size() < kMaxTagsHeld; i++) {
        char tag[FLV_TAG_HEADER_SIZE + 2];
        if (pos + (int64_t)sizeof(tag) > size || !ReadAt(f, pos, tag, sizeof(tag)))
            return;
        unsigned char type = (unsigned char)tag[0];
        FlvTagHeader h;
        ParseFlvTagHeader(tag, sizeof(tag), &h);
        uint32_t dataSize = h.dataSize;
        int64_t next = pos + h.totalSize;
        if (next > size)
            return;
        if (FlvIsCodecConfiguration(type, tag + FLV_TAG_HEADER_SIZE, dataSize) &&
            dataSize <= kMaxBytesHeld) {
            FlvTagCopy copy;
            copy.type = type;
            copy.data.resize(dataSize);
            if (!ReadAt(f, pos + FLV_TAG_HEADER_SIZE, copy.data.data(), dataSize))
                return;
            info.tagsHeld.push_back(std::move(copy));
        }
        pos = next;
    }
}

// Collects the whole tags stamped like the keyframe that directly precede it. Stops
// quietly at anything else: they only refine which resent messages are dropped.
void CollectTagsBeforeKeyframe(FILE *f, int64_t keyframeStart, ResumeInfo &info) {
    int64_t pos = keyframeStart;
    size_t bytes = 0;
    while (info.tagsHeld.size() < kMaxTagsHeld) {
        char prev[FLV_TAG_TRAILER_SIZE];
        if (pos - (int64_t)FLV_HEADER_SIZE < kMinPrevTagSize ||
            !ReadAt(f, pos - FLV_TAG_TRAILER_SIZE, prev, sizeof(prev)))
            return;
        int64_t prevTagSize = ReadU32(prev);
        int64_t start = pos - FLV_TAG_TRAILER_SIZE - prevTagSize;
        char tag[FLV_TAG_HEADER_SIZE];
        if (prevTagSize < kMinPrevTagSize || start < (int64_t)FLV_HEADER_SIZE ||
            !ReadAt(f, start, tag, sizeof(tag)))
            return;
        FlvTagHeader h;
        ParseFlvTagHeader(tag, sizeof(tag), &h);
        uint32_t dataSize = h.dataSize;
        if ((int64_t)dataSize + FLV_TAG_HEADER_SIZE != prevTagSize ||
            h.timestamp != info.nResumeTs || bytes + dataSize > kMaxBytesHeld)
            return;
        FlvTagCopy copy;
        copy.type = (unsigned char)tag[0];
        copy.data.resize(dataSize);
        if (dataSize > 0 && !ReadAt(f, start + FLV_TAG_HEADER_SIZE, copy.data.data(), dataSize))
            return;
        bytes += dataSize;
        info.tagsHeld.push_back(std::move(copy));
        pos = start;
    }
}

// ---- A tail that holds no whole tag ----
// A crash or a full disk tears the last tag; delayed allocation leaves zeros after the
// last whole one. The backward walk cannot start from such an end, so a cheap look at the
// last previous-tag-size comes first; only when it points at no tag does a forward walk
// find where the whole tags end, and the resume goes on as if the file ended there.

bool IsPlausibleTagType(unsigned char type) {
    return type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO || type == FLV_TAG_SCRIPT;
}

// The tag that ends at `end`, found through the previous-tag-size there: its start and
// header. False when the size is too small, points before firstTag, or cannot be read.
bool ReadTagBefore(FILE *f, int64_t end, int64_t firstTag, int64_t *start, FlvTagHeader *h) {
    char prev[FLV_TAG_TRAILER_SIZE];
    if (!ReadAt(f, end - FLV_TAG_TRAILER_SIZE, prev, sizeof(prev)))
        return false;
    int64_t prevTagSize = ReadU32(prev);
    *start = end - FLV_TAG_TRAILER_SIZE - prevTagSize;
    char tag[FLV_TAG_HEADER_SIZE];
    return prevTagSize >= kMinPrevTagSize && *start >= firstTag &&
           ReadAt(f, *start, tag, sizeof(tag)) && ParseFlvTagHeader(tag, sizeof(tag), h);
}

// The last previous-tag-size points at a tag of a plausible type whose data size matches.
bool EndsInWholeTag(FILE *f, int64_t size, int64_t firstTag) {
    int64_t start = 0;
    FlvTagHeader h;
    return ReadTagBefore(f, size, firstTag, &start, &h) && IsPlausibleTagType(h.type) &&
           (int64_t)h.totalSize == size - start;
}

// Walks from pos over tags of a plausible type that lie within the file with their
// previous-tag-size, that size matching them; returns the end of the last one.
int64_t EndOfWholeTags(FILE *f, int64_t size, int64_t pos) {
    for (;;) {
        char tag[FLV_TAG_HEADER_SIZE];
        FlvTagHeader h;
        if (pos + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE > size ||
            !ReadAt(f, pos, tag, sizeof(tag)) || !ParseFlvTagHeader(tag, sizeof(tag), &h) ||
            !IsPlausibleTagType(h.type))
            return pos;
        uint32_t dataSize = h.dataSize;
        int64_t end = pos + h.totalSize;
        char prev[FLV_TAG_TRAILER_SIZE];
        if (end > size || !ReadAt(f, end - FLV_TAG_TRAILER_SIZE, prev, sizeof(prev)) ||
            ReadU32(prev) != dataSize + FLV_TAG_HEADER_SIZE)
            return pos;
        pos = end;
    }
}

// The file's size, or the end of its whole tags when its tail holds none. The tail is not
// cut here: the driver cuts the file at the resume position before the first new tag.
int64_t UsableEnd(FILE *f, int64_t size, int64_t firstTag) {
    if (EndsInWholeTag(f, size, firstTag))
        return size;
    int64_t end = EndOfWholeTags(f, size, firstTag);
    if (end < size)
        Log(LOG_LEVEL_WARNING,
            "main, the file ends in %llu bytes that hold no whole tag (from offset %llu), they "
            "will be dropped",
            (unsigned long long)(size - end), (unsigned long long)end);
    return end;
}

// ---- The backward walk ----

const char kBadStart[] =
    "Unexpected start of file, error in tag sizes, couldn't arrive at prevTagSize=0";

// Walks back from the end to the resume keyframe, passing over nKeyframesToSkip of them.
bool FindResumeKeyframe(FILE *f, int64_t size, int &nKeyframesToSkip, ResumeInfo &info) {
    int64_t back = 0;
    for (;;) {
        if (size - back <= kLastHeaderByte)
            return Fail(kBadStart);
        char prev[FLV_TAG_TRAILER_SIZE];
        if (!ReadAt(f, size - back - FLV_TAG_TRAILER_SIZE, prev, sizeof(prev)))
            return Fail("Couldn't read prevTagSize from file!");
        int64_t prevTagSize = ReadU32(prev);
        if (prevTagSize == 0)
            return Fail("Couldn't find keyframe to resume from!");
        // Compared unsigned, as the file format's fields are: a file too short to hold any
        // tag wraps around here and is caught by the start-of-file check below.
        if ((uint64_t)prevTagSize > (uint64_t)(size - kPrevTagSizeReserve) ||
            prevTagSize < kMinPrevTagSize) {
            Log(LOG_LEVEL_ERROR,
                "Last tag size must be greater/equal zero (prevTagSize=%u) and smaller then "
                "filesize, corrupt file!",
                (unsigned int)prevTagSize);
            return false;
        }
        back += prevTagSize + FLV_TAG_TRAILER_SIZE;
        if (back > size)
            return Fail(kBadStart);

        int64_t tagStart = size - back;
        char tag[FLV_TAG_HEADER_SIZE + 1];
        if (!ReadAt(f, tagStart, tag, sizeof(tag)))
            return Fail("Couldn't read header!");
        // A size that points at anything but a tag of that size means a torn or damaged
        // file; resuming from there would splice garbage into the output.
        FlvTagHeader h;
        ParseFlvTagHeader(tag, sizeof(tag), &h);
        uint32_t dataSize = h.dataSize;
        if ((int64_t)dataSize + FLV_TAG_HEADER_SIZE != prevTagSize) {
            Log(LOG_LEVEL_ERROR,
                "main, tag at %llu has data size %u but its prevTagSize is %llu, corrupt file!",
                (unsigned long long)tagStart, dataSize, (unsigned long long)prevTagSize);
            return false;
        }

        bool isVideoKeyframe = IsVideoKeyframe(h, tag + FLV_TAG_HEADER_SIZE);
        if (nKeyframesToSkip > 0 && (info.bAudioOnlyFile || isVideoKeyframe)) {
            nKeyframesToSkip--;
            continue;
        }
        bool accepted =
            info.bAudioOnlyFile ? (unsigned char)tag[0] == FLV_TAG_AUDIO : isVideoKeyframe;
        if (!accepted)
            continue;

        info.nResumeKeyframeType = (unsigned char)tag[0];
        info.keyframe.resize(prevTagSize - FLV_TAG_HEADER_SIZE);
        if (!info.keyframe.empty() &&
            !ReadAt(f, tagStart + FLV_TAG_HEADER_SIZE, info.keyframe.data(), info.keyframe.size()))
            return Fail("Couldn't read last keyframe, aborting!");
        info.nResumeTs = h.timestamp;
        Log(LOG_LEVEL_DEBUG, "Last keyframe found at: %u ms, size: %u, type: %02X",
            (unsigned int)info.nResumeTs, (unsigned int)info.keyframe.size(),
            info.nResumeKeyframeType);
        info.nResumePos = tagStart + prevTagSize + FLV_TAG_TRAILER_SIZE;
        CollectTagsBeforeKeyframe(f, tagStart, info);
        return true;
    }
}

} // namespace

namespace {

// Opens a partial file and checks its header: kResume with *size its usable end (a torn
// tail left out) and *firstTag where its tags start; kFresh for a missing, unreadable or
// empty file (a new download, header included); kFailed, logged, for a damaged header.
ResumeOutcome OpenPartialFile(const char *strOutFile, FILE **file, ResumeInfo &info, int64_t *size,
                              int64_t *firstTag) {
    FILE *f = fopen(strOutFile, "r+b");
    if (f == nullptr)
        return ResumeOutcome::kFresh;
    *file = f;
    *size = fseeko(f, 0, SEEK_END) == 0 ? (int64_t)ftello(f) : -1;
    if (*size < 0) {
        Fail("Couldn't read FLV file header!");
        return ResumeOutcome::kFailed;
    }
    if (*size == 0)
        return ResumeOutcome::kFresh;
    if (!CheckHeader(f, info, firstTag))
        return ResumeOutcome::kFailed;
    *size = UsableEnd(f, *size, *firstTag);
    return ResumeOutcome::kResume;
}

} // namespace

ResumeOutcome PrepareResume(const char *strOutFile, int &nKeyframesToSkip, FILE **file,
                            ResumeInfo &info) {
    int64_t size = 0, firstTag = 0;
    ResumeOutcome opened = OpenPartialFile(strOutFile, file, info, &size, &firstTag);
    if (opened != ResumeOutcome::kResume)
        return opened;
    FILE *f = *file;
    ScanMetadata(f, size, firstTag, info);
    if (!FindResumeKeyframe(f, size, nKeyframesToSkip, info))
        return ResumeOutcome::kFailed;
    CollectCodecConfigurations(f, size, firstTag, info);

    if (info.nResumeTs == 0) {
        Log(LOG_LEVEL_DEBUG,
            "Last keyframe is first frame in stream, switching from resume to normal mode!");
        return ResumeOutcome::kFresh;
    }
    if (fseeko(f, (off_t)info.nResumePos, SEEK_SET) != 0) {
        Fail("Couldn't read last keyframe, aborting!");
        return ResumeOutcome::kFailed;
    }
    info.nBytesTotal = (uint64_t)size;
    return ResumeOutcome::kResume;
}

namespace {

// The timestamp of the last audio or video tag before `end`, walking back through the
// previous-tag-sizes; false when none is found or the sizes do not chain.
bool LastMediaTimestamp(FILE *f, int64_t end, int64_t firstTag, uint32_t *ts) {
    int64_t pos = end;
    while (pos > firstTag) {
        int64_t start = 0;
        FlvTagHeader h;
        if (!ReadTagBefore(f, pos, firstTag, &start, &h))
            return false;
        if (h.type == FLV_TAG_AUDIO || h.type == FLV_TAG_VIDEO) {
            *ts = h.timestamp;
            return true;
        }
        pos = start;
    }
    return false;
}

} // namespace

ResumeOutcome PrepareLiveAppend(const char *strOutFile, FILE **file, ResumeInfo &info) {
    int64_t size = 0, firstTag = 0;
    ResumeOutcome opened = OpenPartialFile(strOutFile, file, info, &size, &firstTag);
    if (opened != ResumeOutcome::kResume)
        return opened;
    uint32_t lastTs = 0;
    if (!LastMediaTimestamp(*file, size, firstTag, &lastTs)) {
        Log(LOG_LEVEL_DEBUG, "%s, the recording holds no media yet, starting it afresh", "main");
        return ResumeOutcome::kFresh;
    }
    info.nResumeTs = lastTs;
    info.nResumePos = size;
    info.nBytesTotal = (uint64_t)size;
    Log(LOG_LEVEL_DEBUG, "%s, appending to the recording after %lld bytes, last media at %u ms",
        "main", (long long)size, lastTs);
    return ResumeOutcome::kResume;
}
