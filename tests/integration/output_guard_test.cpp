// Output that would go nowhere or replace a partial download: refused before anything
// is connected (a relay in front of nginx counts the connections), or said once when a
// plain download replaces a file that held media. And an unknown host name, with the
// resolver's reason.

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/process.h"

namespace {

using namespace ktest;
using std::chrono::seconds;

// The lines of a log holding every one of the words.
std::vector<std::string> LinesWith(const std::string &log, const std::vector<std::string> &words) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        bool all = true;
        for (const std::string &w : words)
            all = all && line.find(w) != std::string::npos;
        if (all)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

class OutputGuard : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(StartNginx(m_media->dir));
        ASSERT_TRUE(m_proxy.Start(Nginx().Port())) << m_proxy.Error();
        m_url = "rtmp://127.0.0.1:" + std::to_string(m_proxy.Port()) + "/vod/av.flv";
    }

    // The first bytes of the clip: what an interrupted download leaves behind.
    std::string PartialDownload() const { return ReadFile(m_media->avFlv).substr(0, 300000); }

    // The file holds the whole clip's media, as a download of it writes them.
    void ExpectTheWholeClip(const std::string &path) const {
        FlvFile got = ReadFlvFile(path);
        ASSERT_TRUE(got.ok) << got.error;
        FlvFile source = ReadFlvFile(m_media->avFlv);
        ASSERT_TRUE(source.ok) << source.error;
        std::vector<FlvTag> want = MediaTags(source);
        // ffmpeg ends the clip with a 5-byte end-of-sequence tag, which nginx does not send.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(want.back().payload.size(), 5u);
        want.pop_back();
        EXPECT_EQ(FirstDifference(MediaTags(got), want), -1);
    }

    FaultProxy m_proxy;
    std::string m_url;
};

// Descriptor 1 closed by the shell (>&-): the stream would go nowhere.
TEST_F(OutputGuard, ClosedStandardOutputIsRefusedBeforeConnecting) {
    for (const std::vector<std::string> &output :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "-"}}) {
        SCOPED_TRACE(output.empty() ? "no -o" : "-o -");
        std::vector<std::string> argv = {"bash", "-c",  "exec \"$@\" >&-", "bash", KELVANE_BIN,
                                         "-r",   m_url, "--timeout",       "10"};
        argv.insert(argv.end(), output.begin(), output.end());
        RunResult r = ktest::Run(argv, seconds(60));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(LinesWith(r.err, {"ERROR: standard output is closed: give an output file with "
                                    "-o FILE"})
                      .size(),
                  1u)
            << r.err;
        EXPECT_EQ(r.err.find("Connecting"), std::string::npos) << r.err;
        EXPECT_EQ(m_proxy.Accepted(), 0);
    }
}

struct ClobberCase {
    const char *name;
    bool exists;
    bool partial; // the file holds the start of a download; else it is empty
    bool refused;
};

void PrintTo(const ClobberCase &c, std::ostream *os) {
    *os << c.name;
}

const ClobberCase kClobberCases[] = {
    {"APartialFileIsKept", true, true, true},
    {"AMissingFileIsDownloaded", false, false, false},
    {"AnEmptyFileIsDownloaded", true, false, false},
};

class NoClobber : public OutputGuard, public ::testing::WithParamInterface<ClobberCase> {};

TEST_P(NoClobber, RefusesOnlyAFileThatIsNotEmpty) {
    const ClobberCase &c = GetParam();
    const std::string out = Path("out.flv");
    const std::string before = c.partial ? PartialDownload() : "";
    if (c.exists) {
        ASSERT_TRUE(WriteFile(out, before));
    }
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r", m_url, "-o", out, "--no-clobber", "--timeout", "10"}, seconds(120));
    ASSERT_TRUE(r.finished);
    if (c.refused) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(LinesWith(r.err, {"ERROR: ", out, "--no-clobber", "--resume"}).size(), 1u)
            << r.err;
        EXPECT_TRUE(ReadFile(out) == before) << "the file was changed";
        EXPECT_EQ(m_proxy.Accepted(), 0);
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_GE(m_proxy.Accepted(), 1);
        ExpectTheWholeClip(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, NoClobber, ::testing::ValuesIn(kClobberCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With --resume the partial file is what the user wants continued.
TEST_F(OutputGuard, NoClobberLetsResumeContinueThePartialFile) {
    const std::string out = Path("out.flv");
    ASSERT_TRUE(WriteFile(out, PartialDownload()));
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r", m_url, "-o", out, "--no-clobber", "--resume", "--timeout", "10"},
        seconds(120));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectTheWholeClip(out);
}

struct ReplaceCase {
    const char *name;
    std::string content; // of the file before the download; "partial": a partial download
    bool warned;
};

void PrintTo(const ReplaceCase &c, std::ostream *os) {
    *os << c.name;
}

const ReplaceCase kReplaceCases[] = {
    {"APartialDownload", "partial", true},
    {"AFileOfOtherBytes", "not a recording\n", false},
    {"AnFlvHeaderWithoutMedia", std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13),
     false},
};

class Replacing : public OutputGuard, public ::testing::WithParamInterface<ReplaceCase> {};

// Without --no-clobber the download goes ahead, but the partial download it replaces is
// named, with the option that would have continued it.
TEST_P(Replacing, APlainDownloadWarnsOnceWhenItReplacesMedia) {
    const ReplaceCase &c = GetParam();
    const std::string out = Path("out.flv");
    ASSERT_TRUE(WriteFile(out, c.content == "partial" ? PartialDownload() : c.content));
    RunResult r =
        ktest::Run({KELVANE_BIN, "-r", m_url, "-o", out, "--timeout", "10"}, seconds(120));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinesWith(r.err, {"WARNING: ", out, "--resume"}).size(), c.warned ? 1u : 0u) << r.err;
    ExpectTheWholeClip(out);
}

INSTANTIATE_TEST_SUITE_P(Files, Replacing, ::testing::ValuesIn(kReplaceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// .invalid never resolves, with or without a network: the line keeps its words and adds
// the resolver's reason.
TEST(UnknownHost, TheResolversReasonIsSaid) {
    RunResult r = ktest::Run({KELVANE_BIN, "-r", "rtmp://no-such-host.invalid/vod/a.flv", "-o",
                              "/dev/null", "--timeout", "10"},
                             seconds(120));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string prefix = "ERROR: Problem accessing the DNS. (addr: no-such-host.invalid): ";
    std::vector<std::string> lines = LinesWith(r.err, {prefix});
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The line ends with the reason (the progress line's return may come before it).
    bool named = false;
    for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA}) {
        const std::string whole = prefix + gai_strerror(code);
        named =
            named || (lines[0].size() >= whole.size() &&
                      lines[0].compare(lines[0].size() - whole.size(), whole.size(), whole) == 0);
    }
    EXPECT_TRUE(named) << lines[0];
}

} // namespace
