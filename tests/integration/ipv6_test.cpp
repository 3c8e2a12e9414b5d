// IPv6: the address loop that carries a connect from a refusing address to the next,
// a host name with addresses of both families, and a download from nginx on [::1] by a
// bracketed URL, tag for tag the same as over 127.0.0.1.

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/ipv6_loopback.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/play_script.h"
#include "support/process.h"
#include "support/session_harness.h"

namespace {

using namespace ktest;
using RTMP_LIB::CRTMP;

// How an address shows in the log.
std::string AddressText(LoopbackFamily family, int port) {
    return (family == kIpv6Loopback ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

// A resolved list built by hand, in the order given.
class AddressList {
  public:
    // Drops the entries built by an earlier Head(), because growing m_addresses can move its
    // elements and leave every ai_addr dangling. A pointer got from Head() is therefore dead after
    // the next Add().
    void Add(LoopbackFamily family, int port) {
        m_addresses.push_back(Loopback(family, port));
        m_entries.clear();
    }
    // Rebuilds the whole chain on each call and returns its first entry, or null for an empty
    // list. The object owns both the entries and the addresses they point into, so the result must
    // not go to freeaddrinfo and must not outlive the list.
    const addrinfo *Head() {
        // Sized in full before the loop: ai_next takes the address of the element after the
        // current one, which must already exist and must not move later.
        m_entries.assign(m_addresses.size(), addrinfo{});
        for (size_t i = 0; i < m_addresses.size(); i++) {
            addrinfo &e = m_entries[i];
            e.ai_family = m_addresses[i].address.ss_family;
            e.ai_socktype = SOCK_STREAM;
            e.ai_protocol = IPPROTO_TCP;
            e.ai_addr = (sockaddr *)&m_addresses[i].address;
            e.ai_addrlen = m_addresses[i].length;
            e.ai_next = i + 1 < m_addresses.size() ? &m_entries[i + 1] : nullptr;
        }
        return m_entries.empty() ? nullptr : &m_entries[0];
    }

  private:
    std::vector<LoopbackAddress> m_addresses;
    std::vector<addrinfo> m_entries;
};

// The port the session's socket is connected to; 0 when it is not.
int PeerPort(const CRTMP &rtmp) {
    // sockaddr_storage has room for either family, so the family is read first and picks the cast.
    // Both port fields are in network byte order, hence ntohs.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (rtmp.m_socket == 0 || getpeername(rtmp.m_socket, (sockaddr *)&peer, &len) != 0)
        return 0;
    if (peer.ss_family == AF_INET6)
        return ntohs(((const sockaddr_in6 *)&peer)->sin6_port);
    return ntohs(((const sockaddr_in *)&peer)->sin_port);
}

// The start of the line expected for each refused address; 111 is ECONNREFUSED on Linux.
// RunLoopRow and the localhost test append AddressText to it.
const char *const kRefused = "Connect, failed to connect socket. Error: 111 (Connection refused), "
                             "address ";

struct LoopRow {
    const char *name;
    std::vector<LoopbackFamily> refusing; // tried first, in this order
    bool listening;                       // then one that listens
    // Also used when `listening` is false, since RunLoopRow opens its Listener in every row and
    // then just leaves it out of the list.
    LoopbackFamily listenFamily;
};

// Every refusing address but the last one tried is a warning; the last is an error only
// when nothing answered after it.
void RunLoopRow(const LoopRow &row) {
    SCOPED_TRACE(row.name);
    Listener server(row.listenFamily);
    ASSERT_NE(server.Port(), 0);
    AddressList list;
    std::vector<std::string> want;
    for (size_t i = 0; i < row.refusing.size(); i++) {
        // The row holds only while nothing listens on this port up to the connect below.
        const int port = FreePort(row.refusing[i]);
        ASSERT_NE(port, 0);
        list.Add(row.refusing[i], port);
        // With two refusing addresses and no listener, i = 0 gives 1 == 2, so a warning, and i = 1
        // gives 2 == 2, so the error. With a listener to follow, both are warnings.
        const bool last = i + 1 == row.refusing.size() && !row.listening;
        want.push_back(std::string(last ? "ERROR: " : "WARNING: ") + kRefused +
                       AddressText(row.refusing[i], port));
    }
    if (row.listening)
        list.Add(row.listenFamily, server.Port());

    LogCapture log;
    CRTMP rtmp;
    // ConnectToAddresses is called directly here, so the test sets the time-out and the last media
    // time itself.
    rtmp.m_nTimeout = 5;
    rtmp.m_nLastMediaMs = CRTMP::MonotonicMs();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rtmp.ConnectToAddresses(list.Head()), row.listening);
    // The bound is below the 5 s time-out, so a refusal that waited for the time-out before moving
    // on would fail the row.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Compares the whole log, order included: one line for each refusal and nothing else. For
    // "listening first" the expected log is empty.
    EXPECT_EQ(log.Lines(), want);
    if (row.listening) {
        // A true result alone would not show which address answered; the peer's port does.
        EXPECT_EQ(PeerPort(rtmp), server.Port());
        EXPECT_EQ(rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kNone);
    } else {
        EXPECT_FALSE(rtmp.IsConnected());
        EXPECT_EQ(rtmp.m_outcome.end, RTMP_LIB::SessionEnd::kSocketError);
        EXPECT_EQ(rtmp.m_outcome.nErrno, ECONNREFUSED);
    }
}

TEST(AddressLoop, ARefusedAddressHandsOverToTheNext) {
    const LoopRow rows[] = {
        {"refused, then listening", {kIpv4Loopback}, true, kIpv4Loopback},
        {"two refused, then listening", {kIpv4Loopback, kIpv4Loopback}, true, kIpv4Loopback},
        {"listening first", {}, true, kIpv4Loopback},
        {"every address refused", {kIpv4Loopback, kIpv4Loopback}, false, kIpv4Loopback},
    };
    for (const LoopRow &row : rows)
        RunLoopRow(row);
}

// The families mixed, as a host with both kinds of addresses resolves.
TEST(AddressLoop, OneFamilyRefusedTheOtherListening) {
    KTEST_NEED_IPV6_LOOPBACK();
    const LoopRow rows[] = {
        {"IPv6 refused, IPv4 listening", {kIpv6Loopback}, true, kIpv4Loopback},
        {"IPv4 refused, IPv6 listening", {kIpv4Loopback}, true, kIpv6Loopback},
        {"both refused", {kIpv6Loopback, kIpv4Loopback}, false, kIpv4Loopback},
    };
    for (const LoopRow &row : rows)
        RunLoopRow(row);
}

// localhost's addresses in the resolver's order.
std::vector<int> LocalhostFamilies() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the resolver from listing an address again for datagram and
    // raw sockets, which would inflate the count the caller checks.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    std::vector<int> families;
    // A failed lookup gives an empty vector, which the caller's size check turns into a skip.
    if (getaddrinfo("localhost", "1935", &hints, &list) != 0)
        return families;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next)
        families.push_back(a->ai_family);
    freeaddrinfo(list);
    return families;
}

// Where /etc/hosts gives localhost both ::1 and 127.0.0.1, ::1 comes first; a server on
// 127.0.0.1 alone is reached through the refusal of ::1, the whole way to connect.
TEST(AddressLoop, LocalhostReachesAnIpv4OnlyServerThroughIpv6) {
    KTEST_NEED_IPV6_LOOPBACK();
    const std::vector<int> families = LocalhostFamilies();
    // Only the first and last entries are checked, so further addresses may stand between them.
    if (families.size() < 2 || families[0] != AF_INET6 || families.back() != AF_INET)
        GTEST_SKIP() << "localhost does not resolve to ::1 first and to 127.0.0.1 after it here "
                        "(see /etc/hosts)";
    ScriptedSession s;
    // The script is laid down before Start() sets the server going.
    UpToConnect(s.server);
    s.server.Start();
    ConnectParams p;
    EXPECT_TRUE(s.rtmp.Connect(0, "localhost", s.server.Port(), p.playpath, p.tcUrl, p.swfUrl,
                               p.pageUrl, p.app, p.auth, p.flashVer, p.seekTime, p.live,
                               p.timeout));
    ASSERT_TRUE(s.server.Wait(kScriptWait)) << s.server.Error();
    // Looks for one line rather than comparing the whole log as RunLoopRow does, since a full
    // connect may log more. The refused address carries the server's own port, as one port number
    // serves all of localhost's addresses.
    EXPECT_TRUE(s.log.HasLine("WARNING", kRefused + AddressText(kIpv6Loopback, s.server.Port())))
        << s.log.Text();
    EXPECT_EQ(s.rtmp.m_vecMethodCalls, std::vector<std::string>{"connect"});
}

// nginx on 127.0.0.1 and [::1] at one port: the same file by either address.
class Ipv6Download : public NginxMediaTest {
  protected:
    void SetUp() override {
        NginxMediaTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check the code below would go on to use m_media.
        if (IsSkipped() || HasFatalFailure())
            return;
        KTEST_NEED_IPV6_LOOPBACK();
        NginxOptions o;
        o.vodDir = m_media->dir;
        o.alsoIpv6 = true;
        ASSERT_TRUE(StartNginx(o));
    }

    // Runs the tool with `source` appended to the common arguments. The 60 s limit on the process
    // is well above the tool's own 10 s time-out, so the tool can give up and report first.
    RunResult Download(std::vector<std::string> source, const std::string &out) {
        std::vector<std::string> args = {KELVANE_BIN, "--timeout", "10", "-o", out};
        args.insert(args.end(), source.begin(), source.end());
        return ktest::Run(args, std::chrono::seconds(60));
    }
};

// Each row fetches one file twice, by its IPv6 form and by the plain URL, and compares the two
// recordings.
TEST_F(Ipv6Download, BracketedUrlGivesTheSameTagsAsIpv4) {
    const std::string port = std::to_string(Nginx().Port());
    const struct {
        const char *name;
        std::vector<std::string> source;
        std::string plain;
    } rows[] = {
        {"bracketed url", {"-r", Nginx().Ipv6VodUrl("av.flv")}, Nginx().VodUrl("av.flv")},
        {"mp4, url standing alone",
         {Nginx().Ipv6VodUrl("mp4:av.mp4")},
         Nginx().VodUrl("mp4:av.mp4")},
        {"--host in brackets",
         {"--host", "[::1]", "--port", port, "--app", "vod", "--playpath", "av"},
         Nginx().VodUrl("av.flv")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RunResult v6 = Download(row.source, Path("v6.flv"));
        ASSERT_TRUE(v6.finished);
        EXPECT_EQ(v6.exitCode, 0) << v6.err;
        // The brackets must survive into the tcUrl, whichever way the host was given. The newline
        // at the end of the pattern makes sure nothing follows the app name.
        EXPECT_NE(v6.err.find("DEBUG: tcUrl    : rtmp://[::1]:" + port + "/vod\n"),
                  std::string::npos)
            << v6.err;
        RunResult v4 = Download({"-r", row.plain}, Path("v4.flv"));
        ASSERT_TRUE(v4.finished);
        EXPECT_EQ(v4.exitCode, 0) << v4.err;

        FlvFile got = ReadFlvFile(Path("v6.flv"));
        FlvFile plain = ReadFlvFile(Path("v4.flv"));
        ASSERT_TRUE(got.ok) << got.error;
        ASSERT_TRUE(plain.ok) << plain.error;
        // Two empty tag lists would compare as equal, so the reference must hold media before the
        // comparison means anything.
        ASSERT_FALSE(MediaTags(plain).empty());
        EXPECT_EQ(got.flags, plain.flags);
        // -1 stands for no difference; another value fails the row.
        EXPECT_EQ(FirstDifference(MediaTags(got), MediaTags(plain)), -1);
    }
}

} // namespace
