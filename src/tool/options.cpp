#include "tool/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "tool/parseurl.h"

namespace {

constexpr int kDefaultPort = 1935;
// The derived tcUrl is formatted into 512 zeroed bytes, at most 511 written.
constexpr size_t kTcUrlBufferSize = 512;
// Rule: second counts given as options stay far from int overflow in milliseconds.
constexpr long kMaxSecondsOption = 1000000;

const char kShortOptions[] = "hver:s:t:p:a:f:o:u:n:c:l:y:m:k:";
// getopt reports a missing argument as ':' (not '?') when its option string starts so.
const char kReportMissingArgument[] = ":";

// Options without a short form.
enum LongOnlyOption { kOptLiveWait = 256, kOptLiveIdle, kOptRetries, kOptRetryDelay, kOptStopAfter };

const struct option kLongOptions[] = {
    {"help", 0, nullptr, 'h'},     {"host", 1, nullptr, 'n'},     {"port", 1, nullptr, 'c'},
    {"protocol", 1, nullptr, 'l'}, {"playpath", 1, nullptr, 'y'}, {"rtmp", 1, nullptr, 'r'},
    {"swfUrl", 1, nullptr, 's'},   {"tcUrl", 1, nullptr, 't'},    {"pageUrl", 1, nullptr, 'p'},
    {"app", 1, nullptr, 'a'},      {"auth", 1, nullptr, 'u'},     {"flashVer", 1, nullptr, 'f'},
    {"live", 0, nullptr, 'v'},     {"flv", 1, nullptr, 'o'},      {"resume", 0, nullptr, 'e'},
    {"timeout", 1, nullptr, 'm'},  {"buffer", 1, nullptr, 'b'},   {"skip", 1, nullptr, 'k'},
    {"live-wait", 1, nullptr, kOptLiveWait},  {"live-idle", 1, nullptr, kOptLiveIdle},
    {"retries", 1, nullptr, kOptRetries},     {"retry-delay", 1, nullptr, kOptRetryDelay},
    {"stop-after", 1, nullptr, kOptStopAfter},
    {nullptr, 0, nullptr, 0},
};

// Settings strings made here (URL parts, the derived tcUrl) are never freed; holding
// them here keeps them reachable to the end, also after an option replaces one.
char *KeepToTheEnd(char *text) {
    static std::vector<char *> *kept = new std::vector<char *>; // never destroyed either
    if (text != nullptr)
        kept->push_back(text);
    return text;
}

// An empty text counts as not given: it can name no host, stream or app.
bool Given(const char *text) {
    return text != nullptr && *text != '\0';
}

void PrintUsage(const DownloadSettings &s) {
    LogPrintf("\nThis program streams the flv media content from an rtmp server to stdout.\n\n");
    LogPrintf("--help|-h               Prints this help screen.\n");
    LogPrintf("--rtmp|-r url           URL (e.g. rtmp//hotname[:port]/path)\n");
    LogPrintf("--host|-n hostname      Overrides the hostname in the rtmp url\n");
    LogPrintf("--port|-c port          Overrides the port in the rtmp url\n");
    LogPrintf(
        "--protocol|-l           Overrides the protocol in the rtmp url (0 - RTMP, 3 - RTMPE)\n");
    LogPrintf("--playpath|-y           Overrides the playpath parsed from rtmp url\n");
    LogPrintf("--swfUrl|-s url         URL to player swf file\n");
    LogPrintf(
        "--tcUrl|-t url          URL to played stream (default: \"rtmp://host[:port]/app\")\n");
    LogPrintf("--pageUrl|-p url        Web URL of played programme\n");
    LogPrintf("--app|-a app            Name of player used\n");
    LogPrintf(
        "--auth|-u string        Authentication string to be appended to the connect string\n");
    LogPrintf("--flashVer|-f string    Flash version string (default: \"%s\")\n",
              DEFAULT_FLASH_VER);
    LogPrintf("--live|-v               Save a live stream, no --resume (seeking) of live strems "
              "possible\n");
    LogPrintf("--flv|-o string         FLV dump file\n");
    LogPrintf("--resume|-e             Resume a partial RTMP download\n");
    LogPrintf("--timeout|-m num        Timeout connection num seconds (default: %lu)\n",
              (unsigned long)s.nTimeoutSec);
    LogPrintf(
        "--buffer|-b             Buffer time in milliseconds (default: %lu), this option makes "
        "only sense in stdout mode (-o -)\n",
        (unsigned long)s.nBufferMs);
    LogPrintf("--skip|-k num           Skip num keyframes when looking for last keyframe to resume "
              "from. Useful if resume fails (default: %d)\n",
              s.nKeyframesToSkip);
    LogPrintf("--live-wait num         Live streams: seconds to wait for a stream that signalled "
              "its end to come back (default: %d)\n",
              s.nLiveWaitSec);
    LogPrintf("--live-idle num         Live streams: end after num seconds without media, for "
              "servers that signal no end; 0 is off (default: %d)\n",
              s.nLiveIdleSec);
    LogPrintf("--retries num           Reconnect and continue after a lost connection num times, "
              "-1 without limit (default: %d)\n",
              s.nRetries);
    LogPrintf("--retry-delay num       Seconds to wait before a retry; without it 1 s, doubling "
              "up to 60 s\n");
    LogPrintf("--stop-after num        End cleanly once num seconds of media are written; 0 is "
              "off (default: %d)\n\n",
              s.nStopAfterSec);
    LogPrintf(
        "If you don't pass parameters for swfUrl, pageUrl, app or auth these propertiews will "
        "not be included in the connect ");
    LogPrintf("packet.\n\n");
}

// The URL only fills what no option set, before or after it.
void TakeUrl(char *url, DownloadSettings &s) {
    int protocol = -1;
    char *host = nullptr;
    unsigned int port = 0;
    char *playpath = nullptr;
    char *app = nullptr;
    if (!ParseUrl(url, &protocol, &host, &port, &playpath, &app)) {
        Log(LOG_LEVEL_WARNING, "Couldn't parse the specified url (%s)!", url);
        return;
    }
    // What an option already set is dropped here, the rest lives until the process ends.
    if (!Given(s.strHost))
        s.strHost = KeepToTheEnd(host);
    else
        free(host);
    if (s.nPort == -1)
        s.nPort = (int)port;
    if (!Given(s.strPlaypath))
        s.strPlaypath = KeepToTheEnd(playpath);
    else
        free(playpath);
    if (s.nProtocol == -1)
        s.nProtocol = protocol;
    if (!Given(s.strApp))
        s.strApp = KeepToTheEnd(app);
    else
        free(app);
}

// A mistyped option must not start a download that overwrites a partial file: every
// usage error ends the run before anything is opened or connected.
int UsageError(const DownloadSettings &s, const char *format, const char *what) {
    Log(LOG_LEVEL_ERROR, format, what);
    PrintUsage(s);
    return 1;
}

// The option as the user wrote it, for the usage error.
const char *OptionText(char **argv, int opt) {
    static char shortForm[3] = {'-', 0, 0};
    if (opt != 0) {
        shortForm[1] = (char)opt;
        return shortForm;
    }
    return argv[optind - 1];
}

// A whole number of seconds, 0 or more; false for anything else.
bool ParseSeconds(const char *text, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > kMaxSecondsOption)
        return false;
    *out = (int)v;
    return true;
}

// Reads the options in order; -1 to go on, otherwise the exit code.
int ReadOptions(int argc, char **argv, DownloadSettings &s) {
    optind = 0; // start afresh, also when called more than once in a process
    opterr = 0; // reported below, with the usage text
    std::string optstring = std::string(kReportMissingArgument) + kShortOptions;
    int opt;
    while ((opt = getopt_long(argc, argv, optstring.c_str(), kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case '?':
            return UsageError(s, "Unknown option: %s", OptionText(argv, optopt));
        case ':':
            return UsageError(s, "Option %s needs an argument", OptionText(argv, optopt));
        case kOptLiveWait:
            if (!ParseSeconds(optarg, &s.nLiveWaitSec))
                return UsageError(s, "--live-wait needs a number of seconds, not \"%s\"", optarg);
            break;
        case kOptLiveIdle:
            if (!ParseSeconds(optarg, &s.nLiveIdleSec))
                return UsageError(s, "--live-idle needs a number of seconds, not \"%s\"", optarg);
            break;
        case kOptRetries:
            if (strcmp(optarg, "-1") != 0 && !ParseSeconds(optarg, &s.nRetries))
                return UsageError(s, "--retries needs a count or -1, not \"%s\"", optarg);
            if (strcmp(optarg, "-1") == 0)
                s.nRetries = -1;
            break;
        case kOptRetryDelay:
            if (!ParseSeconds(optarg, &s.nRetryDelaySec))
                return UsageError(s, "--retry-delay needs a number of seconds, not \"%s\"",
                                  optarg);
            s.bRetryDelayGiven = true;
            break;
        case kOptStopAfter:
            if (!ParseSeconds(optarg, &s.nStopAfterSec))
                return UsageError(s, "--stop-after needs a number of seconds, not \"%s\"", optarg);
            break;
        case 'h':
            PrintUsage(s);
            return 0;
        case 'n':
            s.strHost = optarg;
            break;
        case 'c':
            s.nPort = atoi(optarg);
            break;
        case 'l':
            s.nProtocol = atoi(optarg);
            if (s.nProtocol != 0 && s.nProtocol != 3) {
                Log(LOG_LEVEL_ERROR, "Unknown protocol specified: %d", s.nProtocol);
                return 1;
            }
            break;
        case 'y':
            s.strPlaypath = optarg;
            break;
        case 'r':
            TakeUrl(optarg, s);
            break;
        case 's':
            s.strSwfUrl = optarg;
            break;
        case 't':
            s.strTcUrl = optarg;
            break;
        case 'p':
            s.strPageUrl = optarg;
            break;
        case 'a':
            s.strApp = optarg;
            break;
        case 'u':
            s.strAuth = optarg;
            break;
        case 'f':
            s.strFlashVer = optarg;
            break;
        case 'v':
            s.bLive = true;
            break;
        case 'o':
            s.strOutFile = optarg;
            s.bToStdout = false;
            break;
        case 'e':
            s.bResumeWanted = true;
            break;
        case 'm':
            s.nTimeoutSec = atoi(optarg);
            break;
        case 'b': {
            long ms = strtol(optarg, nullptr, 10);
            if (ms <= 0) {
                Log(LOG_LEVEL_ERROR,
                    "Buffer time must be greater than zero, ignoring the specified value %d!",
                    (int)ms);
            } else {
                s.nBufferMs = (uint32_t)ms;
                s.bBufferMsGiven = true;
            }
            break;
        }
        case 'k':
            s.nKeyframesToSkip = atoi(optarg);
            if (s.nKeyframesToSkip < 0) {
                Log(LOG_LEVEL_ERROR,
                    "Number of keyframes skipped must be greater or equal zero, using zero!");
                s.nKeyframesToSkip = 0;
            } else {
                Log(LOG_LEVEL_DEBUG, "Number of skipped key frames for resume: %d",
                    s.nKeyframesToSkip);
            }
            break;
        default:
            LogPrintf("unknown option: %c\n", opt);
            break;
        }
    }
    if (optind < argc)
        return UsageError(s, "Unexpected argument: %s", argv[optind]);
    return -1;
}

// Defaults and refusals after the last option; -1 to go on, otherwise the exit code.
int CheckSettings(DownloadSettings &s) {
    if (!Given(s.strHost)) {
        Log(LOG_LEVEL_ERROR, "You must specify a hostname (--host) or url (-r "
                             "\"rtmp://host[:port]/playpath\") containing a hostname");
        return 1;
    }
    if (!Given(s.strPlaypath)) {
        Log(LOG_LEVEL_ERROR, "You must specify a playpath (--playpath) or url (-r "
                             "\"rtmp://host[:port]/playpath\") containing a playpath");
        return 1;
    }
    if (s.nPort == -1) {
        Log(LOG_LEVEL_WARNING, "You haven't specified a port (--port) or rtmp url (-r), using "
                               "default port 1935");
        s.nPort = kDefaultPort;
    }
    if (s.nPort == 0)
        s.nPort = kDefaultPort; // a URL without a port
    if (s.nProtocol == -1) {
        Log(LOG_LEVEL_WARNING, "You haven't specified a protocol (--protocol) or rtmp url (-r), "
                               "using default protocol RTMP");
        s.nProtocol = 0;
    }
    if (s.bToStdout && s.bResumeWanted) {
        Log(LOG_LEVEL_WARNING, "Can't resume in stdout mode, ignoring --resume option");
        s.bResumeWanted = false;
    }
    if (s.bLive && s.bResumeWanted) {
        Log(LOG_LEVEL_WARNING, "Can't resume live stream, ignoring --resume option");
        s.bResumeWanted = false;
    }
    if (!Given(s.strFlashVer))
        s.strFlashVer = (char *)DEFAULT_FLASH_VER;
    if (!InitSockets()) {
        Log(LOG_LEVEL_ERROR, "Couldn't load sockets support on your platform, exiting!");
        return 1;
    }
    if (!Given(s.strTcUrl) && Given(s.strApp)) {
        char str[kTcUrlBufferSize] = {0};
        snprintf(str, kTcUrlBufferSize - 1, "%s://%s:%d/%s", RTMPProtocolStringsLower[s.nProtocol],
                 s.strHost, s.nPort, s.strApp);
        s.strTcUrl = KeepToTheEnd(strdup(str));
    }
    return -1;
}

} // namespace

int ParseCommandLine(int argc, char **argv, DownloadSettings &settings) {
    int code = ReadOptions(argc, argv, settings);
    if (code != -1)
        return code;
    return CheckSettings(settings);
}

bool InitSockets() {
    return true;
}

void CleanupSockets() {}
