#include "tool/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

const char *ErrnoText(int nErrno) {
    return strerror(nErrno);
}

// write(2) until every byte is out. False with errno set on an error; a write that takes
// nothing (a full disk can do that) counts as ENOSPC.
bool WriteAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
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

// Writes len bytes of whole tags (the header first, once) at the output's end.
bool WriteTags(Output &out, const char *data, size_t len, bool bMedia) {
    if (out.bCutPending) {
        out.bCutPending = false;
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
    if (!WriteAll(out.fd, data, len)) {
        ReportWriteFailure(out, errno);
        return false;
    }
    out.nGoodEnd += (int64_t)len;
    if (bMedia)
        out.bMediaInFile = true;
    return true;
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
    out.bCutPending = out.bIsFile;
    out.nCutAt = 0;
    out.bHeaderPending = true;
    return true;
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

// Gathers laid-out tags into writes of about kOutputBatchSize. Whole tags only ever
// reach the file, so a killed download leaves whole tags behind for --resume.
bool WriteOut(Output &out, const char *data, size_t len, bool bMedia) {
    if (out.pending.empty() && len >= kOutputBatchSize && (bMedia || out.bMediaInFile))
        return WriteTags(out, data, len, bMedia);
    out.pending.insert(out.pending.end(), data, data + len);
    out.bPendingMedia = out.bPendingMedia || bMedia;
    return out.pending.size() < kOutputBatchSize || FlushOut(out);
}

// Until a media tag is ready nothing is written: a play that the server refuses after
// sending metadata must not replace the file with a header and a script tag.
bool FlushOut(Output &out) {
    if (out.pending.empty())
        return true;
    if (!out.bMediaInFile && !out.bPendingMedia)
        return true;
    bool ok = WriteTags(out, out.pending.data(), out.pending.size(), out.bPendingMedia);
    out.pending.clear();
    out.bPendingMedia = false;
    return ok;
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

void CloseOutputFile(Output &out) {
    if (out.fd > STDERR_FILENO)
        close(out.fd);
    out.fd = -1;
}
