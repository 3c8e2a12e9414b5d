#include "tool/output.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/log.h"
#include "rtmp/rtmppacket.h"

namespace {

const char *ErrnoText(int nErrno) {
    return strerror(nErrno);
}

// writev(2) until every byte of iov[0, count) is out, continuing a short write where it
// stopped; iov is used up on the way. False with errno set on an error; a write that
// takes nothing (a full disk can do that) counts as ENOSPC. *pWritten (when given): the
// bytes that went out.
bool WriteAllV(int fd, iovec *iov, int count, size_t *pWritten = nullptr) {
    while (count > 0) {
        ssize_t n = writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        if (pWritten != nullptr)
            *pWritten += (size_t)n;
        size_t done = (size_t)n;
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (done > 0) {
            iov->iov_base = (char *)iov->iov_base + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

// Rule: a file whose first tags hold no audio or video is no download worth a warning;
// only this many are looked at (onMetaData comes first).
constexpr int kTagsLookedAt = 8;

// True when the file at path is FLV with an audio or video tag among its first tags.
bool HoldsFlvMedia(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool media = false;
    unsigned char header[FLV_HEADER_SIZE];
    if (pread(fd, header, sizeof header, 0) == (ssize_t)sizeof header && header[0] == 'F' &&
        header[1] == 'L' && header[2] == 'V') {
        off_t pos = (off_t)(((uint32_t)header[5] << 24) | ((uint32_t)header[6] << 16) |
                            ((uint32_t)header[7] << 8) | header[8]) +
                    FLV_TAG_TRAILER_SIZE;
        char tag[FLV_TAG_HEADER_SIZE];
        FlvTagHeader h;
        for (int i = 0; i < kTagsLookedAt && !media; i++) {
            if (pread(fd, tag, sizeof tag, pos) != (ssize_t)sizeof tag ||
                !ParseFlvTagHeader(tag, sizeof tag, &h))
                break;
            media = h.type == FLV_TAG_AUDIO || h.type == FLV_TAG_VIDEO;
            pos += (off_t)h.totalSize;
        }
    }
    close(fd);
    return media;
}

bool WriteAll(int fd, const char *data, size_t len) {
    iovec one = {(void *)data, len};
    return WriteAllV(fd, &one, 1);
}

// A write failed: the file is cut back to its last whole tag, so that --resume can
// continue it once the cause is gone, and the cause is named.
void ReportWriteFailure(Output &out, int nErrno) {
    out.bWriteFailed = true;
    out.nWriteErrno = nErrno;
    Log(LOG_LEVEL_ERROR, "%s: Failed writing, exiting! %s: %d (%s)", "main", out.name, nErrno,
        ErrnoText(nErrno));
    if (out.bIsFile && ftruncate(out.fd, (off_t)out.nGoodEnd) != 0) {
        int e = errno;
        Log(LOG_LEVEL_ERROR, "main, couldn't cut %s back to %llu bytes: %d (%s)", out.name,
            (unsigned long long)out.nGoodEnd, e, ErrnoText(e));
    }
}

// The bytes of whole tags at the start of the tags laid out in iov[0, count), up to
// `written` bytes: where a write that stopped short left its last whole tag. *pMedia:
// an audio or video tag is among them.
size_t WholeTagsIn(const iovec *iov, int count, size_t written, bool *pMedia) {
    int i = 0;
    size_t at = 0; // in iov[i]
    // Moves n bytes on; false past the end.
    auto skip = [&](size_t n) {
        while (i < count && at + n >= iov[i].iov_len) {
            n -= iov[i].iov_len - at;
            at = 0;
            i++;
        }
        at += n;
        return i < count || n == 0;
    };
    auto byte = [&]() { return (unsigned char)((const char *)iov[i].iov_base)[at]; };
    size_t whole = 0;
    while (whole + FLV_TAG_HEADER_SIZE <= written) {
        const unsigned char type = byte();
        uint32_t dataSize = 0;
        if (!skip(1))
            break;
        for (int k = 0; k < 3; k++) {
            dataSize = dataSize << 8 | byte();
            if (!skip(1))
                return whole;
        }
        const size_t total = FLV_TAG_HEADER_SIZE + dataSize + FLV_TAG_TRAILER_SIZE;
        if (whole + total > written)
            break;
        whole += total;
        *pMedia = *pMedia || type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
        if (!skip(total - 4))
            break;
    }
    return whole;
}

// The whole tags a failed write took stay in the file, its seek block told of them.
void KeepWholeTagsWritten(Output &out, const std::vector<iovec> &laidOut, size_t written) {
    bool media = false;
    const size_t kept = WholeTagsIn(laidOut.data(), (int)laidOut.size(), written, &media);
    if (kept == 0)
        return;
    const int64_t start = out.nGoodEnd;
    out.nGoodEnd += (int64_t)kept;
    if (out.seek != nullptr)
        out.seek->Commit(start, out.nGoodEnd);
    if (media)
        out.bMediaInFile = true;
}

// Writes len bytes of whole tags, given as count pieces (the header first, once), at
// the output's end.
bool WriteTags(Output &out, iovec *iov, int count, size_t len, bool bMedia) {
    if (out.bCutPending) {
        out.bCutPending = false;
        if (out.bHeldMedia && out.bWarnOnReplacingMedia)
            Log(LOG_LEVEL_WARNING,
                "main, replacing %s, which holds FLV media: to continue a partial download "
                "instead, run the same command with --resume",
                out.name);
        if (ftruncate(out.fd, (off_t)out.nCutAt) != 0 ||
            lseek(out.fd, (off_t)out.nCutAt, SEEK_SET) < 0) {
            int nErrno = errno;
            Log(LOG_LEVEL_ERROR, "%s: Couldn't cut the file at %llu, exiting! %s: %d (%s)", "main",
                (unsigned long long)out.nCutAt, out.name, nErrno, ErrnoText(nErrno));
            out.bWriteFailed = true;
            return false;
        }
        out.nGoodEnd = out.nCutAt;
    }
    if (out.bHeaderPending) {
        if (!WriteAll(out.fd, out.header, FLV_HEADER_SIZE)) {
            ReportWriteFailure(out, errno);
            return false;
        }
        out.bHeaderPending = false;
        out.bHeaderWritten = true;
        out.nGoodEnd += FLV_HEADER_SIZE;
    }
    if (out.seek != nullptr && !out.seek->Begun()) {
        const std::vector<char> &block = out.seek->Begin(out.nGoodEnd);
        if (!WriteAll(out.fd, block.data(), block.size())) {
            ReportWriteFailure(out, errno);
            return false;
        }
        out.bSeekInFile = true;
        out.nGoodEnd += (int64_t)block.size();
        out.nSeekCountAdjust += (int64_t)block.size();
    }
    // A file cut back after a write that stopped short keeps the whole tags it took (a
    // disk that filled up): the pieces are kept to find them.
    std::vector<iovec> laidOut;
    if (out.bIsFile)
        laidOut.assign(iov, iov + count);
    size_t written = 0;
    if (!WriteAllV(out.fd, iov, count, &written)) {
        const int nErrno = errno;
        if (out.bIsFile)
            KeepWholeTagsWritten(out, laidOut, written);
        ReportWriteFailure(out, nErrno);
        return false;
    }
    int64_t start = out.nGoodEnd;
    out.nGoodEnd += (int64_t)len;
    if (out.seek != nullptr) {
        out.seek->Commit(start, out.nGoodEnd);
        if (out.bSeekInFile && out.seek->UpdateDue())
            out.seek->Update(out.fd);
    }
    if (bMedia)
        out.bMediaInFile = true;
    return true;
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The batch's age is counted from its first byte.
void NotePendingStart(Output &out) {
    if (out.nPendingBytes == 0 && out.bIsFile)
        out.nPendingSinceMs = NowMs();
}

void AppendBytes(Output &out, const char *data, size_t len) {
    if (len == 0)
        return;
    NotePendingStart(out);
    if (out.pending.capacity() == 0)
        out.pending.reserve(kOutputBatchSize + kMinHeldBody);
    if (!out.pieces.empty() && out.pieces.back().body == nullptr)
        out.pieces.back().len += len;
    else
        out.pieces.push_back({nullptr, out.pending.size(), len});
    out.pending.insert(out.pending.end(), data, data + len);
    out.nPendingBytes += len;
}

// Tells the seek block of the tags in data, which go out at offset of the next write.
void NoteForSeek(Output &out, const char *data, size_t len, uint64_t offset) {
    FlvTagHeader h;
    for (size_t pos = 0; ParseFlvTagHeader(data + pos, len - pos, &h) && h.totalSize <= len - pos;
         pos += h.totalSize)
        out.seek->NoteTag(h.type, h.timestamp, data + pos + FLV_TAG_HEADER_SIZE, h.dataSize,
                          offset + pos);
}

// Where in data the server's metadata lies that the seek block takes in place of its tag
// (*len 0 when none).
void FindTakenMetadata(Output &out, const char *data, size_t len, size_t *at, size_t *taken) {
    *taken = 0;
    if (out.seek->Begun())
        return;
    FlvTagHeader h;
    for (size_t pos = 0; ParseFlvTagHeader(data + pos, len - pos, &h) && h.totalSize <= len - pos;
         pos += h.totalSize) {
        if (h.type == FLV_TAG_AUDIO || h.type == FLV_TAG_VIDEO)
            return;
        if (h.type == FLV_TAG_SCRIPT &&
            out.seek->OfferScript(data + pos + FLV_TAG_HEADER_SIZE, h.dataSize)) {
            *at = pos;
            *taken = h.totalSize;
            out.nSeekCountAdjust -= (int64_t)h.totalSize;
            return;
        }
    }
}

bool Gather(Output &out, const char *data, size_t len, bool bMedia);

// Gathers tags as Gather does, with the seek block told of each and given the first
// onMetaData before any media.
bool GatherNoted(Output &out, const char *data, size_t len, bool bMedia) {
    size_t at = 0, taken = 0;
    FindTakenMetadata(out, data, len, &at, &taken);
    if (taken > 0) {
        NoteForSeek(out, data, at, out.nPendingBytes);
        if (!Gather(out, data, at, false))
            return false;
        data += at + taken;
        len -= at + taken;
    }
    NoteForSeek(out, data, len, out.nPendingBytes);
    return Gather(out, data, len, bMedia);
}

} // namespace

void UseStandardOutput(Output &out) {
    out.fd = STDOUT_FILENO;
    out.bHeaderPending = true;
}

bool OpenOutputFile(Output &out, const char *path) {
    out.name = path;
    out.fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0) {
        out.bCreated = true;
    } else if (errno == EEXIST) {
        out.fd = open(path, O_WRONLY | O_CLOEXEC);
    }
    if (out.fd < 0) {
        int nErrno = errno;
        LogPrintf("Failed to open file!\n");
        Log(LOG_LEVEL_ERROR, "main, couldn't open %s: %d (%s)", path, nErrno, ErrnoText(nErrno));
        return false;
    }
    struct stat st;
    out.bIsFile = fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode);
    if (out.bIsFile && !out.bCreated) {
        out.nExistingSize = (int64_t)st.st_size;
        out.bHeldMedia = st.st_size > 0 && HoldsFlvMedia(path);
    }
    // A file this run created is empty already. Cutting it anyway would cost the whole
    // write-back at close: ext4 takes a file cut to 0 and written again for a replaced
    // file and flushes it when it is closed.
    out.bCutPending = out.bIsFile && !out.bCreated;
    out.nCutAt = 0;
    out.bHeaderPending = true;
    return true;
}

void UseNewFile(Output &out, const char *path, int fd) {
    out.name = path;
    out.fd = fd;
    out.bIsFile = true;
    out.bCreated = true;
    out.bHeaderPending = true;
}

void AdoptPartialFile(Output &out, const char *path, int fd, int64_t cutAt) {
    out.name = path;
    out.fd = fd;
    out.bIsFile = true;
    out.bCutPending = true;
    out.nCutAt = cutAt;
    out.nGoodEnd = cutAt;
    out.bHeaderPending = false;
}

// Gathers tags into writes of about kOutputBatchSize. Whole tags only ever reach the
// file, so a killed download leaves whole tags behind for --resume.
bool WriteOut(Output &out, const char *data, size_t len, bool bMedia) {
    return out.seek != nullptr ? GatherNoted(out, data, len, bMedia)
                               : Gather(out, data, len, bMedia);
}

namespace {

bool Gather(Output &out, const char *data, size_t len, bool bMedia) {
    if (len == 0)
        return true;
    if (out.nPendingBytes == 0 && len >= kOutputBatchSize && (bMedia || out.bMediaInFile)) {
        iovec iov = {const_cast<char *>(data), len};
        return WriteTags(out, &iov, 1, len, bMedia);
    }
    AppendBytes(out, data, len);
    out.bPendingMedia = out.bPendingMedia || bMedia;
    return out.nPendingBytes < kOutputBatchSize || FlushOut(out);
}

} // namespace

// The body is written from where it lies, between its header and trailer.
bool WriteOutHeld(Output &out, HeldTag &tag, bool bMedia) {
    if (out.seek != nullptr) {
        unsigned char type = (unsigned char)tag.header[0];
        if (type == FLV_TAG_SCRIPT && !out.seek->Begun() &&
            out.seek->OfferScript(tag.data, tag.size)) {
            out.nSeekCountAdjust -=
                (int64_t)(tag.size + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE);
            RTMP_LIB::ReleaseBody(tag.block, tag.capacity);
            tag.block = nullptr;
            return true;
        }
        out.seek->NoteTag(type, FlvTagTimestamp(tag.header), tag.data, tag.size, out.nPendingBytes);
    }
    AppendBytes(out, tag.header, FLV_TAG_HEADER_SIZE);
    out.pieces.push_back({tag.data, 0, tag.size});
    out.held.push_back({tag.block, tag.capacity});
    tag.block = nullptr;
    out.nPendingBytes += tag.size;
    AppendBytes(out, tag.trailer, FLV_TAG_TRAILER_SIZE);
    out.bPendingMedia = out.bPendingMedia || bMedia;
    return out.nPendingBytes < kOutputBatchSize || FlushOut(out);
}

// Until a media tag is ready nothing is written: a play that the server refuses after
// sending metadata must not replace the file with a header and a script tag.
bool FlushOut(Output &out) {
    // After a failed write nothing more goes out: the file stays cut at its last whole tag.
    if (out.bWriteFailed) {
        DropPending(out);
        return false;
    }
    if (out.nPendingBytes == 0)
        return true;
    if (!out.bMediaInFile && !out.bPendingMedia)
        return true;
    std::vector<iovec> iov;
    iov.reserve(out.pieces.size());
    for (const Output::Piece &p : out.pieces) {
        const char *base = p.body != nullptr ? p.body : out.pending.data() + p.offset;
        iov.push_back({const_cast<char *>(base), p.len});
    }
    bool ok = WriteTags(out, iov.data(), (int)iov.size(), out.nPendingBytes, out.bPendingMedia);
    DropPending(out);
    return ok;
}

bool FlushOutWhenDue(Output &out, int *pWakeInMs) {
    if (!out.bIsFile || out.bWriteFailed || out.nPendingBytes == 0)
        return FlushOut(out);
    const int64_t left = out.nPendingSinceMs + kFileBatchHoldMs - NowMs();
    if (left <= 0)
        return FlushOut(out);
    if (pWakeInMs != nullptr && left < *pWakeInMs)
        *pWakeInMs = (int)left;
    return true;
}

void DropPending(Output &out) {
    if (out.seek != nullptr)
        out.seek->DropGathered();
    for (const Output::HeldBody &b : out.held)
        RTMP_LIB::ReleaseBody(b.block, b.capacity);
    out.held.clear();
    out.pieces.clear();
    out.pending.clear();
    out.nPendingBytes = 0;
    out.bPendingMedia = false;
}

// A file made by this run that never received a tag is removed: a failed set-up leaves
// no file behind.
void DiscardUnusedOutput(Output &out) {
    if (out.bCreated && out.fd >= 0 && !out.bMediaInFile) {
        close(out.fd);
        out.fd = -1;
        unlink(out.name);
    }
}

void FinishSeekBlock(Output &out) {
    // A continued file not yet cut back still holds what its block already tells.
    if (out.seek != nullptr && out.bSeekInFile && out.fd >= 0 && !out.bCutPending)
        out.seek->Update(out.fd);
}

void CloseOutputFile(Output &out) {
    DropPending(out);
    if (out.fd > STDERR_FILENO)
        close(out.fd);
    out.fd = -1;
}
