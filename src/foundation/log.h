#ifndef KELVANE_FOUNDATION_LOG_H
#define KELVANE_FOUNDATION_LOG_H

#include <cstdio>

// Severity of a Log call. A message is printed when its level is at or below the
// threshold set with LogSetLevel.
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
// A line of this width (the progress line on a terminal) stands open on the log stream:
// the next Log line covers all of it (the line is redrawn after it), plain text starts
// on the line below. 0: none.
void LogSetOpenLine(size_t width);

// The threshold: LOG_LEVEL_DEBUG (the default) prints every message, LOG_LEVEL_ERROR
// only errors. Levels outside ERROR..DEBUG are taken as the nearest of them.
void LogSetLevel(int level);
int LogGetLevel();
// Whether a message of this level is printed at the present threshold.
bool LogShows(int level);
// The threshold a level name stands for ("error", "warning", "info", "debug"), or -1.
int LogLevelFromName(const char *name);
// The name of a threshold, as LogLevelFromName takes it.
const char *LogThresholdName(int level);

void Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text for the user as it stands (banner, "Connecting ...", progress): information,
// hidden below LOG_LEVEL_INFO.
void LogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same at a chosen level, for text that belongs to a warning or an error.
void LogPrintfAt(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The line that says how the run ended: printed at every threshold, --quiet included.
void LogResult(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Byte dumps, for debugging only.
void LogHex(const char *data, unsigned long len);
void LogHexString(const char *data, unsigned long len);

#endif
