/*
 * Parses the metadata tag at the front of an FLV file and compares its claims with the tags that
 * follow. ReadSeekBlock walks the AMF0 bytes with a bounds-checked cursor and returns the values
 * it found, or an error. CheckSeekBlock builds on that result: it reads the file's tags again,
 * works out which of them a player could seek to, and matches the listed entries against them in
 * file order. WithoutSeekBlock uses the same parse to learn how many bytes to cut out.
 */
#include "support/seek_block.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ktest {

namespace {

// A forward cursor over AMF0 bytes. It keeps a reference to the string, which must outlive it.
// Failure is sticky: once bad is set, Need refuses every later request, so U and Num return 0 and
// Name returns an empty string. Callers can therefore chain several reads and test bad once at the
// end.
struct Reader {
    const std::string &b;
    size_t pos;
    bool bad = false;
    bool Need(size_t n) {
        if (pos + n > b.size())
            bad = true;
        return !bad;
    }
    uint32_t U(int n) {
        if (!Need((size_t)n))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 8) | (uint8_t)b[pos++];
        return v;
    }
    // The eight bytes are gathered big-endian into an integer whose bits are then copied into the
    // double, so the host's byte order does not matter: 3F F0 followed by six zero bytes gives
    // 1.0.
    double Num() {
        if (!Need(8))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | (uint8_t)b[pos++];
        double d;
        memcpy(&d, &v, 8);
        return d;
    }
    std::string Name() {
        uint32_t n = U(2);
        if (!Need(n))
            return "";
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
    // Only peeks at the end marker 00 00 09; the caller steps over it. With fewer than three bytes
    // left it is false, and the Name that follows in a truncated block sets bad and ends the loop.
    bool AtEnd() {
        return pos + 3 <= b.size() && b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 9;
    }
    void Skip(int depth);
    void SkipProps(int depth) {
        while (!bad && !AtEnd()) {
            Name();
            Skip(depth + 1);
        }
        if (!bad)
            pos += 3;
    }
};

// Steps over one value of any supported type, marker included. Nested values recurse through
// SkipProps or the array case with a greater depth, and the limit of 32 bounds the recursion on
// hostile or broken nesting.
void Reader::Skip(int depth) {
    if (depth > 32 || !Need(1)) {
        bad = true;
        return;
    }
    uint8_t t = (uint8_t)b[pos++];
    switch (t) {
    case 0:
        pos += 8;
        break;
    case 1:
        pos += 1;
        break;
    case 2:
        pos += U(2);
        break;
    case 3:
        SkipProps(depth);
        break;
    case 5:
    case 6:
        break;
    case 8:
        // The array's count is read and dropped, because the end marker decides where the
        // properties stop.
        U(4);
        SkipProps(depth);
        break;
    case 10: {
        // A strict array has neither names nor an end marker, so here the count governs. Testing
        // bad as well stops a huge count as soon as the bytes run out.
        uint32_t n = U(4);
        for (uint32_t i = 0; i < n && !bad; i++)
            Skip(depth + 1);
        break;
    }
    case 11:
        pos += 10;
        break;
    case 12:
        pos += U(4);
        break;
    default:
        // The length of an unknown type cannot be told, so nothing after it could be read.
        bad = true;
    }
    // The fixed-size and string cases move pos without checking it. Asking for zero bytes sets bad
    // if pos has passed the end.
    Need(0);
}

// Reads a strict array that must hold numbers alone. A wrong marker returns false without setting
// bad, so callers have to test the result; values read before a failure stay in out.
bool ReadNumbers(Reader &r, std::vector<double> *out) {
    if (!r.Need(1) || (uint8_t)r.b[r.pos++] != 10)
        return false;
    uint32_t n = r.U(4);
    for (uint32_t i = 0; i < n && !r.bad; i++) {
        if (!r.Need(1) || r.b[r.pos++] != 0)
            return false;
        out->push_back(r.Num());
    }
    return !r.bad;
}

// A video tag a player can start from: a keyframe holding a picture. The extended form
// (bit 7 set, the codec a FourCC) keeps the frame type in bits 4-6 and a packet type in
// the low nibble, where coded frames are 1 and 3 (0 starts the sequence, 2 ends it,
// 4 carries metadata).
bool IsPictureKeyframe(const FlvTag &t) {
    if (t.type != kFlvVideo || t.payload.empty())
        return false;
    const uint8_t first = (uint8_t)t.payload[0];
    if (first & 0x80) {
        const uint8_t packet = first & 0x0F;
        // For example, 0x91 gives frame type 1 and packet type 1 and passes, while 0x90 has the
        // same frame type but only starts the sequence.
        return ((first >> 4) & 7) == 1 && (packet == 1 || packet == 3);
    }
    return t.IsKeyframe() && !t.IsSequenceHeader();
}

} // namespace

SeekBlockFacts ReadSeekBlock(const std::string &file) {
    SeekBlockFacts f;
    FlvFile flv = ReadFlv(file);
    if (!flv.ok || flv.tags.empty() || flv.tags[0].type != kFlvScript) {
        f.error = flv.ok ? "the first tag is no script tag" : flv.error;
        return f;
    }
    const std::string &d = flv.tags[0].payload;
    // An FLV tag is an 11-byte header, its payload and a 4-byte trailer with the tag's size.
    f.blockSize = 11 + d.size() + 4;
    Reader r{d, 0};
    // The length is given explicitly because the literal contains a zero byte: marker, two length
    // bytes and ten letters make 13.
    if (d.compare(0, 13, std::string("\x02\x00\x0aonMetaData", 13)) != 0) {
        f.error = "the first tag is no onMetaData";
        return f;
    }
    r.pos = 13;
    if (!r.Need(5) || d[r.pos] != 8) {
        f.error = "onMetaData holds no ECMA array";
        return f;
    }
    r.pos += 5;
    bool inServer = true;
    while (!r.bad && !r.AtEnd()) {
        size_t start = r.pos;
        std::string name = r.Name();
        // This runs before the value is handled, so the property that ends the server's part is
        // itself kept out of serverFields.
        if (name == "streamduration" || name == "duration")
            inServer = false;
        if (name == "duration" || name == "filesize") {
            if (!r.Need(1) || d[r.pos++] != 0) {
                f.error = name + " is no number";
                return f;
            }
            (name == "duration" ? f.duration : f.filesize) = r.Num();
        } else if (name == "keyframes" || name == "seekpoint") {
            if (!r.Need(1) || d[r.pos++] != 3) {
                f.error = name + " is no object";
                return f;
            }
            // The operands run left to right and each one advances the reader, so the two arrays
            // must be the object's first properties, in this order.
            if (r.Name() != "times" || !ReadNumbers(r, &f.times) || r.Name() != "filepositions" ||
                !ReadNumbers(r, &f.positions)) {
                f.error = name + " does not start with the arrays times and filepositions";
                return f;
            }
            // Readers warn about a keyframes object of fewer than two entries.
            if ((name == "keyframes") != (f.times.size() >= 2 && f.positions.size() >= 2)) {
                f.error = name + " holds " + std::to_string(f.times.size()) + " entries";
                return f;
            }
            // Passes over whatever follows the two arrays, and the object's end marker.
            r.SkipProps(1);
        } else {
            r.Skip(1);
            if (inServer)
                f.serverFields += d.substr(start, r.pos - start);
        }
    }
    if (r.bad) {
        f.error = "the block's AMF0 is malformed";
        return f;
    }
    // Both start at -1, so a property that never appeared is caught here.
    if (f.duration < 0 || f.filesize < 0) {
        f.error = "duration or filesize missing";
        return f;
    }
    f.ok = true;
    return f;
}

std::string CheckSeekBlock(const std::string &file, unsigned lagMs) {
    SeekBlockFacts f = ReadSeekBlock(file);
    if (!f.ok)
        return f.error;
    FlvFile flv = ReadFlv(file);
    if (f.times.size() != f.positions.size())
        return "times and filepositions differ in length";
    uint32_t lastTs = 0;
    bool media = false, video = false, audio = false;
    uint32_t audioSecond = 0;
    // Every seek point, in file order: video keyframes with a picture (plain or
    // extended); before any video, the first audio tag of each second.
    std::vector<const FlvTag *> seekable;
    for (size_t i = 1; i < flv.tags.size(); i++) {
        const FlvTag &t = flv.tags[i];
        if (t.type != kFlvAudio && t.type != kFlvVideo)
            continue;
        // Audio at 0, 23, 990 and 1013 ms yields seek points at 0 and 1013.
        bool newSecond = !audio || t.timestamp / 1000 != audioSecond;
        if (IsPictureKeyframe(t) || (t.type == kFlvAudio && !video && newSecond))
            seekable.push_back(&t);
        if (t.type == kFlvAudio) {
            audio = true;
            audioSecond = t.timestamp / 1000;
        }
        // Updated after the test above, so audio counts only until the first video tag, even if
        // that tag holds no picture.
        video = video || t.type == kFlvVideo;
        media = true;
        lastTs = t.timestamp;
    }
    double wantDuration = media ? lastTs / 1000.0 : 0;
    if (lagMs == 0) {
        if (std::fabs(f.filesize - (double)file.size()) > 0.5)
            return "filesize " + std::to_string(f.filesize) + ", the file has " +
                   std::to_string(file.size());
        if (std::fabs(f.duration - wantDuration) > 0.0005)
            return "duration " + std::to_string(f.duration) + ", the last tag is at " +
                   std::to_string(wantDuration);
    } else {
        // The block may trail the file but not exceed it. With lagMs 2000 and the last tag at 10
        // s, durations from 8 s up to 10 s pass, plus half a millisecond for rounding.
        if (f.filesize > (double)file.size() || f.duration > wantDuration + 0.0005)
            return "the block runs ahead of the file";
        if (f.duration < wantDuration - lagMs / 1000.0)
            return "duration " + std::to_string(f.duration) + " lags the last tag at " +
                   std::to_string(wantDuration) + " by more than " + std::to_string(lagMs) + " ms";
        const FlvTag *byEnd = nullptr;
        for (size_t i = 1; i < flv.tags.size(); i++)
            if (flv.tags[i].offset + 11 + flv.tags[i].payload.size() + 4 == (size_t)f.filesize)
                byEnd = &flv.tags[i];
        // Thirteen bytes of file header plus the block is the size before any other tag was
        // written, so no tag end is needed for it.
        if (f.filesize > (double)f.blockSize + 13 && byEnd == nullptr)
            return "filesize does not end at a tag";
    }
    size_t next = 0;
    for (size_t i = 0; i < f.positions.size(); i++) {
        const FlvTag *hit = nullptr;
        // The search resumes after the previous hit, so entries must follow file order without
        // repeats. With seek points at 500, 900 and 1400, the list 500, 1400 passes, but a 900
        // after 1400 finds nothing.
        for (size_t j = next; j < seekable.size(); j++)
            if ((double)seekable[j]->offset == f.positions[i]) {
                hit = seekable[j];
                next = j + 1;
                break;
            }
        if (hit == nullptr)
            return "file position " + std::to_string((long long)f.positions[i]) +
                   " is no seek point's tag (entry " + std::to_string(i) + ")";
        if (std::fabs(f.times[i] * 1000.0 - hit->timestamp) > 0.5)
            return "entry " + std::to_string(i) + " says " + std::to_string(f.times[i]) +
                   " s, its tag is at " + std::to_string(hit->timestamp) + " ms";
    }
    // Short files keep every seek point; a lagging block may miss the last few.
    size_t listed = f.positions.size();
    // The count is compared only below 3600 seek points and without lag; otherwise the entries
    // that are listed must still each match a tag.
    if (seekable.size() < 3600 && lagMs == 0 && listed != seekable.size())
        return std::to_string(listed) + " entries for " + std::to_string(seekable.size()) +
               " seek points";
    return "";
}

std::string WithoutSeekBlock(const std::string &file) {
    SeekBlockFacts f = ReadSeekBlock(file);
    // A file whose block cannot be read comes back unchanged. The 13 bytes kept are the 9-byte FLV
    // header and the 4-byte size field after it.
    if (!f.ok || file.size() < 13 + f.blockSize)
        return file;
    return file.substr(0, 13) + file.substr(13 + f.blockSize);
}

} // namespace ktest
