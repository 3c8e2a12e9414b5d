// The command line in-process: which option wins, the checks in order, and the
// derived tcUrl (the tool only prints it once it connects).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"
#include "tool/options.h"

namespace {

// Standard output counts as no terminal here, whatever runs the tests; the refusal has
// a test of its own.
int NeverATerminal(int) {
    // Answers the way isatty does, with 0 for "not a terminal". The descriptor has no name because
    // the answer is the same whatever is asked about.
    return 0;
}
// GoogleTest calls SetUp before the first test runs, so the tests that give no output file can let
// the settings fall back to standard output without being refused. The check is process-wide: a
// test that installs another one has to put NeverATerminal back, because this is not run again
// between tests.
class StdoutIsNoTerminal : public ::testing::Environment {
  public:
    void SetUp() override { SetTerminalCheck(NeverATerminal); }
};
// The initializer runs before main, which is early enough for GoogleTest to see the environment.
// GoogleTest takes ownership of the object and deletes it, so nothing here may. The pointer is
// kept just to give the registration a place to happen.
const ::testing::Environment *const kStdoutIsNoTerminal =
    ::testing::AddGlobalTestEnvironment(new StdoutIsNoTerminal);

// The level options set a process-wide threshold: back to the default after each test.
class LevelGuard {
  public:
    // A destructor does this so that the level is also restored when a test is left early. Tests
    // that compare DEBUG lines, such as the ones for --conn, depend on finding the threshold at
    // this level.
    ~LevelGuard() { LogSetLevel(LOG_LEVEL_DEBUG); }
};

using Lines = std::vector<std::string>;

// Owns the argument strings for as long as the settings point into them.
class Args {
  public:
    // Builds an argv like the one main receives. The program name goes in before any pointer is
    // taken, because the insertion moves the strings and would leave earlier pointers dangling. An
    // empty list still gives a count of 1: "kelvane", then the closing null.
    explicit Args(std::vector<std::string> args) : m_args(std::move(args)) {
        m_args.insert(m_args.begin(), "kelvane");
        // The loop has to go by reference: a copy of the string would be gone after each round and
        // its pointer with it. Taking &a[0] is valid for an empty string too, since it then points
        // at the terminating zero, which is how the rows with an empty value work.
        for (std::string &a : m_args)
            m_argv.push_back(&a[0]);
        // C promises that argv[argc] is null, and a parser may rely on it to see that an option at
        // the end has no argument.
        m_argv.push_back(nullptr);
    }
    // Counts the strings and not the pointers, so the closing null is left out, as in main.
    int Argc() { return (int)m_args.size(); }
    char **Argv() { return m_argv.data(); }

  private:
    // Must not change after construction, because m_argv points into these strings and the parsed
    // settings point into them in turn.
    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
};

std::string Str(const char *s) {
    return s == nullptr ? "<none>" : s;
}

const char *const kBanner = "Kelvane v1.8";
const char *const kHint = "Try 'kelvane --help' for more information.";

// The log without the banner and the URL parser's lines (their own tests check them).
Lines NonParserLines(const Lines &lines) {
    // The order of the kept lines is preserved, so the tests check the sequence of messages as
    // well as their text.
    Lines out;
    for (const std::string &l : lines) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. A line
        // that has "DEBUG: Pars" further in is kept. The same idiom is used below to look for
        // "ERROR" and "--".
        if (!l.empty() && l != kBanner && l.rfind("DEBUG: Pars", 0) != 0)
            out.push_back(l);
    }
    return out;
}

// All that a usage error prints: the problem, then where to find help.
Lines Usage(const std::string &problem) {
    return {problem, kHint};
}

// The text for port 1935 only. With protocol 2 the default is 443 and the warning says so; the row
// for that case spells out its own line.
const char *const kPortWarning =
    "WARNING: You haven't specified a port (--port) or rtmp url (-r), using default port 1935";
const char *const kProtocolWarning = "WARNING: You haven't specified a protocol (--protocol) or "
                                     "rtmp url (-r), using default protocol RTMP";

// One command line and the state it must leave behind. The expected settings are compared for
// refused command lines as well, so such a row also pins down how far the reading got before it
// stopped.
struct Row {
    const char *name;
    std::vector<std::string> args;
    // The result of ParseCommandLine: -1 means the settings are complete and the run may go on, 1
    // is a usage error, and 0, seen with --help and --version, means there is nothing more to do.
    int code;
    std::string host;
    int port;
    // -1 while unset. The rows show the numbers behind the schemes: 0 rtmp, 1 rtmpt, 2 rtmps, 3
    // rtmpe and 5 rtmfp. Only 2 changes the default port, to 443.
    int protocol;
    std::string playpath;
    std::string app;
    std::string tcUrl;
    Lines lines;
};

TEST(ParseCommandLine, SettingsChecksAndTcUrl) {
    const std::string longApp(600, 'a');
    // Options win over the URL wherever they stand, so several rows give the same pair in both
    // orders. In the refused rows the reading stops at the offending argument: "--port 0 -l 0"
    // leaves the protocol at -1, because -l is not reached. A missing playpath, in contrast, is
    // found only after all arguments were read.
    const Row rows[] = {
        {"url without port",
         {"-r", "rtmp://h/app/x.flv"},
         -1,
         "h",
         1935,
         0,
         "x",
         "app",
         "rtmp://h:1935/app",
         {}},
        {"url with port and instance",
         {"-r", "rtmpe://h:99/app/inst/x"},
         -1,
         "h",
         99,
         3,
         "x",
         "app/inst",
         "rtmpe://h:99/app/inst",
         {"WARNING: rtmpe is not supported as such: connecting with plain RTMP over TCP"}},
        {"rtmpt scheme is not checked like --protocol",
         {"-r", "rtmpt://h/a/b"},
         -1,
         "h",
         1935,
         1,
         "b",
         "a",
         "rtmpt://h:1935/a",
         {"WARNING: rtmpt is not supported as such: connecting with plain RTMP over TCP"}},
        // clang-format off
        {"rtmps url without port: the TLS port", {"-r", "rtmps://h/app/x"}, -1, "h", 443, 2,
         "x", "app", "rtmps://h:443/app", {}},
        {"rtmps url with port", {"-r", "rtmps://h:1936/app/x"}, -1, "h", 1936, 2, "x", "app",
         "rtmps://h:1936/app", {}},
        {"--protocol 2 without port", {"-n", "h", "-l", "2", "-y", "p", "-a", "app"}, -1, "h",
         443, 2, "p", "app", "rtmps://h:443/app",
         {"WARNING: You haven't specified a port (--port) or rtmp url (-r), using default port "
          "443"}},
        {"--insecure is said once", {"-r", "rtmps://h/app/x", "--insecure"}, -1, "h", 443, 2,
         "x", "app", "rtmps://h:443/app",
         {"WARNING: --insecure: the server's certificate is not checked, anyone on the way can "
          "read or change the stream"}},
        {"other schemes are plain TCP", {"-r", "rtmfp://h/app/x"}, -1, "h", 1935, 5, "x", "app",
         "rtmfp://h:1935/app",
         {"WARNING: rtmfp is not supported as such: connecting with plain RTMP over TCP"}},
        // clang-format on
        {"no app, no tcUrl",
         {"-r", "rtmp://h:5", "-y", "p"},
         -1,
         "h",
         5,
         0,
         "p",
         "<none>",
         "<none>",
         {"WARNING: No application or playpath in URL!"}},
        {"options only",
         {"-n", "h", "-y", "p", "-a", "myapp"},
         -1,
         "h",
         1935,
         0,
         "p",
         "myapp",
         "rtmp://h:1935/myapp",
         {kPortWarning, kProtocolWarning}},
        {"explicit tcUrl kept",
         {"-r", "rtmp://h/a/b", "-t", "rtmp://other/x"},
         -1,
         "h",
         1935,
         0,
         "b",
         "a",
         "rtmp://other/x",
         {}},
        {"-n before -r wins",
         {"-n", "mine", "-r", "rtmp://theirs/a/b"},
         -1,
         "mine",
         1935,
         0,
         "b",
         "a",
         "rtmp://mine:1935/a",
         {}},
        {"-n after -r wins",
         {"-r", "rtmp://theirs/a/b", "-n", "mine"},
         -1,
         "mine",
         1935,
         0,
         "b",
         "a",
         "rtmp://mine:1935/a",
         {}},
        {"options win over the url",
         {"-c", "7", "-l", "3", "-y", "mypath", "-a", "myapp", "-r", "rtmp://u:8/a/b"},
         -1,
         "u",
         7,
         3,
         "mypath",
         "myapp",
         "rtmpe://u:7/myapp",
         {"WARNING: rtmpe is not supported as such: connecting with plain RTMP over TCP"}},
        // A port is one a connection can go to: 0 and -1 are refused, not taken as unset.
        {"--port 0",
         {"-n", "h", "-y", "p", "--port", "0", "-l", "0"},
         1,
         "h",
         -1,
         -1,
         "p",
         "<none>",
         "<none>",
         Usage("ERROR: --port needs a port number from 1 to 65535, not \"0\"")},
        {"--port -1",
         {"-n", "h", "-y", "p", "--port", "-1", "-l", "0"},
         1,
         "h",
         -1,
         -1,
         "p",
         "<none>",
         "<none>",
         Usage("ERROR: --port needs a port number from 1 to 65535, not \"-1\"")},
        {"tcUrl cut at 510 characters",
         {"-n", "h", "-y", "p", "-c", "1", "-l", "0", "-a", longApp},
         -1,
         "h",
         1,
         0,
         "p",
         longApp,
         "rtmp://h:1/" + std::string(510 - 11, 'a'),
         {}},
        {"unparsable url ignored",
         {"-r", "nourl", "-n", "h", "-y", "p", "-c", "1", "-l", "0"},
         -1,
         "h",
         1,
         0,
         "p",
         "<none>",
         "<none>",
         {"WARNING: RTMP URL: No :// in url!",
          "WARNING: Couldn't parse the specified url (nourl)!"}},
        {"empty playpath from the url is no playpath",
         {"-r", "rtmp://h/app/"},
         1,
         "h",
         0,
         0,
         "",
         "app",
         "<none>",
         Usage("ERROR: You must specify a playpath (--playpath) or url (-r "
               "\"rtmp://host[:port]/playpath\") containing a playpath")},
        {"no arguments",
         {},
         1,
         "<none>",
         -1,
         -1,
         "<none>",
         "<none>",
         "<none>",
         // Nothing asked for: where to look, no more.
         {kHint}},
        {"--protocol 1",
         {"-n", "h", "--protocol", "1", "-y", "p"},
         1,
         "h",
         -1,
         -1,
         "<none>",
         "<none>",
         "<none>",
         Usage("ERROR: --protocol needs 0 (RTMP), 2 (RTMPS) or 3 (RTMPE), not \"1\"")},
        // IPv6 hosts reach the resolver bare; the derived tcUrl writes them in brackets.
        {"bracketed url",
         {"-r", "rtmp://[::1]:1935/vod/x"},
         -1,
         "::1",
         1935,
         0,
         "x",
         "vod",
         "rtmp://[::1]:1935/vod",
         {}},
        {"bracketed url without a port, rtmps",
         {"rtmps://[2001:db8::7]/live/cam"},
         -1,
         "2001:db8::7",
         443,
         2,
         "cam",
         "live",
         "rtmps://[2001:db8::7]:443/live",
         {}},
        {"--host in brackets",
         {"--host", "[::1]", "-a", "vod", "-y", "x", "-c", "1", "-l", "0"},
         -1,
         "::1",
         1,
         0,
         "x",
         "vod",
         "rtmp://[::1]:1/vod",
         {}},
        {"--host bare",
         {"-n", "::1", "-a", "vod", "-y", "x", "-c", "1", "-l", "0"},
         -1,
         "::1",
         1,
         0,
         "x",
         "vod",
         "rtmp://[::1]:1/vod",
         {}},
        {"--host in brackets wins over the url's name",
         {"-r", "rtmp://h:5/a/b", "-n", "[fe80::2]"},
         -1,
         "fe80::2",
         5,
         0,
         "b",
         "a",
         "rtmp://[fe80::2]:5/a",
         {}},
        {"a name wins over the url's IPv6 address",
         {"-n", "h", "-r", "rtmp://[::1]:5/a/b"},
         -1,
         "h",
         5,
         0,
         "b",
         "a",
         "rtmp://h:5/a",
         {}},
        {"an explicit tcUrl is kept as given",
         {"-r", "rtmp://[::1]/a/b", "-t", "rtmp://[::2]/x"},
         -1,
         "::1",
         1935,
         0,
         "b",
         "a",
         "rtmp://[::2]/x",
         {}},
        {"malformed url host",
         {"-n", "h", "-r", "rtmp://[::1/vod/x"},
         1,
         "h",
         -1,
         -1,
         "<none>",
         "<none>",
         "<none>",
         Usage("ERROR: RTMP URL: No ']' after the IPv6 address: [::1")},
        {"malformed positional url",
         {"-y", "p", "rtmp://[zz]/x"},
         1,
         "<none>",
         -1,
         -1,
         "p",
         "<none>",
         "<none>",
         Usage("ERROR: RTMP URL: Not an IPv6 address in brackets: [zz]")},
        {"IPv6 url without brackets",
         {"-r", "rtmp://::1/vod/x"},
         1,
         "<none>",
         -1,
         -1,
         "<none>",
         "<none>",
         "<none>",
         Usage("ERROR: RTMP URL: An IPv6 address needs brackets: ::1")},
        // clang-format off
        // Usage errors end the run before anything is opened or connected.
        {"a positional url is the url", {"-n", "mine", "rtmp://h:5/a/b"}, -1, "mine", 5, 0, "b",
         "a", "rtmp://mine:5/a", {}},
        {"a second positional argument", {"rtmp://h/a/b", "rtmp://i/c/d"}, 1, "h", 0, 0, "b",
         "a", "<none>", Usage("ERROR: Unexpected argument: rtmp://i/c/d")},
        {"a positional word is no url", {"-n", "h", "-y", "p", "out.flv"}, 1, "h", -1, -1, "p",
         "<none>", "<none>", Usage("ERROR: Unexpected argument: out.flv")},
        {"missing argument", {"-n", "h", "-y", "p", "-c", "1", "-l", "0", "-r"}, 1, "h", 1, 0,
         "p", "<none>", "<none>", Usage("ERROR: Option -r needs an argument")},
        {"mistyped long option", {"-n", "h", "-y", "p", "--rseume"}, 1, "h", -1, -1, "p",
         "<none>", "<none>", Usage("ERROR: Unknown option: --rseume")},
        {"unknown short option", {"-n", "h", "-y", "p", "-x"}, 1, "h", -1, -1, "p", "<none>",
         "<none>", Usage("ERROR: Unknown option: -x")},
        {"--host bracket left open", {"-n", "[::1", "-y", "p"}, 1, "<none>", -1, -1, "<none>",
         "<none>", "<none>", Usage("ERROR: --host needs an IPv6 address inside brackets, not \"[::1\"")},
        {"--host brackets around no address", {"-n", "[zz]"}, 1, "<none>", -1, -1, "<none>",
         "<none>", "<none>", Usage("ERROR: --host needs an IPv6 address inside brackets, not \"[zz]\"")},
        {"--host with a port", {"-n", "[::1]:1935"}, 1, "<none>", -1, -1, "<none>", "<none>",
         "<none>", Usage("ERROR: --host needs an IPv6 address inside brackets, not \"[::1]:1935\"")},
        {"live wait that is no number", {"-n", "h", "-y", "p", "--live-wait", "5s"}, 1, "h", -1,
         -1, "p", "<none>", "<none>", Usage("ERROR: --live-wait needs a number of seconds from 0 to 1000000, not \"5s\"")},
        // clang-format on
    };
    for (const Row &row : rows) {
        // Adds the row's name to each failure message in this round; the line number alone would
        // be the same for the whole table.
        SCOPED_TRACE(row.name);
        // Declared before the settings and thus destroyed after them, since the settings hold
        // pointers into these strings.
        Args args(row.args);
        // Fresh for each row, so that a value set by one command line cannot satisfy the
        // expectation of the next.
        DownloadSettings s;
        ktest::LogCapture log;
        EXPECT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), row.code);
        EXPECT_EQ(Str(s.strHost), row.host);
        EXPECT_EQ(s.nPort, row.port);
        EXPECT_EQ(s.nProtocol, row.protocol);
        EXPECT_EQ(Str(s.strPlaypath), row.playpath);
        EXPECT_EQ(Str(s.strApp), row.app);
        EXPECT_EQ(Str(s.strTcUrl), row.tcUrl);
        // The whole list is compared, so an extra message fails the row just as a missing or
        // misplaced one does.
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
}

// Covers the options that the table above has no columns for, mostly in their short forms and all
// on one command line, so that a value landing in a neighbouring field would show.
TEST(ParseCommandLine, OtherSettings) {
    Args args({"-r", "rtmp://h/a/b", "-s", "swf", "-p", "page", "-u", "auth", "-f", "fv", "-v",
               "-o", "-", "-m", "10", "-b", "1000", "--skip", "2"});
    DownloadSettings s;
    ktest::LogCapture log;
    // A failed parse ends the test here, since the values below would then say nothing about the
    // single options.
    ASSERT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), -1);
    EXPECT_EQ(Str(s.strSwfUrl), "swf");
    EXPECT_EQ(Str(s.strPageUrl), "page");
    EXPECT_EQ(Str(s.strAuth), "auth");
    EXPECT_EQ(Str(s.strFlashVer), "fv");
    EXPECT_TRUE(s.bLive);
    // "-" is standard output, asked for: written there even on a terminal.
    EXPECT_EQ(Str(s.strOutFile), "<none>");
    EXPECT_TRUE(s.bToStdout);
    EXPECT_TRUE(s.bStdoutAsked);
    EXPECT_EQ(s.nTimeoutSec, 10);
    EXPECT_EQ(s.nBufferMs, 1000u);
    // Kept apart from the value because nBufferMs has a default: the number alone cannot tell
    // whether the user chose it. The defaults test below expects false here.
    EXPECT_TRUE(s.bBufferMsGiven);
    EXPECT_EQ(s.nKeyframesToSkip, 2);
    // The one remaining line is of DEBUG level, so this comparison holds only while the threshold
    // is at its default.
    EXPECT_EQ(NonParserLines(log.Lines()),
              Lines{"DEBUG: Number of skipped key frames for resume: 2"});
}

// Checks what stays in place when an option is left out, and when --resume is dropped: resuming
// needs a file, so without -o the flag is cleared with a warning and the command line is still
// accepted.
TEST(ParseCommandLine, DefaultsAndRefusedValues) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        // 36000000 ms is ten hours: 10 * 3600 * 1000.
        uint32_t bufferMs;
        bool bufferGiven;
        int skip;
        bool resume;
        Lines lines;
    } rows[] = {
        {"defaults", {}, 36000000, false, 0, false, {}},
        {"resume to stdout",
         {"-e"},
         36000000,
         false,
         0,
         false,
         {"WARNING: Can't resume in stdout mode, ignoring --resume option"}},
        // A live recording is continued by appending to it.
        {"resume live", {"-e", "-v", "-o", "f.flv"}, 36000000, false, 0, true, {}},
        {"resume to a file", {"-e", "-o", "f.flv"}, 36000000, false, 0, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> a = {"-r", "rtmp://h/a/b"};
        // The row's options follow a complete URL. Host, port, protocol and playpath are thereby
        // settled, and no warning about a default mixes with the lines the row expects.
        a.insert(a.end(), row.args.begin(), row.args.end());
        Args args(a);
        DownloadSettings s;
        ktest::LogCapture log;
        ASSERT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), -1);
        EXPECT_EQ(s.nBufferMs, row.bufferMs);
        EXPECT_EQ(s.bBufferMsGiven, row.bufferGiven);
        EXPECT_EQ(s.nKeyframesToSkip, row.skip);
        EXPECT_EQ(s.bResumeWanted, row.resume);
        EXPECT_EQ(Str(s.strFlashVer), DEFAULT_FLASH_VER);
        EXPECT_EQ(s.nTimeoutSec, 300);
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
}

// Every whole-number option takes its whole text as the number, within its range; any
// other value is a usage error that names the option, the value and what it takes.
TEST(ParseCommandLine, NumbersAreWholeAndWithinRange) {
    using Getter = long (*)(const DownloadSettings &);
    // Maps the long name of an option to a reader for its field and to the words the error uses
    // for the accepted values. The lambdas capture nothing, so they convert to plain function
    // pointers, and returning long gives fields of different types one common comparison. A new
    // whole-number option needs an entry here and rows below.
    const std::map<std::string, std::pair<Getter, std::string>> options = {
        {"--port",
         {[](const DownloadSettings &s) { return (long)s.nPort; },
          "a port number from 1 to 65535"}},
        {"--protocol",
         {[](const DownloadSettings &s) { return (long)s.nProtocol; },
          "0 (RTMP), 2 (RTMPS) or 3 (RTMPE)"}},
        {"--timeout",
         {[](const DownloadSettings &s) { return (long)s.nTimeoutSec; },
          "a number of seconds from 0 (no limit) to 1000000"}},
        {"--buffer",
         {[](const DownloadSettings &s) { return (long)s.nBufferMs; },
          "a number of milliseconds from 1 to 2147483647"}},
        {"--skip",
         {[](const DownloadSettings &s) { return (long)s.nKeyframesToSkip; },
          "a number of keyframes from 0 to 1000000"}},
        {"--live-wait",
         {[](const DownloadSettings &s) { return (long)s.nLiveWaitSec; },
          "a number of seconds from 0 to 1000000"}},
        {"--live-idle",
         {[](const DownloadSettings &s) { return (long)s.nLiveIdleSec; },
          "a number of seconds from 0 (off) to 1000000"}},
        {"--retries",
         {[](const DownloadSettings &s) { return (long)s.nRetries; },
          "a count from 0 to 1000000, or -1 (without limit)"}},
        {"--retry-delay",
         {[](const DownloadSettings &s) { return (long)s.nRetryDelaySec; },
          "a number of seconds from 0 to 1000000"}},
        {"--stop-after",
         {[](const DownloadSettings &s) { return (long)s.nStopAfterSec; },
          "a number of seconds from 0 (off) to 1000000"}},
    };
    // A null pointer, so "row.taken != kRefused" compares pointers and not text. Any value that is
    // to be accepted has to be a real string, "0" included.
    const char *const kRefused = nullptr;
    // The rows go to both ends of each range and one step past them where that is possible: port
    // 65535 is taken and 65536 refused. The others are texts a lenient conversion would let
    // through, such as " 80", "+80", "0x50", "5s" or "1e3". Leading zeros are fine, so "007" is 7.
    struct Row {
        std::string option; // the long form, which the error names
        std::string given;  // the form on the command line
        std::string value;
        const char *taken; // the value in the settings, or kRefused
    } rows[] = {
        {"--port", "--port", "1", "1"},
        {"--port", "-c", "65535", "65535"},
        {"--port", "--port", "0", kRefused},
        {"--port", "-c", "65536", kRefused},
        {"--port", "--port", "x", kRefused},
        {"--port", "--port", "", kRefused},
        {"--port", "--port", " 80", kRefused},
        {"--port", "--port", "80 ", kRefused},
        {"--port", "--port", "+80", kRefused},
        {"--port", "--port", "0x50", kRefused},
        {"--protocol", "-l", "0", "0"},
        {"--protocol", "--protocol", "2", "2"},
        {"--protocol", "--protocol", "3", "3"},
        {"--protocol", "--protocol", "1", kRefused},
        {"--protocol", "--protocol", "4", kRefused},
        {"--protocol", "--protocol", "rtmps", kRefused},
        {"--timeout", "--timeout", "0", "0"},
        {"--timeout", "-m", "1000000", "1000000"},
        {"--timeout", "--timeout", "007", "7"},
        {"--timeout", "--timeout", "abc", kRefused},
        {"--timeout", "--timeout", "1000001", kRefused},
        {"--timeout", "--timeout", "1.5", kRefused},
        {"--timeout", "--timeout", "5s", kRefused},
        {"--timeout", "-m", "-1", kRefused},
        {"--buffer", "--buffer", "1", "1"},
        {"--buffer", "-b", "2147483647", "2147483647"},
        {"--buffer", "--buffer", "0", kRefused},
        {"--buffer", "--buffer", "-5", kRefused},
        {"--buffer", "--buffer", "1e3", kRefused},
        {"--buffer", "--buffer", "2147483648", kRefused},
        {"--skip", "-k", "0", "0"},
        {"--skip", "--skip", "1000000", "1000000"},
        {"--skip", "--skip", "-3", kRefused},
        {"--skip", "--skip", "-", kRefused},
        {"--live-wait", "--live-wait", "0", "0"},
        {"--live-wait", "--live-wait", "-0", kRefused},
        {"--live-idle", "--live-idle", "1000000", "1000000"},
        {"--live-idle", "--live-idle", "-1", kRefused},
        {"--retries", "--retries", "-1", "-1"},
        {"--retries", "--retries", "0", "0"},
        {"--retries", "--retries", "1000000", "1000000"},
        {"--retries", "--retries", "-2", kRefused},
        {"--retries", "--retries", "many", kRefused},
        {"--retries", "--retries", "-", kRefused},
        {"--retries", "--retries", "--1", kRefused},
        {"--retry-delay", "--retry-delay", "0", "0"},
        {"--retry-delay", "--retry-delay", "1.0", kRefused},
        {"--stop-after", "--stop-after", "3600", "3600"},
        {"--stop-after", "--stop-after", "99999999999999999999", kRefused},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given + " \"" + row.value + "\"");
        // at() throws for a name that is not in the table, so a mistyped row fails instead of
        // adding an empty entry with a null reader.
        const auto &option = options.at(row.option);
        DownloadSettings defaults;
        // Read from untouched settings instead of being written into the table, so the refused
        // rows stay right when a default changes.
        const long before = option.first(defaults);
        // The URL after it: a refused value ends the reading before the URL fills anything.
        Args args({row.given, row.value, "-r", "rtmp://h:1/a/b"});
        DownloadSettings s;
        ktest::LogCapture log;
        const int code = ParseCommandLine(args.Argc(), args.Argv(), s);
        if (row.taken != kRefused) {
            EXPECT_EQ(code, -1);
            // Both sides are numbers here, so the table holds the value as parsed: "007" is listed
            // as taken "7".
            EXPECT_EQ(option.first(s), std::stol(row.taken));
            // Warnings are allowed for an accepted value. Protocol 3, for one, is taken but brings
            // the warning that rtmpe is not supported as such. Only an ERROR line would contradict
            // the result.
            for (const std::string &line : log.Lines())
                EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
        } else {
            EXPECT_EQ(code, 1);
            // The refused value must not reach the field, not even clipped to the range: after "-c
            // 65536" the port still has the value of fresh settings.
            EXPECT_EQ(option.first(s), before);
            // The log is compared unfiltered. The URL stands after the refused option, so a line
            // from the URL parser would mean that the reading went on. The message names the long
            // form even when the short one was typed: "-c 65536" is reported as --port.
            EXPECT_EQ(log.Lines(), Usage("ERROR: " + row.option + " needs " + option.second +
                                         ", not \"" + row.value + "\""));
        }
    }
}

// Part limits: whole seconds; sizes with an optional K, M or G (1024s), up to 1 TiB.
TEST(ParseCommandLine, SplitLimitsAreStrict) {
    const char *const kRefused = nullptr;
    // The suffix multiplies by a power of 1024 and may be in either case: 64K is 64 * 1024 =
    // 65536, and 10m is 10 * 1048576 = 10485760. 2G is past the range of a signed 32-bit number,
    // and 1024G is 2 to the power of 40, the largest size taken. A suffix needs digits before it
    // and nothing after it, hence the refusal of "K" and "10KB".
    struct Row {
        std::string option;
        std::string value;
        const char *taken; // seconds or bytes, or kRefused
    } rows[] = {
        {"--split-every", "1", "1"},
        {"--split-every", "3600", "3600"},
        {"--split-every", "0", kRefused},
        {"--split-every", "1h", kRefused},
        {"--split-every", "1000001", kRefused},
        {"--split-size", "1", "1"},
        {"--split-size", "64K", "65536"},
        {"--split-size", "10m", "10485760"},
        {"--split-size", "2G", "2147483648"},
        {"--split-size", "1024G", "1099511627776"},
        {"--split-size", "1025G", kRefused},
        {"--split-size", "0", kRefused},
        {"--split-size", "0K", kRefused},
        {"--split-size", "", kRefused},
        {"--split-size", "K", kRefused},
        {"--split-size", "1.5M", kRefused},
        {"--split-size", "10KB", kRefused},
        {"--split-size", "10T", kRefused},
        {"--split-size", "-1", kRefused},
        {"--split-size", " 1", kRefused},
        {"--split-size", "99999999999999999999", kRefused},
    };
    // The words of the error message, by option. They are compared literally, so they have to
    // change together with the parser's texts.
    const std::map<std::string, std::string> accepted = {
        {"--split-every", "a number of seconds from 1 to 1000000"},
        {"--split-size", "a size from 1 byte to 1024G: digits, then K, M or G for KiB, MiB or GiB"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.option + " \"" + row.value + "\"");
        // Splitting goes together with an output file, so each row names one; otherwise an
        // accepted limit could still be refused for another reason.
        Args args({row.option, row.value, "-o", "p-{part}.flv", "-r", "rtmp://h:1/a/b"});
        DownloadSettings s;
        ktest::LogCapture log;
        const int code = ParseCommandLine(args.Argc(), args.Argv(), s);
        // Widened to long long for both options, since the largest size, 1099511627776, does not
        // fit in 32 bits.
        const long long got =
            row.option == "--split-every" ? (long long)s.nSplitEverySec : (long long)s.nSplitSize;
        if (row.taken != kRefused) {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(got, std::stoll(row.taken));
        } else {
            EXPECT_EQ(code, 1);
            // 0 lies outside both accepted ranges, which start at 1, so it cannot be mistaken for
            // a limit that was taken.
            EXPECT_EQ(got, 0);
            EXPECT_EQ(log.Lines(), Usage("ERROR: " + row.option + " needs " +
                                         accepted.at(row.option) + ", not \"" + row.value + "\""));
        }
    }
}

// Checks the threshold after the parse and, through the captured lines, its effect. The port and
// protocol warnings show at warning, info and debug and vanish with -q. It makes no difference
// whether -q stands before or after the other options, because those warnings are given once all
// of them are read.
TEST(ParseCommandLine, LevelOptions) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int code;
        // The last level option wins, and an unknown level name leaves what was in force: DEBUG
        // when nothing came before it, ERROR after -q. A "-q" that is the argument of -o is a file
        // name and changes nothing.
        int level;
        Lines lines;
    } rows[] = {
        {"default: everything",
         {"-n", "h", "-y", "p"},
         -1,
         LOG_LEVEL_DEBUG,
         {kPortWarning, kProtocolWarning}},
        {"-q hides the warnings", {"-n", "h", "-y", "p", "-q"}, -1, LOG_LEVEL_ERROR, {}},
        {"--quiet before them", {"--quiet", "-n", "h", "-y", "p"}, -1, LOG_LEVEL_ERROR, {}},
        {"--loglevel warning",
         {"-n", "h", "-y", "p", "--loglevel", "warning"},
         -1,
         LOG_LEVEL_WARNING,
         {kPortWarning, kProtocolWarning}},
        {"--loglevel info",
         {"-n", "h", "-y", "p", "--loglevel", "info"},
         -1,
         LOG_LEVEL_INFO,
         {kPortWarning, kProtocolWarning}},
        {"-V", {"-n", "h", "-y", "p", "-c", "1", "-l", "0", "-V"}, -1, LOG_LEVEL_DEBUG, {}},
        {"the last one wins",
         {"-q", "--verbose", "-n", "h", "-y", "p", "-c", "1", "-l", "0"},
         -1,
         LOG_LEVEL_DEBUG,
         {}},
        {"the last one wins again",
         {"--loglevel", "debug", "-n", "h", "-y", "p", "-q"},
         -1,
         LOG_LEVEL_ERROR,
         {}},
        {"-q as the name of a file",
         {"-n", "h", "-y", "p", "-c", "1", "-l", "0", "-o", "-q"},
         -1,
         LOG_LEVEL_DEBUG,
         {"WARNING: -q will be an FLV file, whatever its name says; to make an MP4 of it "
          "afterwards: ffmpeg -i ./-q -c copy ./-q.mp4"}},
        {"errors show when quiet",
         {"-q", "-n", "h"},
         1,
         LOG_LEVEL_ERROR,
         Usage("ERROR: You must specify a playpath (--playpath) or url (-r "
               "\"rtmp://host[:port]/playpath\") containing a playpath")},
        {"an unknown level",
         {"-n", "h", "-y", "p", "--loglevel", "loud"},
         1,
         LOG_LEVEL_DEBUG,
         Usage("ERROR: --loglevel needs error, warning, info or debug, not \"loud\"")},
        {"an unknown level when quiet",
         {"-q", "--loglevel", "Debug"},
         1,
         LOG_LEVEL_ERROR,
         Usage("ERROR: --loglevel needs error, warning, info or debug, not \"Debug\"")},
    };
    // Stands outside the loop, so the level is restored at the end of the test and not between
    // rows. The loop itself sets no level: a row expecting DEBUG may directly follow one that
    // ended at ERROR.
    LevelGuard guard;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Args args(row.args);
        DownloadSettings s;
        ktest::LogCapture log;
        EXPECT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), row.code);
        EXPECT_EQ(LogGetLevel(), row.level);
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
}

// The threshold is known before the banner is printed: the level options alone.
TEST(ParseCommandLine, LevelOptionsAheadOfTheParse) {
    LevelGuard guard;
    // This scan must agree with the real parse on what is an option. It has to know which options
    // take a value ("-o -q" names a file), accept "--loglevel=warning" and split "-vq" into -v and
    // -q. Unlike the parse it passes over unknown options such as --bogus, and an unknown level
    // gives the default.
    const struct {
        std::vector<std::string> args;
        int level;
    } rows[] = {
        {{"-r", "rtmp://h/a/b", "-q"}, LOG_LEVEL_ERROR},
        {{"rtmp://h/a/b", "--loglevel=warning", "--bogus"}, LOG_LEVEL_WARNING},
        {{"--loglevel", "wrong"}, LOG_LEVEL_DEBUG},
        {{"-o", "-q", "-n", "h"}, LOG_LEVEL_DEBUG},
        {{"-vq"}, LOG_LEVEL_ERROR},
    };
    for (const auto &row : rows) {
        // Uses the first argument as the name, so a row must have at least one.
        SCOPED_TRACE(row.args[0]);
        // A starting level that no row expects. Without it, the rows for DEBUG would also pass if
        // the call did nothing at all.
        LogSetLevel(LOG_LEVEL_INFO);
        Args args(row.args);
        ApplyLogLevelOptions(args.Argc(), args.Argv());
        EXPECT_EQ(LogGetLevel(), row.level);
    }
}

struct ConnRow {
    const char *name;
    // The values only; the loop below puts "--conn" in front of each, so every item is an option
    // of its own and their order on the command line is the order of encoding.
    std::vector<std::string> items;
    int code;
    // The expected AMF0 encoding of the items, one after the other. It is compared for accepted
    // command lines only, so the empty string in the refused rows carries no meaning.
    std::string bytes;
    Lines lines;
};

// The line logged for an accepted item. For S: and NS: the caller passes the masked form, where
// the text is replaced by its length: "S:a b:c" is logged as "S:<hidden, 5 bytes>".
std::string ConnLine(const std::string &item) {
    return "DEBUG: conn     : " + item;
}

TEST(ParseCommandLine, ConnItemsAreEncodedInOrder) {
    using namespace ktest;
    // One byte more than an AMF0 string can have: its length is stored in 16 bits, so 65535 is the
    // limit.
    const std::string longText(65536, 't');
    // The value begins after the first colon, or after the second for the named types, and may
    // hold further colons itself. In the nested row "O:1" and "NO:inner:1" open two levels, the
    // first "O:0" closes the inner one and the second the outer, so "S:after" stands at the top
    // level again and needs no name. Inside an object a name is required, outside it is refused.
    const ConnRow rows[] = {
        {"none", {}, -1, "", {}},
        {"booleans",
         {"B:1", "B:0"},
         -1,
         amf0::Bool(true) + amf0::Bool(false),
         {ConnLine("B:1"), ConnLine("B:0")}},
        {"numbers",
         {"N:1.5", "N:-3e2"},
         -1,
         amf0::Number(1.5) + amf0::Number(-300),
         {ConnLine("N:1.5"), ConnLine("N:-3e2")}},
        {"text with spaces and colons, masked",
         {"S:a b:c", "S:"},
         -1,
         amf0::String("a b:c") + amf0::String(""),
         {ConnLine("S:<hidden, 5 bytes>"), ConnLine("S:<hidden, 0 bytes>")}},
        {"null", {"Z:"}, -1, amf0::Null(), {ConnLine("Z:")}},
        {"an object with every named type, nested",
         {"O:1", "NS:token:abc", "NN:n:2", "NB:b:1", "NZ:z:", "NO:inner:1", "NS:x:", "O:0", "O:0",
          "S:after"},
         -1,
         amf0::Object({{"token", amf0::String("abc")},
                       {"n", amf0::Number(2)},
                       {"b", amf0::Bool(true)},
                       {"z", amf0::Null()},
                       {"inner", amf0::Object({{"x", amf0::String("")}})}}) +
             amf0::String("after"),
         {ConnLine("O:1"), ConnLine("NS:token:<hidden, 3 bytes>"), ConnLine("NN:n:2"),
          ConnLine("NB:b:1"), ConnLine("NZ:z:"), ConnLine("NO:inner:1"),
          ConnLine("NS:x:<hidden, 0 bytes>"), ConnLine("O:0"), ConnLine("O:0"),
          ConnLine("S:<hidden, 5 bytes>")}},
        {"NO:name:0 closes too",
         {"O:1", "NO:a:1", "NO:a:0", "O:0"},
         -1,
         amf0::Object({{"a", amf0::Object({})}}),
         {ConnLine("O:1"), ConnLine("NO:a:1"), ConnLine("NO:a:0"), ConnLine("O:0")}},
        // Refused, quoting the item.
        {"unknown type", {"X:1"}, 1, "", Usage("ERROR: --conn item of unknown type: \"X:1\"")},
        {"unknown named type",
         {"O:1", "NX:a:1"},
         1,
         "",
         Usage("ERROR: --conn item of unknown type: \"NX:a:1\"")},
        {"no type", {"value"}, 1, "", Usage("ERROR: --conn needs TYPE:VALUE, not \"value\"")},
        {"boolean of 2", {"B:2"}, 1, "", Usage("ERROR: --conn needs 0 or 1: \"B:2\"")},
        {"empty number", {"N:"}, 1, "", Usage("ERROR: --conn needs a number: \"N:\"")},
        {"number with a tail", {"N:12a"}, 1, "", Usage("ERROR: --conn needs a number: \"N:12a\"")},
        {"object left open",
         {"O:1", "NB:a:1"},
         1,
         "",
         Usage("ERROR: --conn leaves an object open: \"O:1\"")},
        {"inner object left open",
         {"O:1", "NO:in:1", "O:0"},
         1,
         "",
         Usage("ERROR: --conn leaves an object open: \"O:1\"")},
        {"closing what is not open",
         {"O:0"},
         1,
         "",
         Usage("ERROR: --conn closes an object that is not open: \"O:0\"")},
        {"object of 3",
         {"O:3"},
         1,
         "",
         Usage("ERROR: --conn needs 1 to open an object, 0 to close it: \"O:3\"")},
        {"a name outside an object",
         {"NS:a:b"},
         1,
         "",
         Usage("ERROR: --conn names an item outside an object: \"NS:a:<hidden, 1 bytes>\"")},
        {"no name inside an object",
         {"O:1", "S:secret"},
         1,
         "",
         Usage("ERROR: --conn item inside an object needs a name (NB:, NN:, NS:, "
               "NZ:, NO:): \"S:<hidden, 6 bytes>\"")},
        {"a name without a value",
         {"O:1", "NS:token"},
         1,
         "",
         Usage("ERROR: --conn needs a name and a value (NB:name:value): \"NS:token\"")},
        {"text too long for AMF",
         {"S:" + longText},
         1,
         "",
         Usage("ERROR: --conn text too long for AMF: \"S:<hidden, 65536 bytes>\"")},
    };
    for (const ConnRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> a = {"-r", "rtmp://h/a/b"};
        for (const std::string &item : row.items) {
            a.push_back("--conn");
            a.push_back(item);
        }
        Args args(a);
        DownloadSettings s;
        ktest::LogCapture log;
        EXPECT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), row.code);
        // A refused row is judged by its result and its message alone; what the extras hold at
        // that point is left open.
        if (row.code == -1) {
            // Compared as hexadecimal text, since the encoding contains zero bytes and other
            // unprintable ones that would make a failure unreadable.
            EXPECT_EQ(ToHex(s.connectExtras), ToHex(row.bytes));
        }
        // In the refused rows no "conn" line may appear, not even for the good items before the
        // bad one: "O:1", "NB:a:1" yields just the error about the open object. The items are thus
        // logged only once the command line is accepted.
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
}

// Standard output is refused only when it is a terminal and nobody asked for it.
TEST(ParseCommandLine, BinaryDataIsNotWrittenToATerminal) {
    // Static because the check below must be a plain function pointer: a lambda can use a static
    // variable without capturing it, and a capture would prevent the conversion. It starts at -1,
    // which no valid descriptor has.
    static int checkedFd = -1;
    struct Row {
        const char *name;
        std::vector<std::string> args;
        bool terminal;
        int code;
        std::string outFile;
        bool toStdout;
        Lines lines;
    } rows[] = {
        {"terminal",
         {},
         true,
         1,
         "<none>",
         true,
         {"ERROR: Refusing to write FLV data to a terminal: give an output file (--flv FILE), or "
          "--flv - to write to standard output anyway"}},
        {"terminal, asked for", {"-o", "-"}, true, -1, "<none>", true, {}},
        {"terminal, a file", {"-o", "f.flv"}, true, -1, "f.flv", false, {}},
        {"a file named -",
         {"-o", "./-"},
         true,
         -1,
         "./-",
         false,
         {"WARNING: ./- will be an FLV file, whatever its name says; to make an MP4 of it "
          "afterwards: ffmpeg -i ./- -c copy ./-.mp4"}},
        {"a file, then standard output",
         {"-o", "f.flv", "--flv", "-"},
         true,
         -1,
         "<none>",
         true,
         {}},
        {"no terminal", {}, false, -1, "<none>", true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Installed anew for each row. The lambda stands in for a terminal: it records which
        // descriptor was asked about and answers 1, as isatty would. The parser sees only the
        // function pointer, so no real terminal is needed.
        SetTerminalCheck(row.terminal ? [](int fd) {
            checkedFd = fd;
            return 1;
        }
                                      : NeverATerminal);
        std::vector<std::string> a = {"-r", "rtmp://h:1/a/b"};
        a.insert(a.end(), row.args.begin(), row.args.end());
        Args args(a);
        DownloadSettings s;
        ktest::LogCapture log;
        EXPECT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), row.code);
        EXPECT_EQ(Str(s.strOutFile), row.outFile);
        EXPECT_EQ(s.bToStdout, row.toStdout);
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
    // Puts back what the global environment had installed, for the tests that follow. The loop
    // uses EXPECT and not ASSERT, so a failing row does not skip this line.
    SetTerminalCheck(NeverATerminal);
    // Proves that the check was really asked, and about standard output, descriptor 1, and not
    // about standard input or standard error.
    EXPECT_EQ(checkedFd, 1);
}

// The file is FLV whatever it is called: a name with another extension gets one
// WARNING with the command that makes what the name promises.
TEST(ParseCommandLine, AnOutputNameOfAnotherFormatIsWarnedOf) {
    // The part of the warning common to all rows. "%s" is replaced by hand below and is not a
    // printf format in use here.
    const std::string flv = "WARNING: %s will be an FLV file, whatever its name says; to make "
                            "an MP4 of it afterwards: ";
    // The suggested target is the name with its extension replaced by .mp4, or with .mp4 added
    // when it has none; the dot in "dir.v1/rec" belongs to a directory and does not count.
    // "OUT.MP4" turns into "OUT.mp4", a different name, so it needs no mv first. Names with spaces
    // or quotes are quoted for the shell: a single quote closes the string, is written escaped,
    // and opens it again.
    const struct {
        std::vector<std::string> args;
        std::string command; // empty: no warning
    } rows[] = {
        {{"-o", "rec.ts"}, "ffmpeg -i rec.ts -c copy rec.mp4"},
        {{"-o", "dir.v1/rec"}, "ffmpeg -i dir.v1/rec -c copy dir.v1/rec.mp4"},
        // ffmpeg cannot write over its input.
        {{"-o", "out.mp4"}, "mv out.mp4 out.flv && ffmpeg -i out.flv -c copy out.mp4"},
        {{"-o", "OUT.MP4"}, "ffmpeg -i OUT.MP4 -c copy OUT.mp4"},
        {{"-o", "my rec's.mkv"}, "ffmpeg -i 'my rec'\\''s.mkv' -c copy 'my rec'\\''s.mp4'"},
        {{"--resume", "-o", "part.f4v"}, "ffmpeg -i part.f4v -c copy part.mp4"},
        {{"-o", "out.flv"}, ""},
        {{"-o", "OUT.Flv"}, ""},
        {{"-o", "-"}, ""},
        {{"-o", "/dev/null"}, ""},
        {{"-o", "out.mp4", "-o", "-"}, ""},
    };
    for (const auto &row : rows) {
        // The last argument is the output name in each row, and the expected warning below is
        // built from it too. New rows must therefore keep the name at the end.
        SCOPED_TRACE(row.args.back());
        std::vector<std::string> a = {"-r", "rtmp://h:1/a/b"};
        a.insert(a.end(), row.args.begin(), row.args.end());
        Args args(a);
        DownloadSettings s;
        ktest::LogCapture log;
        ASSERT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), -1);
        Lines expected;
        if (!row.command.empty()) {
            std::string line = flv;
            // The 2 is the length of "%s". This must be done before the command is added, so that
            // only the placeholder of the fixed text can be found.
            line.replace(line.find("%s"), 2, row.args.back());
            expected.push_back(line + row.command);
        }
        EXPECT_EQ(NonParserLines(log.Lines()), expected);
    }
}

// Standard output on /dev/null for as long as it lives: --help and --version print there.
class StdoutSilenced {
  public:
    StdoutSilenced() {
        // Text still buffered from before belongs to the real output; without the flush it would
        // be written out later, into /dev/null.
        fflush(stdout);
        // A second descriptor keeps the real output open, since dup2 closes descriptor 1 before it
        // reuses the number.
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // Descriptor 1 now refers to /dev/null by itself, so this one is no longer needed and
        // would leak once per object.
        close(null);
    }
    ~StdoutSilenced() {
        // Must come before the descriptor is switched back; otherwise the text that was to be
        // silenced would still be in the buffer and appear on the real output.
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

  private:
    int m_saved = -1;
};

// One form of an option as the usage text lists it: "--name" or "-x".
struct ListedOption {
    // Without the dashes, as it is the key into the tables of sample values and companions. The
    // short form carries the long name too, so both use the same sample.
    std::string longName;
    std::string form;
};

// Reads the options out of the text that PrintUsage writes, so an option added there is tested
// without being listed here a second time. It relies on the layout: each option starts a line with
// its long form, followed by a space, or by "|" and the short form.
std::vector<ListedOption> UsageForms() {
    char *buffer = nullptr;
    size_t size = 0;
    // Writes into memory that the C library allocates and enlarges. The buffer and the size are
    // valid only after a flush or close, hence the fclose before they are read, and the buffer is
    // the caller's to free.
    FILE *out = open_memstream(&buffer, &size);
    DownloadSettings defaults;
    PrintUsage(out, defaults);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    std::vector<ListedOption> forms;
    // Looking for the newline as well as the dashes leaves out options that are merely mentioned
    // inside a description. An option on the very first line of the text would not be found.
    for (size_t pos = text.find("\n--"); pos != std::string::npos;
         pos = text.find("\n--", pos + 1)) {
        // Skips the newline and the two dashes. For a line starting "--port|-c", the name runs up
        // to the "|" and is "port", and the two characters after the "|" are the short form "-c".
        size_t start = pos + 3;
        size_t end = text.find_first_of(" |", start);
        std::string name = text.substr(start, end - start);
        forms.push_back({name, "--" + name});
        if (text[end] == '|')
            forms.push_back({name, text.substr(end + 1, 2)});
    }
    return forms;
}

// Every option the usage text lists, in its long and its short form, is one the parser
// takes; a sample value for each that needs one.
TEST(ParseCommandLine, EveryOptionTheUsageListsIsAccepted) {
    // Keyed by the long name; a null means that the option takes no argument, so none is put on
    // the command line. A newly listed option needs an entry here, or the test reports that its
    // sample is missing.
    const std::map<std::string, const char *> samples = {
        {"help", nullptr},
        {"version", nullptr},
        {"rtmp", "rtmp://h/a/b"},
        {"host", "h"},
        {"port", "1"},
        {"protocol", "0"},
        {"playpath", "p"},
        {"swfUrl", "s"},
        {"tcUrl", "t"},
        {"pageUrl", "u"},
        {"app", "a"},
        {"auth", "x"},
        {"flashVer", "f"},
        {"live", nullptr},
        {"flv", "f.flv"},
        {"resume", nullptr},
        {"timeout", "5"},
        {"buffer", "100"},
        {"skip", "1"},
        {"live-wait", "1"},
        {"live-idle", "1"},
        {"retries", "1"},
        {"retry-delay", "1"},
        {"stop-after", "1"},
        {"quiet", nullptr},
        {"verbose", nullptr},
        {"loglevel", "info"},
        {"conn", "Z:"},
        {"cafile", "ca.pem"},
        {"insecure", nullptr},
        {"keep-metadata", nullptr},
        {"no-clobber", nullptr},
        {"split-every", "60"},
        {"split-size", "10M"},
        {"split-at-clock", nullptr},
        {"utc", nullptr},
        {"on-part-done", "true"},
        {"report", "r.jsonl"},
    };
    // Options that go only with others: those others too.
    const std::map<std::string, std::vector<std::string>> companions = {
        {"split-every", {"-o", "p.flv"}},
        {"split-size", {"-o", "p.flv"}},
        {"split-at-clock", {"--split-every", "60", "-o", "p.flv"}},
        {"utc", {"--split-every", "60", "-o", "p.flv"}},
        {"on-part-done", {"-o", "p.flv"}},
    };
    LevelGuard guard;
    std::vector<ListedOption> forms = UsageForms();
    size_t longForms = 0;
    for (const ListedOption &o : forms) {
        SCOPED_TRACE(o.form);
        // Adds 1 for a long form and 0 for a short one; the counts are checked after the loop.
        longForms += o.form.rfind("--", 0) == 0;
        auto sample = samples.find(o.longName);
        if (sample == samples.end()) {
            // Reported without ending the test, so that the other options are still tried;
            // continue keeps the missing entry from being dereferenced below.
            ADD_FAILURE() << "no sample for --" << o.longName;
            continue;
        }
        // A complete URL comes first, so that nothing but the option under test can make the
        // command line fail. For --rtmp the URL is simply given a second time by its sample.
        std::vector<std::string> a = {"-r", "rtmp://h:1/a/b", o.form};
        if (sample->second != nullptr)
            a.push_back(sample->second);
        auto companion = companions.find(o.longName);
        if (companion != companions.end())
            a.insert(a.end(), companion->second.begin(), companion->second.end());
        Args args(a);
        DownloadSettings s;
        ktest::LogCapture log;
        int code;
        {
            // The block ends the silence before the result is checked, so that failure messages,
            // which go to standard output, are seen. That is why the code is declared outside it.
            StdoutSilenced silenced;
            code = ParseCommandLine(args.Argc(), args.Argv(), s);
        }
        bool exits = o.longName == "help" || o.longName == "version";
        EXPECT_EQ(code, exits ? 0 : -1);
        for (const std::string &line : log.Lines())
            EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
    }
    // Together with the failure for a missing sample this compares both ways: each listed option
    // has a sample, and a sample for an option that the usage text no longer lists makes the
    // counts differ.
    EXPECT_EQ(longForms, samples.size());
    // The loop cannot notice a short form that has dropped out of the usage text, so the number is
    // fixed here. It has to be adjusted whenever a short form is added or removed.
    EXPECT_EQ(forms.size() - longForms, 20u); // the short forms
}

} // namespace
