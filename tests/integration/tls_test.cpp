// rtmps: nginx's stream module terminates TLS in front of the RTMP module (or of the
// scripted server), with test certificates made by openssl. A good path downloads what
// the plain port gives, tag for tag; every bad certificate ends the run at once (exit 1,
// no retry) naming the check that failed; losses over TLS resume and retry exactly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/commands.h"
#include "rtmp/tls.h"
#include "support/download_script.h"
#include "support/fault_proxy.h"
#include "support/flv_reader.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/nms_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/tls_front.h"

namespace {

using namespace ktest;
using download_test::Contains;
using RTMP_LIB::kBytesReadReportInterval;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Upper bound for one run of the program and for the wait on a scripted server. The tests assert
// that a run finished before they trust its exit code, so a hang shows as a failure of its own.
constexpr seconds kRunLimit{60};

// One nginx serves both sides of the comparison: the RTMP port is reached directly by Plain() and
// through the TLS listeners of m_front by the tests, so a difference between two files can only
// come from the path taken.
class Rtmps : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function. Without this
        // check the lines below would go on with a half-prepared fixture.
        if (IsSkipped() || HasFatalFailure())
            return;
        KTEST_NEED_PEER(FindNginxStreamModule());
        KTEST_NEED_PEER(FindPeer("openssl"));
        ASSERT_EQ(m_front.Missing(), "");
        // The URLs ask for av.flv, and nginx serves m_dir as its vod directory, so a link gives
        // the shared media file that name without copying it.
        ASSERT_EQ(symlink(m_media->avFlv.c_str(), Path("av.flv").c_str()), 0);
        NginxOptions o;
        o.vodDir = m_dir;
        // The port is picked here because the stream block needs it as its forwarding target
        // before nginx starts. RTMP listener and TLS front must get the same number.
        o.port = FreeLoopbackPort();
        o.mainTop = m_front.ModuleLine();
        o.mainBlocks = m_front.StreamBlock(o.port);
        ASSERT_TRUE(StartNginx(o));
    }

    // Runs one download to its end and judges nothing, so tests that expect a failure can use it
    // too. The extra arguments follow the fixed ones.
    RunResult Download(const std::string &url, const std::string &out,
                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {KELVANE_BIN, "-r", url, "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return ktest::Run(args, kRunLimit);
    }
    std::vector<std::string> TrustTestCa() const { return {"--cafile", TestCerts().caFile}; }

    // The download over the plain port, once per test.
    const std::vector<FlvTag> &Plain() {
        // An empty list means not downloaded yet. gtest builds a new fixture object for every
        // test, so the result is shared within one test only. The checks are EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        if (m_plain.empty()) {
            RunResult r = Download(Nginx().VodUrl("av.flv"), Path("plain.flv"));
            EXPECT_EQ(r.exitCode, 0) << r.err;
            FlvFile f = ReadFlvFile(Path("plain.flv"));
            EXPECT_TRUE(f.ok) << f.error;
            m_plain = MediaTags(f);
        }
        return m_plain;
    }
    // Compares media tags, not file bytes. An ASSERT that fails here leaves only this helper, and
    // the calling test continues.
    void ExpectEqualsPlain(const std::string &file) {
        FlvFile f = ReadFlvFile(file);
        ASSERT_TRUE(f.ok) << f.error;
        // Two empty lists would compare as equal, so a failed plain download has to be caught
        // before the comparison; -1 is the result for no difference.
        EXPECT_FALSE(Plain().empty());
        EXPECT_EQ(FirstDifference(MediaTags(f), Plain()), -1);
    }

    TlsFront m_front;
    std::vector<FlvTag> m_plain;
};

TEST_F(Rtmps, GoodPathsDownloadWhatThePlainPortGives) {
    struct Case {
        const char *name;
        TlsListener listener;
        const char *host;
    };
    const Case cases[] = {
        {"by name", TlsListener::kGood, "localhost"},
        {"by address (checked against the certificate's IP)", TlsListener::kGood, "127.0.0.1"},
        {"SNI names the host: routed to the right certificate", TlsListener::kSniRouter,
         "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Path("tls.flv");
        RunResult r = Download(m_front.Url(c.listener, "vod/av.flv", c.host), out, TrustTestCa());
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Contains(r.err, "ERROR")) << r.err;
        // The option's name appears in the warning that InsecureSkipsTheChecksWithAWarning looks
        // for. Its absence shows that this run passed with the checks on.
        EXPECT_FALSE(Contains(r.err, "--insecure")) << r.err;
        ExpectEqualsPlain(out);
    }
}

TEST_F(Rtmps, EveryFailedCheckEndsAtOnceNamingIt) {
    struct Case {
        const char *name;
        TlsListener listener;
        const char *host;
        // False leaves out --cafile, so the run has only the system's store to judge by.
        bool trustTestCa;
        const char *line; // in the ERROR
    };
    const Case cases[] = {
        {"system store only: the test CA is unknown", TlsListener::kGood, "localhost", false,
         "ERROR: Connect, TLS certificate check failed for localhost: unknown issuer"},
        {"signed by another CA", TlsListener::kUnknownCa, "localhost", true,
         "ERROR: Connect, TLS certificate check failed for localhost: unknown issuer"},
        {"for another host", TlsListener::kWrongName, "localhost", true,
         "ERROR: Connect, TLS certificate check failed for localhost: name mismatch"},
        {"another host's certificate for an address", TlsListener::kWrongName, "127.0.0.1", true,
         "ERROR: Connect, TLS certificate check failed for 127.0.0.1: name mismatch"},
        {"expired", TlsListener::kExpired, "localhost", true,
         "ERROR: Connect, TLS certificate check failed for localhost: expired"},
        {"TLS 1.1 only", TlsListener::kOldProtocol, "localhost", true,
         "ERROR: Connect, TLS handshake with localhost failed: no shared protocol"},
        // A numeric host sends no SNI, so the router picks its default certificate.
        {"no SNI for an address", TlsListener::kSniRouter, "127.0.0.1", true,
         "ERROR: Connect, TLS certificate check failed for 127.0.0.1: name mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Retries are allowed on purpose: without them, the missing "retry 1" below would prove
        // nothing. The zero delay keeps the test short if a retry does happen.
        std::vector<std::string> extra = {"--retries", "3", "--retry-delay", "0"};
        if (c.trustTestCa)
            extra.insert(extra.end(), {"--cafile", TestCerts().caFile});
        const std::string out = Path("refused.flv");
        RunResult r = Download(m_front.Url(c.listener, "vod/av.flv", c.host), out, extra);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
        EXPECT_FALSE(Contains(r.err, "retry 1")) << r.err;
        // The check must fail before the output is created. The cases share this name, so a file
        // made by one case would also fail those after it.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "the run made " << out;
    }
}

TEST_F(Rtmps, InsecureSkipsTheChecksWithAWarning) {
    for (TlsListener l :
         {TlsListener::kWrongName, TlsListener::kExpired, TlsListener::kUnknownCa}) {
        SCOPED_TRACE(m_front.Url(l, "vod/av.flv"));
        const std::string out = Path("insecure.flv");
        // No --cafile is given, so the test CA is unknown here as well, on top of each listener's
        // own defect. The option has to get past both.
        RunResult r = Download(m_front.Url(l, "vod/av.flv"), out, {"--insecure"});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.err, "WARNING: --insecure: the server's certificate is not checked"))
            << r.err;
        ExpectEqualsPlain(out);
    }
}

TEST_F(Rtmps, CutDownloadResumesExactly) {
    FaultProxy proxy;
    // The first connection is cut after 300000 bytes. The proxy stands in front of the TLS
    // listener, so it counts encrypted bytes, handshake included, and the cut need not fall on a
    // record or tag boundary.
    proxy.SetFault(0, {Fault::kCut, 300000});
    ASSERT_TRUE(proxy.Start(m_front.Port(TlsListener::kGood))) << proxy.Error();
    // The host stays localhost and only the port is the proxy's, so the good certificate still
    // matches the name.
    const std::string through = "rtmps://localhost:" + std::to_string(proxy.Port()) + "/vod/av.flv";
    const std::string out = Path("part.flv");
    RunResult cut = Download(through, out, TrustTestCa());
    ASSERT_TRUE(cut.finished);
    EXPECT_TRUE(proxy.Fired(0));
    // Code 2 marks a download that began and stayed incomplete, unlike the 1 of a refused
    // connection.
    EXPECT_EQ(cut.exitCode, 2) << cut.err;

    std::vector<std::string> resume = TrustTestCa();
    resume.push_back("--resume");
    // The second run goes straight to the front and continues the same output file, which must end
    // up equal to an uninterrupted download.
    RunResult r = Download(m_front.Url(TlsListener::kGood, "vod/av.flv"), out, resume);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectEqualsPlain(out);
}

TEST_F(Rtmps, LostConnectionsAreRetriedAndContinueExactly) {
    FaultProxy proxy;
    // Connection 0 is reset after 250000 bytes, connection 1 is cut after 200000, and connection 2
    // has no fault and can finish. That uses two of the three retries.
    proxy.SetFault(0, {Fault::kReset, 250000});
    proxy.SetFault(1, {Fault::kCut, 200000});
    ASSERT_TRUE(proxy.Start(m_front.Port(TlsListener::kGood))) << proxy.Error();
    const std::string out = Path("retried.flv");
    std::vector<std::string> extra = TrustTestCa();
    extra.insert(extra.end(), {"--retries", "3", "--retry-delay", "0"});
    RunResult r =
        Download("rtmps://localhost:" + std::to_string(proxy.Port()) + "/vod/av.flv", out, extra);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(proxy.Fired(0) && proxy.Fired(1));
    // The count goes on from the first loss to the second: data received on connection 1 does not
    // set it back to 1.
    EXPECT_TRUE(Contains(r.err, "retry 2 of 3")) << r.err;
    ExpectEqualsPlain(out);
}

TEST_F(Rtmps, InterruptStopsAStalledTlsRead) {
    FaultProxy proxy;
    proxy.SetFault(0, {Fault::kStall, 200000});
    ASSERT_TRUE(proxy.Start(m_front.Port(TlsListener::kGood))) << proxy.Error();
    // Started as a Process instead of through Run, because the test has to act while the download
    // is still going.
    Process p;
    ASSERT_TRUE(p.Start({KELVANE_BIN, "-r",
                         "rtmps://localhost:" + std::to_string(proxy.Port()) + "/vod/av.flv", "-o",
                         Path("stopped.flv"), "--cafile", TestCerts().caFile}));
    ASSERT_TRUE(proxy.WaitFired(0, seconds(20)));
    // What arrived before the stall is written before the read waits.
    ASSERT_TRUE(download_test::WaitForFileSize(Path("stopped.flv"), 100000, seconds(20)))
        << p.Stderr();
    ASSERT_TRUE(p.Signal(SIGINT));
    // The stall must last through this wait. Releasing the proxy earlier could end the read by
    // itself and hide a signal that failed to interrupt it.
    ASSERT_TRUE(p.Wait(seconds(3))) << "still running after SIGINT";
    proxy.Release();
    EXPECT_EQ(p.ExitCode(), 2) << p.Stderr();
    FlvFile f = ReadFlvFile(Path("stopped.flv"));
    EXPECT_TRUE(f.ok) << f.error; // whole tags only
    EXPECT_FALSE(MediaTags(f).empty());
}

// A server that accepts and never answers the ClientHello: the handshake is one of the
// waits --timeout bounds.
TEST(RtmpsHandshake, TimeOutBoundsTheTlsHandshake) {
    FaultProxy silent;
    ASSERT_TRUE(silent.StartSilent()) << silent.Error();
    // The clock starts before the process does, so the bound of 4 s below covers program start,
    // the 1 s timeout and some slack. The 10 s given to Run only stops a hang.
    const auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run({KELVANE_BIN, "-r",
                              "rtmps://127.0.0.1:" + std::to_string(silent.Port()) + "/vod/x", "-o",
                              "/dev/null", "--timeout", "1"},
                             seconds(10));
    ASSERT_TRUE(r.finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR: Connect, timed out after 1 s")) << r.err;
}

// ---- The wrong scheme ----

const char kPlainRtmpPort[] = "this port speaks plain RTMP: use rtmp://";
const char kTlsPort[] = "this port speaks TLS: use rtmps://";

// A port of the other scheme is named at once, in an ERROR and in the verdict, exit 1,
// never retried, and no file is made.
void ExpectWrongSchemeNamed(const std::string &url, const std::string &mistake,
                            const std::string &dir) {
    const std::string out = dir + "/wrong.flv";
    const auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run({KELVANE_BIN, "-r", url, "-o", out, "--timeout", "60", "--retries",
                              "3", "--retry-delay", "0"},
                             kRunLimit);
    ASSERT_TRUE(r.finished);
    // Far below the handshake wait: the answer (or the close) is what tells.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "ERROR: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, ", " + mistake + " (")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\nDownload failed: " + mistake + "\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, "retry 1")) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "the run made " << out;
}

TEST_F(Rtmps, WrongSchemeOfARealServerIsNamedAtOnce) {
    // nginx's RTMP module closes on a ClientHello (a wrong version byte); its stream
    // module's TLS closes on C0+C1 (a wrong version number) without an alert.
    {
        SCOPED_TRACE("rtmps:// to the plain RTMP port");
        ExpectWrongSchemeNamed("rtmps://127.0.0.1:" + std::to_string(Nginx().Port()) +
                                   "/vod/av.flv",
                               kPlainRtmpPort, m_dir);
    }
    {
        SCOPED_TRACE("rtmp:// to the TLS port");
        ExpectWrongSchemeNamed(
            "rtmp://127.0.0.1:" + std::to_string(m_front.Port(TlsListener::kGood)) + "/vod/av.flv",
            kTlsPort, m_dir);
    }
}

struct AnswerCase {
    const char *name;
    const char *scheme;
    std::string answer; // to the first 1537 bytes the client sends
    const char *mistake;
};

void PrintTo(const AnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class WrongSchemeAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The answer itself names the scheme: RTMP's S0 to a ClientHello (which is longer than
// C0+C1, so a server that reads C0+C1 first answers at all), a TLS alert to C0+C1.
TEST_P(WrongSchemeAnswer, IsNamedAtOnce) {
    const AnswerCase &c = GetParam();
    if (std::string(c.scheme) == "rtmps" && !RTMP_LIB::TlsAvailable())
        GTEST_SKIP() << "a build without TLS";
    ScriptedServer server;
    server.Accept().Expect(1537).Send(c.answer).ExpectEof();
    server.Start();
    const std::string dir = MakeTempDir("kelvane-wrong-scheme-");
    ASSERT_FALSE(dir.empty());
    ExpectWrongSchemeNamed(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.Port()) +
                               "/vod/x",
                           c.mistake, dir);
    RemoveTree(dir);
}

const AnswerCase kAnswerCases[] = {
    {"RtmpAnswerToAClientHello", "rtmps", Hex("03") + std::string(3072, 's'), kPlainRtmpPort},
    {"TlsAlertToTheRtmpHandshake", "rtmp", Hex("15 03 03 00 02 02 28"), kTlsPort},
    {"TlsHandshakeRecordToTheRtmpHandshake", "rtmp", Hex("16 03 03 00 04 0e 00 00 00"), kTlsPort},
};

INSTANTIATE_TEST_SUITE_P(Rtmps, WrongSchemeAnswer, ::testing::ValuesIn(kAnswerCases),
                         [](const auto &info) { return std::string(info.param.name); });

class SilentPort : public ::testing::TestWithParam<const char *> {};

// A server that accepts and never answers is given the handshake wait (10 s), not the
// media time-out.
TEST_P(SilentPort, HandshakeWaitBoundsIt) {
    FaultProxy silent;
    ASSERT_TRUE(silent.StartSilent()) << silent.Error();
    const auto start = std::chrono::steady_clock::now();
    RunResult r = ktest::Run(
        {KELVANE_BIN, "-r",
         std::string(GetParam()) + "://127.0.0.1:" + std::to_string(silent.Port()) + "/vod/x", "-o",
         "/dev/null", "--timeout", "120"},
        seconds(100));
    ASSERT_TRUE(r.finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(40));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, ", handshake not done within 10 s, giving up\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\nDownload failed: could not connect\n")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Rtmps, SilentPort, ::testing::Values("rtmp", "rtmps"),
                         [](const auto &info) { return std::string(info.param); });

// node-media-server 2.7.4 serves rtmps itself (node's TLS). Two recordings of one live
// stream, one over each port, both waiting before the publisher starts, are the same tag
// for tag.
TEST(RtmpsNms, LiveRecordingOverTlsEqualsThePlainOne) {
    KTEST_NEED_PEER(FindPeer("ffmpeg"));
    KTEST_NEED_PEER(FindPeer("openssl"));
    KTEST_NEED_PEER(FindNodeMediaServer("2.7.4"));
    const TestCertificates &certs = TestCerts();
    ASSERT_TRUE(certs.ok) << certs.error;
    const MediaSet &media = TestMedia();
    ASSERT_TRUE(media.ok) << media.error;
    NmsOptions o;
    o.version = "2.7.4";
    o.tlsCert = certs.Cert("good");
    o.tlsKey = certs.Key("good");
    NodeMediaServer nms;
    ASSERT_TRUE(nms.Start(o)) << nms.Error();
    const std::string dir = MakeTempDir("kelvane-rtmps-nms-");
    ASSERT_FALSE(dir.empty());

    // Both recorders get the same live options, so the transport is the only thing that differs
    // between them.
    const std::vector<std::string> live = {"--live", "--live-wait", "1"};
    Process plain, tls;
    std::vector<std::string> plainArgs = {KELVANE_BIN, "-r", nms.LiveUrl("live", "tls"), "-o",
                                          dir + "/plain.flv"};
    std::vector<std::string> tlsArgs = {KELVANE_BIN,
                                        "-r",
                                        "rtmps://localhost:" + std::to_string(nms.TlsPort()) +
                                            "/live/tls",
                                        "-o",
                                        dir + "/tls.flv",
                                        "--cafile",
                                        certs.caFile};
    plainArgs.insert(plainArgs.end(), live.begin(), live.end());
    tlsArgs.insert(tlsArgs.end(), live.begin(), live.end());
    ASSERT_TRUE(plain.Start(plainArgs));
    ASSERT_TRUE(tls.Start(tlsArgs));
    // Both wait as players of a stream not yet published.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Counts the log's "Stream not found" entries, searching on from one past the last hit. With
    // hits at 10 and 50 it returns 2, which is taken as one entry for each player.
    auto waiting = [&nms] {
        const std::string log = nms.Log();
        size_t n = 0;
        for (size_t at = log.find("Stream not found"); at != std::string::npos;
             at = log.find("Stream not found", at + 1))
            n++;
        return n;
    };
    while (waiting() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    // Fewer than 2 means the deadline passed. The publisher must not start before both players
    // wait: one that joined late would miss the first tags, and the recordings would differ for a
    // reason unrelated to TLS.
    ASSERT_EQ(waiting(), 2u) << nms.Log() << tls.Stderr();

    Process publisher;
    ASSERT_TRUE(StartPausingPublisher(publisher, media.avFlv, nms.LiveUrl("live", "tls"), 3, 0, 1));
    ASSERT_TRUE(publisher.Wait(seconds(15)));
    ASSERT_TRUE(plain.Wait(seconds(6))) << plain.Stderr();
    ASSERT_TRUE(tls.Wait(seconds(6))) << tls.Stderr();
    EXPECT_EQ(plain.ExitCode(), 0) << plain.Stderr();
    EXPECT_EQ(tls.ExitCode(), 0) << tls.Stderr();
    FlvFile a = ReadFlvFile(dir + "/plain.flv");
    FlvFile b = ReadFlvFile(dir + "/tls.flv");
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    // Guards against two recordings that are equal only because both are nearly empty.
    EXPECT_GT(MediaTags(a).size(), 50u);
    EXPECT_EQ(FirstDifference(MediaTags(b), MediaTags(a)), -1);
    RemoveTree(dir);
}

// The bytes-read reports count RTMP bytes, not TLS records: the scripted server behind
// the TLS front gets reports that fit the very RTMP stream a plain connection reads.
// 2 MiB of video in 64 KiB frames, in chunks of chunkSize: above 32 KiB a chunk's
// payload is received straight into the message body.
struct ReportedStream {
    std::string media; // what follows the play reply
    // Where each chunk of the frames ends, counted from the end of the first media
    // message (the count runs while playing).
    std::vector<uint32_t> chunkEnds;
    bool laidOut = true; // the chunk ends add up to the bytes built
};

ReportedStream TwoMegabytes(int chunkSize) {
    ReportedStream s;
    if (chunkSize != download_test::kServerChunkSize)
        s.media += ChunkSizeMessage((uint32_t)chunkSize);
    s.media += Message(0, 7, 0, kVideo, 1, download_test::Keyframe(0), chunkSize);
    const size_t countFrom = s.media.size();
    const size_t continuation = ChunkHeader(3, 7, 0, 0, 0, 0).size();
    for (uint32_t i = 1; i <= 32; i++) {
        const std::string body = Hex("27 01 00 00 00") + std::string(65536, (char)i);
        const std::string message = Message(0, 7, i * 40, kVideo, 1, body, chunkSize);
        size_t at = s.media.size() - countFrom +
                    ChunkHeader(0, 7, i * 40, (uint32_t)body.size(), kVideo, 1).size();
        for (size_t left = body.size(); left > 0;) {
            const size_t n = std::min(left, (size_t)chunkSize);
            at += n;
            left -= n;
            s.chunkEnds.push_back((uint32_t)at);
            if (left > 0)
                at += continuation;
        }
        s.media += message;
        s.laidOut = s.laidOut && at == s.media.size() - countFrom;
    }
    return s;
}

// A report goes out once more than an interval was read since the last one, at the
// latest when the chunk that took the count past it is in; it may go out earlier, while
// that chunk is still arriving, with the count at that moment. Whatever the arrival,
// then: each report lies above the last by more than an interval and no further than
// the end of that chunk, and the stream ends no more than an interval past the last report.
std::string ReportsFault(const std::vector<uint32_t> &reports, const ReportedStream &s) {
    uint64_t last = 0;
    for (size_t k = 0; k < reports.size(); k++) {
        const uint64_t passed = last + kBytesReadReportInterval;
        const auto chunkEnd = std::upper_bound(s.chunkEnds.begin(), s.chunkEnds.end(), passed);
        if (chunkEnd == s.chunkEnds.end())
            return "report " + std::to_string(k + 1) + " (" + std::to_string(reports[k]) +
                   ") with less than an interval read since " + std::to_string(last);
        if (reports[k] <= passed || reports[k] > *chunkEnd)
            return "report " + std::to_string(k + 1) + " is " + std::to_string(reports[k]) +
                   ", not in (" + std::to_string(passed) + ", " + std::to_string(*chunkEnd) + "]";
        last = reports[k];
    }
    if (s.chunkEnds.back() - last > kBytesReadReportInterval)
        return "no report since " + std::to_string(last) + " of " +
               std::to_string(s.chunkEnds.back());
    return "";
}

// How many reports the stream gets when each goes out as early (or as late) as it may.
size_t ReportCount(const ReportedStream &s, bool early) {
    size_t count = 0;
    uint64_t last = 0;
    while (true) {
        const uint64_t passed = last + kBytesReadReportInterval;
        const auto chunkEnd = std::upper_bound(s.chunkEnds.begin(), s.chunkEnds.end(), passed);
        if (chunkEnd == s.chunkEnds.end())
            return count;
        last = early ? passed + 1 : *chunkEnd;
        count++;
    }
}

void ScriptReportedStream(ScriptedServer &server, const ReportedStream &s, size_t reports) {
    // The front closes both ways once the server half-closes: the end waits for the
    // reports.
    download_test::PlayUpToMedia(server).Send(s.media);
    for (size_t i = 0; i < reports; i++)
        server.ReadUntilMessage(kBytesRead);
    EndPlay(server);
}

TEST(RtmpsReports, ReportsAndFileAreThoseOfAPlainConnection) {
    KTEST_NEED_PEER(FindPeer("nginx"));
    KTEST_NEED_PEER(FindNginxRtmpModule());
    KTEST_NEED_PEER(FindNginxStreamModule());
    KTEST_NEED_PEER(FindPeer("openssl"));
    const std::string dir = MakeTempDir("kelvane-rtmps-reports-");
    ASSERT_FALSE(dir.empty());
    for (int chunkSize : {4096, 65536}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize));
        const ReportedStream stream = TwoMegabytes(chunkSize);
        ASSERT_TRUE(stream.laidOut);
        // The stream is laid out so that the number of reports does not depend on when
        // each goes out: the script waits for them all.
        const size_t reports = ReportCount(stream, false);
        ASSERT_EQ(ReportCount(stream, true), reports);
        ASSERT_EQ(reports, 3u);
        TlsFront front;
        ASSERT_EQ(front.Missing(), "");
        ScriptedServer plainServer, tlsServer;
        ScriptReportedStream(plainServer, stream, reports);
        ScriptReportedStream(tlsServer, stream, reports);
        NginxOptions o;
        o.mainTop = front.ModuleLine();
        o.mainBlocks = front.StreamBlock(tlsServer.Port());
        NginxServer nginx;
        ASSERT_TRUE(nginx.Start(o)) << nginx.Error();
        plainServer.Start();
        tlsServer.Start();

        RunResult plain = ktest::Run(
            {KELVANE_BIN, "-r", plainServer.Url("vod/x"), "-o", dir + "/plain.flv"}, kRunLimit);
        RunResult tls = ktest::Run({KELVANE_BIN, "-r", front.Url(TlsListener::kGood, "vod/x"), "-o",
                                    dir + "/tls.flv", "--cafile", TestCerts().caFile},
                                   kRunLimit);
        ASSERT_TRUE(plainServer.Wait(kRunLimit)) << plainServer.Error() << plain.err;
        ASSERT_TRUE(tlsServer.Wait(kRunLimit)) << tlsServer.Error() << tls.err;
        EXPECT_EQ(plain.exitCode, 0) << plain.err;
        EXPECT_EQ(tls.exitCode, 0) << tls.err;
        const std::vector<uint32_t> plainReports = BytesReadReports(plainServer.Connection(0));
        const std::vector<uint32_t> tlsReports = BytesReadReports(tlsServer.Connection(0));
        EXPECT_EQ(plainReports.size(), reports);
        EXPECT_EQ(tlsReports.size(), reports);
        EXPECT_EQ(ReportsFault(plainReports, stream), "");
        EXPECT_EQ(ReportsFault(tlsReports, stream), "") << tls.err;
        const std::string file = ReadFile(dir + "/plain.flv");
        EXPECT_GT(file.size(), 2u * 1024 * 1024);
        EXPECT_TRUE(ReadFile(dir + "/tls.flv") == file) << "the files differ";
    }
    RemoveTree(dir);
}

} // namespace
