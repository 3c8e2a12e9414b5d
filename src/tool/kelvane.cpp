#include "tool/kelvane.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmppacket.h"
#include "tool/continuation.h"
#include "tool/download.h"
#include "tool/flvwriter.h"
#include "tool/options.h"
#include "tool/output.h"
#include "tool/parthook.h"
#include "tool/parts.h"
#include "tool/progress.h"
#include "tool/report.h"
#include "tool/resume.h"
#include "tool/retry.h"
#include "tool/stdoutmemory.h"
#include "tool/timeline.h"
#include "tool/verdict.h"

using RTMP_LIB::CRTMP;
using RTMP_LIB::SessionEnd;

namespace {

// The buffer time asked for a long stream: its duration plus this margin.
constexpr int kBufferMarginMs = 5000;
// Rule: a buffer time derived from a stream's duration (hostile metadata may say
// anything) stays within what the session's int can carry.
constexpr double kMaxDerivedBufferMs = 2147483647.0;

// Set by sigIntHandler; looked at after each WriteStream call, and by every wait of the
// session.
volatile sig_atomic_t bCtrlC = 0;

// The log stream's descriptor, taken before the handler can run.
int nNoticeFd = STDERR_FILENO;

// Appends the decimal digits of v to out; for the signal handler, which may not format.
size_t AppendDecimal(char *out, int v) {
    char digits[12];
    size_t n = 0;
    unsigned int u = v < 0 ? 0u - (unsigned int)v : (unsigned int)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
}

// Only async-signal-safe calls: the flag, write(2) and signal().
void sigIntHandler(int sig) {
    bCtrlC = 1;
    static const char kHead[] = "Caught signal: ";
    static const char kTail[] = ", cleaning up, just a second...\n";
    char text[sizeof(kHead) + sizeof(kTail) + 12];
    size_t len = 0;
    memcpy(text, kHead, sizeof(kHead) - 1);
    len += sizeof(kHead) - 1;
    len += AppendDecimal(text + len, sig);
    memcpy(text + len, kTail, sizeof(kTail) - 1);
    len += sizeof(kTail) - 1;
    ssize_t ignored = write(nNoticeFd, text, len);
    (void)ignored;
    // A second interrupt (or termination request) ends the process at once.
    signal(sig, SIG_DFL);
}

// SIGINT and SIGTERM both stop the download cleanly: the gathered tags are written and
// the file ends with whole tags. A reader that goes away (SIGPIPE) is a write error
// handled where it happens.
void InstallInterruptHandler() {
    nNoticeFd = fileno(fmsg);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sigIntHandler;
    sigemptyset(&action.sa_mask);
    // Writes to a pipe resume after the handler; the session's waits look at the flag.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// A closed standard descriptor would be handed to the next socket or file opened, and
// the FLV would go into the RTMP connection: each one is opened on /dev/null instead.
// True when standard output was closed: a download there would go nowhere.
bool MakeStandardDescriptorsValid() {
    bool stdoutClosed = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        stdoutClosed = stdoutClosed || fd == STDOUT_FILENO;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return stdoutClosed;
}

double Percent(uint32_t nLastTs, double fDuration) {
    double value = (double)nLastTs / (fDuration * 1000.0) * 100.0;
    return round(value * 10.0) / 10.0;
}

// ---- Stages ----

// What the session is given once, before it first connects; out outlives the session.
RTMP_LIB::SessionOptions SessionOptionsOf(const DownloadSettings &settings, Output &out) {
    RTMP_LIB::SessionOptions o;
    o.pInterrupt = &bCtrlC;
    // Gathered tags reach the output before the session waits, also when it waits for
    // the rest of a message (a file's once they are kFileBatchHoldMs old, the wait ending
    // in time for it): the file lags the stream by no more than that message or hold.
    o.beforeWait = [&out](int *pWakeInMs) {
        return !out.HasPending() || FlushOutWhenDue(out, pWakeInMs);
    };
    if (settings.strCaFile != nullptr)
        o.tls.caFile = settings.strCaFile;
    o.tls.bInsecure = settings.bInsecure;
    o.connectExtras = settings.connectExtras;
    o.nLiveWaitMs = settings.nLiveWaitSec * 1000;
    o.nLiveIdleMs = settings.nLiveIdleSec * 1000;
    return o;
}

bool SetUp(const DownloadSettings &settings, Download &dl) {
    dl.buffer = (char *)calloc(1, DOWNLOAD_BUFFER_SIZE);
    if (dl.buffer == nullptr) {
        Log(LOG_LEVEL_ERROR, "Couldn't reallocate memory!");
        return false;
    }
    dl.rtmp = new (std::nothrow) CRTMP();
    if (dl.rtmp == nullptr) {
        Log(LOG_LEVEL_ERROR, "Couldn't reallocate memory!");
        return false;
    }
    dl.nBufferMs = settings.nBufferMs;
    Log(LOG_LEVEL_DEBUG, "Setting buffer time to: %dms", (int)dl.nBufferMs);
    dl.rtmp->SetBufferMS((int)dl.nBufferMs);
    return true;
}

// Runs the resume preparation; false when it failed (the file stays as it was).
bool PrepareResumeStage(const DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    int nSkip = settings.nKeyframesToSkip; // counted down by the search
    ResumeOutcome outcome = settings.bLive
                                ? PrepareLiveAppend(settings.strOutFile, &dl.partial, resume)
                                : PrepareResume(settings.strOutFile, nSkip, &dl.partial, resume);
    switch (outcome) {
    case ResumeOutcome::kFailed:
        return false;
    case ResumeOutcome::kResume:
        dl.fDuration = resume.fDuration;
        AdoptPartial(settings, dl, resume);
        if (settings.bLive) {
            // The new connection's media follow the recording's last tag.
            dl.timeline.bSeen = true;
            dl.timeline.nLastOut = resume.nResumeTs;
            dl.timeline.bFollowLast = true;
            dl.nLastTs = resume.nResumeTs;
        }
        return true;
    case ResumeOutcome::kFresh:
        // A partial file that is replaced keeps its content until the new one has media:
        // it is opened afresh below, like any existing output file.
        dl.bResuming = false;
        if (dl.partial != nullptr) {
            fclose(dl.partial);
            dl.partial = nullptr;
        }
        return true;
    }
    return false;
}

bool ConnectSession(const DownloadSettings &s, Download &dl, const ResumeInfo &resume) {
    LogPrintf("Connecting ...\n");
    if (!dl.rtmp->Connect(s.nProtocol, s.strHost, (unsigned int)s.nPort, s.strPlaypath, s.strTcUrl,
                          s.strSwfUrl, s.strPageUrl, s.strApp, s.strAuth, s.strFlashVer,
                          (double)dl.nSeekMs, s.bLive, s.nTimeoutSec)) {
        if (!bCtrlC)
            LogPrintf("Failed to connect!\n");
        return false;
    }
    LogPrintf("Connected...\n\n");
    if (!s.bLive)
        dl.nLastTs = resume.nResumeTs;
    if (dl.nLastTs != 0)
        LogPrintf("Continuing at TS: %d ms\n", (int)dl.nLastTs);
    LogPrintf("Starting download at ");
    if (dl.fDuration > 0) {
        dl.fPercent = Percent(dl.nLastTs, dl.fDuration);
        LogPrintf("%.3f KB (%.1f%%)\n", (double)dl.nBytesTotal / 1024.0, dl.fPercent);
    } else {
        LogPrintf("%.3f KB\n", (double)dl.nBytesTotal / 1024.0);
    }
    return true;
}

// A long stream gets a buffer time that covers it, unless --buffer said otherwise.
void AdaptBufferTime(const DownloadSettings &settings, Download &dl) {
    if (settings.bBufferMsGiven || dl.fDuration * 1000.0 <= (double)dl.nBufferMs ||
        (double)dl.nBufferMs >= kMaxDerivedBufferMs)
        return;
    double wanted = trunc(dl.fDuration * 1000.0) + kBufferMarginMs;
    dl.nBufferMs = (uint32_t)(wanted < kMaxDerivedBufferMs ? wanted : kMaxDerivedBufferMs);
    Log(LOG_LEVEL_DEBUG, "Detected that buffer time is less than duration, resetting to: %dms",
        (int)dl.nBufferMs);
    dl.rtmp->SetBufferMS((int)dl.nBufferMs);
    dl.rtmp->UpdateBufferMS();
}

ProgressState ProgressNow(const Download &dl) {
    ProgressState s;
    s.nBytes = dl.nBytesTotal + (uint64_t)dl.out.nSeekCountAdjust;
    s.nMediaTs = dl.nLastTs;
    s.fDuration = dl.fDuration;
    return s;
}

void ShowProgress(Download &dl) {
    if (dl.fDuration > 0)
        dl.fPercent = Percent(dl.nLastTs, dl.fDuration);
    // The session read the clock for the message just handed out.
    dl.progress.Update(ProgressNow(dl), dl.rtmp->LastMediaMs());
}

// Whether laid-out tags hold an audio or video tag.
bool HoldsMedia(const char *tags, size_t len) {
    FlvTagHeader h;
    for (size_t pos = 0; ParseFlvTagHeader(tags + pos, len - pos, &h); pos += h.totalSize) {
        if (h.type == FLV_TAG_AUDIO || h.type == FLV_TAG_VIDEO)
            return true;
        if (h.totalSize > len - pos)
            break;
    }
    return false;
}

// A live recording (and --stop-after) counts media time from what this run wrote.
void NoteMediaTime(const DownloadSettings &settings, Download &dl) {
    if (!dl.bRunMedia) {
        dl.bRunMedia = true;
        dl.nRunFirstTs = dl.nLastTs;
    }
    if (!dl.bAttemptMedia) {
        dl.bAttemptMedia = true;
        dl.nAttemptFirstTs = dl.nLastTs;
    }
    if (settings.nStopAfterSec > 0 &&
        dl.nLastTs - dl.nRunFirstTs >= (uint32_t)settings.nStopAfterSec * 1000u)
        dl.bStopped = true;
}

// Resume checks apply to a recorded stream continued from its keyframe.
bool ResumeChecks(const DownloadSettings &settings, const Download &dl) {
    return dl.bResuming && !settings.bLive;
}

// After the tags of a message went to the output: the totals, the buffer time, the
// progress line and the media time.
void NoteTagsOut(const DownloadSettings &settings, Download &dl, bool media) {
    if (dl.bCountFollowsCut) {
        // Whatever is gathered is written after the cut.
        dl.bCountFollowsCut = false;
        dl.nBytesTotal = (uint64_t)dl.out.nCutAt;
    }
    dl.nBytesTotal += (uint64_t)dl.n;
    // The file's seek block stands in for the server's metadata: the count follows the file.
    dl.nBytesTotal += (uint64_t)dl.out.nSeekCountAdjust;
    dl.out.nSeekCountAdjust = 0;
    if (dl.fDuration <= 0)
        dl.fDuration = dl.rtmp->GetDuration();
    if (dl.fDuration > 0)
        AdaptBufferTime(settings, dl);
    ShowProgress(dl);
    if (media)
        NoteMediaTime(settings, dl);
    dl.hook.ReapIfDue(dl.nLastTs);
}

// What a recorded stream wrote is kept in memory to continue it after a lost
// connection where the output cannot be read back: standard output, and a split
// recording (its parts are stamped from 0).
bool KeepsWrittenTags(const DownloadSettings &settings) {
    return (settings.bToStdout || settings.Splits()) && !settings.bLive && settings.nRetries != 0;
}

// Tags laid out in dl.buffer: standard output's repeats dropped, the live timeline
// applied, then gathered for the output. False when a write failed.
bool PassLaidOutTags(const DownloadSettings &settings, Download &dl) {
    if (dl.bDropWritten)
        dl.n = (int)DropWritten(dl.written, dl.buffer, (size_t)dl.n);
    if (dl.n <= 0)
        return true;
    if (settings.bLive)
        ContinueTimeline(dl.timeline, dl.buffer, (size_t)dl.n, dl.rtmp->Outcome().nRestarts,
                         &dl.nLastTs);
    bool media = HoldsMedia(dl.buffer, (size_t)dl.n);
    // Noted before a part's time is stamped on them.
    if (KeepsWrittenTags(settings))
        NoteWritten(dl.written, dl.buffer, (size_t)dl.n);
    if (!(dl.bAccounted ? dl.parts.Write(dl.out, dl.buffer, (size_t)dl.n, media)
                        : WriteOut(dl.out, dl.buffer, (size_t)dl.n, media)))
        return false;
    NoteTagsOut(settings, dl, media);
    return true;
}

// The same steps for one tag around a held body, which the output then writes from
// where it lies (or which goes back to the session's pool when it is dropped).
bool PassHeldTag(const DownloadSettings &settings, Download &dl, HeldTag &tag) {
    const unsigned char type = (unsigned char)tag.header[0];
    if (dl.bDropWritten && AlreadyWritten(dl.written, type, FlvTagTimestamp(tag.header))) {
        RTMP_LIB::ReleaseBody(tag.block, tag.capacity);
        tag.block = nullptr;
        dl.n = 0;
        return true;
    }
    if (settings.bLive)
        ContinueTimelineOfTag(dl.timeline, tag.header, tag.data, dl.rtmp->Outcome().nRestarts,
                              &dl.nLastTs);
    bool media = type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO;
    if (KeepsWrittenTags(settings))
        NoteWrittenTag(dl.written, type, FlvTagTimestamp(tag.header), tag.data, tag.size);
    if (!(dl.bAccounted ? dl.parts.WriteHeld(dl.out, tag, media)
                        : WriteOutHeld(dl.out, tag, media)))
        return false;
    NoteTagsOut(settings, dl, media);
    return true;
}

// Pulls tags until the stream ends, fails or is interrupted. False when a write failed.
bool RunLoop(const DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    dl.bAttemptMedia = false;
    HeldTag tag;
    do {
        // A live recording into a file can wait for the stream to gather; standard output
        // and pipes are read live, and a recorded stream's end is not waited for. Looked
        // at every round: a part's file is made only when its first tag is ready.
        dl.rtmp->m_nWakeBytes = settings.bLive && dl.out.bIsFile ? kFileWakeBytes : 0;
        // Gathered tags go out once the received bytes are used up, before a read that
        // may wait (a file's within kFileBatchHoldMs): the file lags the stream by at most
        // the message still arriving, or by that hold.
        if (dl.out.HasPending() && !dl.rtmp->HasBufferedInput() &&
            !FlushOutWhenDue(dl.out, nullptr))
            return false;
        dl.n = PullTags(dl.rtmp, &dl.buffer, DOWNLOAD_BUFFER_SIZE, &dl.nLastTs,
                        ResumeChecks(settings, dl), resume.nResumeTs, resume.metadata.data(),
                        (unsigned int)resume.metadata.size(), resume.keyframe.data(),
                        resume.nResumeKeyframeType, (unsigned int)resume.keyframe.size(),
                        &dl.nMediaFlags, &resume.tagsHeld, &tag);
        // A flush before a wait inside the read may have failed.
        if (dl.out.bWriteFailed) {
            if (tag.block != nullptr)
                RTMP_LIB::ReleaseBody(tag.block, tag.capacity);
            return false;
        }
        if (dl.n > 0 && tag.block != nullptr) {
            if (!PassHeldTag(settings, dl, tag))
                return false;
        } else if (dl.n > 0 && !PassLaidOutTags(settings, dl)) {
            return false;
        }
    } while (!bCtrlC && !dl.bStopped && dl.n > kNoMessage && dl.rtmp->IsConnected());
    return FlushOut(dl.out);
}

// The flags byte of a new file names only the kinds of tags actually written.
void RewriteMediaFlags(const DownloadSettings &settings, Download &dl) {
    if (!dl.bFreshFile || settings.bToStdout || !dl.out.bHeaderWritten ||
        dl.nMediaFlags == (FLV_FLAG_AUDIO | FLV_FLAG_VIDEO))
        return;
    ssize_t ignored = pwrite(dl.out.fd, &dl.nMediaFlags, 1, 4);
    (void)ignored;
}

// A run that wrote no media: the stream ended first, or nothing came within the time-out
// (then nothing ended: the server may still be waiting for a publisher).
void LogNoMedia(const RTMP_LIB::SessionOutcome &outcome, long nTimeoutSec) {
    const std::string &status = outcome.status;
    std::string what = outcome.end == SessionEnd::kTimedOut
                           ? "no media within " + std::to_string(nTimeoutSec) + " s"
                           : "the stream ended before any audio or video arrived";
    if (status.empty())
        Log(LOG_LEVEL_ERROR, "main, %s", what.c_str());
    else
        Log(LOG_LEVEL_ERROR, "main, %s, last server status: %s", what.c_str(), status.c_str());
}

// The advice of a download that may be incomplete fits what is known: a percentage and
// --resume only with a duration; a live recording continues by appending to the file.
void WarnIncomplete(const DownloadSettings &settings, const Download &dl) {
    if (settings.bLive && !settings.bToStdout)
        Log(LOG_LEVEL_WARNING, "Download may be incomplete, try --live --resume to append to it!");
    else if (!settings.bLive && dl.fDuration > 0)
        Log(LOG_LEVEL_WARNING,
            "Download may be incomplete (downloaded about %.1f%%), try --resume!", dl.fPercent);
    else
        Log(LOG_LEVEL_WARNING, "Download may be incomplete");
}

// The facts of the run's end, as the driver knows them after its last attempt.
DownloadFacts EndFacts(const DownloadSettings &settings, const Download &dl) {
    const RTMP_LIB::SessionOutcome &o = dl.rtmp->Outcome();
    DownloadFacts f;
    f.bLive = settings.bLive;
    f.bResumed = dl.bResuming;
    f.bContinuing = dl.bContinuing;
    f.bInterrupted = bCtrlC != 0;
    f.bStopped = dl.bStopped;
    f.bMediaWritten = dl.out.bMediaInFile || dl.parts.AnyMedia();
    f.bStreamFailed = dl.n == kResumeOrStreamFailed;
    f.bResumeChecked = ResumeChecks(settings, dl);
    f.bResumeOfAnotherStream = LastResumeFailure() == ResumeFailure::kAnotherStream;
    f.bEndSignalled = o.bEndSignalled;
    f.bLiveEndPending = dl.rtmp->LiveEnd().Pending();
    f.end = o.end;
    f.fDuration = dl.fDuration;
    f.nLastTs = dl.nLastTs;
    f.nTimeoutSec = settings.nTimeoutSec;
    return f;
}

// What the driver says about the end, as the verdict asks, before its line.
void TellEnd(const DownloadSettings &settings, const Download &dl, const Verdict &v) {
    if (v.bEndedAsLive)
        Log(LOG_LEVEL_WARNING,
            "main, the stream ended the way live streams end (%s), not as a recorded one: "
            "record live streams with --live",
            dl.rtmp->LiveEnd().Signal().c_str());
    switch (v.note) {
    case EndNote::kNone:
        break;
    case EndNote::kResumeAdvice:
        // The search counted its own copy down, so the advice counts from what was given:
        // one keyframe further back than the one that failed.
        LogPrintf("Couldn't resume FLV file, try --skip %d\n\n", settings.nKeyframesToSkip + 1);
        break;
    case EndNote::kStoppedAfter:
        LogPrintf("Stopped after %d s of media\n", settings.nStopAfterSec);
        break;
    case EndNote::kNoMedia:
        LogNoMedia(dl.rtmp->Outcome(), settings.nTimeoutSec);
        break;
    case EndNote::kMayBeIncomplete:
        Log(LOG_LEVEL_DEBUG, "main, download ended: %s", v.cause.c_str());
        WarnIncomplete(settings, dl);
        break;
    case EndNote::kStoppedConnecting:
        Log(LOG_LEVEL_WARNING, "main, stopped by user while connecting");
        break;
    }
}

// The verdict on the facts, told.
Verdict Judge(const DownloadSettings &settings, const Download &dl, const DownloadFacts &facts) {
    Verdict v = DecideVerdict(facts);
    TellEnd(settings, dl, v);
    return v;
}

// The end of the download loop: the flags byte made true, then the verdict.
Verdict CheckEnd(const DownloadSettings &settings, Download &dl) {
    RewriteMediaFlags(settings, dl);
    return Judge(settings, dl, EndFacts(settings, dl));
}

// The file closing is finished: its program is started and its line reported.
void PartFinished(Download &dl, const PartAccount &part) {
    if (dl.report.IsOpen())
        dl.report.Write(PartLine(part));
    dl.hook.Start(part.path);
}

void ClosingPath(Download &dl) {
    LogPrintf("Closing connection... ");
    dl.rtmp->Close();
    LogPrintf("done!\n\n");
    DiscardUnusedOutput(dl.out);
    const bool accounted = dl.bAccounted && dl.out.bIsFile && dl.out.fd >= 0;
    PartAccount last;
    if (accounted)
        last = dl.parts.Closing(dl.out);
    CloseOutput(dl);
    if (accounted && last.bMedia)
        PartFinished(dl, last);
    CleanupSockets();
}

// ---- Retries ----

// Waits before a retry; false when the user interrupted the wait.
bool WaitBeforeRetry(int nDelayMs) {
    constexpr int kSliceMs = 100;
    for (int waited = 0; waited < nDelayMs && !bCtrlC; waited += kSliceMs) {
        const int sliceMs = nDelayMs - waited < kSliceMs ? nDelayMs - waited : kSliceMs;
        struct timespec slice = {0, (long)sliceMs * 1000000L};
        nanosleep(&slice, nullptr);
    }
    return !bCtrlC;
}

// A live end still pending (its window runs across reconnects) that comes due before
// the next attempt would start: the run waits it out, and the stream is over.
bool LiveEndComesFirst(Download &dl, int nDelayMs) {
    const int64_t left = dl.rtmp->LiveEndLeftMs();
    if (left < 0 || left > nDelayMs)
        return false;
    if (WaitBeforeRetry((int)left))
        dl.rtmp->EndLiveStreamBetweenConnections();
    return true;
}

AttemptEnd DescribeAttempt(const DownloadSettings &settings, const Download &dl, bool connected,
                           bool first) {
    const RTMP_LIB::SessionOutcome &o = dl.rtmp->Outcome();
    AttemptEnd e;
    e.bLive = settings.bLive;
    e.bConnected = connected;
    e.bFirstAttempt = first;
    e.bInterrupted = bCtrlC != 0;
    e.bWriteFailed = dl.out.bWriteFailed;
    e.bStopped = dl.bStopped;
    e.bRefused = o.bPlayRefused;
    e.bEndSignalled = o.bEndSignalled;
    e.bMediaSeen = o.bMediaSeen;
    e.end = o.end;
    e.nErrno = o.nErrno;
    e.status = o.status;
    return e;
}

// The resume found the server starting after the keyframe asked for (nginx does so for
// an FLV with a keyframe index: it starts at the first keyframe strictly after the time
// asked). Asking once more for a start 1 ms before the keyframe gets that very keyframe.
bool RetryJustBeforeTheKeyframe(const DownloadSettings &settings, Download &dl,
                                const ResumeInfo &resume) {
    if (!ResumeChecks(settings, dl) || dl.n != kResumeOrStreamFailed || dl.bGapRetried ||
        LastResumeFailure() != ResumeFailure::kGap || resume.nResumeTs == 0 || bCtrlC)
        return false;
    dl.bGapRetried = true;
    dl.nSeekMs = resume.nResumeTs - 1;
    Log(LOG_LEVEL_WARNING,
        "main, the server started after the keyframe at %u ms, asking again "
        "for %u ms",
        resume.nResumeTs, dl.nSeekMs);
    ResetWriteStreamState();
    return true;
}

// Whether a continuation's mismatch against the partial file gets one more attempt. On
// a retry it may be the network's (garbage in place of the server's metadata), which
// another attempt mends; twice in a row it is final. On the first attempt of a --resume
// (with its request just before the keyframe) the stream is taken at its word.
struct MismatchRule {
    bool bRetried = false;         // the attempt follows a retry
    bool bMismatchRetried = false; // ... taken for a mismatch, with no media since
};

// The decision for an attempt that ended on a mismatch.
RetryDecision DecideMismatch(MismatchRule &rule, const Download &dl) {
    bool again = rule.bRetried && !rule.bMismatchRetried && !bCtrlC && !dl.out.bWriteFailed;
    rule.bMismatchRetried = again;
    return {again, "the stream does not match the file"};
}

// Connects, downloads, and reconnects where --retries allows; the verdict. The request
// just before the keyframe follows at once, and ends like any other attempt.
Verdict RunDownload(const DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    RetryCounter retries(settings.nRetries, settings.bRetryDelayGiven, settings.nRetryDelaySec,
                         settings.bLive);
    MismatchRule mismatches;
    bool headerReady = false;
    bool first = true;
    for (;; first = false) {
        dl.account.nAttempts++;
        dl.n = kNothingToWrite; // an attempt that does not connect leaves no result
        bool connected = ConnectSession(settings, dl, resume);
        if (connected) {
            if (!headerReady && !StartOutput(dl)) {
                DownloadFacts facts = EndFacts(settings, dl);
                facts.bSetUpFailed = true;
                ClosingPath(dl);
                return Judge(settings, dl, facts);
            }
            headerReady = true;
            if (!RunLoop(settings, dl, resume)) {
                dl.progress.Finish(ProgressNow(dl));
                DownloadFacts facts = EndFacts(settings, dl);
                facts.bWriteFailed = true;
                facts.nWriteErrno = dl.out.nWriteErrno;
                ClosingPath(dl);
                return Judge(settings, dl, facts);
            }
            if (dl.bAttemptMedia && dl.nLastTs - dl.nAttemptFirstTs >= kRetryCountResetMs)
                retries.Reset();
            if (dl.bAttemptMedia)
                mismatches.bMismatchRetried = false;
            if (dl.rtmp->Outcome().bMediaSeen)
                retries.RestartDelays();
            if (RetryJustBeforeTheKeyframe(settings, dl, resume)) {
                dl.rtmp->Close();
                continue;
            }
        }
        RetryDecision d = ResumeChecks(settings, dl) && dl.n == kResumeOrStreamFailed
                              ? DecideMismatch(mismatches, dl)
                              : DecideRetry(DescribeAttempt(settings, dl, connected, first));
        int nRetry = 0, nDelayMs = 0;
        if (!d.bRetry || !retries.Take(&nRetry, &nDelayMs)) {
            if (!connected && !dl.out.bMediaInFile && !dl.parts.AnyMedia()) {
                DiscardUnusedOutput(dl.out);
                DownloadFacts facts = EndFacts(settings, dl);
                facts.bConnectFailed = true;
                return Judge(settings, dl, facts);
            }
            break;
        }
        mismatches.bRetried = true;
        dl.account.retryCauses.push_back(d.cause);
        dl.rtmp->Close();
        if (LiveEndComesFirst(dl, nDelayMs))
            break;
        Log(LOG_LEVEL_WARNING, "main, %s, %s in %s", d.cause.c_str(),
            RetryOrdinal(nRetry, retries.Limit()).c_str(), DelayText(nDelayMs).c_str());
        if (!WaitBeforeRetry(nDelayMs))
            break;
        if (!PrepareContinuation(settings, dl, resume))
            break;
    }
    dl.progress.Finish(ProgressNow(dl));
    Verdict v = CheckEnd(settings, dl);
    ClosingPath(dl);
    return v;
}

// The run's last line, whatever the log level; a percentage only of a known duration (a
// live stream has none, whatever its metadata says).
int EndWithVerdict(const DownloadSettings &settings, Download &dl, const Verdict &v) {
    dl.hook.Finish(kPartHookEndWaitMs);
    const bool bPercent = !settings.bLive && dl.fDuration > 0;
    PrintVerdictLine(v.kind, v.cause.c_str(), bPercent ? dl.fPercent : -1);
    if (dl.report.IsOpen()) {
        dl.account.nExitCode = v.code;
        dl.account.cause = v.cause;
        dl.account.nParts = dl.parts.Finished();
        dl.report.Write(RunLine(dl.account));
    }
    return v.code;
}

// Splitting, the report and the program run on each finished file.
bool SetUpParts(const DownloadSettings &settings, Download &dl) {
    if (settings.strReport != nullptr && !dl.report.Open(settings.strReport))
        return false;
    dl.hook = PartHook(settings.strOnPartDone);
    dl.bAccounted = !settings.bToStdout && (settings.Splits() || settings.strReport != nullptr ||
                                            settings.strOnPartDone != nullptr);
    PartRules rules;
    rules.nEveryMs = (uint32_t)settings.nSplitEverySec * 1000u;
    rules.nSize = settings.nSplitSize;
    rules.bAtClock = settings.bSplitAtClock;
    rules.bUtc = settings.bUtc;
    dl.parts.SetUp(rules, settings.strOutFile, settings.bKeepMetadata ? nullptr : &dl.seek);
    dl.parts.OnFinished([&dl](const PartAccount &part) { PartFinished(dl, part); });
    return true;
}

} // namespace

int KelvaneMain(int argc, char **argv) {
    const bool stdoutClosed = MakeStandardDescriptorsValid();
    InstallInterruptHandler();

    // Settings, session, buffer and resume copies live until the process ends, reachable
    // to the end, and are left to the process end to release.
    static DownloadSettings given;
    int parsed = ParseCommandLine(argc, argv, given);
    if (parsed >= 0)
        return parsed;
    // Read-only from here: what changes as the run goes on lives in Download.
    const DownloadSettings &settings = given;
    if (stdoutClosed && settings.bToStdout) {
        Log(LOG_LEVEL_ERROR, "standard output is closed: give an output file with -o FILE");
        return kExitFailed;
    }

    static Download dl;
    static ResumeInfo resume;
    if (!SetUp(settings, dl) || !SetUpParts(settings, dl))
        return kExitFailed;
    dl.rtmp->SetOptions(SessionOptionsOf(settings, dl.out));
    dl.bResuming = settings.bResumeWanted;
    if (dl.bResuming && !PrepareResumeStage(settings, dl, resume)) {
        ClosingPath(dl);
        return kExitFailed;
    }
    if (!OpenOutput(settings, dl))
        return kExitFailed;
    dl.bFreshFile = !dl.bResuming && !settings.bToStdout;
    dl.nSeekMs = settings.bLive ? 0 : resume.nResumeTs;
    return EndWithVerdict(settings, dl, RunDownload(settings, dl, resume));
}
