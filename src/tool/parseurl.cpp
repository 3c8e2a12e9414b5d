#include "tool/parseurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

// A host-and-port part longer than this is refused (the host stays unset).
constexpr size_t kMaxHostAndPortLength = 255;
// A port text longer than this is refused (the port stays unset).
constexpr size_t kMaxPortLength = 5;
// RTMP's registered port, also used for an empty or zero port text.
constexpr unsigned int kDefaultPort = 1935;
// Only this many scheme characters are ever compared.
constexpr int kSchemeCompareLength = 6;
// The longest IPv6 address text ("ffff:...:255.255.255.255"), without the terminator.
constexpr size_t kMaxIpv6TextLength = INET6_ADDRSTRLEN - 1;

// Everything ParseUrl found, written to the caller's out-parameters only when parsing
// succeeds, so a refused URL leaves them as they were.
struct UrlParts {
    char *host = nullptr;
    bool hasPort = false;
    unsigned int port = 0;
    char *app = nullptr;
    char *playpath = nullptr;

    void Discard() {
        free(host);
        free(app);
        free(playpath);
        host = app = playpath = nullptr;
    }
    bool Commit(char **outHost, unsigned int *outPort, char **outPlaypath, char **outApp) {
        if (host != nullptr)
            *outHost = host;
        if (hasPort)
            *outPort = port;
        if (app != nullptr)
            *outApp = app;
        if (playpath != nullptr)
            *outPlaypath = playpath;
        return true;
    }
};

char *CopyText(const char *text, size_t len) {
    char *copy = (char *)malloc(len + 1);
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

size_t FindChar(const char *text, size_t len, char c) {
    const char *p = (const char *)memchr(text, c, len);
    return p == nullptr ? len : (size_t)(p - text);
}

bool EndsWith(const char *text, size_t len, const char *tail) {
    size_t n = strlen(tail);
    return len >= n && memcmp(text + len - n, tail, n) == 0;
}

// Protocol number for the scheme of n characters, or -1 when it is not known.
int SchemeProtocol(const char *lower, size_t n) {
    if (n == 4 && strncmp(lower, "rtmp", 4) == 0)
        return 0;
    if (n == 5) {
        static const char *const kFive[] = {"rtmpt", "rtmps", "rtmpe", nullptr, "rtmfp"};
        for (int i = 0; i < 5; i++)
            if (kFive[i] != nullptr && strncmp(lower, kFive[i], 5) == 0)
                return i + 1;
    }
    if (n == 6 && strncmp(lower, "rtmpte", 6) == 0)
        return 4;
    return -1;
}

// The play path from T (the text after the app: empty, "/..." or "?..."). Returns
// false when memory runs out; leaves *playpath null when there is none.
bool ParsePlaypath(const char *t, char **playpath) {
    const char *slist = strstr(t, "slist=");
    if (t[0] == '?' && slist != nullptr) {
        const char *start = slist + strlen("slist=");
        *playpath = CopyText(start, strcspn(start, "&"));
        if (*playpath == nullptr)
            return false;
        Log(LOG_LEVEL_DEBUG, "Parsed playpath: %s", *playpath);
        return true;
    }
    if (t[0] == '\0') {
        Log(LOG_LEVEL_ERROR, "No playpath found!");
        Log(LOG_LEVEL_WARNING, "No playpath in URL!");
        return true;
    }
    const char *path = t + 1;
    size_t len = strlen(path);
    bool addMp4Prefix = false;
    if (len >= 4) {
        if (EndsWith(path, len, ".f4v") || EndsWith(path, len, ".mp4"))
            addMp4Prefix = true;
        else if (EndsWith(path, len, ".flv"))
            len -= 4;
    }
    if (addMp4Prefix && strncmp(path, "mp4:", 4) != 0) {
        *playpath = (char *)malloc(len + 5);
        if (*playpath == nullptr)
            return false;
        memcpy(*playpath, "mp4:", 4);
        memcpy(*playpath + 4, path, len);
        (*playpath)[len + 4] = '\0';
    } else {
        *playpath = CopyText(path, len);
        if (*playpath == nullptr)
            return false;
    }
    Log(LOG_LEVEL_DEBUG, "Parsed playpath: %s", *playpath);
    return true;
}

// App and play path from A, the text after the '/' that ends the host part.
bool ParseAppAndPlaypath(const char *a, UrlParts &parts) {
    const size_t m = strlen(a);
    const size_t q = FindChar(a, m, '?');
    size_t p;
    if (q < m && strstr(a, "slist=") != nullptr) {
        p = q;
        parts.app = CopyText(a, m);
    } else if (strncmp(a, "ondemand/", 9) == 0) {
        p = 8;
        parts.app = CopyText(a, 8);
    } else {
        const size_t s1 = FindChar(a, m, '/');
        const size_t s2 = s1 < m ? s1 + 1 + FindChar(a + s1 + 1, m - s1 - 1, '/') : m;
        p = s2 < m ? s2 : s1;
        parts.app = CopyText(a, p);
    }
    if (parts.app == nullptr)
        return false;
    Log(LOG_LEVEL_DEBUG, "Parsed app     : %s", parts.app);
    return ParsePlaypath(a + p, &parts.playpath);
}

enum class HostResult { kParsed, kNoMemory, kMalformed };

// Where the host and the port lie in the host-and-port part (its first e characters):
// the host's first character and length, and the ':' before the port (e: no port).
struct HostSpan {
    size_t start;
    size_t length;
    size_t colon;
};

// A host is a name, an IPv4 address up to the first ':', or an IPv6 address in brackets,
// which only a port may follow. An IPv6 address without brackets cannot be told from its
// port, so it is refused rather than cut at its first ':'. False (logged) when refused.
bool FindHost(const char *r, size_t e, HostSpan &span) {
    if (r[0] != '[') {
        const size_t c = FindChar(r, e, ':');
        if (c < e && FindChar(r + c + 1, e - c - 1, ':') < e - c - 1) {
            Log(LOG_LEVEL_ERROR, "RTMP URL: An IPv6 address needs brackets: %.*s", (int)e, r);
            return false;
        }
        span = {0, c, c};
        return true;
    }
    const size_t close = FindChar(r, e, ']');
    if (close == e) {
        Log(LOG_LEVEL_ERROR, "RTMP URL: No ']' after the IPv6 address: %.*s", (int)e, r);
        return false;
    }
    if (!IsIpv6Address(r + 1, close - 1)) {
        Log(LOG_LEVEL_ERROR, "RTMP URL: Not an IPv6 address in brackets: %.*s", (int)(close + 1),
            r);
        return false;
    }
    if (close + 1 < e && r[close + 1] != ':') {
        Log(LOG_LEVEL_ERROR, "RTMP URL: Only a port may follow the IPv6 address: %.*s", (int)e, r);
        return false;
    }
    span = {1, close - 1, close + 1};
    return true;
}

// Host and port from R (the text after "://"); *end is the position after them.
HostResult ParseHostAndPort(const char *r, UrlParts &parts, size_t *end) {
    const size_t l = strlen(r);
    const size_t s = FindChar(r, l, '/');
    const size_t q = FindChar(r, l, '?');
    const size_t e = s < q ? s : q;
    HostSpan span;
    if (!FindHost(r, e, span))
        return HostResult::kMalformed;
    *end = span.colon;

    if (e > kMaxHostAndPortLength) {
        Log(LOG_LEVEL_WARNING, "Hostname exceeds 255 characters!");
    } else {
        parts.host = CopyText(r + span.start, span.length);
        if (parts.host == nullptr)
            return HostResult::kNoMemory;
        Log(LOG_LEVEL_DEBUG, "Parsed host    : %s", parts.host);
    }
    if (span.colon == e)
        return HostResult::kParsed;
    *end = e;

    const size_t portLen = e - span.colon - 1;
    if (portLen > kMaxPortLength) {
        Log(LOG_LEVEL_WARNING, "Port number is longer than 5 characters!");
    } else {
        char text[kMaxPortLength + 1] = {0};
        memcpy(text, r + span.colon + 1, portLen);
        parts.port = (unsigned int)atoi(text);
        if (parts.port == 0)
            parts.port = kDefaultPort;
        parts.hasPort = true;
        Log(LOG_LEVEL_DEBUG, "Parsed port    : %d", (int)parts.port);
    }
    return HostResult::kParsed;
}

} // namespace

bool ParseUrl(char *url, int *protocol, char **host, unsigned int *port, char **playpath,
              char **app, bool *malformed) {
    assert(url != 0 && protocol != 0 && host != 0 && port != 0 && playpath != 0 && app != 0);
    if (malformed != nullptr)
        *malformed = false;

    Log(LOG_LEVEL_DEBUG, "Parsing...");
    *protocol = 0;

    const char *sep = strstr(url, "://");
    if (sep == nullptr) {
        Log(LOG_LEVEL_WARNING, "RTMP URL: No :// in url!");
        return false;
    }
    char *lower = str2lower(url, kSchemeCompareLength);
    if (lower == nullptr)
        return false;
    const int found = SchemeProtocol(lower, (size_t)(sep - url));
    free(lower);
    if (found >= 0) {
        *protocol = found;
        Log(LOG_LEVEL_DEBUG, "Parsed protocol: %d", found);
    } else {
        Log(LOG_LEVEL_WARNING, "Unknown protocol!\n");
    }

    const char *r = sep + 3;
    if (*r == '\0') {
        Log(LOG_LEVEL_WARNING, "No hostname in URL!");
        return false;
    }

    UrlParts parts;
    size_t pos = 0;
    const HostResult hostResult = ParseHostAndPort(r, parts, &pos);
    if (hostResult != HostResult::kParsed) {
        if (malformed != nullptr)
            *malformed = hostResult == HostResult::kMalformed;
        parts.Discard();
        return false;
    }
    if (r[pos] != '/') {
        Log(LOG_LEVEL_WARNING, "No application or playpath in URL!");
        return parts.Commit(host, port, playpath, app);
    }
    if (!ParseAppAndPlaypath(r + pos + 1, parts)) {
        parts.Discard();
        return false;
    }
    return parts.Commit(host, port, playpath, app);
}

bool IsIpv6Address(const char *text, size_t len) {
    if (len == 0 || len > kMaxIpv6TextLength)
        return false;
    char copy[kMaxIpv6TextLength + 1];
    memcpy(copy, text, len);
    copy[len] = '\0';
    in6_addr address;
    return inet_pton(AF_INET6, copy, &address) == 1;
}

std::string HostForUrl(const char *host) {
    if (host == nullptr)
        return std::string();
    // Only an IPv6 address has a ':' in a host; a URL writes it in brackets.
    if (strchr(host, ':') != nullptr)
        return std::string("[") + host + "]";
    return host;
}

char *str2lower(char *str, int len) {
    if (len < 0)
        len = 0;
    char *res = (char *)malloc((size_t)len + 1);
    if (res == nullptr)
        return nullptr;
    int i = 0;
    for (; i < len && str[i] != '\0'; i++)
        res[i] = (char)tolower((unsigned char)str[i]);
    res[i] = '\0';
    return res;
}

int chr2hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int hex2bin(char *str, char **out) {
    if (str == nullptr || out == nullptr)
        return 0;
    const size_t len = strlen(str);
    if (len % 2 != 0)
        return 0;
    const int count = (int)(len / 2);
    *out = (char *)malloc(count > 0 ? (size_t)count : 1);
    char *lower = str2lower(str, (int)len);
    if (*out == nullptr || lower == nullptr) {
        free(*out);
        free(lower);
        *out = nullptr;
        return 0;
    }
    for (int i = 0; i < count; i++) {
        const int high = chr2hex(lower[2 * i]);
        const int low = chr2hex(lower[2 * i + 1]);
        if (high < 0 || low < 0) {
            free(*out);
            free(lower);
            *out = nullptr;
            return -1;
        }
        (*out)[i] = (char)((high << 4) | low);
    }
    free(lower);
    return count;
}
