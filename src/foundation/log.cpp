/*
 * Formats diagnostics into a fixed buffer and writes them to one shared stream, filtered by a
 * threshold. Log writes whole labelled lines, while the other printers pass text through PrintText
 * unlabelled. Both paths consult the recorded width of an open progress line, so that it is
 * overwritten or left intact above the new text, and then clear it; whoever redraws that line must
 * call LogSetOpenLine again.
 */
#include "foundation/log.h"

#include <cstdarg>
#include <cstring>

FILE *fmsg = stderr;

namespace {
// 2048 bytes, zero-filled, at most 2047 written: long text is cut silently.
constexpr size_t kLogBufferSize = 2048;

// Every message is printed unless the user asks for less, so scripts that read today's
// log keep working.
int threshold = LOG_LEVEL_DEBUG;
// Width of the unfinished line on the stream, 0 when there is none.
size_t openLine = 0;

const char *LevelName(int level) {
    switch (level) {
    case LOG_LEVEL_DEBUG:
        return "DEBUG";
    case LOG_LEVEL_ERROR:
        return "ERROR";
    case LOG_LEVEL_WARNING:
        return "WARNING";
    case LOG_LEVEL_CRIT:
        return "CRIT";
    default:
        return "INFO";
    }
}

// Plain text after an open progress line starts below it, so neither is cut.
void PrintText(const char *format, va_list args) {
    char str[kLogBufferSize] = {0};
    vsnprintf(str, kLogBufferSize - 1, format, args);
    // Empty text returns before the open line is touched, so it causes no stray line break.
    if (str[0] == '\0')
        return;
    if (openLine > 0)
        fputc('\n', fmsg);
    openLine = 0;
    fputs(str, fmsg);
}
} // namespace

void LogSetOutput(FILE *file) {
    // Only the pointer is replaced; the previous stream is not closed here.
    fmsg = file;
}

void LogSetOpenLine(size_t width) {
    openLine = width;
}

void LogSetLevel(int level) {
    // With ERROR as the floor, CRIT messages pass the threshold at every setting.
    if (level < LOG_LEVEL_ERROR)
        level = LOG_LEVEL_ERROR;
    if (level > LOG_LEVEL_DEBUG)
        level = LOG_LEVEL_DEBUG;
    threshold = level;
}

int LogGetLevel() {
    return threshold;
}

bool LogShows(int level) {
    return level <= threshold;
}

namespace {
const struct {
    const char *name;
    int level;
} kThresholdNames[] = {{"error", LOG_LEVEL_ERROR},
                       {"warning", LOG_LEVEL_WARNING},
                       {"info", LOG_LEVEL_INFO},
                       {"debug", LOG_LEVEL_DEBUG}};
} // namespace

int LogLevelFromName(const char *name) {
    // The match is exact and case-sensitive; a null name falls through to -1.
    for (const auto &n : kThresholdNames)
        if (name != nullptr && strcmp(name, n.name) == 0)
            return n.level;
    return -1;
}

const char *LogThresholdName(int level) {
    for (const auto &n : kThresholdNames)
        if (n.level == level)
            return n.name;
    return "debug";
}

void Log(int level, const char *format, ...) {
    if (level > threshold)
        return;
    char str[kLogBufferSize] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(str, kLogBufferSize - 1, format, args);
    va_end(args);

    // The AMF dump labels unnamed values "no-name."; those lines stay out of the log.
    if (strstr(str, "no-name") != nullptr)
        return;
    const char *name = LevelName(level);
    size_t width = strlen(name) + 2 + strlen(str);
    int cover = openLine > width ? (int)(openLine - width) : 0;
    openLine = 0;
    // The carriage return starts over the open line, and %*s with an empty string prints exactly
    // cover spaces.
    fprintf(fmsg, "\r%s: %s%*s\n", name, str, cover, "");
}

void LogPrintf(const char *format, ...) {
    if (!LogShows(LOG_LEVEL_INFO))
        return;
    va_list args;
    va_start(args, format);
    PrintText(format, args);
    va_end(args);
}

void LogPrintfAt(int level, const char *format, ...) {
    if (!LogShows(level))
        return;
    va_list args;
    va_start(args, format);
    PrintText(format, args);
    va_end(args);
}

void LogResult(const char *format, ...) {
    // No threshold test, unlike the other printers.
    va_list args;
    va_start(args, format);
    PrintText(format, args);
    va_end(args);
}

void LogHex(const char *data, unsigned long len) {
    if (!LogShows(LOG_LEVEL_DEBUG))
        return;
    // Going byte by byte keeps a dump of any length clear of the buffer limit that would cut a
    // single long message.
    for (unsigned long i = 0; i < len; i++)
        LogPrintf("%02X ", (unsigned char)data[i]);
    LogPrintf("\n");
}

void LogHexString(const char *data, unsigned long len) {
    if (!LogShows(LOG_LEVEL_DEBUG))
        return;
    LogHex(data, len);
    for (unsigned long i = 0; i < len; i++)
        LogPrintf("%c", (unsigned char)data[i]);
    LogPrintf("\n");
}
