#include "tool/progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "foundation/log.h"

namespace {

constexpr double kBytesPerKB = 1024.0;
// Rates from this many KB/s up read better in MB/s.
constexpr double kKBPerMB = 1024.0;

// CLOCK_MONOTONIC, the session's clock as well (CRTMP::MonotonicMs).
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Format(const char *format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// "0:07", "12:30", "1:02:03".
std::string Duration(int64_t ms) {
    // Part seconds round up, so 61,001 ms reads "1:02" and a positive remainder never shows as
    // "0:00".
    int64_t s = (ms + 999) / 1000;
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(s / 3600),
                 (long long)(s / 60 % 60), (long long)(s % 60));
    else
        snprintf(text, sizeof text, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
    return text;
}

std::string Rate(double bytesPerSecond) {
    double kb = bytesPerSecond / kBytesPerKB;
    return kb >= kKBPerMB ? Format("%.2f MB/s", kb / kKBPerMB) : Format("%.1f KB/s", kb);
}

} // namespace

// Rounded to one decimal: 30,000 ms of 90 s gives 33.3. The duration must not be zero, which Text
// checks first, and the result is not capped at 100.
double ProgressPercent(uint32_t nMediaTs, double fDuration) {
    double value = (double)nMediaTs / (fDuration * 1000.0) * 100.0;
    return round(value * 10.0) / 10.0;
}

ProgressDisplay::ProgressDisplay(FILE *out, bool bTerminal, bool bEnabled, ProgressClock clock)
    : m_out(out), m_bTerminal(bTerminal), m_bEnabled(bEnabled), m_clock(std::move(clock)) {}

ProgressDisplay ProgressDisplay::ForLog() {
    return ProgressDisplay(fmsg, isatty(fileno(fmsg)) != 0, LogShows(LOG_LEVEL_INFO), SteadyMs);
}

// The state passed in is the zero point for the rate, so bytes already counted there, as after a
// resume, don't inflate it.
void ProgressDisplay::Start(const ProgressState &s) {
    m_start = s;
    m_nStartMs = m_clock();
    m_nLastDrawMs = m_nStartMs;
    m_bStarted = true;
    m_bDrawn = false;
    m_bFinished = false;
}

void ProgressDisplay::Update(const ProgressState &s) {
    if (!m_bEnabled || m_bFinished)
        return;
    Update(s, m_clock());
}

void ProgressDisplay::Update(const ProgressState &s, int64_t now) {
    if (!m_bEnabled || m_bFinished)
        return;
    // Start reads the clock again, possibly later than now, so the elapsed time of this first draw
    // can be zero or negative; Text then leaves the rate out.
    if (!m_bStarted)
        Start(s);
    // A terminal shows the first block at once; a log gets its first line after the
    // interval, so a short download leaves only its final line there.
    int64_t interval = m_bTerminal ? kTerminalRedrawMs : kLogLineMs;
    if ((m_bTerminal && !m_bDrawn) || now - m_nLastDrawMs >= interval)
        Draw(s, now, false);
}

void ProgressDisplay::Finish(const ProgressState &s) {
    if (!m_bEnabled || m_bFinished || !m_bStarted)
        return;
    Draw(s, m_clock(), true);
    m_bFinished = true;
    LogSetOpenLine(0);
}

std::string ProgressDisplay::Text(const ProgressState &s, int64_t nowMs, bool bFinal) const {
    std::string text = Format("%.3f KB", (double)s.nBytes / kBytesPerKB);
    bool bDuration = s.fDuration > 0;
    if (bDuration)
        text += Format(" (%.1f%%)", ProgressPercent(s.nMediaTs, s.fDuration));
    int64_t elapsed = nowMs - m_nStartMs;
    // The first test also guards the division below. A final line gets its rate even when the
    // download was shorter than the settling time.
    if (elapsed <= 0 || (elapsed < kRateSettleMs && !bFinal))
        return text;
    // The counts are unsigned: a total below the baseline would wrap to a huge rate, so it counts
    // as 0.
    uint64_t bytes = s.nBytes > m_start.nBytes ? s.nBytes - m_start.nBytes : 0;
    text += ", " + Rate((double)bytes * 1000.0 / (double)elapsed);
    // The time left follows the media time: a server that paces the stream sends it at
    // its own speed, whatever the bytes per second.
    double mediaDone = (double)s.nMediaTs - (double)m_start.nMediaTs;
    double mediaLeft = s.fDuration * 1000.0 - (double)s.nMediaTs;
    // With 20 s of media received in 10 s and 60 s to go, this gives 60,000 * 10,000 / 20,000 =
    // 30,000 ms, "0:30 left".
    if (bDuration && !bFinal && mediaDone > 0 && mediaLeft > 0)
        text += ", " + Duration((int64_t)(mediaLeft * (double)elapsed / mediaDone)) + " left";
    return text;
}

void ProgressDisplay::Draw(const ProgressState &s, int64_t nowMs, bool bFinal) {
    std::string text = Text(s, nowMs, bFinal);
    m_nLastDrawMs = nowMs;
    m_bDrawn = true;
    if (!m_bTerminal) {
        fprintf(m_out, "%s\n", text.c_str());
        fflush(m_out);
        return;
    }
    // A shorter line than the last one would leave its tail on the screen.
    size_t width = text.size();
    if (text.size() < m_nLastWidth)
        text.append(m_nLastWidth - text.size(), ' ');
    // The width before padding is kept, so after lines of 40 and 30 characters a third of 30 needs
    // no padding.
    m_nLastWidth = width;
    fprintf(m_out, "\r%s%s", text.c_str(), bFinal ? "\n" : "");
    fflush(m_out);
    // The padded length counts here, since the cursor stands after the spaces; the final newline
    // closes the line, hence 0.
    LogSetOpenLine(bFinal ? 0 : text.size());
}

std::string VerdictText(VerdictKind kind, const char *cause, double fPercent) {
    std::string at = fPercent >= 0 ? Format(" at %.1f %%", fPercent) : "";
    bool bCause = cause != nullptr && *cause != '\0';
    switch (kind) {
    case VerdictKind::kComplete:
        return "Download complete";
    case VerdictKind::kStoppedByUser:
        return "Stopped by user" + at;
    case VerdictKind::kIncomplete:
        return "Download may be incomplete" + (bCause ? ": " + std::string(cause) : "") + at;
    case VerdictKind::kFailed:
        break;
    }
    return bCause ? "Download failed: " + std::string(cause) : "Download failed";
}

void PrintVerdictLine(VerdictKind kind, const char *cause, double fPercent) {
    LogResult("%s\n", VerdictText(kind, cause, fPercent).c_str());
}
