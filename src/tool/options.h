#ifndef KELVANE_TOOL_OPTIONS_H
#define KELVANE_TOOL_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>

#define DEFAULT_FLASH_VER "LNX 10,0,22,87"
// Printed by --version and in the banner, after the name.
#define KELVANE_VERSION "v1.8"

// The settings of one download, filled from the command line and read-only once it is
// parsed. Strings point into the argument vector or at ParseUrl's results and live until
// the process ends.
struct DownloadSettings {
    char *strHost = nullptr;
    int nPort = -1;
    int nProtocol = -1;
    char *strPlaypath = nullptr;
    char *strApp = nullptr;
    char *strTcUrl = nullptr;
    char *strSwfUrl = nullptr;
    char *strPageUrl = nullptr;
    char *strAuth = nullptr;
    char *strFlashVer = nullptr;
    char *strOutFile = nullptr;
    bool bToStdout = true;
    bool bStdoutAsked = false; // -o -: standard output even when it is a terminal
    bool bResumeWanted = false;
    bool bResumeAsked = false; // --resume given (bResumeWanted is dropped for standard output)
    bool bNoClobber = false;   // never replace a file that is not empty
    bool bLive = false;
    int nTimeoutSec = 300;
    uint32_t nBufferMs = 36000000;
    bool bBufferMsGiven = false;
    int nKeyframesToSkip = 0;
    // Live end: the grace window after an end signal, and the idle limit (0: off).
    int nLiveWaitSec = 5;
    int nLiveIdleSec = 0;
    // Unattended recording: retries of a lost connection (-1: without limit), the delay
    // before each (not given: see RetryCounter), and an end after this much media.
    int nRetries = 0;
    int nRetryDelaySec = 0;
    bool bRetryDelayGiven = false;
    int nStopAfterSec = 0; // 0: off
    // --conn items, AMF0-encoded in command-line order: the session sends them after the
    // connect command object and the --auth values (CRTMP::m_connectExtras).
    std::string connectExtras;
    // rtmps: a CA bundle to trust in place of the system's store, or no checks at all.
    const char *strCaFile = nullptr;
    bool bInsecure = false;
    // A file gets the server's metadata as it came instead of the seek block.
    bool bKeepMetadata = false;
    // Parts: a new file at the first keyframe after this much media (with bSplitAtClock:
    // on multiples of it on the wall clock) or this many bytes; 0 is off. -o is then a
    // template (tool/partname.h), its times local unless bUtc.
    int nSplitEverySec = 0;
    uint64_t nSplitSize = 0;
    bool bSplitAtClock = false;
    bool bUtc = false;
    // Run with the path of each finished file; JSON Lines of each file and of the run.
    const char *strOnPartDone = nullptr;
    const char *strReport = nullptr;

    bool Splits() const { return nSplitEverySec > 0 || nSplitSize > 0; }
};

// Reads the command line into settings and applies the checks and defaults; prints the
// banner once the command line is good, --help and --version. A usage error prints
// only its line and where to find help. Returns -1 when the download should go on,
// otherwise the exit code to end with.
int ParseCommandLine(int argc, char **argv, DownloadSettings &settings);

// Sets the log threshold from --quiet, --verbose and --loglevel alone, so that no line
// logged while the other options are read shows at a level the user turned off.
// Values that are wrong are left for ParseCommandLine to report.
void ApplyLogLevelOptions(int argc, char **argv);

// The usage text, with the values given before --help as defaults.
void PrintUsage(FILE *out, const DownloadSettings &settings);

// Tests replace the check for a terminal on standard output (isatty by default).
void SetTerminalCheck(int (*isTerminal)(int fd));

bool InitSockets();
void CleanupSockets();

#endif
