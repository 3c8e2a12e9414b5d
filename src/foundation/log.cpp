#include "foundation/log.h"

#include <cstdarg>
#include <cstring>

FILE *fmsg = stderr;

namespace {
// 2048 bytes, zero-filled, at most 2047 written: long text is cut silently.
constexpr size_t kLogBufferSize = 2048;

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
} // namespace

void LogSetOutput(FILE *file) { fmsg = file; }

void Log(int level, const char *format, ...) {
    char str[kLogBufferSize] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(str, kLogBufferSize - 1, format, args);
    va_end(args);

    // The AMF dump labels unnamed values "no-name."; those lines stay out of the log.
    if (strstr(str, "no-name") != nullptr)
        return;
    if (level > LOG_LEVEL_DEBUG)
        return;
    fprintf(fmsg, "\r%s: %s\n", LevelName(level), str);
}

void LogPrintf(const char *format, ...) {
    char str[kLogBufferSize] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(str, kLogBufferSize - 1, format, args);
    va_end(args);
    fputs(str, fmsg);
}

void LogHex(const char *data, unsigned long len) {
    for (unsigned long i = 0; i < len; i++)
        LogPrintf("%02X ", (unsigned char)data[i]);
    LogPrintf("\n");
}

void LogHexString(const char *data, unsigned long len) {
    LogHex(data, len);
    for (unsigned long i = 0; i < len; i++)
        LogPrintf("%c", (unsigned char)data[i]);
    LogPrintf("\n");
}
