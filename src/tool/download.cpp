#include "tool/download.h"

#include <cstring>

#include "foundation/flv.h"
#include "foundation/log.h"
#include "tool/flvwriter.h"

bool OpenOutput(const DownloadSettings &settings, Download &dl) {
    if (dl.bResuming)
        return true;
    if (settings.bToStdout) {
        UseStandardOutput(dl.out);
        return true;
    }
    if (settings.Splits()) {
        // Each part's file is made when its first tag is ready (tool/parts.h).
        dl.out.name = settings.strOutFile;
        dl.out.seek = settings.bKeepMetadata ? nullptr : &dl.seek;
        return true;
    }
    if (!OpenOutputFile(dl.out, settings.strOutFile))
        return false;
    // A plain download says when it replaces media; one asked with --resume found
    // nothing to continue in the file, and said so.
    if (!settings.bResumeAsked)
        dl.out.bWarnOnReplacingMedia = true;
    if (settings.bNoClobber && !settings.bResumeAsked && dl.out.nExistingSize > 0) {
        Log(LOG_LEVEL_ERROR,
            "%s exists and is not empty: not replacing it (--no-clobber); give --resume to "
            "continue it",
            settings.strOutFile);
        CloseOutputFile(dl.out);
        return false;
    }
    AttachSeekBlock(settings, dl, nullptr, 0);
    return true;
}

// The partial file of a resume is written through its descriptor and closed with it.
void CloseOutput(Download &dl) {
    FinishSeekBlock(dl.out);
    if (dl.partial != nullptr) {
        fclose(dl.partial);
        dl.partial = nullptr;
        dl.out.fd = -1;
    }
    CloseOutputFile(dl.out);
}

bool StartOutput(Download &dl) {
    if (dl.bResuming)
        return true; // the partial file has its header
    if (WriteHeader(&dl.buffer, DOWNLOAD_BUFFER_SIZE) < 1) {
        Log(LOG_LEVEL_ERROR, "Couldn't obtain FLV header, exiting!");
        return false;
    }
    // Written with the first tag: a download that gets no tag leaves the file alone.
    memcpy(dl.out.header, dl.buffer, FLV_HEADER_SIZE);
    dl.nBytesTotal += FLV_HEADER_SIZE;
    return true;
}

void AttachSeekBlock(const DownloadSettings &settings, Download &dl, FILE *partial, int64_t end) {
    dl.out.seek = nullptr;
    dl.out.bSeekInFile = false;
    dl.out.nSeekCountAdjust = 0; // a continued file's size counts its block already
    if (settings.bKeepMetadata || !dl.out.bIsFile)
        return;
    dl.seek = SeekBlock();
    if (partial == nullptr) {
        dl.out.seek = &dl.seek;
        return;
    }
    if (!dl.seek.Adopt(partial, FLV_HEADER_SIZE, end)) {
        Log(LOG_LEVEL_DEBUG,
            "main, %s keeps its metadata as it is: a seek index would have to move its media",
            dl.out.name);
        return;
    }
    dl.out.seek = &dl.seek;
    dl.out.bSeekInFile = true;
}

void AdoptPartial(const DownloadSettings &settings, Download &dl, const ResumeInfo &resume) {
    dl.nBytesTotal = resume.nBytesTotal;
    dl.bCountFollowsCut = true;
    AdoptPartialFile(dl.out, settings.strOutFile, fileno(dl.partial), resume.nResumePos);
    AttachSeekBlock(settings, dl, dl.partial, resume.nResumePos);
}
