#ifndef KELVANE_TOOL_OUTPUT_H
#define KELVANE_TOOL_OUTPUT_H

// The output of a download: standard output, a new file, or the partial file of a
// resume. Only whole tags ever reach it, gathered into large writes; an existing file
// is changed only once the first media tag is ready; a failed write cuts the file back
// to its last whole tag.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/flv.h"
#include "tool/flvwriter.h"
#include "tool/seekmeta.h"

// Tags are gathered into writes of about this size: the kernel takes a large write
// for much less per byte than one write per tag. Measured writing 1 GiB to ext4: 1 MiB
// costs about 12 % less CPU than 256 KiB, 2 MiB no less than 1 MiB, 4 MiB far more.
constexpr size_t kOutputBatchSize = 1024 * 1024;
// Rule: a regular file's batch may be held across waits for at most this long, so a
// live stream of one small message at a time costs one write a second, not one each;
// a killed download loses at most about this much of what it received. Standard
// output and pipes are read live: their batch goes out before every wait.
constexpr int kFileBatchHoldMs = 1000;
// ... and while a live stream (--live) plays into such a file, a wait for more of it
// wakes once this many bytes are there, or at its slice (a fifth of a second): a few
// times a second.
constexpr int kFileWakeBytes = 64 * 1024;

// Where the bytes go and what must happen to the file before the first of them. An
// existing file is changed only once the first tag of the new download is ready.
struct Output {
    const char *name = "standard output"; // for messages
    int fd = -1;
    bool bIsFile = false;      // a regular file we may cut back (not standard output)
    bool bCreated = false;     // the file did not exist before this run
    int64_t nExistingSize = 0; // the size of the regular file found at open
    bool bHeldMedia = false;   // ... which was an FLV file holding audio or video
    // A plain download replacing such a file says so once, when the cut comes.
    bool bWarnOnReplacingMedia = false;
    bool bCutPending = false; // the file is cut at nCutAt before the first byte
    int64_t nCutAt = 0;
    bool bHeaderPending = false; // the header goes out with the first tag
    bool bHeaderWritten = false;
    int64_t nGoodEnd = 0;      // the file ends after whole tags here
    bool bMediaInFile = false; // a media tag of this run reached the output
    bool bWriteFailed = false;
    int nWriteErrno = 0;
    char header[FLV_HEADER_SIZE];
    // The seek block of a file (nullptr: the server's metadata goes out as it came):
    // written after the header, told of every tag, brought up to date in place.
    SeekBlock *seek = nullptr;
    bool bSeekInFile = false; // the file holds the block
    // The block's bytes less the server's metadata it took, not yet in the byte count.
    int64_t nSeekCountAdjust = 0;
    // Tags gathered for the next write (FlushOut), in file order: runs of bytes in
    // pending (laid-out tags, the headers and trailers of held ones) and held bodies.
    struct Piece {
        const char *body; // nullptr: pending[offset, offset + len)
        size_t offset;
        size_t len;
    };
    struct HeldBody {
        char *block;
        uint32_t capacity;
    };
    std::vector<char> pending;
    std::vector<Piece> pieces;
    std::vector<HeldBody> held; // given back once their batch is written
    size_t nPendingBytes = 0;
    bool bPendingMedia = false;  // the gathered tags hold an audio or video tag
    int64_t nPendingSinceMs = 0; // when the oldest gathered byte came (monotonic)

    bool HasPending() const { return nPendingBytes > 0; }
};

void UseStandardOutput(Output &out);
// Opens a file without changing it: a file that exists keeps its bytes until the first
// media tag is ready (then it is cut to 0). False, with the messages, when it cannot.
bool OpenOutputFile(Output &out, const char *path);
// A file just made (empty, O_EXCL) on fd: the header goes out with the first tag.
void UseNewFile(Output &out, const char *path, int fd);
// The partial file of a resume, open on fd: cut at cutAt before the first new byte.
void AdoptPartialFile(Output &out, const char *path, int fd, int64_t cutAt);

// Gathers laid-out tags; false when a write failed (logged, the file cut back).
bool WriteOut(Output &out, const char *data, size_t len, bool bMedia);
// Gathers a tag around a held body; the output gives the body back once it is written
// (tag.block is cleared). False as for WriteOut.
bool WriteOutHeld(Output &out, HeldTag &tag, bool bMedia);
// Writes what was gathered, once a media tag is among it or in the file already.
bool FlushOut(Output &out);
// FlushOut before a wait: at once for standard output and pipes; a regular file's
// batch only once it is kFileBatchHoldMs old, and *pWakeInMs (when given) is cut to
// when that will be, so the wait ends in time to write it.
bool FlushOutWhenDue(Output &out, int *pWakeInMs);

// Brings the file's seek block up to date, whatever is due: at every end.
void FinishSeekBlock(Output &out);

// Gathered tags that will never be written (the output closes): held bodies go back.
void DropPending(Output &out);

// A file made by this run that never received media is removed again.
void DiscardUnusedOutput(Output &out);
void CloseOutputFile(Output &out);

#endif
