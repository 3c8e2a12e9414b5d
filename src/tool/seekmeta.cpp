#include "tool/seekmeta.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "foundation/amf0.h"
#include "foundation/bytes.h"
#include "foundation/flv.h"
#include "foundation/log.h"

namespace {

// ---- AMF0 values walked as bytes ----
// The server's fields are kept as they came, so they are passed over, never decoded
// and encoded again.

// Rule: values nested deeper than this are taken for hostile data.
constexpr int kMaxWalkDepth = 64;

const char kOnMetaData[] = "\x02\x00\x0aonMetaData";
constexpr size_t kOnMetaDataSize = sizeof kOnMetaData - 1;

// Our own marker of a block made without server metadata.
const char kCreator[] = "Kelvane";

// The index's name. Readers take an object of this name for a seek index and reject one
// of fewer than two entries with a warning; until the file holds two seek points the
// object goes by a name of the same length that no reader looks for, so the layout
// stays put.
const char kIndexName[] = "keyframes";
const char kEarlyIndexName[] = "seekpoint";
static_assert(sizeof kIndexName == sizeof kEarlyIndexName, "the names keep the layout");

uint32_t U16(const char *p) {
    return ((uint32_t)(unsigned char)p[0] << 8) | (unsigned char)p[1];
}
uint32_t U32(const char *p) {
    return ((uint32_t)(unsigned char)p[0] << 24) | ((uint32_t)(unsigned char)p[1] << 16) |
           ((uint32_t)(unsigned char)p[2] << 8) | (unsigned char)p[3];
}

size_t PropertiesSize(const char *p, size_t len, int depth);

// The bytes of the value at p, or 0 when it is cut off, unknown or too deep.
size_t ValueSize(const char *p, size_t len, int depth) {
    if (len < 1 || depth > kMaxWalkDepth)
        return 0;
    size_t n = 0;
    switch ((unsigned char)p[0]) {
    case 0x00: // number
        n = 9;
        break;
    case 0x01: // boolean
        n = 2;
        break;
    case 0x02: // string
        n = len >= 3 ? 3 + U16(p + 1) : 0;
        break;
    case 0x03: { // object
        size_t props = PropertiesSize(p + 1, len - 1, depth + 1);
        n = props == 0 ? 0 : 1 + props;
        break;
    }
    case 0x05: // null
    case 0x06: // undefined
    case 0x0d: // unsupported
        n = 1;
        break;
    case 0x07: // reference
        n = 3;
        break;
    case 0x08: { // ECMA array
        size_t props = len >= 5 ? PropertiesSize(p + 5, len - 5, depth + 1) : 0;
        n = props == 0 ? 0 : 5 + props;
        break;
    }
    case 0x0a: { // strict array
        if (len < 5)
            return 0;
        uint32_t count = U32(p + 1);
        size_t pos = 5;
        for (uint32_t i = 0; i < count; i++) {
            size_t v = ValueSize(p + pos, len - pos, depth + 1);
            if (v == 0)
                return 0;
            pos += v;
        }
        n = pos;
        break;
    }
    case 0x0b: // date
        n = 11;
        break;
    case 0x0c: // long string
    case 0x0f: // XML document
        n = len >= 5 ? 5 + (size_t)U32(p + 1) : 0;
        break;
    case 0x10: { // typed object
        if (len < 3)
            return 0;
        size_t name = 3 + U16(p + 1);
        size_t props = name < len ? PropertiesSize(p + name, len - name, depth + 1) : 0;
        n = props == 0 ? 0 : name + props;
        break;
    }
    default:
        return 0;
    }
    return n <= len ? n : 0;
}

// One property of an object: where its name and value lie.
struct Property {
    std::string name;
    size_t start;      // of the name's length field
    size_t valueStart; // of the value's marker
    size_t end;
};

// Properties up to and including the end marker 00 00 09; 0 when malformed.
size_t PropertiesSize(const char *p, size_t len, int depth) {
    size_t pos = 0;
    for (;;) {
        if (pos + 3 <= len && U16(p + pos) == 0 && (unsigned char)p[pos + 2] == kAmf0ObjectEnd)
            return pos + 3;
        if (pos + 2 > len)
            return 0;
        size_t value = pos + 2 + U16(p + pos);
        if (value >= len)
            return 0;
        size_t v = ValueSize(p + value, len - value, depth);
        if (v == 0)
            return 0;
        pos = value + v;
    }
}

// The properties of the object that starts at pos (its first name field); false when
// malformed. *end receives the position after the end marker.
bool ReadProperties(const char *p, size_t len, size_t pos, std::vector<Property> *out,
                    size_t *end) {
    for (;;) {
        if (pos + 3 <= len && U16(p + pos) == 0 && (unsigned char)p[pos + 2] == kAmf0ObjectEnd) {
            *end = pos + 3;
            return true;
        }
        if (pos + 2 > len)
            return false;
        size_t value = pos + 2 + U16(p + pos);
        if (value >= len)
            return false;
        size_t v = ValueSize(p + value, len - value, 1);
        if (v == 0)
            return false;
        out->push_back({std::string(p + pos + 2, value - pos - 2), pos, value, value + v});
        pos = value + v;
    }
}

// The top-level properties of an onMetaData tag's data (an object or an ECMA array).
bool ReadMetadataProperties(const char *data, size_t size, std::vector<Property> *out) {
    if (size < kOnMetaDataSize + 1 || memcmp(data, kOnMetaData, kOnMetaDataSize) != 0)
        return false;
    size_t pos = kOnMetaDataSize;
    unsigned char marker = (unsigned char)data[pos];
    if (marker == kAmf0EcmaArray)
        pos += 5;
    else if (marker == kAmf0Object)
        pos += 1;
    else
        return false;
    size_t end = 0;
    return pos <= size && ReadProperties(data, size, pos, out, &end);
}

bool IsNumber(const char *data, const Property &p) {
    return p.end - p.valueStart == 9 && (unsigned char)data[p.valueStart] == kAmf0Number;
}

bool IsIndexName(const std::string &name) {
    return name == kIndexName || name == kEarlyIndexName;
}

// Fields a file's metadata must tell about the file itself: we write them (in a block,
// the index also under its early name).
bool IsMaintained(const std::string &name, bool block) {
    return name == "duration" || name == "filesize" || name == kIndexName ||
           name == "streamduration" || (block && name == kEarlyIndexName);
}

// The properties of the keyframes object of a block; empty when there is none.
bool KeyframesProperties(const char *data, size_t size, const std::vector<Property> &top,
                         std::vector<Property> *out) {
    for (const Property &p : top) {
        if (!IsIndexName(p.name) || (unsigned char)data[p.valueStart] != kAmf0Object)
            continue;
        size_t end = 0;
        return ReadProperties(data, size, p.valueStart + 1, out, &end);
    }
    return false;
}

bool HasName(const std::vector<Property> &props, const char *name) {
    for (const Property &p : props)
        if (p.name == name)
            return true;
    return false;
}

bool IsBlock(const char *data, size_t size, const std::vector<Property> &top) {
    std::vector<Property> kf;
    return KeyframesProperties(data, size, top, &kf) && HasName(kf, "step") &&
           HasName(kf, "reserve");
}

// ---- Encoding ----

void PutU16(std::vector<char> &out, uint32_t v) {
    out.push_back((char)(v >> 8));
    out.push_back((char)v);
}
void PutU32(std::vector<char> &out, uint32_t v) {
    out.push_back((char)(v >> 24));
    out.push_back((char)(v >> 16));
    out.push_back((char)(v >> 8));
    out.push_back((char)v);
}
void PutName(std::vector<char> &out, const char *name) {
    size_t n = strlen(name);
    PutU16(out, (uint32_t)n);
    out.insert(out.end(), name, name + n);
}
void PutNumber(std::vector<char> &out, double v) {
    char b[8];
    WriteNumber(b, v);
    out.push_back((char)kAmf0Number);
    out.insert(out.end(), b, b + 8);
}
void PutNumberField(std::vector<char> &out, const char *name, double v) {
    PutName(out, name);
    PutNumber(out, v);
}

// Timestamps of a tag are milliseconds; the index counts seconds.
double Seconds(uint32_t ms) {
    return (double)ms / 1000.0;
}

const char kEndMarker[] = {0, 0, kAmf0ObjectEnd};

// The next power of two that covers count seek points in the capacity.
uint32_t StepFor(uint64_t count) {
    uint32_t step = 1;
    while (count > (uint64_t)kSeekCapacity * step)
        step *= 2;
    return step;
}

bool ReadAt(FILE *f, int64_t pos, char *out, size_t n) {
    return fseeko(f, (off_t)pos, SEEK_SET) == 0 && fread(out, 1, n, f) == n;
}

} // namespace

bool ReadServerFields(const char *data, size_t size, ServerFields *out) {
    std::vector<Property> props;
    if (!ReadMetadataProperties(data, size, &props))
        return false;
    *out = ServerFields();
    bool block = IsBlock(data, size, props);
    for (const Property &p : props) {
        if (block && p.name == "metadatacreator" && p.end - p.valueStart == 3 + strlen(kCreator) &&
            memcmp(data + p.valueStart + 3, kCreator, strlen(kCreator)) == 0) {
            // Made without server metadata: no field of it is the server's.
            *out = ServerFields();
            out->bSynthesized = true;
            return true;
        }
        bool durationField = block ? p.name == "streamduration" : p.name == "duration";
        if (durationField && IsNumber(data, p))
            out->duration = ReadNumber(data + p.valueStart + 1);
        if (IsMaintained(p.name, block))
            continue;
        out->fields.append(data + p.start, p.end - p.start);
        out->count++;
    }
    return true;
}

bool SameServerFields(const char *a, size_t aSize, const char *b, size_t bSize) {
    ServerFields fa, fb;
    if (!ReadServerFields(a, aSize, &fa) || !ReadServerFields(b, bSize, &fb))
        return aSize == bSize && (aSize == 0 || memcmp(a, b, aSize) == 0);
    bool sameDuration =
        fa.duration == fb.duration || (std::isnan(fa.duration) && std::isnan(fb.duration));
    return fa.fields == fb.fields && sameDuration && fa.bSynthesized == fb.bSynthesized;
}

bool IsSeekBlock(const char *data, size_t size) {
    std::vector<Property> props;
    return ReadMetadataProperties(data, size, &props) && IsBlock(data, size, props);
}

// ---- Gathering ----

bool SeekBlock::OfferScript(const char *data, uint32_t size) {
    if (m_bBegun || m_bServerMetadata || m_bMediaGathered)
        return false;
    ServerFields fields;
    if (!ReadServerFields(data, size, &fields) || IsSeekBlock(data, size))
        return false;
    // Room for the fields and our tail must fit a tag.
    if ((uint64_t)fields.fields.size() + 64 + 18ull * 2 * kSeekCapacity + 256 > kMaxSeekBlockData) {
        Log(LOG_LEVEL_DEBUG, "%s, the server's metadata is too large for the seek block: %u bytes",
            "SeekBlock", size);
        return false;
    }
    m_server = fields;
    m_bServerMetadata = true;
    return true;
}

void SeekBlock::NoteTag(unsigned char type, uint32_t ts, const char *data, uint32_t size,
                        uint64_t offset) {
    if (type != FLV_TAG_AUDIO && type != FLV_TAG_VIDEO)
        return;
    m_bMediaGathered = true;
    Gathered g;
    g.type = type;
    g.ts = ts;
    g.offset = offset;
    g.keyframe = type == FLV_TAG_VIDEO && FlvIsVideoKeyframe(data, size) &&
                 !FlvIsCodecConfiguration(type, data, size);
    g.codec = size > 0 ? (unsigned char)data[0] : 0;
    g.fourcc = type == FLV_TAG_VIDEO && FlvIsExtendedVideo(data, size) ? U32(data + 1) : 0;
    m_gathered.push_back(g);
}

void SeekBlock::AddSeekPoint(uint32_t ts, int64_t pos) {
    uint64_t ordinal = m_nSeekPoints++;
    if (ordinal % m_nStep != 0)
        return;
    if (m_points.size() == kSeekCapacity) {
        // Full: every other entry goes, the spacing doubles, memory stays bounded.
        size_t kept = 0;
        for (size_t i = 0; i < m_points.size(); i += 2)
            m_points[kept++] = m_points[i];
        m_points.resize(kept);
        ForgetEncoded(0);
        m_nStep *= 2;
        if (ordinal % m_nStep != 0)
            return;
    }
    m_points.push_back({ts, pos});
}

void SeekBlock::Process(const Gathered &g, int64_t pos) {
    m_bMediaSeen = true;
    m_nLastMediaTs = g.ts;
    if (g.type == FLV_TAG_VIDEO) {
        if (g.keyframe)
            AddSeekPoint(g.ts, pos);
        m_bVideoSeen = true;
        return;
    }
    uint32_t second = g.ts / 1000;
    if (!m_bVideoSeen && (!m_bAudioSeen || second != m_nLastAudioSecond))
        AddSeekPoint(g.ts, pos);
    m_bAudioSeen = true;
    m_nLastAudioSecond = second;
}

void SeekBlock::Commit(int64_t batchStart, int64_t fileEnd) {
    // A batch written in part (a full disk) is committed up to the end it reached.
    for (const Gathered &g : m_gathered)
        if (batchStart + (int64_t)g.offset < fileEnd)
            Process(g, batchStart + (int64_t)g.offset);
    m_gathered.clear();
    m_nFileEnd = fileEnd;
    m_bDirty = true;
}

bool SeekBlock::UpdateDue() const {
    if (!m_bBegun || !m_bDirty)
        return false;
    return m_nLastMediaTs < m_nUpdateTs || m_nLastMediaTs - m_nUpdateTs >= kSeekUpdateMs;
}

// ---- Layout ----

// Without server metadata the block names what the first tags tell: the codecs.
void SeekBlock::Synthesize() {
    std::vector<char> out;
    PutName(out, "metadatacreator");
    out.push_back((char)kAmf0String);
    PutU16(out, (uint32_t)strlen(kCreator));
    out.insert(out.end(), kCreator, kCreator + strlen(kCreator));
    uint32_t count = 1;
    bool noted[2] = {false, false};
    for (const Gathered &g : m_gathered) {
        int kind = g.type == FLV_TAG_VIDEO ? 1 : 0;
        if (noted[kind])
            continue;
        noted[kind] = true;
        double id = kind == 1 ? (g.fourcc != 0 ? (double)g.fourcc : (double)(g.codec & 0x0f))
                              : (double)(g.codec >> 4);
        PutNumberField(out, kind == 1 ? "videocodecid" : "audiocodecid", id);
        count++;
    }
    m_server = ServerFields();
    m_server.bSynthesized = true;
    m_server.fields.assign(out.begin(), out.end());
    m_server.count = count;
}

void SeekBlock::ForgetEncoded(size_t keep) {
    m_nEncoded = std::min(m_nEncoded, keep);
    m_timesBytes.resize(9 * m_nEncoded);
    m_positionsBytes.resize(9 * m_nEncoded);
}

void SeekBlock::EncodeTail(std::vector<char> &out, uint32_t nanElements) {
    uint32_t n = (uint32_t)m_points.size();
    // Entries are encoded once, as they come: an update copies them.
    for (; m_nEncoded < n; m_nEncoded++) {
        PutNumber(m_timesBytes, Seconds(m_points[m_nEncoded].ts));
        PutNumber(m_positionsBytes, (double)m_points[m_nEncoded].pos);
    }
    PutNumberField(out, "duration", m_bMediaSeen ? Seconds(m_nLastMediaTs) : 0.0);
    PutNumberField(out, "filesize", (double)m_nFileEnd);
    PutName(out, n >= 2 ? kIndexName : kEarlyIndexName);
    out.push_back((char)kAmf0Object);
    PutName(out, "times");
    out.push_back((char)kAmf0StrictArray);
    PutU32(out, n);
    out.insert(out.end(), m_timesBytes.begin(), m_timesBytes.end());
    PutName(out, "filepositions");
    out.push_back((char)kAmf0StrictArray);
    PutU32(out, n);
    out.insert(out.end(), m_positionsBytes.begin(), m_positionsBytes.end());
    PutNumberField(out, "step", (double)m_nStep);
    PutName(out, "reserve");
    out.push_back((char)kAmf0StrictArray);
    PutU32(out, 2 * (kSeekCapacity - n));
    for (uint32_t i = 0; i < nanElements; i++)
        PutNumber(out, NAN);
}

const std::vector<char> &SeekBlock::Begin(int64_t blockPos) {
    if (!m_bServerMetadata)
        Synthesize();
    m_nBlockPos = blockPos;
    std::vector<char> &t = m_tag;
    t.clear();
    t.resize(FLV_TAG_HEADER_SIZE, 0);
    t.insert(t.end(), kOnMetaData, kOnMetaData + kOnMetaDataSize);
    t.push_back((char)kAmf0EcmaArray);
    uint32_t extra = m_server.duration > 0 ? 1 : 0;
    PutU32(t, m_server.count + extra + 3);
    t.insert(t.end(), m_server.fields.begin(), m_server.fields.end());
    if (extra)
        PutNumberField(t, "streamduration", m_server.duration);
    m_nHeadSize = t.size();
    EncodeTail(t, 2 * (kSeekCapacity - (uint32_t)m_points.size()));
    t.insert(t.end(), kEndMarker, kEndMarker + 3); // keyframes
    t.insert(t.end(), kEndMarker, kEndMarker + 3); // the array
    uint32_t dataSize = (uint32_t)(t.size() - FLV_TAG_HEADER_SIZE);
    t[0] = (char)FLV_TAG_SCRIPT;
    EncodeInt24(&t[1], (int)dataSize);
    PutU32(t, dataSize + FLV_TAG_HEADER_SIZE);
    m_nEntriesWritten = (uint32_t)m_points.size();
    m_nBlockTotal = (uint32_t)t.size();
    m_bBegun = true;
    return m_tag;
}

bool SeekBlock::Update(int fd) {
    uint32_t n = (uint32_t)m_points.size();
    // Entries written before and gone since (a thinning) become reserve again.
    uint32_t nan = m_nEntriesWritten > n ? 2 * (m_nEntriesWritten - n) : 0;
    std::vector<char> &tail = m_tail;
    tail.clear();
    EncodeTail(tail, nan);
    int64_t pos = m_nBlockPos + (int64_t)m_nHeadSize;
    size_t done = 0;
    while (done < tail.size()) {
        ssize_t w = pwrite(fd, tail.data() + done, tail.size() - done, (off_t)(pos + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            Log(LOG_LEVEL_DEBUG, "%s, couldn't bring the seek block up to date: %d (%s)",
                "SeekBlock", errno, strerror(errno));
            return false;
        }
        done += (size_t)w;
    }
    m_nEntriesWritten = n;
    m_nUpdateTs = m_nLastMediaTs;
    m_bDirty = false;
    return true;
}

// ---- A file continued ----

void SeekBlock::ResetScan() {
    m_points.clear();
    ForgetEncoded(0);
    m_nStep = 1;
    m_nSeekPoints = 0;
    m_bVideoSeen = m_bAudioSeen = m_bMediaSeen = false;
    m_nLastAudioSecond = m_nLastMediaTs = 0;
}

// Feeds the tags in [from, end) to the index, as written.
bool SeekBlock::Scan(FILE *f, int64_t from, int64_t end) {
    int64_t pos = from;
    while (pos + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE <= end) {
        char head[FLV_TAG_HEADER_SIZE + 5];
        size_t want = (size_t)std::min<int64_t>((int64_t)sizeof head, end - pos);
        FlvTagHeader h;
        if (!ReadAt(f, pos, head, want) || !ParseFlvTagHeader(head, want, &h) ||
            pos + (int64_t)h.totalSize > end)
            return false;
        if (h.type == FLV_TAG_AUDIO || h.type == FLV_TAG_VIDEO) {
            uint32_t avail = (uint32_t)std::min<size_t>(h.dataSize, want - FLV_TAG_HEADER_SIZE);
            Gathered g;
            g.type = h.type;
            g.ts = h.timestamp;
            g.offset = 0;
            const char *first = head + FLV_TAG_HEADER_SIZE;
            g.keyframe = h.type == FLV_TAG_VIDEO && FlvIsVideoKeyframe(first, avail) &&
                         !FlvIsCodecConfiguration(h.type, first, avail);
            g.codec = 0;
            g.fourcc = 0;
            Process(g, pos);
        }
        pos += h.totalSize;
    }
    return true;
}

bool SeekBlock::ParseBlock(const char *data, size_t size) {
    std::vector<Property> top, kf;
    if (!ReadMetadataProperties(data, size, &top) || !IsBlock(data, size, top) ||
        !KeyframesProperties(data, size, top, &kf))
        return false;
    const Property *duration = nullptr;
    for (const Property &p : top)
        if (p.name == "duration")
            duration = &p;
    const Property *times = nullptr, *positions = nullptr, *step = nullptr, *reserve = nullptr;
    for (const Property &p : kf) {
        if (p.name == "times")
            times = &p;
        else if (p.name == "filepositions")
            positions = &p;
        else if (p.name == "step")
            step = &p;
        else if (p.name == "reserve")
            reserve = &p;
    }
    if (duration == nullptr || times == nullptr || positions == nullptr || step == nullptr ||
        reserve == nullptr || !IsNumber(data, *step))
        return false;
    uint32_t n = U32(data + times->valueStart + 1);
    if (U32(data + positions->valueStart + 1) != n ||
        (uint64_t)n * 2 + U32(data + reserve->valueStart + 1) != 2ull * kSeekCapacity ||
        times->end - times->valueStart != 5 + 9ull * n)
        return false;
    m_points.clear();
    ForgetEncoded(0);
    for (uint32_t i = 0; i < n; i++) {
        const char *t = data + times->valueStart + 5 + 9 * (size_t)i;
        const char *p = data + positions->valueStart + 5 + 9 * (size_t)i;
        if ((unsigned char)t[0] != kAmf0Number || (unsigned char)p[0] != kAmf0Number)
            return false;
        m_points.push_back(
            {(uint32_t)llround(ReadNumber(t + 1) * 1000.0), (int64_t)ReadNumber(p + 1)});
    }
    double s = ReadNumber(data + step->valueStart + 1);
    if (!(s >= 1 && s <= 1u << 30))
        return false;
    m_nStep = (uint32_t)s;
    m_nHeadSize = FLV_TAG_HEADER_SIZE + duration->start;
    m_nEntriesWritten = n;
    return ReadServerFields(data, size, &m_server);
}

bool SeekBlock::Adopt(FILE *f, int64_t blockPos, int64_t end) {
    char head[FLV_TAG_HEADER_SIZE];
    FlvTagHeader h;
    if (!ReadAt(f, blockPos, head, sizeof head) || !ParseFlvTagHeader(head, sizeof head, &h) ||
        h.type != FLV_TAG_SCRIPT || blockPos + (int64_t)h.totalSize > end)
        return false;
    std::vector<char> data(h.dataSize);
    if (!ReadAt(f, blockPos + FLV_TAG_HEADER_SIZE, data.data(), data.size()) ||
        !ParseBlock(data.data(), data.size()))
        return false;
    m_nBlockPos = blockPos;
    m_nBlockTotal = h.totalSize;
    m_bBegun = true;
    m_bServerMetadata = true;
    int64_t firstTag = blockPos + (int64_t)h.totalSize;

    // Entries of tags the file no longer holds go; the last one left is counted again
    // from its tag on, with whatever the block had not recorded yet after it.
    while (!m_points.empty() && m_points.back().pos >= end)
        m_points.pop_back();
    ForgetEncoded(m_points.size());
    int64_t from = firstTag;
    if (m_points.empty()) {
        ResetScan();
    } else {
        m_nSeekPoints = (uint64_t)(m_points.size() - 1) * m_nStep;
        from = m_points.back().pos;
        m_points.pop_back();
        ForgetEncoded(m_points.size());
        m_bVideoSeen = m_bAudioSeen = false;
        m_bMediaSeen = false;
    }
    bool ok = Scan(f, from, end);
    // Cut back past a thinning: the spacing is wider than the file's seek points call
    // for, and only counting them all again gives the entries a download to here has.
    if (ok && m_nStep > StepFor(m_nSeekPoints)) {
        ResetScan();
        ok = Scan(f, firstTag, end);
    }
    if (!ok)
        return false;
    m_nFileEnd = end;
    m_nUpdateTs = m_nLastMediaTs;
    m_bDirty = true;
    return true;
}
