#include "tool/stdoutmemory.h"

#include <cstring>
#include <utility>

#include "foundation/flv.h"

void NoteWrittenTag(WrittenTags &w, unsigned char type, uint32_t ts, const char *data,
                    uint32_t size) {
    if (type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO) {
        int kind = type == FLV_TAG_VIDEO ? 1 : 0;
        w.bSeen[kind] = true;
        w.nLastTs[kind] = ts;
        bool config = FlvIsCodecConfiguration(type, data, size);
        if (config && w.configs.size() < kMaxConfigsKept) {
            FlvTagCopy copy;
            copy.type = type;
            copy.data.assign(data, data + size);
            w.configs.push_back(std::move(copy));
        }
        bool keyframe = type == FLV_TAG_VIDEO ? FlvIsVideoKeyframe(data, size) : !w.bSeen[1];
        if (keyframe && !config && size > 0) {
            w.bKeyframe = true;
            w.nKeyType = type;
            w.nKeyTs = ts;
            w.key.assign(data, data + size);
        }
    } else if (type == FLV_TAG_SCRIPT && w.metadata.empty() && size > 13 &&
               memcmp(data, "\x02\x00\x0AonMetaData", 13) == 0) {
        w.metadata.assign(data, data + size);
    }
}

void NoteWritten(WrittenTags &w, const char *tags, size_t len) {
    FlvTagHeader h;
    for (size_t pos = 0; ParseFlvTagHeader(tags + pos, len - pos, &h) && h.totalSize <= len - pos;
         pos += h.totalSize)
        NoteWrittenTag(w, h.type, h.timestamp, tags + pos + FLV_TAG_HEADER_SIZE, h.dataSize);
}

bool AlreadyWritten(WrittenTags &w, unsigned char type, uint32_t ts) {
    int kind = type == FLV_TAG_VIDEO ? 1 : 0;
    bool media = type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
    bool held = media ? !w.bPassed[kind] && w.bSeen[kind] && ts <= w.nLastTs[kind]
                      : !w.bPassed[0] && !w.bPassed[1];
    if (media && !held)
        w.bPassed[kind] = true;
    return held;
}

size_t DropWritten(WrittenTags &w, char *tags, size_t len) {
    size_t pos = 0, kept = 0;
    FlvTagHeader h;
    while (ParseFlvTagHeader(tags + pos, len - pos, &h) && h.totalSize <= len - pos) {
        size_t total = h.totalSize;
        if (!AlreadyWritten(w, h.type, h.timestamp)) {
            memmove(tags + kept, tags + pos, total);
            kept += total;
        }
        pos += total;
    }
    return kept;
}

bool ContinueStdout(WrittenTags &w, ResumeInfo &resume) {
    resume = ResumeInfo();
    w.bPassed[0] = w.bPassed[1] = false;
    if (!w.bKeyframe)
        return false;
    resume.nResumeTs = w.nKeyTs;
    resume.keyframe = w.key;
    resume.nResumeKeyframeType = w.nKeyType;
    resume.metadata = w.metadata;
    resume.tagsHeld = w.configs;
    return true;
}
