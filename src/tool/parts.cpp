#include "tool/parts.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/log.h"
#include "rtmp/rtmppacket.h"
#include "tool/partname.h"

namespace {

const char kOnMetaData[] = "\x02\x00\x0aonMetaData";
constexpr size_t kOnMetaDataSize = sizeof kOnMetaData - 1;

bool IsMedia(unsigned char type) {
    return type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
}

// One tag at timestamp 0 around data.
void AppendTag(std::vector<char> &out, unsigned char type, const std::vector<char> &data) {
    const uint32_t size = (uint32_t)data.size();
    const uint32_t total = size + FLV_TAG_HEADER_SIZE;
    const char header[FLV_TAG_HEADER_SIZE] = {
        (char)type, (char)(size >> 16), (char)(size >> 8), (char)size, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), header, header + FLV_TAG_HEADER_SIZE);
    out.insert(out.end(), data.begin(), data.end());
    const char trailer[FLV_TAG_TRAILER_SIZE] = {(char)(total >> 24), (char)(total >> 16),
                                                (char)(total >> 8), (char)total};
    out.insert(out.end(), trailer, trailer + FLV_TAG_TRAILER_SIZE);
}

// Seconds east of UTC at t, in the zone the names use.
long ZoneOffset(time_t t, bool utc) {
    if (utc)
        return 0;
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

} // namespace

void Parts::SetUp(const PartRules &rules, const char *tmpl, SeekBlock *seek) {
    m_rules = rules;
    m_template = tmpl != nullptr ? tmpl : "";
    m_seek = seek;
}

// The boundary the clock passes next: the next multiple of the interval in the zone's time.
void Parts::NextClockBoundary(time_t now) {
    const long long every = m_rules.nEveryMs / 1000;
    const long offset = ZoneOffset(now, m_rules.bUtc);
    const long long local = (long long)now + offset;
    m_nClockBoundary = (time_t)((local / every + 1) * every - offset);
}

// A part begun on the clock is named after the boundary it follows (the latest one
// passed, should the keyframe come late), every other one after the time it begins.
time_t Parts::PartStartTime(time_t now) const {
    if (!m_rules.bAtClock || m_nFinishedWithMedia == 0)
        return now;
    const long long every = m_rules.nEveryMs / 1000;
    const long offset = ZoneOffset(now, m_rules.bUtc);
    return (time_t)(((long long)now + offset) / every * every - offset);
}

bool Parts::OpenPart(Output &out, time_t when) {
    unsigned number = m_nNext;
    int fd = CreatePartFile(m_template, when, m_rules.bUtc, &number, &m_path);
    if (fd < 0) {
        int nErrno = errno;
        Log(LOG_LEVEL_ERROR, "main, couldn't create the part %s: %d (%s)", m_path.c_str(), nErrno,
            strerror(nErrno));
        out.bWriteFailed = true;
        out.nWriteErrno = nErrno;
        return false;
    }
    m_nNext = number + 1;
    UseNewFile(out, m_path.c_str(), fd);
    out.seek = m_seek;
    m_bOpen = true;
    m_part = PartAccount();
    m_part.number = number;
    m_nFlags = 0;
    if (m_rules.bAtClock)
        NextClockBoundary(time(nullptr));
    Log(LOG_LEVEL_INFO, "main, part %u: %s", number, m_path.c_str());
    return true;
}

bool Parts::BeginsPart(const Output &out, unsigned char type, uint32_t ts, const char *data,
                       uint32_t size) const {
    if (!IsMedia(type) || !m_part.bMedia)
        return false;
    const bool point = type == FLV_TAG_VIDEO
                           ? FlvIsVideoKeyframe(data, size)
                           : !m_bVideoSeen && !FlvIsCodecConfiguration(type, data, size);
    if (!point)
        return false;
    if (m_rules.nSize > 0 && (uint64_t)out.nGoodEnd + (uint64_t)out.nPendingBytes >= m_rules.nSize)
        return true;
    if (m_rules.nEveryMs == 0)
        return false;
    if (m_rules.bAtClock)
        return time(nullptr) >= m_nClockBoundary;
    return ts - m_part.nFirstMs >= m_rules.nEveryMs;
}

// The current part ends where it is; the next begins with the header, the server's
// metadata and the codec configurations, its time 0 at ts.
bool Parts::NextPart(Output &out, uint32_t ts) {
    if (!FlushOut(out))
        return false;
    PartAccount done = Closing(out);
    const int64_t carried = out.nSeekCountAdjust; // not yet in the run's byte count
    CloseOutputFile(out);
    if (done.bMedia && m_finished)
        m_finished(done);
    out = Output();
    if (m_seek != nullptr)
        *m_seek = SeekBlock();
    memcpy(out.header, m_header, FLV_HEADER_SIZE);
    if (!OpenPart(out, PartStartTime(time(nullptr))))
        return false;
    m_nBase = ts;
    std::vector<char> start;
    if (!m_metadata.empty())
        AppendTag(start, FLV_TAG_SCRIPT, m_metadata);
    for (int kind = 0; kind < 2; kind++)
        if (!m_configs[kind].empty()) {
            AppendTag(start, kind == 1 ? FLV_TAG_VIDEO : FLV_TAG_AUDIO, m_configs[kind]);
            m_nFlags |= kind == 1 ? FLV_FLAG_VIDEO : FLV_FLAG_AUDIO;
        }
    out.nSeekCountAdjust = carried + FLV_HEADER_SIZE + (int64_t)start.size();
    return WriteOut(out, start.data(), start.size(), false);
}

// Takes note of a tag on its way to the current part and stamps it in the part's time.
void Parts::Note(char *header, unsigned char type, uint32_t ts, const char *data, uint32_t size) {
    if (IsMedia(type)) {
        const int kind = type == FLV_TAG_VIDEO ? 1 : 0;
        m_nFlags |= kind == 1 ? FLV_FLAG_VIDEO : FLV_FLAG_AUDIO;
        if (kind == 1)
            m_bVideoSeen = true;
        if (FlvIsCodecConfiguration(type, data, size)) {
            m_configs[kind].assign(data, data + size);
        } else {
            if (!m_part.bMedia) {
                m_part.bMedia = true;
                m_part.nFirstMs = ts;
            }
            m_part.nLastMs = ts;
            if (kind == 1 && FlvIsVideoKeyframe(data, size))
                m_part.nKeyframes++;
        }
    } else if (type == FLV_TAG_SCRIPT && size > kOnMetaDataSize &&
               memcmp(data, kOnMetaData, kOnMetaDataSize) == 0) {
        m_metadata.assign(data, data + size);
    }
    if (m_nBase > 0)
        SetFlvTagTimestamp(header, ts >= m_nBase ? ts - m_nBase : 0);
}

bool Parts::Write(Output &out, char *tags, size_t len, bool bMedia) {
    if (Splitting() && !m_bOpen && len > 0) {
        memcpy(m_header, out.header, FLV_HEADER_SIZE);
        if (!OpenPart(out, time(nullptr)))
            return false;
    }
    size_t start = 0;
    bool runMedia = false;
    FlvTagHeader h;
    for (size_t pos = 0; ParseFlvTagHeader(tags + pos, len - pos, &h) && h.totalSize <= len - pos;
         pos += h.totalSize) {
        char *tag = tags + pos;
        const char *data = tag + FLV_TAG_HEADER_SIZE;
        if (Splitting() && BeginsPart(out, h.type, h.timestamp, data, h.dataSize)) {
            if (!WriteOut(out, tags + start, pos - start, runMedia) || !NextPart(out, h.timestamp))
                return false;
            start = pos;
            runMedia = false;
        }
        Note(tag, h.type, h.timestamp, data, h.dataSize);
        runMedia = runMedia || IsMedia(h.type);
    }
    // Whatever follows the last whole tag goes out as it always did.
    return WriteOut(out, tags + start, len - start, runMedia || (start == 0 && bMedia));
}

bool Parts::WriteHeld(Output &out, HeldTag &tag, bool bMedia) {
    const unsigned char type = (unsigned char)tag.header[0];
    const uint32_t ts = FlvTagTimestamp(tag.header);
    bool ready = true;
    if (Splitting() && !m_bOpen) {
        memcpy(m_header, out.header, FLV_HEADER_SIZE);
        ready = OpenPart(out, time(nullptr));
    }
    if (ready && Splitting() && BeginsPart(out, type, ts, tag.data, tag.size))
        ready = NextPart(out, ts);
    if (!ready) {
        RTMP_LIB::ReleaseBody(tag.block, tag.capacity);
        tag.block = nullptr;
        return false;
    }
    Note(tag.header, type, ts, tag.data, tag.size);
    return WriteOutHeld(out, tag, bMedia);
}

PartAccount Parts::Closing(Output &out) {
    PartAccount a = m_part;
    a.path = out.name;
    a.bMedia = out.bMediaInFile;
    if (!Splitting())
        a.number = 1;
    // A part's flags byte names the kinds of media it holds.
    if (Splitting() && out.bIsFile && out.bHeaderWritten && out.fd >= 0 &&
        m_nFlags != (FLV_FLAG_AUDIO | FLV_FLAG_VIDEO)) {
        ssize_t ignored = pwrite(out.fd, &m_nFlags, 1, 4);
        (void)ignored;
    }
    FinishSeekBlock(out);
    a.nBytes = (uint64_t)out.nGoodEnd;
    if (a.bMedia)
        m_nFinishedWithMedia++;
    return a;
}
