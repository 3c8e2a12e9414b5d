// The command line in-process: which option wins, the checks in order, and the
// derived tcUrl (the tool only prints it once it connects).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tool/options.h"

namespace {

using Lines = std::vector<std::string>;

// Owns the argument strings for as long as the settings point into them.
class Args {
  public:
    explicit Args(std::vector<std::string> args) : m_args(std::move(args)) {
        m_args.insert(m_args.begin(), "kelvane");
        for (std::string &a : m_args)
            m_argv.push_back(&a[0]);
        m_argv.push_back(nullptr);
    }
    int Argc() { return (int)m_args.size(); }
    char **Argv() { return m_argv.data(); }

  private:
    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
};

std::string Str(const char *s) {
    return s == nullptr ? "<none>" : s;
}

// Log lines other than the URL parser's DEBUG lines.
// The log without the URL parser's lines, and without the usage text that follows a
// usage error (its own test checks it).
Lines NonParserLines(const Lines &lines) {
    Lines out;
    for (const std::string &l : lines) {
        if (l.empty())
            break;
        if (l.rfind("DEBUG: Pars", 0) != 0)
            out.push_back(l);
    }
    return out;
}

const char *const kPortWarning =
    "WARNING: You haven't specified a port (--port) or rtmp url (-r), using default port 1935";
const char *const kProtocolWarning = "WARNING: You haven't specified a protocol (--protocol) or "
                                     "rtmp url (-r), using default protocol RTMP";

struct Row {
    const char *name;
    std::vector<std::string> args;
    int code;
    std::string host;
    int port;
    int protocol;
    std::string playpath;
    std::string app;
    std::string tcUrl;
    Lines lines;
};

TEST(ParseCommandLine, SettingsChecksAndTcUrl) {
    const std::string longApp(600, 'a');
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
         {}},
        {"rtmpt scheme is not checked like --protocol",
         {"-r", "rtmpt://h/a/b"},
         -1,
         "h",
         1935,
         1,
         "b",
         "a",
         "rtmpt://h:1935/a",
         {}},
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
         {}},
        {"--port 0",
         {"-n", "h", "-y", "p", "--port", "0", "-l", "0"},
         -1,
         "h",
         1935,
         0,
         "p",
         "<none>",
         "<none>",
         {}},
        {"--port -1 counts as unset",
         {"-n", "h", "-y", "p", "--port", "-1", "-l", "0"},
         -1,
         "h",
         1935,
         0,
         "p",
         "<none>",
         "<none>",
         {kPortWarning}},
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
         {"ERROR: You must specify a playpath (--playpath) or url (-r "
          "\"rtmp://host[:port]/playpath\") containing a playpath"}},
        {"no arguments",
         {},
         1,
         "<none>",
         -1,
         -1,
         "<none>",
         "<none>",
         "<none>",
         {"ERROR: You must specify a hostname (--host) or url (-r \"rtmp://host[:port]/playpath\") "
          "containing a hostname"}},
        {"--protocol 1",
         {"-n", "h", "--protocol", "1", "-y", "p"},
         1,
         "h",
         -1,
         1,
         "<none>",
         "<none>",
         "<none>",
         {"ERROR: Unknown protocol specified: 1"}},
        // clang-format off
        // Usage errors end the run before anything is opened or connected.
        {"a stray argument", {"rtmp://h/a/b"}, 1, "<none>", -1, -1, "<none>", "<none>",
         "<none>", {"ERROR: Unexpected argument: rtmp://h/a/b"}},
        {"missing argument", {"-n", "h", "-y", "p", "-c", "1", "-l", "0", "-r"}, 1, "h", 1, 0,
         "p", "<none>", "<none>", {"ERROR: Option -r needs an argument"}},
        {"mistyped long option", {"-n", "h", "-y", "p", "--rseume"}, 1, "h", -1, -1, "p",
         "<none>", "<none>", {"ERROR: Unknown option: --rseume"}},
        {"unknown short option", {"-n", "h", "-y", "p", "-x"}, 1, "h", -1, -1, "p", "<none>",
         "<none>", {"ERROR: Unknown option: -x"}},
        {"live wait that is no number", {"-n", "h", "-y", "p", "--live-wait", "5s"}, 1, "h", -1,
         -1, "p", "<none>", "<none>", {"ERROR: --live-wait needs a number of seconds, not \"5s\""}},
        // clang-format on
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Args args(row.args);
        DownloadSettings s;
        ktest::LogCapture log;
        EXPECT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), row.code);
        EXPECT_EQ(Str(s.strHost), row.host);
        EXPECT_EQ(s.nPort, row.port);
        EXPECT_EQ(s.nProtocol, row.protocol);
        EXPECT_EQ(Str(s.strPlaypath), row.playpath);
        EXPECT_EQ(Str(s.strApp), row.app);
        EXPECT_EQ(Str(s.strTcUrl), row.tcUrl);
        EXPECT_EQ(NonParserLines(log.Lines()), row.lines);
    }
}

TEST(ParseCommandLine, OtherSettings) {
    Args args({"-r", "rtmp://h/a/b", "-s", "swf", "-p", "page", "-u", "auth", "-f", "fv", "-v",
               "-o", "-", "-m", "10", "--buffer", "1000", "--skip", "2"});
    DownloadSettings s;
    ktest::LogCapture log;
    ASSERT_EQ(ParseCommandLine(args.Argc(), args.Argv(), s), -1);
    EXPECT_EQ(Str(s.strSwfUrl), "swf");
    EXPECT_EQ(Str(s.strPageUrl), "page");
    EXPECT_EQ(Str(s.strAuth), "auth");
    EXPECT_EQ(Str(s.strFlashVer), "fv");
    EXPECT_TRUE(s.bLive);
    // "-" names a file; only the absence of -o means standard output.
    EXPECT_EQ(Str(s.strOutFile), "-");
    EXPECT_FALSE(s.bToStdout);
    EXPECT_EQ(s.nTimeoutSec, 10);
    EXPECT_EQ(s.nBufferMs, 1000u);
    EXPECT_TRUE(s.bBufferMsGiven);
    EXPECT_EQ(s.nKeyframesToSkip, 2);
    EXPECT_EQ(NonParserLines(log.Lines()),
              Lines{"DEBUG: Number of skipped key frames for resume: 2"});
}

TEST(ParseCommandLine, DefaultsAndRefusedValues) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        uint32_t bufferMs;
        bool bufferGiven;
        int skip;
        bool resume;
        Lines lines;
    } rows[] = {
        {"defaults", {}, 36000000, false, 0, false, {}},
        {"--buffer 0 keeps the previous value",
         {"--buffer", "1000", "--buffer", "0"},
         1000,
         true,
         0,
         false,
         {"ERROR: Buffer time must be greater than zero, ignoring the specified value 0!"}},
        {"--buffer -5",
         {"--buffer", "-5"},
         36000000,
         false,
         0,
         false,
         {"ERROR: Buffer time must be greater than zero, ignoring the specified value -5!"}},
        {"--skip -3",
         {"--skip", "-3"},
         36000000,
         false,
         0,
         false,
         {"ERROR: Number of keyframes skipped must be greater or equal zero, using zero!"}},
        {"resume to stdout",
         {"-e"},
         36000000,
         false,
         0,
         false,
         {"WARNING: Can't resume in stdout mode, ignoring --resume option"}},
        {"resume live",
         {"-e", "-v", "-o", "f.flv"},
         36000000,
         false,
         0,
         false,
         {"WARNING: Can't resume live stream, ignoring --resume option"}},
        {"resume to a file", {"-e", "-o", "f.flv"}, 36000000, false, 0, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> a = {"-r", "rtmp://h/a/b"};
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

} // namespace
