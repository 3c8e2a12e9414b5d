#ifndef KELVANE_FOUNDATION_LOG_H
#define KELVANE_FOUNDATION_LOG_H

#include <cstdio>

// Severity of a Log call; every level is always printed.
enum LogLevel {
    LOG_LEVEL_CRIT = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
};

// The one stream all diagnostics go to; standard error unless changed.
extern FILE *fmsg;

void LogSetOutput(FILE *file);
void Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogHex(const char *data, unsigned long len);
void LogHexString(const char *data, unsigned long len);

#endif
