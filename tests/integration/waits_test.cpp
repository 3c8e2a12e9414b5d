// Waits that say what they wait for: before the first media the run tells, once, that it
// is waiting and for what, and a run that gets no media within --timeout says so in its
// verdict instead of claiming the stream ended.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

using namespace ktest;
using download_test::Contains;
using std::chrono::seconds;

constexpr seconds kRunLimit{40};

size_t Count(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// The last non-empty line of a run's stderr: the verdict.
std::string LastLine(const std::string &text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The wait notice comes once, before the verdict, and the verdict names the time-out.
void ExpectToldWaitThenNoMedia(const RunResult &r, const std::string &notice, int timeoutSec) {
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string verdict =
        "Download failed: no media within " + std::to_string(timeoutSec) + " s";
    EXPECT_EQ(Count(r.err, notice), 1u) << r.err;
    EXPECT_EQ(LastLine(r.err), verdict) << r.err;
    EXPECT_LT(r.err.find(notice), r.err.find(verdict)) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR: main, no media within " + std::to_string(timeoutSec) +
                                    " s, last server status: NetStream.Play.Start"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "ended before any audio or video")) << r.err;
}

struct WaitCase {
    const char *name;
    std::vector<std::string> args;
    const char *notice;
};

const WaitCase kWaitCases[] = {
    {"Live", {"--live"}, "INFO: ReadN, waiting for media on live/cam: nobody may be publishing it"},
    {"Recorded",
     {},
     "INFO: ReadN, waiting for media on live/cam: the server has sent none yet (a live stream: "
     "nobody may be publishing it)"},
};

void PrintTo(const WaitCase &c, std::ostream *os) {
    *os << c.name;
}

class Waits : public ::testing::TestWithParam<WaitCase> {};

// A server that starts the play and then sends nothing, as nginx does for a live name
// nobody publishes.
TEST_P(Waits, SilenceAfterThePlayIsToldThenNamedAtTheTimeout) {
    const WaitCase &c = GetParam();
    ScriptedServer server;
    server.SetStepTimeout(seconds(20));
    download_test::PlayUpToMedia(server).ExpectEof();
    server.Start();
    std::vector<std::string> args = {
        KELVANE_BIN, "-r", "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/cam",
        "--timeout", "8",  "-o",
        "/dev/null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ktest::Run(args, kRunLimit);
    ExpectToldWaitThenNoMedia(r, c.notice, 8);
}

INSTANTIATE_TEST_SUITE_P(Waits, Waits, ::testing::ValuesIn(kWaitCases),
                         [](const auto &info) { return std::string(info.param.name); });

class NginxWaits : public NginxTest {};

// nginx keeps a player of an unpublished live name waiting in silence.
TEST_F(NginxWaits, UnpublishedLiveNameIsToldThenNamedAtTheTimeout) {
    ASSERT_TRUE(StartNginx(std::string()));
    RunResult r = ktest::Run({KELVANE_BIN, "-r", Nginx().LiveUrl("nobody"), "--live", "--timeout",
                              "8", "-o", "/dev/null"},
                             kRunLimit);
    ExpectToldWaitThenNoMedia(
        r, "INFO: ReadN, waiting for media on live/nobody: nobody may be publishing it", 8);
}

} // namespace
