#include "tool/continuation.h"

#include "foundation/log.h"
#include "tool/flvwriter.h"
#include "tool/resume.h"
#include "tool/stdoutmemory.h"

bool ContinueFile(const DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    CloseOutput(dl);
    resume = ResumeInfo();
    ResetWriteStreamState();
    int nSkip = 0;
    switch (PrepareResume(settings.strOutFile, nSkip, &dl.partial, resume)) {
    case ResumeOutcome::kFailed:
        Log(LOG_LEVEL_ERROR, "main, couldn't continue %s from its last keyframe",
            settings.strOutFile);
        return false;
    case ResumeOutcome::kResume:
        dl.bResuming = true;
        AdoptPartial(settings, dl, resume);
        dl.nSeekMs = resume.nResumeTs;
        return true;
    case ResumeOutcome::kFresh:
        // Nothing to continue from (no keyframe after the first): start it again.
        if (dl.partial != nullptr) {
            fclose(dl.partial);
            dl.partial = nullptr;
        }
        dl.bResuming = false;
        dl.nMediaFlags = 0;
        dl.nSeekMs = 0;
        dl.nBytesTotal = 0;
        dl.bCountFollowsCut = false;
        if (!OpenOutput(settings, dl))
            return false;
        return StartOutput(dl);
    }
    return false;
}

void ContinueFromStdout(Download &dl, ResumeInfo &resume) {
    ResetWriteStreamState();
    if (!ContinueStdout(dl.written, resume))
        return; // nothing but a start over, without repeats
    dl.bResuming = true;
    dl.nSeekMs = resume.nResumeTs;
}

bool PrepareContinuation(const DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    dl.bContinuing = true;
    if (settings.bLive) {
        dl.timeline.bFollowLast = dl.timeline.bSeen;
        return true;
    }
    if (!dl.out.bMediaInFile) {
        // Nothing written yet: the same start again (also the one just before the
        // keyframe), checked afresh.
        ResetWriteStreamState();
        return true;
    }
    dl.bGapRetried = false; // each continuation may ask again just before its keyframe
    if (settings.bToStdout || settings.Splits()) {
        ContinueFromStdout(dl, resume);
        dl.bDropWritten = true;
        return true;
    }
    return ContinueFile(settings, dl, resume);
}
