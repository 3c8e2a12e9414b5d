// URL splitting: every row with its results and every line it logs.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tool/parseurl.h"

namespace {

// Initial values of the out-parameters; a result equal to them was not written.
constexpr int kProtocolUnset = -7;
constexpr unsigned int kPortUnset = 4444;
const char *const kUnset = "<unset>";

using Lines = std::vector<std::string>;

struct UrlRow {
    std::string url;
    bool ok;
    int protocol;
    std::string host; // kUnset: not written
    unsigned int port;
    std::string app;
    std::string playpath;
    Lines lines;
};

std::string D(const std::string &text) {
    return "DEBUG: " + text;
}

std::vector<UrlRow> Rows() {
    const std::string host250(250, 'h');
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

std::string Result(const char *value) {
    return value == nullptr ? kUnset : value;
}

TEST(ParseUrl, Table) {
    for (const UrlRow &row : Rows()) {
        SCOPED_TRACE(row.url);
        std::vector<char> url(row.url.begin(), row.url.end());
        url.push_back('\0');
        int protocol = kProtocolUnset;
        char *host = nullptr;
        unsigned int port = kPortUnset;
        char *playpath = nullptr;
        char *app = nullptr;

        ktest::LogCapture log;
        const bool ok = ParseUrl(url.data(), &protocol, &host, &port, &playpath, &app);
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(protocol, row.protocol);
        EXPECT_EQ(Result(host), row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(Result(app), row.app);
        EXPECT_EQ(Result(playpath), row.playpath);
        EXPECT_EQ(log.Lines(), row.lines);
        free(host);
        free(app);
        free(playpath);
    }
}

TEST(ParseUrl, Str2lowerStopsAtTheEndOfShortText) {
    char mixed[] = "RtMp://X";
    char *lower = str2lower(mixed, 6);
    EXPECT_STREQ(lower, "rtmp:/");
    free(lower);
    char shorter[] = "AB";
    lower = str2lower(shorter, 6);
    EXPECT_STREQ(lower, "ab");
    free(lower);
}

TEST(ParseUrl, Hex2bin) {
    struct Row {
        const char *text;
        int result;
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
        std::string copy = row.text;
        char *out = (char *)"untouched";
        const int n = hex2bin(&copy[0], &out);
        EXPECT_EQ(n, row.result);
        if (n > 0) {
            EXPECT_EQ(std::string(out, n), row.bytes);
        }
        if (n == -1) {
            EXPECT_EQ(out, nullptr);
        }
        if (copy.size() % 2 != 0) {
            EXPECT_STREQ(out, "untouched");
        }
        if (n >= 0 && copy.size() % 2 == 0)
            free(out);
    }
    char *out = nullptr;
    EXPECT_EQ(hex2bin(nullptr, &out), 0);
    EXPECT_EQ(hex2bin((char *)"00", nullptr), 0);
}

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
