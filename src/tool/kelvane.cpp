#include "tool/kelvane.h"

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "tool/flvwriter.h"
#include "tool/options.h"
#include "tool/resume.h"

using RTMP_LIB::CRTMP;

namespace {

const char kVersion[] = "v1.8";

// One buffer, reused for every message and grown only for larger ones.
constexpr unsigned int DOWNLOAD_BUFFER_SIZE = 1048576;
// A download counts as complete from this percentage of the duration on.
constexpr double kCompletePercent = 99.9;
// The buffer time asked for a long stream: its duration plus this margin.
constexpr int kBufferMarginMs = 5000;
// Rule: a buffer time derived from a stream's duration (hostile metadata may say
// anything) stays within what the session's int can carry.
constexpr double kMaxDerivedBufferMs = 2147483647.0;

enum ExitCode { kExitComplete = 0, kExitFailed = 1, kExitIncomplete = 2 };

// Set by sigIntHandler; looked at after each WriteStream call.
volatile sig_atomic_t bCtrlC = 0;

// The output: standard output, the new file, or the partial file of a resume.
FILE *file = nullptr;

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
    // A second interrupt ends the process at once.
    signal(SIGINT, SIG_DFL);
}

void InstallInterruptHandler() {
    nNoticeFd = fileno(fmsg);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sigIntHandler;
    sigemptyset(&action.sa_mask);
    // Writes to a pipe resume after the handler; a receive under the socket's time-out
    // still fails, which ends the download loop.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Where the bytes go and what must happen to a partial file before the first of them.
struct Output {
    bool bCutPending = false; // the partial file is cut at nCutAt before the first byte
    int64_t nCutAt = 0;
    bool bHeaderPending = false; // the header goes out with the first tag
    bool bHeaderWritten = false;
    char header[FLV_HEADER_SIZE];
};

// The state of one download, passed from stage to stage.
struct Download {
    CRTMP *rtmp = nullptr;
    char *buffer = nullptr;
    uint64_t nBytesTotal = 0; // 64-bit: downloads past 4 GiB still show their size
    uint32_t nLastTs = 0;
    double fDuration = 0;
    double fPercent = 0;
    unsigned char nMediaFlags = 0;
    int n = 0;          // the last WriteStream result
    int nSkipGiven = 0; // --skip as given, before the resume search counted it down
    Output out;
    std::vector<char> pending; // tags gathered for the next write (FlushOut)
};

// Tags are gathered into writes of about this size: the kernel takes a large write
// for much less per byte than one write per tag.
constexpr size_t kOutputBatchSize = 256 * 1024;

bool FlushOut(Download &dl);

double Percent(uint32_t nLastTs, double fDuration) {
    double value = (double)nLastTs / (fDuration * 1000.0) * 100.0;
    return round(value * 10.0) / 10.0;
}

// ---- Stages ----

bool SetUp(DownloadSettings &settings, Download &dl) {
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
    Log(LOG_LEVEL_DEBUG, "Setting buffer time to: %dms", (int)settings.nBufferMs);
    dl.rtmp->SetBufferMS((int)settings.nBufferMs);
    return true;
}

// Runs the resume preparation; false when it failed (the file stays as it was).
bool PrepareResumeStage(DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    dl.nSkipGiven = settings.nKeyframesToSkip;
    ResumeOutcome outcome =
        PrepareResume(settings.strOutFile, settings.nKeyframesToSkip, &file, resume);
    switch (outcome) {
    case ResumeOutcome::kFailed:
        return false;
    case ResumeOutcome::kResume:
        dl.nBytesTotal = resume.nBytesTotal;
        dl.fDuration = resume.fDuration;
        dl.out.bCutPending = true;
        dl.out.nCutAt = resume.nResumePos;
        return true;
    case ResumeOutcome::kFresh:
        settings.bResumeWanted = false;
        // A partial file that is replaced keeps its content until the new one has media.
        if (file != nullptr && fseeko(file, 0, SEEK_SET) == 0) {
            dl.out.bCutPending = true;
            dl.out.nCutAt = 0;
            dl.out.bHeaderPending = true;
        }
        return true;
    }
    return false;
}

bool OpenOutput(const DownloadSettings &settings, Download &dl) {
    if (settings.bResumeWanted || dl.out.bHeaderPending)
        return true; // the partial file is open already
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
    if (settings.bToStdout) {
        file = stdout;
        return true;
    }
    file = fopen(settings.strOutFile, "wb");
    if (file == nullptr) {
        LogPrintf("Failed to open file!\n");
        return false;
    }
    return true;
}

bool ConnectSession(const DownloadSettings &s, Download &dl, const ResumeInfo &resume) {
    LogPrintf("Connecting ...\n");
    if (!dl.rtmp->Connect(s.nProtocol, s.strHost, (unsigned int)s.nPort, s.strPlaypath, s.strTcUrl,
                          s.strSwfUrl, s.strPageUrl, s.strApp, s.strAuth, s.strFlashVer,
                          (double)resume.nResumeTs, s.bLive, s.nTimeoutSec)) {
        LogPrintf("Failed to connect!\n");
        return false;
    }
    LogPrintf("Connected...\n\n");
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

// write(2) until every byte is out; an error fails, as it fails fwrite.
bool WriteAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Writes bytes to the output, first cutting a partial file at the resume position (so
// nothing old stays behind a shorter download) and sending a pending header.
bool WriteOut(Download &dl, const char *data, size_t len) {
    Output &out = dl.out;
    if (out.bCutPending) {
        out.bCutPending = false;
        if (fflush(file) != 0 || ftruncate(fileno(file), (off_t)out.nCutAt) != 0 ||
            fseeko(file, (off_t)out.nCutAt, SEEK_SET) != 0) {
            Log(LOG_LEVEL_ERROR, "%s: Couldn't cut the file at %lld, exiting!", "main",
                (long long)out.nCutAt);
            return false;
        }
        dl.nBytesTotal = (uint64_t)out.nCutAt;
    }
    if (out.bHeaderPending) {
        out.bHeaderPending = false;
        if (fwrite(out.header, 1, FLV_HEADER_SIZE, file) != FLV_HEADER_SIZE)
            return false;
        out.bHeaderWritten = true;
        dl.nBytesTotal += FLV_HEADER_SIZE;
    }
    // Whole tags only ever reach the file, so a killed download leaves whole tags
    // behind for --resume. A block as large as a batch needs no gathering.
    if (dl.pending.empty() && len >= kOutputBatchSize)
        return fflush(file) == 0 && WriteAll(fileno(file), data, len);
    dl.pending.insert(dl.pending.end(), data, data + len);
    return dl.pending.size() < kOutputBatchSize || FlushOut(dl);
}

// Writes the gathered tags in one go, past the stdio buffer (emptied first: it may
// hold the header).
bool FlushOut(Download &dl) {
    bool ok = fflush(file) == 0 && WriteAll(fileno(file), dl.pending.data(), dl.pending.size());
    dl.pending.clear();
    return ok;
}

bool StartOutput(const DownloadSettings &settings, Download &dl) {
    if (settings.bResumeWanted)
        return true; // the partial file has its header
    if (WriteHeader(&dl.buffer, DOWNLOAD_BUFFER_SIZE) < 1) {
        Log(LOG_LEVEL_ERROR, "Couldn't obtain FLV header, exiting!");
        return false;
    }
    if (dl.out.bHeaderPending) {
        memcpy(dl.out.header, dl.buffer, FLV_HEADER_SIZE);
        return true;
    }
    if (fwrite(dl.buffer, 1, FLV_HEADER_SIZE, file) != FLV_HEADER_SIZE) {
        Log(LOG_LEVEL_ERROR, "%s: Failed writing FLV header, exiting!", "main");
        return false;
    }
    dl.out.bHeaderWritten = true;
    dl.nBytesTotal += FLV_HEADER_SIZE;
    return true;
}

// A long stream gets a buffer time that covers it, unless --buffer said otherwise.
void AdaptBufferTime(DownloadSettings &settings, Download &dl) {
    if (settings.bBufferMsGiven || dl.fDuration * 1000.0 <= (double)settings.nBufferMs ||
        (double)settings.nBufferMs >= kMaxDerivedBufferMs)
        return;
    double wanted = trunc(dl.fDuration * 1000.0) + kBufferMarginMs;
    settings.nBufferMs = (uint32_t)(wanted < kMaxDerivedBufferMs ? wanted : kMaxDerivedBufferMs);
    Log(LOG_LEVEL_DEBUG, "Detected that buffer time is less than duration, resetting to: %dms",
        (int)settings.nBufferMs);
    dl.rtmp->SetBufferMS((int)settings.nBufferMs);
    dl.rtmp->UpdateBufferMS();
}

void ShowProgress(Download &dl) {
    if (dl.fDuration > 0) {
        dl.fPercent = Percent(dl.nLastTs, dl.fDuration);
        LogPrintf("\r%.3f KB (%.1f%%)", (double)dl.nBytesTotal / 1024.0, dl.fPercent);
    } else {
        LogPrintf("\r%.3f KB", (double)dl.nBytesTotal / 1024.0);
    }
}

// Pulls tags until the stream ends, fails or is interrupted. False when a write failed.
bool RunLoop(DownloadSettings &settings, Download &dl, ResumeInfo &resume) {
    do {
        // Gathered tags go out once the received bytes are used up, before a read that
        // may wait: the file lags the stream by at most the message still arriving.
        if (!dl.pending.empty() && !dl.rtmp->HasBufferedInput() && !FlushOut(dl)) {
            Log(LOG_LEVEL_ERROR, "%s: Failed writing, exiting!", "main");
            return false;
        }
        dl.n = WriteStream(dl.rtmp, &dl.buffer, DOWNLOAD_BUFFER_SIZE, &dl.nLastTs,
                           settings.bResumeWanted, resume.nResumeTs, resume.metadata.data(),
                           (unsigned int)resume.metadata.size(), resume.keyframe.data(),
                           resume.nResumeKeyframeType, (unsigned int)resume.keyframe.size(),
                           &dl.nMediaFlags, &resume.tagsHeld);
        if (dl.n > 0) {
            if (!WriteOut(dl, dl.buffer, (size_t)dl.n)) {
                Log(LOG_LEVEL_ERROR, "%s: Failed writing, exiting!", "main");
                return false;
            }
            dl.nBytesTotal += (uint64_t)dl.n;
            if (dl.fDuration <= 0)
                dl.fDuration = dl.rtmp->GetDuration();
            if (dl.fDuration > 0)
                AdaptBufferTime(settings, dl);
            ShowProgress(dl);
        }
    } while (!bCtrlC && dl.n >= 0 && dl.rtmp->IsConnected());
    if (!FlushOut(dl)) {
        Log(LOG_LEVEL_ERROR, "%s: Failed writing, exiting!", "main");
        return false;
    }
    return true;
}

// The flags byte of a new file names only the kinds of tags actually written.
void RewriteMediaFlags(const DownloadSettings &settings, Download &dl) {
    if (settings.bResumeWanted || settings.bToStdout || !dl.out.bHeaderWritten ||
        dl.nMediaFlags == (FLV_FLAG_AUDIO | FLV_FLAG_VIDEO))
        return;
    if (fseeko(file, 4, SEEK_SET) == 0)
        fwrite(&dl.nMediaFlags, 1, 1, file);
}

int CheckEnd(const DownloadSettings &settings, Download &dl) {
    if (settings.bResumeWanted && dl.n == -2) {
        // The search counts the setting down to 0, so the advice counts from what was
        // given: one keyframe further back than the one that failed.
        LogPrintf("Couldn't resume FLV file, try --skip %d\n\n", dl.nSkipGiven + 1);
        return kExitFailed;
    }
    RewriteMediaFlags(settings, dl);
    // A play the server refused (or any stream without a single audio or video tag)
    // is no download at all; the server's last status says why.
    if (!settings.bResumeWanted && !bCtrlC && dl.nMediaFlags == 0) {
        const std::string &status = dl.rtmp->m_strStatusCode;
        if (status.empty())
            Log(LOG_LEVEL_ERROR, "main, the stream ended before any audio or video arrived");
        else
            Log(LOG_LEVEL_ERROR,
                "main, the stream ended before any audio or video arrived, last server status: %s",
                status.c_str());
        return kExitFailed;
    }
    if ((dl.fDuration > 0 && dl.fPercent < kCompletePercent) || bCtrlC || dl.n != -1) {
        Log(LOG_LEVEL_WARNING,
            "Download may be incomplete (downloaded about %.1f%%), try --resume!", dl.fPercent);
        return kExitIncomplete;
    }
    return kExitComplete;
}

int ClosingPath(Download &dl, int nExitCode) {
    LogPrintf("Closing connection... ");
    dl.rtmp->Close();
    LogPrintf("done!\n\n");
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
    CleanupSockets();
    return nExitCode;
}

} // namespace

int KelvaneMain(int argc, char **argv) {
    LogPrintf("Kelvane %s\n", kVersion);
    InstallInterruptHandler();

    // Settings, session, buffer and resume copies live until the process ends, reachable
    // to the end, and are left to the process end to release.
    static DownloadSettings settings;
    int parsed = ParseCommandLine(argc, argv, settings);
    if (parsed >= 0)
        return parsed;

    static Download dl;
    static ResumeInfo resume;
    if (!SetUp(settings, dl))
        return kExitFailed;
    if (settings.bResumeWanted && !PrepareResumeStage(settings, dl, resume))
        return ClosingPath(dl, kExitFailed);
    if (!OpenOutput(settings, dl))
        return kExitFailed;
    if (!ConnectSession(settings, dl, resume))
        return kExitFailed;
    if (!StartOutput(settings, dl))
        return ClosingPath(dl, kExitFailed);
    if (!RunLoop(settings, dl, resume))
        return ClosingPath(dl, kExitFailed);
    return ClosingPath(dl, CheckEnd(settings, dl));
}
