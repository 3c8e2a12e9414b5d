#ifndef KELVANE_TOOL_SEEKMETA_H
#define KELVANE_TOOL_SEEKMETA_H

// The seek block: the first tag of a file we write, an onMetaData that tells the truth
// about the file as it grows. It holds the server's fields as they came (in their
// order, with their types), the file's duration and size, and a keyframes object with
// the strict arrays times (seconds) and filepositions (the offset of each seek point's
// tag). Its size is fixed when the file is begun: room for kSeekCapacity entries is
// reserved behind the arrays as a further strict array of NaN numbers ("reserve"),
// which players skip. Every update is a write in place over the part that changes; no
// media byte ever moves.
//
// Layout of the tag's data:
//   "onMetaData", ECMA array {
//     the server's fields but duration, filesize and keyframes,
//     streamduration  (the server's duration, when it sent one above 0),
//     metadatacreator, videocodecid, audiocodecid  (only when the server sent none),
//     duration, filesize,
//     keyframes { times [n], filepositions [n], step, reserve [2 * (capacity - n)] } }
// Everything from duration on is ours ("the tail"); an update rewrites it up to the
// reserve's length field (the NaN elements behind it stay where they are: every entry
// is 9 bytes, so they keep their places). While n < 2 the object is named "seekpoint":
// readers reject an index of fewer than two entries with a warning.
//
// Seek points: video keyframes holding a picture; while the file holds no video tag,
// the first audio tag of each second. The index keeps the seek points whose ordinal is
// a multiple of step; when kSeekCapacity entries are full, every other one is dropped
// and step doubles. The entries are a function of the file's tags alone, so a file
// continued later (--resume, a retry) ends with the block an uninterrupted download
// would have written.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Entries reserved: two hours and more of 2-second keyframes before the first thinning.
// Even, so that a thinning keeps the ordinal rule. 16 bytes each in memory, and 18 as
// the file's arrays hold them: 122.4 KB at most, whatever the recording's length.
constexpr uint32_t kSeekCapacity = 3600;
// The block is brought up to date at the first write after this much media time.
constexpr uint32_t kSeekUpdateMs = 2000;
// Rule: a block never exceeds the 24-bit size of a tag; server metadata that would
// make it larger stays a tag of its own and the block is made from what we know.
constexpr uint32_t kMaxSeekBlockData = 0xFFFFFF;

struct SeekPoint {
    uint32_t ts = 0; // milliseconds
    int64_t pos = 0; // of the tag in the file
};

// The server's fields of an onMetaData, the ones we maintain left out (for a seek
// block: the server's fields it keeps), with the server's duration; false when the
// data is no onMetaData we can read.
struct ServerFields {
    std::string fields; // the encoded properties, names and values, in order
    uint32_t count = 0; // of the properties in fields
    double duration = 0;
    bool bSynthesized = false; // a seek block made without server metadata
};
bool ReadServerFields(const char *data, size_t size, ServerFields *out);

// Whether two onMetaData tags (data only) carry the same server fields; falls back to
// comparing the bytes when either cannot be read.
bool SameServerFields(const char *a, size_t aSize, const char *b, size_t bSize);

// Whether the data of a script tag is a seek block.
bool IsSeekBlock(const char *data, size_t size);

class SeekBlock {
  public:
    // ---- Before the file is begun ----
    // The first onMetaData before any media goes into the block: true when taken (the
    // tag is then not written where it came).
    bool OfferScript(const char *data, uint32_t size);
    bool Begun() const { return m_bBegun; }
    // The whole tag (header, data, previous-tag-size) placed at blockPos; fixes the
    // layout. Without server metadata the block is made from the gathered tags.
    const std::vector<char> &Begin(int64_t blockPos);

    // ---- While writing ----
    // A tag gathered for the next write, at offset in that write.
    void NoteTag(unsigned char type, uint32_t ts, const char *data, uint32_t size, uint64_t offset);
    // The gathered tags reached the file, the first at batchStart; fileEnd after them
    // (a batch written in part: those that begin before fileEnd).
    void Commit(int64_t batchStart, int64_t fileEnd);
    // The gathered tags will never reach the file.
    void DropGathered() { m_gathered.clear(); }
    // Enough media time went by since the last update.
    bool UpdateDue() const;
    // Writes the changed part in place; false (logged at DEBUG) when the write failed.
    bool Update(int fd);

    // ---- A file continued ----
    // Takes over the block of a file we wrote (its first tag at blockPos) for a file
    // that continues at end: seek points at or after end are forgotten and those the
    // block had not recorded yet are found among the tags before end. False when the
    // first tag is no seek block or the file cannot be read.
    bool Adopt(FILE *f, int64_t blockPos, int64_t end);

    // ---- For tests and the end ----
    const std::vector<SeekPoint> &Points() const { return m_points; }
    uint32_t Step() const { return m_nStep; }
    uint32_t BlockSize() const { return m_nBlockTotal; }

  private:
    struct Gathered {
        unsigned char type;
        bool keyframe; // a video keyframe holding a picture
        uint32_t ts;
        uint64_t offset;
        unsigned char codec; // the first data byte
        uint32_t fourcc;     // an extended video tag's codec, or 0
    };
    void Process(const Gathered &g, int64_t pos);
    void AddSeekPoint(uint32_t ts, int64_t pos);
    void ResetScan();
    bool Scan(FILE *f, int64_t from, int64_t end);
    void Synthesize();
    void EncodeTail(std::vector<char> &out, uint32_t nanElements);
    void ForgetEncoded(size_t keep); // entries from keep on changed
    bool ParseBlock(const char *data, size_t size);

    bool m_bBegun = false;
    bool m_bServerMetadata = false;
    bool m_bMediaGathered = false;
    ServerFields m_server;
    std::vector<Gathered> m_gathered;

    // What the file holds (committed tags).
    std::vector<SeekPoint> m_points;
    // The entries as the arrays hold them (9 bytes each), the first m_nEncoded of them.
    std::vector<char> m_timesBytes;
    std::vector<char> m_positionsBytes;
    size_t m_nEncoded = 0;
    uint32_t m_nStep = 1;
    uint64_t m_nSeekPoints = 0; // seen, kept or not
    bool m_bVideoSeen = false;
    bool m_bAudioSeen = false;
    uint32_t m_nLastAudioSecond = 0;
    bool m_bMediaSeen = false;
    uint32_t m_nLastMediaTs = 0;
    int64_t m_nFileEnd = 0;

    // Where the block is and what the file holds of it.
    int64_t m_nBlockPos = 0;
    std::vector<char> m_tag;
    std::vector<char> m_tail; // an update's bytes
    uint32_t m_nBlockTotal = 0;
    size_t m_nHeadSize = 0; // tag header and data up to the tail
    uint32_t m_nEntriesWritten = 0;
    uint32_t m_nUpdateTs = 0; // media time of the last update
    bool m_bDirty = false;
};

#endif
