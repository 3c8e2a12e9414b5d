// The progress line with a clock the test moves: how often it is drawn on a terminal and
// into a log, what one line says, and the verdict line's text.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "tool/progress.h"

namespace {

// A progress display drawing into memory, on a clock set by the test.
class Screen {
  public:
    Screen(bool bTerminal, bool bEnabled = true) {
        m_file = open_memstream(&m_buffer, &m_size);
        m_display = new ProgressDisplay(m_file, bTerminal, bEnabled, [this] {
            m_nReads++;
            return m_now;
        });
    }
    ~Screen() {
        delete m_display;
        fclose(m_file);
        free(m_buffer);
        LogSetOpenLine(0);
    }
    ProgressDisplay &Display() { return *m_display; }
    void At(int64_t ms) { m_now = ms; }
    int Reads() const { return m_nReads; }
    std::string Text() {
        fflush(m_file);
        return std::string(m_buffer, m_size);
    }

  private:
    FILE *m_file = nullptr;
    char *m_buffer = nullptr;
    size_t m_size = 0;
    int64_t m_now = 0;
    int m_nReads = 0; // clock readings
    ProgressDisplay *m_display = nullptr;
};

size_t Count(const std::string &text, char c) {
    size_t n = 0;
    for (char x : text)
        n += x == c;
    return n;
}

ProgressState State(uint64_t bytes, uint32_t ts, double duration) {
    ProgressState s;
    s.nBytes = bytes;
    s.nMediaTs = ts;
    s.fDuration = duration;
    return s;
}

struct CadenceCase {
    const char *name;
    bool terminal;
    int64_t blockEveryMs;
    int64_t lastBlockMs;
    size_t draws;    // lines drawn before Finish
    size_t newlines; // in the whole output, the final state included
};

TEST(Progress, DrawsAtMostTenTimesASecondOnATerminalAndEveryTenSecondsIntoALog) {
    const CadenceCase cases[] = {
        // 100 blocks in a second: the first at once, then one every 100 ms.
        {"terminal, blocks every 10 ms", true, 10, 990, 10, 1},
        {"terminal, blocks every 250 ms", true, 250, 2000, 9, 1},
        {"terminal, one block", true, 10, 0, 1, 1},
        // Into a file: a line at 10, 20 and 30 s, then the final one.
        {"log, blocks every 500 ms for 35 s", false, 500, 35000, 3, 4},
        {"log, a short download leaves only its final line", false, 10, 2000, 0, 1},
        {"log, blocks every 25 s", false, 25000, 75000, 3, 4},
    };
    for (const CadenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen(c.terminal);
        screen.At(0);
        screen.Display().Start(State(13, 0, 100));
        size_t draws = 0;
        std::string before;
        for (int64_t t = 0; t <= c.lastBlockMs; t += c.blockEveryMs) {
            screen.At(t);
            screen.Display().Update(State(13 + (uint64_t)t * 100, (uint32_t)t, 100));
            std::string now = screen.Text();
            draws += now != before;
            before = now;
        }
        EXPECT_EQ(draws, c.draws);
        screen.At(c.lastBlockMs + 1);
        screen.Display().Finish(
            State(13 + (uint64_t)c.lastBlockMs * 100, (uint32_t)c.lastBlockMs, 100));
        std::string text = screen.Text();
        EXPECT_EQ(Count(text, '\n'), c.newlines) << text;
        EXPECT_EQ(Count(text, '\r'), c.terminal ? c.draws + 1 : 0) << text;
        EXPECT_EQ(text.back(), '\n');
    }
}

// A download hands each block its time: then a block reads no clock at all, and the
// cadence is the same as with the display's own readings.
TEST(Progress, BlocksWithTheirTimeReadNoClockAndKeepTheCadence) {
    struct TimedCase {
        const char *name;
        bool terminal;
        int64_t lastBlockMs; // one block every millisecond until then
        size_t draws;
    };
    const TimedCase cases[] = {
        {"terminal, a block every ms for 1 s", true, 999, 10},
        {"log, a block every ms for 25 s", false, 24999, 2},
    };
    for (const TimedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen(c.terminal);
        screen.Display().Start(State(13, 0, 100));
        const int readsAtStart = screen.Reads();
        size_t draws = 0;
        std::string before;
        for (int64_t t = 0; t <= c.lastBlockMs; t++) {
            screen.Display().Update(State(13 + (uint64_t)t * 100, (uint32_t)t, 100), t);
            std::string now = screen.Text();
            draws += now != before;
            before = now;
        }
        EXPECT_EQ(screen.Reads(), readsAtStart);
        EXPECT_EQ(draws, c.draws);
    }
}

TEST(Progress, FinalStateOnceAndNothingWhenDisabled) {
    Screen screen(true);
    screen.Display().Start(State(13, 0, 0));
    screen.At(2000);
    screen.Display().Finish(State(2061, 0, 0));
    screen.Display().Finish(State(9999, 0, 0));
    screen.Display().Update(State(9999, 0, 0));
    EXPECT_EQ(screen.Text(), "\r2.013 KB, 1.0 KB/s\n");

    for (bool terminal : {true, false}) {
        Screen quiet(terminal, false);
        quiet.Display().Start(State(0, 0, 10));
        for (int64_t t = 0; t < 30000; t += 100) {
            quiet.At(t);
            quiet.Display().Update(State((uint64_t)t, (uint32_t)t, 10));
        }
        quiet.Display().Finish(State(1, 1, 10));
        EXPECT_EQ(quiet.Text(), "");
    }
}

// Without Start the first block starts the count; without any block nothing is drawn.
TEST(Progress, StartsAtTheFirstBlockAndShowsNothingWithoutOne) {
    Screen never(true);
    never.Display().Finish(State(0, 0, 0));
    EXPECT_EQ(never.Text(), "");

    Screen screen(false);
    screen.At(5000);
    screen.Display().Update(State(1024, 0, 0)); // starts here: 1 KB so far
    screen.At(7000);
    screen.Display().Finish(State(5120, 0, 0));
    EXPECT_EQ(screen.Text(), "5.000 KB, 2.0 KB/s\n");
}

// A shorter line is padded to cover the last one, and the next log line covers it too.
TEST(Progress, ShorterLinesCoverTheLongerOneBefore) {
    Screen screen(true);
    screen.Display().Start(State(0, 0, 0));
    screen.At(1000);
    screen.Display().Update(State(2048 * 1024, 0, 0)); // "2048.000 KB, 2.00 MB/s"
    screen.At(2000);
    screen.Display().Update(State(1024, 0, 0)); // "1.000 KB, 0.5 KB/s"
    EXPECT_EQ(screen.Text(), "\r2048.000 KB, 2.00 MB/s\r1.000 KB, 0.5 KB/s    ");
}

struct TextCase {
    const char *name;
    ProgressState start;
    ProgressState now;
    int64_t elapsedMs;
    bool final;
    std::string text;
};

TEST(Progress, LineText) {
    const TextCase cases[] = {
        {"nothing known yet", State(0, 0, 0), State(102400, 0, 0), 0, false, "100.000 KB"},
        {"rate only after a second", State(0, 0, 10), State(2048, 40, 10), 999, false,
         "2.000 KB (0.4%)"},
        {"a final line shows the rate however short", State(0, 0, 10), State(2048, 40, 10), 500,
         true, "2.000 KB (0.4%), 4.0 KB/s"},
        {"rate and time left", State(0, 0, 10), State(512000, 5000, 10), 2000, false,
         "500.000 KB (50.0%), 250.0 KB/s, 0:02 left"},
        {"megabytes a second", State(0, 0, 0), State(20 * 1048576, 0, 0), 4000, false,
         "20480.000 KB, 5.00 MB/s"},
        // A resume counts from where it started: 100 KB and 10 s of media in 10 s.
        {"resumed", State(1000 * 1024, 60000, 100), State(1100 * 1024, 70000, 100), 10000, false,
         "1100.000 KB (70.0%), 10.0 KB/s, 0:30 left"},
        {"hours left", State(0, 0, 7200), State(1024, 60000, 7200), 60000, false,
         "1.000 KB (0.8%), 0.0 KB/s, 1:59:00 left"},
        {"no time left at the duration", State(0, 0, 10), State(10240, 10000, 10), 5000, false,
         "10.000 KB (100.0%), 2.0 KB/s"},
        {"no media moved: no estimate", State(0, 3000, 10), State(10240, 3000, 10), 5000, false,
         "10.000 KB (30.0%), 2.0 KB/s"},
        {"the final line has no time left", State(0, 0, 10), State(512000, 5000, 10), 2000, true,
         "500.000 KB (50.0%), 250.0 KB/s"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProgressDisplay display(stderr, false, true, [] { return (int64_t)5000; });
        display.Start(c.start);
        EXPECT_EQ(display.Text(c.now, 5000 + c.elapsedMs, c.final), c.text);
    }
}

TEST(Verdict, LineText) {
    const struct {
        VerdictKind kind;
        const char *cause;
        double percent;
        const char *text;
    } rows[] = {
        {VerdictKind::kComplete, "complete", 100.0, "Download complete"},
        {VerdictKind::kComplete, "live stream ended", -1, "Download complete"},
        {VerdictKind::kIncomplete, "connection lost", 61.2,
         "Download may be incomplete: connection lost at 61.2 %"},
        {VerdictKind::kIncomplete, "timed out", -1, "Download may be incomplete: timed out"},
        {VerdictKind::kStoppedByUser, "stopped by user", -1, "Stopped by user"},
        {VerdictKind::kStoppedByUser, "stopped by user", 12.0, "Stopped by user at 12.0 %"},
        {VerdictKind::kIncomplete, nullptr, 3.25, "Download may be incomplete at 3.2 %"},
        {VerdictKind::kFailed, "server refused the play", -1,
         "Download failed: server refused the play"},
        {VerdictKind::kFailed, "", 50, "Download failed"},
        {VerdictKind::kFailed, nullptr, -1, "Download failed"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(VerdictText(row.kind, row.cause, row.percent), row.text);
    }
}

} // namespace
