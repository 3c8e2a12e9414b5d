#ifndef KELVANE_TOOL_PROGRESS_H
#define KELVANE_TOOL_PROGRESS_H

// What the user watches on the log stream during a download: the progress line, and the
// verdict line that ends every run.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tool/verdict.h"

// Milliseconds on a clock that never goes back; tests give their own.
using ProgressClock = std::function<int64_t()>;

// Rule: on a terminal the line is redrawn at most 10 times a second.
constexpr int64_t kTerminalRedrawMs = 100;
// Rule: into a file or a pipe, one line at most every 10 s, so a log stays readable.
constexpr int64_t kLogLineMs = 10000;
// The rate is shown once this much time has passed: earlier it says little.
constexpr int64_t kRateSettleMs = 1000;

// Where the download stands, as the driver knows it after a block.
struct ProgressState {
    uint64_t nBytes = 0;   // the output's size so far, a resumed file's bytes included
    uint32_t nMediaTs = 0; // the last audio or video timestamp written, ms
    double fDuration = 0;  // seconds; 0 or below: unknown
};

class ProgressDisplay {
  public:
    // bTerminal: redraw one line in place; bEnabled false: print nothing at all.
    ProgressDisplay(FILE *out, bool bTerminal, bool bEnabled, ProgressClock clock);
    // On the log stream, in place when it is a terminal, shown from --loglevel info up.
    static ProgressDisplay ForLog();

    // Where the rate and the time left count from: the state once connected. Without
    // it the first Update starts the count.
    void Start(const ProgressState &s);
    // After each block: draws when the cadence allows.
    void Update(const ProgressState &s);
    // The same at nowMs, a reading of this clock the caller already has: a download
    // passes the time its session took for the last media message, so a block costs no
    // clock reading of its own.
    void Update(const ProgressState &s, int64_t nowMs);
    // The final state, drawn once and ending its line; nothing when the download never
    // started (a failed connect shows no progress).
    void Finish(const ProgressState &s);

    // One line's text, without carriage return or newline: "%.3f KB (%.1f%%)" as the
    // tool always showed it, then the rate and, with a duration, the time left.
    std::string Text(const ProgressState &s, int64_t nowMs, bool bFinal) const;

  private:
    void Draw(const ProgressState &s, int64_t nowMs, bool bFinal);

    FILE *m_out;
    bool m_bTerminal;
    bool m_bEnabled;
    ProgressClock m_clock;
    ProgressState m_start;
    int64_t m_nStartMs = 0;
    int64_t m_nLastDrawMs = 0;
    bool m_bStarted = false;
    bool m_bDrawn = false;
    bool m_bFinished = false;
    size_t m_nLastWidth = 0;
};

// The percentage of the duration reached, to one decimal, as the progress line shows it.
double ProgressPercent(uint32_t nMediaTs, double fDuration);

// The last line of a run, printed at every log level, --quiet included, by the
// verdict's kind:
//   complete: "Download complete"
//   stopped by user: "Stopped by user"
//   incomplete: "Download may be incomplete: <cause>" (without a cause, no colon)
//   failed: "Download failed: <cause>", or "Download failed" without one.
// "Stopped by user" and "Download may be incomplete" end " at 61.2 %" when fPercent >= 0.
std::string VerdictText(VerdictKind kind, const char *cause, double fPercent);
void PrintVerdictLine(VerdictKind kind, const char *cause, double fPercent);

#endif
