// The real executable: banner, usage errors, refusals, warnings and exit codes. Runs that
// get past the checks point at a closed loopback port, so they end fast with exit 1
// whether or not the tool can connect yet.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Generous for a process that only parses its options or meets a refused connection.
constexpr auto kRunTimeout = 20s;

// Opens standard error in runs that get past the option checks and in --help. A usage error and a
// run without arguments must print no banner at all, so the tests for those compare standard error
// without it.
const char *const kBanner = "Kelvane v1.8\n";
// The second and last line of a usage error.
const char *const kHint = "Try 'kelvane --help' for more information.\n";

// Builds the complete help text that --help is compared with, character by character, so any
// rewording in the tool has to be repeated here. Only the three parameters vary: they are the
// values in force when the help is printed. The other defaults in the text, such as 5 for
// --live-wait, are fixed.
std::string Usage(unsigned long timeout, unsigned long bufferMs, int skip) {
    // Adjacent literals join by themselves, but two of them cannot be added with +. Making the
    // first one a std::string is what lets the chain below compile.
    return std::string(
               "\nThis program streams the flv media content from an rtmp server to stdout.\n\n") +
           "--help|-h               Prints this help screen.\n"
           "--version               Prints the program's name and version.\n"
           "--rtmp|-r url           URL (e.g. rtmp://hostname[:port]/path)\n"
           "--host|-n hostname      Overrides the hostname in the rtmp url\n"
           "--port|-c port          Overrides the port in the rtmp url\n"
           "--protocol|-l           Overrides the protocol in the rtmp url (0 - RTMP, 2 - RTMPS, "
           "3 - RTMPE)\n"
           "--playpath|-y           Overrides the playpath parsed from rtmp url\n"
           "--swfUrl|-s url         URL to player swf file\n"
           "--tcUrl|-t url          URL to played stream (default: \"rtmp://host[:port]/app\")\n"
           "--pageUrl|-p url        Web URL of played programme\n"
           "--app|-a app            Name of player used\n"
           "--auth|-u string        Authentication string to be appended to the connect string\n"
           "--flashVer|-f string    Flash version string (default: \"LNX 10,0,22,87\")\n"
           "--live|-v               Save a live stream, no --resume (seeking) of live strems "
           "possible\n"
           "--flv|-o string         FLV dump file\n"
           "--resume|-e             Resume a partial RTMP download\n"
           "--no-clobber            Refuse to replace an output file that is not empty "
           "(without --resume)\n"
           "--timeout|-m num        Timeout connection num seconds (default: " +
           std::to_string(timeout) +
           ")\n"
           "--buffer|-b             Buffer time in milliseconds (default: " +
           std::to_string(bufferMs) +
           "), this option makes only sense in stdout mode (-o -)\n"
           "--skip|-k num           Skip num keyframes when looking for last keyframe to resume "
           "from. Useful if resume fails (default: " +
           std::to_string(skip) +
           ")\n"
           "--live-wait num         Live streams: seconds to wait for a stream that signalled its "
           "end to come back (default: 5)\n"
           "--live-idle num         Live streams: end after num seconds without media, for "
           "servers that signal no end; 0 is off (default: 0)\n"
           "--retries num           Reconnect and continue after a lost connection num times, "
           "-1 without limit (default: 0)\n"
           "--retry-delay num       Seconds to wait before a retry, 0.1 at least; without it 1 s, "
           "doubling up to 60 s for recorded streams\n"
           "--stop-after num        End cleanly once num seconds of media are written; 0 is off "
           "(default: 0)\n"
           "--keep-metadata         Write the server's metadata into a file as it came, without "
           "the file's own duration, size and seek index\n"
           "--split-every num       Begin a new file at the first keyframe after num seconds of "
           "media; -o is then a template: strftime fields and {part}\n"
           "--split-size size       Begin a new file at the first keyframe after size bytes (K, M "
           "or G for KiB, MiB, GiB)\n"
           "--split-at-clock        With --split-every: new files on multiples of num seconds of "
           "the clock (3600: on the hour)\n"
           "--utc                   Name the files of a split recording in UTC instead of local "
           "time\n"
           "--on-part-done program  Run program with the path of each finished file, without a "
           "shell\n"
           "--report file           Append a JSON line for each finished file and one for the "
           "run to file\n"
           "--quiet|-q              Print errors only and the line that says how the download "
           "ended\n"
           "--verbose|-V            Print every message (the default)\n"
           "--loglevel level        Print messages up to level: error, warning, info or debug "
           "(default: debug)\n"
           "--conn item             Append an AMF item to the connect packet, repeatable: B:0|1, "
           "N:num, S:text, Z: (null), O:1 ... O:0 (object), named inside objects NB:name:0|1, NN:, "
           "NS:, NZ:, NO:\n"
           "--cafile file           rtmps: trust the CA certificates in this PEM file instead of "
           "the system's\n"
           "--insecure              rtmps: do not check the server's certificate (unsafe)\n\n"
           "If you don't pass parameters for swfUrl, pageUrl, app or auth these propertiews will "
           "not be included in the connect packet.\n\n";
}

// Runs the executable to its end or to kRunTimeout and hands back its output and exit code. A
// time-out is recorded as a non-fatal failure, so the caller still gets the result and goes on
// with its own checks. With a workDir, a relative output name such as out.flv is looked up in that
// directory.
ktest::RunResult Kelvane(std::vector<std::string> args, const std::string &workDir = "") {
    // The program path becomes the first element, as ktest::Run expects. The list is taken by
    // value, so the caller's table row stays as it was.
    args.insert(args.begin(), KELVANE_BIN);
    ktest::ProcessOptions o;
    o.workDir = workDir;
    ktest::RunResult r = ktest::Run(args, kRunTimeout, o);
    EXPECT_TRUE(r.finished) << "kelvane still running after the time-out";
    return r;
}

// rtmp://127.0.0.1:PORT/app/stream with nothing listening on PORT.
std::string ClosedUrl(int &port) {
    // The port is also handed back through the parameter, for callers that look for it in the log.
    // The URL has both an app and a stream name, so a run given it passes the checks for a host
    // and a playpath and fails only when it connects.
    port = ktest::FreeLoopbackPort();
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/app/stream";
}

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// As other command-line tools do: nothing asked for, where to look.
TEST(Cli, NoArgumentsPointsToTheHelp) {
    // Standard error must equal the hint alone: no banner and no ERROR line. The exit code is
    // still 1, as for a usage error.
    ktest::RunResult r = Kelvane({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kHint);
    EXPECT_EQ(r.out, "");
}

// --help | less sees the whole text: it goes to standard output.
TEST(Cli, HelpShowsCurrentValues) {
    // Options take effect in the order given, up to the help option. In the second row --timeout
    // 10 comes before -h and shows as 10; in the third, --timeout 9 comes after -h, so the text
    // still says 300, while the earlier --buffer 2500 and --skip 4 do show.
    struct Row {
        std::vector<std::string> args;
        std::string usage;
    } rows[] = {
        {{"--help"}, Usage(300, 36000000, 0)},
        {{"--timeout", "10", "-h"}, Usage(10, 36000000, 0)},
        // --flashVer does not change the default shown.
        {{"--buffer", "2500", "--skip", "4", "-f", "WIN 9", "-h", "--timeout", "9"},
         Usage(300, 2500, 4)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        ktest::RunResult r = Kelvane(row.args);
        EXPECT_EQ(r.exitCode, 0);
        std::string expected = kBanner;
        // The number of arguments picks out the row with --skip: it has nine, the others one and
        // three. A new row with more than four arguments would be expected to print this line too,
        // so change the condition along with the table.
        if (row.args.size() > 4)
            expected += "\rDEBUG: Number of skipped key frames for resume: 4\n";
        // An exact comparison, so the help run may log nothing beyond the banner and the --skip
        // line. The message about the buffer time, which a real run prints, must not appear here.
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, row.usage);
    }
}

// A mistyped option must not start a download over a partial file: usage errors end the
// run before anything is opened or connected. They print the problem and where to find
// help, nothing else: no banner before, no usage text after.
TEST(Cli, UsageErrorsAreTwoLinesAndEndBeforeAnythingIsOpened) {
    // Each row's arguments are added after a complete, valid command line, so the row alone causes
    // the error. Being last is what leaves "-o" and "--timeout" without their argument. A bad
    // value is reported under the long option name even when the short one was used: -c 65536
    // complains about --port.
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string line; // the first of the two
    } rows[] = {
        {{"--rseume"}, 1, "\rERROR: Unknown option: --rseume"},
        {{"-B", "500"}, 1, "\rERROR: Unknown option: -B"},
        {{"-o"}, 1, "\rERROR: Option -o needs an argument"},
        {{"--live=1"}, 1, "\rERROR: Option --live takes no argument"},
        // A short option in a group, after a long one.
        {{"--live", "-vx"}, 1, "\rERROR: Unknown option: -x"},
        {{"stray"}, 1, "\rERROR: Unexpected argument: stray"},
        // A positional URL, and one more argument.
        {{"rtmp://127.0.0.1:1/a/b", "again"}, 1, "\rERROR: Unexpected argument: again"},
        {{"--conn", "Q:1"}, 1, "\rERROR: --conn item of unknown type: \"Q:1\""},
        // The lines of the items before it are not shown either.
        {{"--conn", "B:1", "--conn", "O:1"}, 1, "\rERROR: --conn leaves an object open: \"O:1\""},
        {{"--loglevel", "loud"},
         1,
         "\rERROR: --loglevel needs error, warning, info or debug, not \"loud\""},
        // A second -r whose IPv6 host is malformed, and a --host in brackets around no address.
        {{"-r", "rtmp://[::1/vod/x"}, 1, "\rERROR: RTMP URL: No ']' after the IPv6 address: [::1"},
        {{"--host", "[::1"},
         1,
         "\rERROR: --host needs an IPv6 address inside brackets, not \"[::1\""},
        // Quiet or not, the same two lines.
        {{"-q", "--rseume"}, 1, "\rERROR: Unknown option: --rseume"},
        {{"--loglevel", "info", "--timeout"}, 1, "\rERROR: Option --timeout needs an argument"},
        // Numbers: the whole value, within range.
        {{"--timeout", "abc"},
         1,
         "\rERROR: --timeout needs a number of seconds from 0 (no limit) to 1000000, not \"abc\""},
        {{"--port", "x"}, 1, "\rERROR: --port needs a port number from 1 to 65535, not \"x\""},
        {{"-c", "65536"}, 1, "\rERROR: --port needs a port number from 1 to 65535, not \"65536\""},
        {{"--protocol", "1"},
         1,
         "\rERROR: --protocol needs 0 (RTMP), 2 (RTMPS) or 3 (RTMPE), not \"1\""},
        {{"--buffer", "1e3"},
         1,
         "\rERROR: --buffer needs a number of milliseconds from 1 to 2147483647, not \"1e3\""},
        {{"-b", "0"},
         1,
         "\rERROR: --buffer needs a number of milliseconds from 1 to 2147483647, not \"0\""},
        {{"--skip", "-"},
         1,
         "\rERROR: --skip needs a number of keyframes from 0 to 1000000, not \"-\""},
        {{"-k", "-3"},
         1,
         "\rERROR: --skip needs a number of keyframes from 0 to 1000000, not \"-3\""},
        {{"--retries", "many"},
         1,
         "\rERROR: --retries needs a count from 0 to 1000000, or -1 (without limit), not \"many\""},
        {{"--retries", "-2"},
         1,
         "\rERROR: --retries needs a count from 0 to 1000000, or -1 (without limit), not \"-2\""},
        {{"--retry-delay", "0.5"},
         1,
         "\rERROR: --retry-delay needs a number of seconds from 0 to 1000000, not \"0.5\""},
        {{"--live-wait", "5s"},
         1,
         "\rERROR: --live-wait needs a number of seconds from 0 to 1000000, not \"5s\""},
        {{"--live-idle", "-1"},
         1,
         "\rERROR: --live-idle needs a number of seconds from 0 (off) to 1000000, not \"-1\""},
        {{"--stop-after", "1000001"},
         1,
         "\rERROR: --stop-after needs a number of seconds from 0 (off) to 1000000, not "
         "\"1000001\""},
    };
    const std::string dir = ktest::MakeTempDir("kelvane-cli-");
    ASSERT_FALSE(dir.empty());
    // The row runs share this file and name it as their output without --resume. A run that opened
    // it for writing would lose the seven bytes "partial", so finding them unchanged after each
    // row shows that the run stopped earlier.
    ASSERT_TRUE(ktest::WriteFile(dir + "/out.flv", "partial"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        int port = 0;
        // The valid part has to come first: a row such as {"-o"} placed before it would take "-r"
        // as its argument and test something else.
        std::vector<std::string> args = {"-r", ClosedUrl(port), "-o", "out.flv"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ktest::RunResult r = Kelvane(args, dir);
        EXPECT_EQ(r.exitCode, row.code);
        // The text up to the first newline must be the error itself, starting with its \r. A
        // banner printed before it would end in a newline of its own and become that first line,
        // so this comparison also shows there is none.
        const size_t firstEnd = r.err.find('\n');
        EXPECT_EQ(r.err.substr(0, firstEnd), row.line);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        // Everything after the first newline must be the hint. Were there no newline at all, npos
        // + 1 wraps to 0 and the whole text is compared, so the check fails instead of substr
        // throwing.
        EXPECT_EQ(r.err.substr(firstEnd + 1), kHint);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ktest::ReadFile(dir + "/out.flv"), "partial");
    }
    ktest::RemoveTree(dir);
}

// Without a host or a stream there is nothing to download: a usage error too.
TEST(Cli, MissingHostOrPlaypath) {
    // Each row gives one half of what is needed, the host or the playpath, and expects the message
    // about the other. The second row adds -q, which must not hide the error or the hint.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"--host", "127.0.0.1"},
         "\rERROR: You must specify a playpath (--playpath) or url (-r "
         "\"rtmp://host[:port]/playpath\") containing a playpath\n"},
        {{"-q", "-y", "clip"},
         "\rERROR: You must specify a hostname (--host) or url (-r "
         "\"rtmp://host[:port]/playpath\") containing a hostname\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args[0]);
        ktest::RunResult r = Kelvane(row.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, row.line + kHint);
    }
}

// Warnings, once each; the run goes on as without them.
TEST(Cli, WarningsAndTheRunGoesOn) {
    // The first row has no -o, which means output to standard output, where there is no file to
    // resume. The second only has a name that does not fit the format. Both runs must still reach
    // the connection attempt.
    struct Row {
        std::vector<std::string> args;
        std::string lines;
    } rows[] = {
        {{"-e"}, "\rWARNING: Can't resume in stdout mode, ignoring --resume option\n"},
        {{"-o", "talk.mp4"},
         "\rWARNING: talk.mp4 will be an FLV file, whatever its name says; to make an MP4 of it "
         "afterwards: mv talk.mp4 talk.flv && ffmpeg -i talk.flv -c copy talk.mp4\n"},
    };
    const std::string dir = ktest::MakeTempDir("kelvane-cli-");
    ASSERT_FALSE(dir.empty());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        int port = 0;
        // The time-out of 2 s keeps the run well within kRunTimeout even if the connection is not
        // refused at once.
        std::vector<std::string> args = {"-r", ClosedUrl(port), "-m", "2"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ktest::RunResult r = Kelvane(args, dir);
        EXPECT_EQ(r.exitCode, 1);
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest of the text.
        EXPECT_EQ(r.err.rfind(kBanner, 0), 0u);
        const size_t at = r.err.find(row.lines);
        EXPECT_NE(at, std::string::npos) << r.err;
        // Searching again from one past the first match shows that the warning is not repeated. If
        // it was never found, at + 1 wraps to 0 and this search finds nothing either, so only the
        // check above fails.
        EXPECT_EQ(r.err.find(row.lines, at + 1), std::string::npos) << r.err;
        EXPECT_TRUE(Has(r.err, "Connecting ...")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    ktest::RemoveTree(dir);
}

TEST(Cli, DefaultPortAndProtocolWarnings) {
    const std::string port =
        "\rWARNING: You haven't specified a port (--port) or rtmp url (-r), using default port "
        "1935\n";
    const std::string protocol =
        "\rWARNING: You haven't specified a protocol (--protocol) or rtmp url (-r), using default "
        "protocol RTMP\n";
    // A free port makes the connection fail quickly, so this first run needs no -m.
    const int freePort = ktest::FreeLoopbackPort();
    // Port given, protocol not: only the protocol warning.
    ktest::RunResult r = Kelvane({"-n", "127.0.0.1", "-y", "x", "-c", std::to_string(freePort)});
    EXPECT_EQ(r.exitCode, 1);
    // The protocol warning must follow the banner directly. Comparing the prefix instead of
    // searching for the text also rules out another message between the two.
    EXPECT_EQ(r.err.rfind(std::string(kBanner) + protocol, 0), 0u) << r.err;
    EXPECT_FALSE(Has(r.err, port));

    // Neither: both, port first. The run goes to 1935 on loopback; -m bounds it should
    // anything listen there.
    r = Kelvane({"-n", "127.0.0.1", "-y", "x", "-m", "2"});
    EXPECT_EQ(r.err.rfind(std::string(kBanner) + port + protocol, 0), 0u) << r.err;
    // The exit code is known only when nothing listens on 1935. With a server there, the outcome
    // depends on that server, so only the warnings are checked.
    if (!ktest::PortAccepts(1935)) {
        EXPECT_EQ(r.exitCode, 1);
    }

    // A URL port silences the port warning, a URL scheme the protocol warning.
    int urlPort = 0;
    r = Kelvane({"-r", ClosedUrl(urlPort)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(Has(r.err, port));
    EXPECT_FALSE(Has(r.err, protocol));
}

// The session prints the tcUrl when it connects; the derivation itself is unit-tested.
TEST(Cli, DerivedTcUrlOnceConnectingExists) {
    // The path vod/inst/clip.flv must be split at its last slash: the tcUrl keeps /vod/inst and
    // drops the clip name.
    const std::string hostPort = "127.0.0.1:" + std::to_string(ktest::FreeLoopbackPort());
    ktest::RunResult r = Kelvane({"-r", "rtmp://" + hostPort + "/vod/inst/clip.flv", "-m", "2"});
    EXPECT_EQ(r.exitCode, 1);
    const size_t at = r.err.find("tcUrl    : ");
    if (at != std::string::npos) {
        // Cuts the line from its label up to the next newline. If none follows, the length becomes
        // huge and substr stops at the end of the text.
        EXPECT_EQ(r.err.substr(at, r.err.find('\n', at) - at),
                  "tcUrl    : rtmp://" + hostPort + "/vod/inst");
    } else {
        EXPECT_TRUE(Has(r.err, "\rERROR: ")) << "a failed run says why: " << r.err;
    }
}

TEST(Cli, VersionOnStandardOutput) {
    // The word after -r is no RTMP URL and would be an error in a download. Here --version comes
    // first and ends the run, so it must draw no complaint.
    ktest::RunResult r = Kelvane({"--version", "-r", "never-read"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Kelvane v1.8\n");
    EXPECT_FALSE(Has(r.err, "ERROR")) << r.err;
}

// The usage text lists -b; the parser takes it. A URL standing alone is the URL.
TEST(Cli, ShortBufferAndPositionalUrl) {
    const std::string dir = ktest::MakeTempDir("kelvane-cli-");
    ASSERT_FALSE(dir.empty());
    // The port and the URL must be set before the table, because its rows copy both when they are
    // built.
    int port = 0;
    const std::string url = ClosedUrl(port);
    // In the last row -y comes before the URL, whose own stream name is "stream". The log must
    // still say "other": the option wins over the URL whatever their order.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"-r", url, "-b", "500", "-o", "out.flv"}, "\rDEBUG: Setting buffer time to: 500ms\n"},
        {{url, "-o", "out.flv"}, "\rDEBUG: Port     : " + std::to_string(port) + "\n"},
        {{"-o", "out.flv", "-y", "other", url}, "\rDEBUG: Playpath : other\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args[0]);
        ktest::RunResult r = Kelvane(row.args, dir);
        EXPECT_EQ(r.exitCode, 1); // nothing listens there
        EXPECT_TRUE(Has(r.err, row.line)) << r.err;
        EXPECT_TRUE(Has(r.err, "Connecting ...")) << r.err;
        EXPECT_FALSE(Has(r.err, "Unknown option")) << r.err;
    }
    ktest::RemoveTree(dir);
}

// Under a pseudo-terminal (script(1) gives the tool one as standard output): binary data
// is refused unless asked for with -o -.
TEST(Cli, RefusesToWriteToATerminal) {
    const std::string script = ktest::FindProgram("script");
    if (script.empty())
        GTEST_SKIP() << "script(1) is not installed";
    int port = 0;
    const std::string url = ClosedUrl(port);
    // Looked for as part of the output and given without its line end, since a terminal normally
    // turns \n into \r\n.
    const std::string refusal =
        "ERROR: Refusing to write FLV data to a terminal: give an output file (--flv FILE), or "
        "--flv - to write to standard output anyway";
    // The arguments are one string, not a list, because script takes the whole command as a single
    // text. The second row shows that -q does not silence the refusal.
    const struct {
        std::string args;
        bool refused;
    } rows[] = {
        {"-r " + url, true},
        {url + " -q", true},
        {"-r " + url + " -o -", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args);
        // Calls ktest::Run directly, since here script is the program and the tool only part of
        // its command. Its -e passes on the tool's exit code, and /dev/null takes the recording.
        // Both output streams of the tool go to the pseudo-terminal, so its messages are found in
        // r.out, not r.err.
        ktest::RunResult r = ktest::Run(
            {script, "-q", "-e", "-c", std::string(KELVANE_BIN) + " " + row.args, "/dev/null"},
            kRunTimeout);
        ASSERT_TRUE(r.finished);
        // The exit code is 1 for a refusal and for a failed connection alike, so it cannot tell
        // them apart. The next two checks do: a run either refuses or gets as far as connecting,
        // not both.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Has(r.out, refusal), row.refused) << r.out;
        EXPECT_EQ(Has(r.out, "Connecting ..."), !row.refused) << r.out;
    }
}

} // namespace
