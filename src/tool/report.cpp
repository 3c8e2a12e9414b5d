/*
 * Formats report lines as JSON and appends them to a file. PartLine and RunLine each return a
 * whole object ending in a newline, their variable text passed through JsonString, which uses
 * Utf8Length to keep the output valid UTF-8. Report knows nothing of the format: Write has an
 * effect only after Open has succeeded, and its failures are logged without reaching the caller.
 */
#include "tool/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

// The length of the UTF-8 sequence at p (shortest form, no surrogates, up to U+10FFFF),
// or 0 when the bytes are none.
size_t Utf8Length(const unsigned char *p, size_t len) {
    const unsigned char c = p[0];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Rejecting n > len first keeps the reads below inside the buffer; len must be at least 1,
    // since p[0] is read regardless.
    if (n == 0 || n > len)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if (n == 2 && c < 0xC2)
        return 0; // overlong
    // E0 9F BF would spell U+07FF, which fits in two bytes; ED A0 80 would spell U+D800, the first
    // surrogate.
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)))
        return 0; // overlong, or a surrogate
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || c > 0xF4 || (c == 0xF4 && p[1] >= 0x90)))
        return 0; // overlong, or above U+10FFFF
    return n;
}

// Codes other than 0 and 2, negative ones included, count as failed.
const char *VerdictName(int code) {
    return code == 0 ? "complete" : code == 2 ? "incomplete" : "failed";
}

} // namespace

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    const unsigned char *p = (const unsigned char *)s.data();
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else {
            size_t n = Utf8Length(p + i, s.size() - i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                // Only one byte is skipped, so C3 followed by 'A' gives U+FFFD and keeps the 'A'.
                i++;
            } else {
                out.append(s, i, n);
                i += n;
            }
        }
    }
    return out + "\"";
}

std::string PartLine(const PartAccount &a) {
    char numbers[256];
    snprintf(numbers, sizeof numbers,
             ",\"part\":%u,\"first_ms\":%u,\"last_ms\":%u,\"bytes\":%llu,\"keyframes\":%u}",
             a.number, a.nFirstMs, a.nLastMs, (unsigned long long)a.nBytes, a.nKeyframes);
    return "{\"type\":\"part\",\"path\":" + JsonString(a.path) + numbers + "\n";
}

std::string RunLine(const RunAccount &r) {
    std::string retries = "[";
    for (size_t i = 0; i < r.retryCauses.size(); i++)
        retries += (i > 0 ? ",{\"cause\":" : "{\"cause\":") + JsonString(r.retryCauses[i]) + "}";
    retries += "]";
    char numbers[160];
    snprintf(numbers, sizeof numbers, ",\"exit_code\":%d,\"attempts\":%d,\"parts\":%u,",
             r.nExitCode, r.nAttempts, r.nParts);
    return std::string("{\"type\":\"run\",\"verdict\":\"") + VerdictName(r.nExitCode) +
           "\",\"cause\":" + JsonString(r.cause) + numbers + "\"retries\":" + retries + "}\n";
}

bool Report::Open(const char *path) {
    // Only the pointer is kept, and Write logs it later, so the caller's string must outlive this
    // object.
    m_path = path;
    m_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        int nErrno = errno;
        Log(LOG_LEVEL_ERROR, "main, couldn't open the report %s: %d (%s)", path, nErrno,
            strerror(nErrno));
        return false;
    }
    return true;
}

void Report::Write(const std::string &line) {
    if (m_fd < 0)
        return;
    ssize_t n = write(m_fd, line.data(), line.size());
    if (n != (ssize_t)line.size()) {
        // A short write sets no errno, so a full disk is reported as the cause.
        int nErrno = n < 0 ? errno : ENOSPC;
        Log(LOG_LEVEL_WARNING, "main, couldn't write to the report %s: %d (%s)", m_path, nErrno,
            strerror(nErrno));
    }
}
