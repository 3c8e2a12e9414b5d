// URL splitting: every row with its results and every line it logs.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tool/parseurl.h"

namespace {

// Initial values of the out-parameters; a result equal to them was not written.
constexpr int kProtocolUnset = -7;
// No row expects 4444 as a parsed port, so it can stand for "left alone". That matters because a
// URL without a port must not touch the caller's value, while an empty, zero or non-numeric one
// ("host:", "h:0", "h:abc") must write 1935. A row giving 4444 in its URL would blur the two.
constexpr unsigned int kPortUnset = 4444;
const char *const kUnset = "<unset>";

using Lines = std::vector<std::string>;

// One URL with all that ParseUrl must return, write and log for it. The rows fill the fields by
// position, so a new field belongs at the end, with a default, or every row has to change.
struct UrlRow {
    std::string url;
    // True does not mean complete: a missing app, a missing play path, a port that is too long or
    // a host over the limit are logged while the result stays true. False is for a URL without
    // "://", one without a host, and a malformed IPv6 host.
    bool ok;
    int protocol;
    std::string host; // kUnset: not written
    // "host:123456" expects kPortUnset and not 1935: a port of more than five characters is passed
    // over, not replaced by the default.
    unsigned int port;
    // The row holds app before playpath, but ParseUrl takes the play path pointer first. Both are
    // strings, so the compiler would not notice a swap.
    std::string app;
    std::string playpath;
    // Compared as a whole: order, prefixes, padding before the colon and empty lines all count,
    // and an extra line fails the row.
    Lines lines;
    bool malformed = false; // refused as a usage error
};

// Adds the prefix a captured debug line starts with. Warnings and errors are written out in full
// in the rows, which makes them stand out from the normal trace.
std::string D(const std::string &text) {
    return "DEBUG: " + text;
}

// The app takes up to two path segments and the rest is the play path: "/a/b/c/d.flv" gives "a/b"
// and "c/d". A final ".flv" is cut off, ".mp4" and ".f4v" stay and gain "mp4:" unless it is there
// already, and the match is case-sensitive, so "file.MP4" passes unchanged. With "slist=" the app
// keeps the whole query and the play path is the value up to the next '&'.
std::vector<UrlRow> Rows() {
    // 250 characters plus ":1234" make 255, the longest host-and-port text accepted. The port
    // counts towards the limit, so this length must change together with the port in its row.
    const std::string host250(250, 'h');
    // One character over the limit without any port. The host then stays unwritten, yet the app
    // and play path are still parsed and the call still returns true.
    const std::string host256(256, 'g');
    return {
        // The worked examples.
        {"rtmp://example/app/stream.flv",
         true,
         0,
         "example",
         kPortUnset,
         "app",
         "stream",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : example"),
          D("Parsed app     : app"), D("Parsed playpath: stream")}},
        {"RTMPE://host:1936/app/inst/path/file.mp4",
         true,
         3,
         "host",
         1936,
         "app/inst",
         "mp4:path/file.mp4",
         {D("Parsing..."), D("Parsed protocol: 3"), D("Parsed host    : host"),
          D("Parsed port    : 1936"), D("Parsed app     : app/inst"),
          D("Parsed playpath: mp4:path/file.mp4")}},
        {"rtmp://host/ondemand/mp4:video.mp4",
         true,
         0,
         "host",
         kPortUnset,
         "ondemand",
         "mp4:video.mp4",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed app     : ondemand"), D("Parsed playpath: mp4:video.mp4")}},
        {"rtmp://host/app?slist=mp4:file&x=1",
         true,
         0,
         "host",
         kPortUnset,
         "app?slist=mp4:file&x=1",
         "mp4:file",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed app     : app?slist=mp4:file&x=1"), D("Parsed playpath: mp4:file")}},
        {"rtmp://host:/app/x.f4v",
         true,
         0,
         "host",
         1935,
         "app",
         "mp4:x.f4v",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed port    : 1935"), D("Parsed app     : app"), D("Parsed playpath: mp4:x.f4v")}},
        {"rtmp://host/app/",
         true,
         0,
         "host",
         kPortUnset,
         "app",
         "",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed app     : app"), D("Parsed playpath: ")}},
        {"rtmp://host/app",
         true,
         0,
         "host",
         kPortUnset,
         "app",
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed app     : app"), "ERROR: No playpath found!", "WARNING: No playpath in URL!"}},
        {"rtmp://host:12345",
         true,
         0,
         "host",
         12345,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed port    : 12345"), "WARNING: No application or playpath in URL!"}},
        {"rtmp://host:123456/a/b",
         true,
         0,
         "host",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          "WARNING: Port number is longer than 5 characters!", D("Parsed app     : a"),
          D("Parsed playpath: b")}},
        // The warning text carries its own newline, so an empty line follows it.
        {"abc://host/app/x",
         true,
         0,
         "host",
         kPortUnset,
         "app",
         "x",
         {D("Parsing..."), "WARNING: Unknown protocol!", "", D("Parsed host    : host"),
          D("Parsed app     : app"), D("Parsed playpath: x")}},
        {"rtmp://host/app/file.flv?token=1",
         true,
         0,
         "host",
         kPortUnset,
         "app",
         "file.flv?token=1",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          D("Parsed app     : app"), D("Parsed playpath: file.flv?token=1")}},

        // IPv6 literals: the host comes without its brackets.
        {"rtmp://[::1]:1935/vod/x",
         true,
         0,
         "::1",
         1935,
         "vod",
         "x",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : ::1"),
          D("Parsed port    : 1935"), D("Parsed app     : vod"), D("Parsed playpath: x")}},
        {"rtmp://[::1]/vod/x",
         true,
         0,
         "::1",
         kPortUnset,
         "vod",
         "x",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : ::1"),
          D("Parsed app     : vod"), D("Parsed playpath: x")}},
        {"RTMPS://[2001:db8::7]:443/app/inst/clip.mp4",
         true,
         2,
         "2001:db8::7",
         443,
         "app/inst",
         "mp4:clip.mp4",
         {D("Parsing..."), D("Parsed protocol: 2"), D("Parsed host    : 2001:db8::7"),
          D("Parsed port    : 443"), D("Parsed app     : app/inst"),
          D("Parsed playpath: mp4:clip.mp4")}},
        {"rtmpe://[::ffff:192.0.2.1]:/a/b",
         true,
         3,
         "::ffff:192.0.2.1",
         1935,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 3"), D("Parsed host    : ::ffff:192.0.2.1"),
          D("Parsed port    : 1935"), D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://[fe80::1]",
         true,
         0,
         "fe80::1",
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : fe80::1"),
          "WARNING: No application or playpath in URL!"}},
        {"rtmp://[::1]:1935?x/a",
         true,
         0,
         "::1",
         1935,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : ::1"),
          D("Parsed port    : 1935"), "WARNING: No application or playpath in URL!"}},

        // Malformed IPv6 hosts: refused, only the protocol is written.
        {"rtmp://[::1/vod",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: No ']' after the IPv6 address: [::1"},
         true},
        {"rtmps://[zz]/x",
         false,
         2,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 2"),
          "ERROR: RTMP URL: Not an IPv6 address in brackets: [zz]"},
         true},
        {"rtmp://[]:1935/a/b",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: Not an IPv6 address in brackets: []"},
         true},
        {"rtmp://[127.0.0.1]/a/b",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: Not an IPv6 address in brackets: [127.0.0.1]"},
         true},
        {"rtmp://[::1]x:1935/a/b",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: Only a port may follow the IPv6 address: [::1]x:1935"},
         true},
        {"rtmp://::1/vod/x",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: An IPv6 address needs brackets: ::1"},
         true},
        {"rtmp://2001:db8::7:1935/a/b",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"),
          "ERROR: RTMP URL: An IPv6 address needs brackets: 2001:db8::7:1935"},
         true},

        // Refusals: only the protocol is written.
        {"rtmp:/host",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), "WARNING: RTMP URL: No :// in url!"}},
        {"rtmp://",
         false,
         0,
         kUnset,
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), "WARNING: No hostname in URL!"}},

        // Schemes.
        {"RTMPTE://h/a/b",
         true,
         4,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 4"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"Rtmp://h/a/b",
         true,
         0,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmpt://h/a/b",
         true,
         1,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 1"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmps://h/a/b",
         true,
         2,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 2"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmfp://h/a/b",
         true,
         5,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 5"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmpx://h/a/b",
         true,
         0,
         "h",
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), "WARNING: Unknown protocol!", "", D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        // Shorter than the six compared characters.
        {"a://b",
         true,
         0,
         "b",
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), "WARNING: Unknown protocol!", "", D("Parsed host    : b"),
          "WARNING: No application or playpath in URL!"}},

        // Ports.
        {"rtmp://h:54321/a/b",
         true,
         0,
         "h",
         54321,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed port    : 54321"), D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://h:0/a/b",
         true,
         0,
         "h",
         1935,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed port    : 1935"), D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://h:abc/a/b",
         true,
         0,
         "h",
         1935,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed port    : 1935"), D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://h:123456",
         true,
         0,
         "h",
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          "WARNING: Port number is longer than 5 characters!",
          "WARNING: No application or playpath in URL!"}},

        // Host-and-port length: 255 accepted, 256 refused and parsing goes on.
        {"rtmp://" + host250 + ":1234/a/b",
         true,
         0,
         host250,
         1234,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : " + host250),
          D("Parsed port    : 1234"), D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://" + host256 + "/a/b",
         true,
         0,
         kUnset,
         kPortUnset,
         "a",
         "b",
         {D("Parsing..."), D("Parsed protocol: 0"), "WARNING: Hostname exceeds 255 characters!",
          D("Parsed app     : a"), D("Parsed playpath: b")}},
        {"rtmp://host?x/app",
         true,
         0,
         "host",
         kPortUnset,
         kUnset,
         kUnset,
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : host"),
          "WARNING: No application or playpath in URL!"}},

        // App segments and play path rules.
        {"rtmp://h/a/b/c/d.flv",
         true,
         0,
         "h",
         kPortUnset,
         "a/b",
         "c/d",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a/b"), D("Parsed playpath: c/d")}},
        {"rtmp://h/a/.flv",
         true,
         0,
         "h",
         kPortUnset,
         "a",
         "",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: ")}},
        {"rtmp://h/a/file.MP4",
         true,
         0,
         "h",
         kPortUnset,
         "a",
         "file.MP4",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a"), D("Parsed playpath: file.MP4")}},
        {"rtmp://h/app/mp4:clip.mp4",
         true,
         0,
         "h",
         kPortUnset,
         "app",
         "mp4:clip.mp4",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : app"), D("Parsed playpath: mp4:clip.mp4")}},
        {"rtmp://h/a?slist=x/y",
         true,
         0,
         "h",
         kPortUnset,
         "a?slist=x/y",
         "x/y",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a?slist=x/y"), D("Parsed playpath: x/y")}},
        {"rtmp://h/a/b?c=1&slist=s1&t",
         true,
         0,
         "h",
         kPortUnset,
         "a/b?c=1&slist=s1&t",
         "s1",
         {D("Parsing..."), D("Parsed protocol: 0"), D("Parsed host    : h"),
          D("Parsed app     : a/b?c=1&slist=s1&t"), D("Parsed playpath: s1")}},
    };
}

// Turns an out-parameter into text that can be compared with a row. The null check is needed
// because building a std::string from a null pointer is undefined behaviour.
std::string Result(const char *value) {
    return value == nullptr ? kUnset : value;
}

// Each row gets its own out-parameters and log capture, so no result can leak into the next one.
// The checks are EXPECT and not ASSERT: after a mismatch the remaining fields are still compared,
// the strings are still freed and the later rows still run.
TEST(ParseUrl, Table) {
    // The vector returned by Rows() is a temporary that the range-for keeps alive until the loop
    // ends, so the reference stays valid.
    for (const UrlRow &row : Rows()) {
        // Puts the URL into each failure message of this pass; without it a mismatch would not
        // show which row it came from.
        SCOPED_TRACE(row.url);
        // A private, writable copy as a plain char buffer. A vector adds no terminator of its own,
        // hence the '\0' pushed on the next line.
        std::vector<char> url(row.url.begin(), row.url.end());
        url.push_back('\0');
        int protocol = kProtocolUnset;
        // The three strings must start as null: that is how Result recognises one that was not
        // written, and free accepts null, so the cleanup below needs no conditions.
        char *host = nullptr;
        unsigned int port = kPortUnset;
        char *playpath = nullptr;
        char *app = nullptr;

        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // whether the row expects true or false.
        bool malformed = !row.malformed;

        // Has to exist before the call in order to catch its first line, "Parsing...".
        ktest::LogCapture log;
        const bool ok = ParseUrl(url.data(), &protocol, &host, &port, &playpath, &app, &malformed);
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(malformed, row.malformed);
        EXPECT_EQ(protocol, row.protocol);
        EXPECT_EQ(Result(host), row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(Result(app), row.app);
        EXPECT_EQ(Result(playpath), row.playpath);
        EXPECT_EQ(log.Lines(), row.lines);
        // The caller owns all three strings, and each must be a malloc block of its own. For
        // "a?slist=x/y" the play path "x/y" may therefore not simply point into the app text, or
        // this would free an invalid pointer.
        free(host);
        free(app);
        free(playpath);
    }
}

// What a host may hold in brackets, and how a URL writes a host back.
TEST(ParseUrl, Ipv6AddressesAndTheirBrackets) {
    const struct {
        const char *host;
        bool ipv6;
        // Brackets do not depend on the address being valid: "1:2:3:4:5:6:7:8:9" has nine groups
        // and fails as IPv6 but is still bracketed, since its colons would otherwise read as a
        // port separator. "zz" and the empty host have no colon and come back as they are.
        const char *inUrl;
    } rows[] = {
        {"::1", true, "[::1]"},
        {"2001:db8::7", true, "[2001:db8::7]"},
        {"::ffff:192.0.2.1", true, "[::ffff:192.0.2.1]"},
        {"1:2:3:4:5:6:7:8", true, "[1:2:3:4:5:6:7:8]"},
        {"1:2:3:4:5:6:7:8:9", false, "[1:2:3:4:5:6:7:8:9]"},
        {"zz", false, "zz"},
        {"127.0.0.1", false, "127.0.0.1"},
        {"example.org", false, "example.org"},
        {"", false, ""},
        {"0000:0000:0000:0000:0000:ffff:255.255.255.255", true,
         "[0000:0000:0000:0000:0000:ffff:255.255.255.255]"},
    };
    // The last row has 45 characters, the longest plain IPv6 text: six groups of four digits, each
    // with a colon, make 30, and the dotted part adds 15. It guards against a length limit set too
    // low.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(IsIpv6Address(row.host, strlen(row.host)), row.ipv6);
        EXPECT_EQ(HostForUrl(row.host), row.inUrl);
    }
    // Only the given length counts: "::1" inside "[::1]".
    const char bracketed[] = "[::1]";
    // The pointer skips '[' and the length 3 leaves out ']'. The text runs on to "::1]" before its
    // terminator, so code that read up to the terminator instead of the length would fail here.
    EXPECT_TRUE(IsIpv6Address(bracketed + 1, 3));
    // Longer than any address text: refused before it is copied.
    const std::string longText = "::" + std::string(300, '1');
    // 302 characters in all, far above the 45 of the longest accepted row.
    EXPECT_FALSE(IsIpv6Address(longText.c_str(), longText.size()));
    // A null host gives empty text, the same as an empty host does.
    EXPECT_EQ(HostForUrl(nullptr), "");
}

// The number is an upper bound on the characters taken, not a promise that they exist. The result
// is a new terminated string that the caller frees.
TEST(ParseUrl, Str2lowerStopsAtTheEndOfShortText) {
    char mixed[] = "RtMp://X";
    // Six of the eight characters are taken, so "://X" is cut after its first slash, and the
    // result must still be terminated there.
    char *lower = str2lower(mixed, 6);
    EXPECT_STREQ(lower, "rtmp:/");
    free(lower);
    char shorter[] = "AB";
    // Two characters with a bound of six: copying has to end at the terminator, or it would read
    // past the three-byte array.
    lower = str2lower(shorter, 6);
    EXPECT_STREQ(lower, "ab");
    free(lower);
}

// The result is the number of bytes decoded, 0 when there is nothing to decode or the length is
// odd, and -1 for a character that is not a hex digit. What happens to the out pointer differs
// between these cases, and so does the cleanup.
TEST(ParseUrl, Hex2bin) {
    struct Row {
        const char *text;
        int result;
        // A std::string because decoded data may contain zero bytes. The first row passes the
        // length 3 explicitly, as its first byte is zero and a bare literal would end up empty.
        std::string bytes;
    } rows[] = {
        {"00ff7A", 3, std::string("\x00\xff\x7a", 3)},
        {"ABcd", 2, "\xab\xcd"},
        {"", 0, ""},
        {"abc", 0, ""},   // odd length: *out untouched
        {"0g12", -1, ""}, // *out null
        {"12 3", -1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // hex2bin takes a non-const pointer, so it gets a writable copy. &copy[0] is valid for the
        // empty row too, where it points at the terminator.
        std::string copy = row.text;
        // A recognisable start value that shows whether the pointer was replaced. It points to a
        // literal, so it must be neither written through nor freed.
        char *out = (char *)"untouched";
        const int n = hex2bin(&copy[0], &out);
        EXPECT_EQ(n, row.result);
        // The bytes are read by count, because they are raw data and may hold zeros. A result of 0
        // is skipped: for "abc" the pointer still leads to the marker text.
        if (n > 0) {
            EXPECT_EQ(std::string(out, n), row.bytes);
        }
        // For "0g12" a valid digit comes before the bad one, and still no partial buffer may be
        // handed back.
        if (n == -1) {
            EXPECT_EQ(out, nullptr);
        }
        if (copy.size() % 2 != 0) {
            EXPECT_STREQ(out, "untouched");
        }
        // A result of 0 alone does not settle ownership. For "" the pointer was replaced and may
        // be freed, while for "abc" it is still the literal, and freeing that would be undefined
        // behaviour. The even length separates the two.
        if (n >= 0 && copy.size() % 2 == 0)
            free(out);
    }
    // A null text or a null out pointer counts as nothing to decode: the result is 0, not the -1
    // kept for bad digits.
    char *out = nullptr;
    EXPECT_EQ(hex2bin(nullptr, &out), 0);
    EXPECT_EQ(hex2bin((char *)"00", nullptr), 0);
}

// Only lowercase letters count as digits here, so 'A' gives -1. Since hex2bin accepts "7A" and
// "ABcd", the case has to be dealt with outside this function. 'g' checks the first letter past
// the range, and '\0' that a terminator is not taken for a digit.
TEST(ParseUrl, Chr2hex) {
    EXPECT_EQ(chr2hex('0'), 0);
    EXPECT_EQ(chr2hex('9'), 9);
    EXPECT_EQ(chr2hex('a'), 10);
    EXPECT_EQ(chr2hex('f'), 15);
    EXPECT_EQ(chr2hex('A'), -1);
    EXPECT_EQ(chr2hex('g'), -1);
    EXPECT_EQ(chr2hex('\0'), -1);
}

} // namespace
