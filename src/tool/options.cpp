#include "tool/options.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "tool/connitems.h"
#include "tool/parseurl.h"

namespace {

constexpr int kDefaultPort = 1935;
// rtmps servers listen where HTTPS does, unless the URL or --port says otherwise.
constexpr int kDefaultTlsPort = 443;
// The derived tcUrl is formatted into 512 zeroed bytes, at most 511 written.
constexpr size_t kTcUrlBufferSize = 512;
// Rule: second counts given as options stay far from int overflow in milliseconds;
// counts get the same bound.
constexpr long kMaxSecondsOption = 1000000;
// Rule: the buffer time goes to the server as a 32-bit number and is held in an int.
constexpr long kMaxBufferMs = 2147483647;
// The protocol numbers --protocol takes: RTMP, RTMPS and RTMPE (spoken as RTMP).
constexpr int kProtocolRtmpe = 3;

int (*isTerminal)(int fd) = isatty;

const char kShortOptions[] = "hver:s:t:p:a:f:o:u:n:c:l:y:m:k:b:qV";
// getopt reports a missing argument as ':' (not '?') when its option string starts so.
const char kReportMissingArgument[] = ":";

// Options without a short form.
enum LongOnlyOption {
    kOptLiveWait = 256,
    kOptLiveIdle,
    kOptRetries,
    kOptRetryDelay,
    kOptStopAfter,
    kOptLogLevel,
    kOptConn,
    kOptVersion,
    kOptCaFile,
    kOptInsecure,
    kOptKeepMetadata,
    kOptNoClobber,
    kOptSplitEvery,
    kOptSplitSize,
    kOptSplitAtClock,
    kOptUtc,
    kOptOnPartDone,
    kOptReport,
};

const struct option kLongOptions[] = {
    {"help", 0, nullptr, 'h'},
    {"host", 1, nullptr, 'n'},
    {"port", 1, nullptr, 'c'},
    {"protocol", 1, nullptr, 'l'},
    {"playpath", 1, nullptr, 'y'},
    {"rtmp", 1, nullptr, 'r'},
    {"swfUrl", 1, nullptr, 's'},
    {"tcUrl", 1, nullptr, 't'},
    {"pageUrl", 1, nullptr, 'p'},
    {"app", 1, nullptr, 'a'},
    {"auth", 1, nullptr, 'u'},
    {"flashVer", 1, nullptr, 'f'},
    {"live", 0, nullptr, 'v'},
    {"flv", 1, nullptr, 'o'},
    {"resume", 0, nullptr, 'e'},
    {"timeout", 1, nullptr, 'm'},
    {"buffer", 1, nullptr, 'b'},
    {"skip", 1, nullptr, 'k'},
    {"live-wait", 1, nullptr, kOptLiveWait},
    {"live-idle", 1, nullptr, kOptLiveIdle},
    {"retries", 1, nullptr, kOptRetries},
    {"retry-delay", 1, nullptr, kOptRetryDelay},
    {"stop-after", 1, nullptr, kOptStopAfter},
    {"quiet", 0, nullptr, 'q'},
    {"verbose", 0, nullptr, 'V'},
    {"loglevel", 1, nullptr, kOptLogLevel},
    {"conn", 1, nullptr, kOptConn},
    {"version", 0, nullptr, kOptVersion},
    {"cafile", 1, nullptr, kOptCaFile},
    {"insecure", 0, nullptr, kOptInsecure},
    {"keep-metadata", 0, nullptr, kOptKeepMetadata},
    {"no-clobber", 0, nullptr, kOptNoClobber},
    {"split-every", 1, nullptr, kOptSplitEvery},
    {"split-size", 1, nullptr, kOptSplitSize},
    {"split-at-clock", 0, nullptr, kOptSplitAtClock},
    {"utc", 0, nullptr, kOptUtc},
    {"on-part-done", 1, nullptr, kOptOnPartDone},
    {"report", 1, nullptr, kOptReport},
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

} // namespace

// Every line goes to one stream: --help | less must see all of it.
void PrintUsage(FILE *out, const DownloadSettings &s) {
    fprintf(out, "\nThis program streams the flv media content from an rtmp server to stdout.\n\n");
    fprintf(out, "--help|-h               Prints this help screen.\n");
    fprintf(out, "--version               Prints the program's name and version.\n");
    fprintf(out, "--rtmp|-r url           URL (e.g. rtmp://hostname[:port]/path)\n");
    fprintf(out, "--host|-n hostname      Overrides the hostname in the rtmp url\n");
    fprintf(out, "--port|-c port          Overrides the port in the rtmp url\n");
    fprintf(out, "--protocol|-l           Overrides the protocol in the rtmp url (0 - RTMP, 2 - "
                 "RTMPS, 3 - RTMPE)\n");
    fprintf(out, "--playpath|-y           Overrides the playpath parsed from rtmp url\n");
    fprintf(out, "--swfUrl|-s url         URL to player swf file\n");
    fprintf(out,
            "--tcUrl|-t url          URL to played stream (default: \"rtmp://host[:port]/app\")\n");
    fprintf(out, "--pageUrl|-p url        Web URL of played programme\n");
    fprintf(out, "--app|-a app            Name of player used\n");
    fprintf(out,
            "--auth|-u string        Authentication string to be appended to the connect string\n");
    fprintf(out, "--flashVer|-f string    Flash version string (default: \"%s\")\n",
            DEFAULT_FLASH_VER);
    fprintf(out, "--live|-v               Save a live stream, no --resume (seeking) of live strems "
                 "possible\n");
    fprintf(out, "--flv|-o string         FLV dump file\n");
    fprintf(out, "--resume|-e             Resume a partial RTMP download\n");
    fprintf(out, "--no-clobber            Refuse to replace an output file that is not empty "
                 "(without --resume)\n");
    fprintf(out, "--timeout|-m num        Timeout connection num seconds (default: %lu)\n",
            (unsigned long)s.nTimeoutSec);
    fprintf(out,
            "--buffer|-b             Buffer time in milliseconds (default: %lu), this option makes "
            "only sense in stdout mode (-o -)\n",
            (unsigned long)s.nBufferMs);
    fprintf(out,
            "--skip|-k num           Skip num keyframes when looking for last keyframe to resume "
            "from. Useful if resume fails (default: %d)\n",
            s.nKeyframesToSkip);
    fprintf(out,
            "--live-wait num         Live streams: seconds to wait for a stream that signalled "
            "its end to come back (default: %d)\n",
            s.nLiveWaitSec);
    fprintf(out,
            "--live-idle num         Live streams: end after num seconds without media, for "
            "servers that signal no end; 0 is off (default: %d)\n",
            s.nLiveIdleSec);
    fprintf(out,
            "--retries num           Reconnect and continue after a lost connection num times, "
            "-1 without limit (default: %d)\n",
            s.nRetries);
    fprintf(out, "--retry-delay num       Seconds to wait before a retry, 0.1 at least; without it "
                 "1 s, doubling up to 60 s for recorded streams\n");
    fprintf(out,
            "--stop-after num        End cleanly once num seconds of media are written; 0 is "
            "off (default: %d)\n",
            s.nStopAfterSec);
    fprintf(out, "--keep-metadata         Write the server's metadata into a file as it came, "
                 "without the file's own duration, size and seek index\n");
    fprintf(out, "--split-every num       Begin a new file at the first keyframe after num "
                 "seconds of media; -o is then a template: strftime fields and {part}\n");
    fprintf(out, "--split-size size       Begin a new file at the first keyframe after size bytes "
                 "(K, M or G for KiB, MiB, GiB)\n");
    fprintf(out, "--split-at-clock        With --split-every: new files on multiples of num "
                 "seconds of the clock (3600: on the hour)\n");
    fprintf(out, "--utc                   Name the files of a split recording in UTC instead of "
                 "local time\n");
    fprintf(out, "--on-part-done program  Run program with the path of each finished file, "
                 "without a shell\n");
    fprintf(out, "--report file           Append a JSON line for each finished file and one for "
                 "the run to file\n");
    fprintf(out, "--quiet|-q              Print errors only and the line that says how the "
                 "download ended\n");
    fprintf(out, "--verbose|-V            Print every message (the default)\n");
    fprintf(out,
            "--loglevel level        Print messages up to level: error, warning, info or "
            "debug (default: %s)\n",
            LogThresholdName(LogGetLevel()));
    fprintf(out, "--conn item             Append an AMF item to the connect packet, repeatable: "
                 "B:0|1, N:num, S:text, Z: (null), O:1 ... O:0 (object), named inside objects "
                 "NB:name:0|1, NN:, NS:, NZ:, NO:\n");
    fprintf(out,
            "--cafile file           rtmps: trust the CA certificates in this PEM file instead "
            "of the system's\n");
    fprintf(out, "--insecure              rtmps: do not check the server's certificate "
                 "(unsafe)\n\n");
    fprintf(out,
            "If you don't pass parameters for swfUrl, pageUrl, app or auth these propertiews will "
            "not be included in the connect ");
    fprintf(out, "packet.\n\n");
}

namespace {

// How far the reading of the command line got.
enum class Reading {
    kGoOn,
    kUsageError, // logged as its last line
    kHelp,
    kVersion,
};

// The URL only fills what no option set, before or after it. A usage error when the
// URL's host is malformed (logged where it was found).
Reading TakeUrl(char *url, DownloadSettings &s) {
    int protocol = -1;
    char *host = nullptr;
    unsigned int port = 0;
    char *playpath = nullptr;
    char *app = nullptr;
    bool malformed = false;
    if (!ParseUrl(url, &protocol, &host, &port, &playpath, &app, &malformed)) {
        if (malformed)
            return Reading::kUsageError;
        Log(LOG_LEVEL_WARNING, "Couldn't parse the specified url (%s)!", url);
        return Reading::kGoOn;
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
    return Reading::kGoOn;
}

// --host as a URL would write it ("[::1]") or bare ("::1"): the resolver gets the
// address without brackets. False when brackets hold anything but an IPv6 address.
bool TakeHost(char *text, DownloadSettings &s) {
    if (text[0] != '[') {
        s.strHost = text;
        return true;
    }
    const size_t len = strlen(text);
    if (len < 2 || text[len - 1] != ']' || !IsIpv6Address(text + 1, len - 2))
        return false;
    s.strHost = KeepToTheEnd(strndup(text + 1, len - 2));
    return true;
}

// A mistyped option must not start a download that overwrites a partial file: every
// usage error ends the run before anything is opened or connected.
Reading UsageError(const char *format, const char *what) {
    Log(LOG_LEVEL_ERROR, format, what);
    return Reading::kUsageError;
}

// The threshold the level options ask for, in order; -1 when one is not understood.
int LevelOption(int opt, const char *arg) {
    if (opt == 'q')
        return LOG_LEVEL_ERROR;
    if (opt == 'V')
        return LOG_LEVEL_DEBUG;
    return LogLevelFromName(arg);
}

// A positional argument is the stream's URL when it looks like one; anything else (a
// file name without -o, a stray word) is refused rather than guessed at.
Reading TakePositionalArguments(int argc, char **argv, DownloadSettings &s) {
    if (optind < argc && strstr(argv[optind], "://") != nullptr &&
        TakeUrl(argv[optind++], s) != Reading::kGoOn)
        return Reading::kUsageError;
    if (optind < argc)
        return UsageError("Unexpected argument: %s", argv[optind]);
    return Reading::kGoOn;
}

// The long option getopt stopped at, as the user wrote it (without a value after '='),
// or empty when it stopped at a short one.
std::string LongOptionText(char **argv) {
    const char *last = optind > 0 ? argv[optind - 1] : nullptr;
    if (last == nullptr || strncmp(last, "--", 2) != 0)
        return std::string();
    return std::string(last, strcspn(last, "="));
}

// getopt's complaint about the option it stopped at, as a usage error. A short option
// inside a group ("-vx") leaves optind on the group, after a long option the one before.
Reading OptionError(char **argv, int complaint) {
    std::string longForm = LongOptionText(argv);
    const std::string shortForm = std::string("-") + (char)optopt;
    if (complaint == ':')
        return UsageError("Option %s needs an argument",
                          (longForm.empty() ? shortForm : longForm).c_str());
    // A known long option given a value it does not take: "--live=1".
    if (optopt != 0 && !longForm.empty() && strchr(argv[optind - 1], '=') != nullptr)
        return UsageError("Option %s takes no argument", longForm.c_str());
    return UsageError("Unknown option: %s", (optopt == 0 ? longForm : shortForm).c_str());
}

// ---- Whole-number options ----
// What a whole-number option takes, for the check and for the usage error's words.
struct NumberRule {
    const char *name;
    long min; // below 0: a leading '-' is allowed
    long max;
    const char *accepted;
};

const NumberRule kPortRule = {"--port", 1, 65535, "a port number from 1 to 65535"};
const NumberRule kProtocolRule = {"--protocol", RTMP_PROTOCOL_RTMP, kProtocolRtmpe,
                                  "0 (RTMP), 2 (RTMPS) or 3 (RTMPE)"};
const NumberRule kTimeoutRule = {"--timeout", 0, kMaxSecondsOption,
                                 "a number of seconds from 0 (no limit) to 1000000"};
const NumberRule kBufferRule = {"--buffer", 1, kMaxBufferMs,
                                "a number of milliseconds from 1 to 2147483647"};
const NumberRule kSkipRule = {"--skip", 0, kMaxSecondsOption,
                              "a number of keyframes from 0 to 1000000"};
const NumberRule kLiveWaitRule = {"--live-wait", 0, kMaxSecondsOption,
                                  "a number of seconds from 0 to 1000000"};
const NumberRule kLiveIdleRule = {"--live-idle", 0, kMaxSecondsOption,
                                  "a number of seconds from 0 (off) to 1000000"};
const NumberRule kRetriesRule = {"--retries", -1, kMaxSecondsOption,
                                 "a count from 0 to 1000000, or -1 (without limit)"};
const NumberRule kRetryDelayRule = {"--retry-delay", 0, kMaxSecondsOption,
                                    "a number of seconds from 0 to 1000000"};
const NumberRule kStopAfterRule = {"--stop-after", 0, kMaxSecondsOption,
                                   "a number of seconds from 0 (off) to 1000000"};
const NumberRule kSplitEveryRule = {"--split-every", 1, kMaxSecondsOption,
                                    "a number of seconds from 1 to 1000000"};
// Rule: a part holds at most 1 TiB; the suffixes count in 1024s.
constexpr uint64_t kMaxSplitSize = 1ull << 40;

// A size: digits, then at most one of K, M, G (either case), from 1 byte to 1 TiB.
bool ParseSize(const char *text, uint64_t *out) {
    const size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 13)
        return false;
    const char *unit = text + digits;
    int shift = 0;
    if (*unit != '\0') {
        const char *units = "KMG";
        const char *found = strchr(units, toupper((unsigned char)*unit));
        if (found == nullptr || unit[1] != '\0')
            return false;
        shift = 10 * (int)(found - units + 1);
    }
    const uint64_t v = strtoull(text, nullptr, 10);
    if (v == 0 || v > (kMaxSplitSize >> shift))
        return false;
    *out = v << shift;
    return true;
}

// The whole text is the number: digits only (a leading '-' where the rule allows one;
// no spaces, '+', exponent or unit), within the rule's range.
bool ParseNumber(const NumberRule &rule, const char *text, long *out) {
    const char *digits = rule.min < 0 && text[0] == '-' ? text + 1 : text;
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits))
        return false;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno != 0 || v < rule.min || v > rule.max)
        return false;
    *out = v;
    return true;
}

Reading NumberError(const NumberRule &rule, const char *text) {
    Log(LOG_LEVEL_ERROR, "%s needs %s, not \"%s\"", rule.name, rule.accepted, text);
    return Reading::kUsageError;
}

// Reads the option's value into *out; false (logged as a usage error) when it is not
// one the rule takes.
template <typename T> bool TakeNumber(const NumberRule &rule, const char *text, T *out) {
    long v = 0;
    if (!ParseNumber(rule, text, &v)) {
        NumberError(rule, text);
        return false;
    }
    *out = (T)v;
    return true;
}

// Without a host and a stream there is nothing to download: a usage error too.
Reading CheckStream(const DownloadSettings &s) {
    if (!Given(s.strHost)) {
        Log(LOG_LEVEL_ERROR, "You must specify a hostname (--host) or url (-r "
                             "\"rtmp://host[:port]/playpath\") containing a hostname");
        return Reading::kUsageError;
    }
    if (!Given(s.strPlaypath)) {
        Log(LOG_LEVEL_ERROR, "You must specify a playpath (--playpath) or url (-r "
                             "\"rtmp://host[:port]/playpath\") containing a playpath");
        return Reading::kUsageError;
    }
    return Reading::kGoOn;
}

// Splitting writes files named from a template; what cannot go with it is refused.
Reading CheckParts(const DownloadSettings &s) {
    if (s.bSplitAtClock && s.nSplitEverySec == 0)
        return UsageError("%s needs --split-every SECONDS, the clock's interval",
                          "--split-at-clock");
    if (s.bUtc && !s.Splits())
        return UsageError("%s names the files of a split recording: give --split-every or "
                          "--split-size",
                          "--utc");
    if (s.Splits() && s.bToStdout)
        return UsageError("%s: the parts of a split recording are files, give -o TEMPLATE "
                          "instead of standard output",
                          s.nSplitEverySec > 0 ? "--split-every" : "--split-size");
    // Each run of a split recording begins a part of its own, whole and seekable; the
    // newest part is no partial file to append to.
    if (s.Splits() && s.bResumeWanted)
        return UsageError("%s cannot be continued with --resume: each run begins a new part, "
                          "run it again without --resume",
                          "a split recording");
    if (s.strOnPartDone != nullptr && s.bToStdout)
        return UsageError("%s runs a program on a finished file: give -o FILE", "--on-part-done");
    return Reading::kGoOn;
}

// Reads the options in order, up to --help or --version.
Reading ReadOptions(int argc, char **argv, DownloadSettings &s) {
    optind = 0; // start afresh, also when called more than once in a process
    opterr = 0; // reported below, in our own words
    std::string optstring = std::string(kReportMissingArgument) + kShortOptions;
    ConnectItems conn(s.connectExtras);
    int opt;
    while ((opt = getopt_long(argc, argv, optstring.c_str(), kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'q':
        case 'V':
        case kOptLogLevel:
            if (LevelOption(opt, optarg) < 0)
                return UsageError("--loglevel needs error, warning, info or debug, not \"%s\"",
                                  optarg);
            LogSetLevel(LevelOption(opt, optarg));
            break;
        case kOptConn: {
            const char *refused = conn.Add(optarg);
            if (refused != nullptr)
                return UsageError(refused, MaskedItem(optarg).c_str());
            Log(LOG_LEVEL_DEBUG, "conn     : %s", MaskedItem(optarg).c_str());
            break;
        }
        case kOptCaFile:
            s.strCaFile = optarg;
            break;
        case kOptInsecure:
            s.bInsecure = true;
            break;
        case kOptVersion:
            return Reading::kVersion;
        case '?':
        case ':':
            return OptionError(argv, opt);
        case kOptLiveWait:
            if (!TakeNumber(kLiveWaitRule, optarg, &s.nLiveWaitSec))
                return Reading::kUsageError;
            break;
        case kOptLiveIdle:
            if (!TakeNumber(kLiveIdleRule, optarg, &s.nLiveIdleSec))
                return Reading::kUsageError;
            break;
        case kOptRetries:
            if (!TakeNumber(kRetriesRule, optarg, &s.nRetries))
                return Reading::kUsageError;
            break;
        case kOptRetryDelay:
            if (!TakeNumber(kRetryDelayRule, optarg, &s.nRetryDelaySec))
                return Reading::kUsageError;
            s.bRetryDelayGiven = true;
            break;
        case kOptKeepMetadata:
            s.bKeepMetadata = true;
            break;
        case kOptStopAfter:
            if (!TakeNumber(kStopAfterRule, optarg, &s.nStopAfterSec))
                return Reading::kUsageError;
            break;
        case 'h':
            return Reading::kHelp;
        case 'n':
            if (!TakeHost(optarg, s))
                return UsageError("--host needs an IPv6 address inside brackets, not \"%s\"",
                                  optarg);
            break;
        case 'c':
            if (!TakeNumber(kPortRule, optarg, &s.nPort))
                return Reading::kUsageError;
            break;
        case 'l': {
            long protocol = -1;
            // 1 is rtmpt, which only its URL scheme asks for.
            if (!ParseNumber(kProtocolRule, optarg, &protocol) || protocol == 1)
                return NumberError(kProtocolRule, optarg);
            s.nProtocol = (int)protocol;
            break;
        }
        case 'y':
            s.strPlaypath = optarg;
            break;
        case 'r':
            if (TakeUrl(optarg, s) != Reading::kGoOn)
                return Reading::kUsageError;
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
            // "-" is standard output, as for other download tools; a file of that name
            // is "./-".
            s.bToStdout = strcmp(optarg, "-") == 0;
            s.strOutFile = s.bToStdout ? nullptr : optarg;
            s.bStdoutAsked = s.bToStdout;
            break;
        case 'e':
            s.bResumeWanted = true;
            s.bResumeAsked = true;
            break;
        case kOptNoClobber:
            s.bNoClobber = true;
            break;
        case kOptSplitEvery:
            if (!TakeNumber(kSplitEveryRule, optarg, &s.nSplitEverySec))
                return Reading::kUsageError;
            break;
        case kOptSplitSize:
            if (!ParseSize(optarg, &s.nSplitSize))
                return UsageError("--split-size needs a size from 1 byte to 1024G: digits, then "
                                  "K, M or G for KiB, MiB or GiB, not \"%s\"",
                                  optarg);
            break;
        case kOptSplitAtClock:
            s.bSplitAtClock = true;
            break;
        case kOptUtc:
            s.bUtc = true;
            break;
        case kOptOnPartDone:
            s.strOnPartDone = optarg;
            break;
        case kOptReport:
            s.strReport = optarg;
            break;
        case 'm':
            if (!TakeNumber(kTimeoutRule, optarg, &s.nTimeoutSec))
                return Reading::kUsageError;
            break;
        case 'b':
            if (!TakeNumber(kBufferRule, optarg, &s.nBufferMs))
                return Reading::kUsageError;
            s.bBufferMsGiven = true;
            break;
        case 'k':
            if (!TakeNumber(kSkipRule, optarg, &s.nKeyframesToSkip))
                return Reading::kUsageError;
            Log(LOG_LEVEL_DEBUG, "Number of skipped key frames for resume: %d", s.nKeyframesToSkip);
            break;
        default:
            LogPrintf("unknown option: %c\n", opt);
            break;
        }
    }
    const char *open = nullptr;
    const char *unbalanced = conn.Finish(&open);
    if (unbalanced != nullptr)
        return UsageError(unbalanced, open);
    Reading positional = TakePositionalArguments(argc, argv, s);
    if (positional != Reading::kGoOn)
        return positional;
    if (CheckParts(s) != Reading::kGoOn)
        return Reading::kUsageError;
    return CheckStream(s);
}

// rtmps gets TLS; the other schemes are spoken as plain RTMP over TCP, which servers of
// those schemes often also accept, so the user is told rather than refused.
// -1 to go on, otherwise the exit code.
int CheckTransport(const DownloadSettings &s) {
    if (s.nProtocol == RTMP_PROTOCOL_RTMPS) {
        if (!RTMP_LIB::TlsAvailable()) {
            Log(LOG_LEVEL_ERROR, "This build has no TLS support: rtmps needs a build with "
                                 "KELVANE_TLS=ON");
            return 1;
        }
        if (s.bInsecure)
            Log(LOG_LEVEL_WARNING, "--insecure: the server's certificate is not checked, anyone "
                                   "on the way can read or change the stream");
        return -1;
    }
    if (s.nProtocol != RTMP_PROTOCOL_RTMP)
        Log(LOG_LEVEL_WARNING, "%s is not supported as such: connecting with plain RTMP over TCP",
            RTMPProtocolStringsLower[s.nProtocol]);
    return -1;
}

// ---- The output's name ----
// A word as a shell reads it back: in single quotes unless it is plain, and never
// starting with '-', which the command would take for an option.
std::string ShellWord(const std::string &word) {
    const std::string safe = word[0] == '-' ? "./" + word : word;
    if (safe.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_./+,:=@%-") == std::string::npos)
        return safe;
    std::string quoted = "'";
    for (char c : safe)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The file is FLV whatever its name says: a name that promises another format
// ("out.mp4") is told so, with the command that makes the file its name promised.
// Devices and pipes (/dev/null) are not files anyone remuxes.
void WarnOfAnotherFormat(const char *name) {
    const char *slash = strrchr(name, '/');
    const char *base = slash != nullptr ? slash + 1 : name;
    const char *dot = strrchr(base, '.');
    if (dot == base)
        dot = nullptr; // a hidden file's name, not an extension
    if (dot != nullptr && strcasecmp(dot, ".flv") == 0)
        return;
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
        return;
    const std::string stem(name, dot != nullptr ? (size_t)(dot - name) : strlen(name));
    const std::string mp4 = stem + ".mp4";
    std::string command = "ffmpeg -i " + ShellWord(name) + " -c copy " + ShellWord(mp4);
    // ffmpeg cannot write over its input: out.mp4 is renamed first.
    if (mp4 == name)
        command = "mv " + ShellWord(name) + " " + ShellWord(stem + ".flv") + " && ffmpeg -i " +
                  ShellWord(stem + ".flv") + " -c copy " + ShellWord(mp4);
    Log(LOG_LEVEL_WARNING,
        "%s will be an FLV file, whatever its name says; to make an MP4 of it "
        "afterwards: %s",
        name, command.c_str());
}

// Defaults and refusals after the last option; -1 to go on, otherwise the exit code.
int CheckSettings(DownloadSettings &s) {
    // Binary FLV data on a terminal helps nobody; asked for with -o - it is the user's call.
    if (s.bToStdout && !s.bStdoutAsked && isTerminal(STDOUT_FILENO)) {
        Log(LOG_LEVEL_ERROR, "Refusing to write FLV data to a terminal: give an output file "
                             "(--flv FILE), or --flv - to write to standard output anyway");
        return 1;
    }
    const int defaultPort = s.nProtocol == RTMP_PROTOCOL_RTMPS ? kDefaultTlsPort : kDefaultPort;
    if (s.nPort == -1) {
        Log(LOG_LEVEL_WARNING,
            "You haven't specified a port (--port) or rtmp url (-r), using default port %d",
            defaultPort);
        s.nPort = defaultPort;
    }
    if (s.nPort == 0)
        s.nPort = defaultPort; // a URL without a port
    if (s.nProtocol == -1) {
        Log(LOG_LEVEL_WARNING, "You haven't specified a protocol (--protocol) or rtmp url (-r), "
                               "using default protocol RTMP");
        s.nProtocol = 0;
    }
    int transport = CheckTransport(s);
    if (transport >= 0)
        return transport;
    if (s.bToStdout && s.bResumeWanted) {
        Log(LOG_LEVEL_WARNING, "Can't resume in stdout mode, ignoring --resume option");
        s.bResumeWanted = false;
    }
    if (!s.bToStdout)
        WarnOfAnotherFormat(s.strOutFile);
    if (!Given(s.strFlashVer))
        s.strFlashVer = (char *)DEFAULT_FLASH_VER;
    if (!InitSockets()) {
        Log(LOG_LEVEL_ERROR, "Couldn't load sockets support on your platform, exiting!");
        return 1;
    }
    if (!Given(s.strTcUrl) && Given(s.strApp)) {
        char str[kTcUrlBufferSize] = {0};
        snprintf(str, kTcUrlBufferSize - 1, "%s://%s:%d/%s", RTMPProtocolStringsLower[s.nProtocol],
                 HostForUrl(s.strHost).c_str(), s.nPort, s.strApp);
        s.strTcUrl = KeepToTheEnd(strdup(str));
    }
    return -1;
}

// After a usage error, in place of the usage text.
const char kHelpHint[] = "Try 'kelvane --help' for more information.\n";

// What the reading of the command line logs is held back until the line is known to be
// good: a usage error then shows its own line alone, not the banner or the lines of the
// options before it. Without memory for it the log goes out as it comes.
class HeldLog {
  public:
    HeldLog() : m_out(fmsg) {
        m_held = open_memstream(&m_text, &m_size);
        if (m_held != nullptr)
            LogSetOutput(m_held);
    }
    ~HeldLog() {
        Stop();
        free(m_text);
    }
    HeldLog(const HeldLog &) = delete;
    HeldLog &operator=(const HeldLog &) = delete;

    // Ends the holding; returns what was held.
    std::string Stop() {
        if (m_held == nullptr)
            return std::string();
        fclose(m_held);
        m_held = nullptr;
        LogSetOutput(m_out);
        return std::string(m_text, m_size);
    }

  private:
    FILE *m_out;
    FILE *m_held = nullptr;
    char *m_text = nullptr;
    size_t m_size = 0;
};

// The last line of the text, with its newline: a usage error is the last thing logged.
std::string LastLine(const std::string &text) {
    if (text.empty())
        return text;
    const size_t start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// The command line up to the checks that need the whole of it, its log held back.
Reading ReadCommandLine(int argc, char **argv, DownloadSettings &s, std::string *log) {
    HeldLog held;
    Reading reading = ReadOptions(argc, argv, s);
    *log = held.Stop();
    return reading;
}

} // namespace

int ParseCommandLine(int argc, char **argv, DownloadSettings &settings) {
    ApplyLogLevelOptions(argc, argv);
    // Nothing asked for at all: where to read what can be asked.
    if (argc <= 1) {
        fputs(kHelpHint, fmsg);
        return 1;
    }
    std::string log;
    Reading reading = ReadCommandLine(argc, argv, settings, &log);
    if (reading == Reading::kUsageError) {
        fputs(LastLine(log).c_str(), fmsg);
        fputs(kHelpHint, fmsg);
        return 1;
    }
    LogPrintf("Kelvane %s\n", KELVANE_VERSION);
    fputs(log.c_str(), fmsg); // held at the level asked for already
    switch (reading) {
    case Reading::kHelp:
        PrintUsage(stdout, settings);
        return 0;
    case Reading::kVersion:
        printf("Kelvane %s\n", KELVANE_VERSION);
        return 0;
    default:
        return CheckSettings(settings);
    }
}

void ApplyLogLevelOptions(int argc, char **argv) {
    int level = LOG_LEVEL_DEBUG;
    optind = 0;
    opterr = 0;
    std::string optstring = std::string(kReportMissingArgument) + kShortOptions;
    int opt;
    while ((opt = getopt_long(argc, argv, optstring.c_str(), kLongOptions, nullptr)) != -1) {
        if ((opt == 'q' || opt == 'V' || opt == kOptLogLevel) && LevelOption(opt, optarg) >= 0)
            level = LevelOption(opt, optarg);
    }
    optind = 0;
    LogSetLevel(level);
}

void SetTerminalCheck(int (*check)(int fd)) {
    isTerminal = check != nullptr ? check : isatty;
}

bool InitSockets() {
    return true;
}

void CleanupSockets() {}
