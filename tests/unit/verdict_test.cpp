// The exit code of a finished download, from how it ended.

#include <gtest/gtest.h>

#include "tool/verdict.h"

namespace {

using RTMP_LIB::SessionEnd;

struct Row {
    const char *name;
    DownloadFacts facts;
    int code;
};

DownloadFacts Recorded(SessionEnd end, bool signalled, double duration, uint32_t lastTs) {
    DownloadFacts f;
    f.bMediaWritten = true;
    f.end = end;
    f.bEndSignalled = signalled;
    f.fDuration = duration;
    f.nLastTs = lastTs;
    return f;
}

DownloadFacts Live(SessionEnd end) {
    DownloadFacts f;
    f.bLive = true;
    f.bMediaWritten = true;
    f.end = end;
    return f;
}

// Played without --live, ended the way live streams end; a duration does not matter then.
DownloadFacts EndedAsLive(SessionEnd end) {
    DownloadFacts f = Recorded(end, false, 120, 3000);
    f.bEndedAsLive = true;
    return f;
}

DownloadFacts Interrupted(DownloadFacts f) {
    f.bInterrupted = true;
    return f;
}

DownloadFacts NothingWritten(DownloadFacts f) {
    f.bMediaWritten = false;
    return f;
}

DownloadFacts Resuming(DownloadFacts f) {
    f.bResuming = true;
    return f;
}

const Row kRows[] = {
    // Recorded streams: the end signal decides, the duration only confirms it.
    {"signalled at the duration", Recorded(SessionEnd::kClosingStatus, true, 120, 120000), 0},
    {"signalled two frames short", Recorded(SessionEnd::kClosingStatus, true, 120, 119907), 0},
    {"signalled 1 s short", Recorded(SessionEnd::kClosingStatus, true, 120, 119000), 0},
    {"signalled at 60 %", Recorded(SessionEnd::kClosingStatus, true, 10, 6000), 2},
    {"signalled without duration", Recorded(SessionEnd::kServerClosed, true, 0, 3000), 0},
    {"closed without a signal, no duration", Recorded(SessionEnd::kServerClosed, false, 0, 3000),
     2},
    {"closed without a signal at the duration", Recorded(SessionEnd::kServerClosed, false, 3, 3000),
     2},
    {"reset", Recorded(SessionEnd::kSocketError, false, 0, 3000), 2},
    {"timed out", Recorded(SessionEnd::kTimedOut, false, 60, 30000), 2},
    {"interrupted at the end", Interrupted(Recorded(SessionEnd::kInterrupted, true, 3, 3000)), 2},
    {"nothing written", NothingWritten(Recorded(SessionEnd::kServerClosed, false, 0, 0)), 1},
    {"refused play", NothingWritten(Recorded(SessionEnd::kClosingStatus, false, 0, 0)), 1},
    {"interrupted before media",
     Interrupted(NothingWritten(Recorded(SessionEnd::kInterrupted, false, 0, 0))), 2},
    // A resume of a file that already held everything writes nothing new.
    {"resume with nothing new",
     Resuming(NothingWritten(Recorded(SessionEnd::kClosingStatus, true, 3, 3000))), 0},
    {"resume cut before new media",
     Resuming(NothingWritten(Recorded(SessionEnd::kSocketError, false, 3, 1000))), 2},
    {"resume refused", Resuming(NothingWritten(Recorded(SessionEnd::kClosingStatus, false, 3, 0))),
     1},
    // A certificate check that fails is a failure, also for a resume; after media it is a
    // loss like any other.
    {"TLS refused", NothingWritten(Recorded(SessionEnd::kTlsRefused, false, 3, 0)), 1},
    {"TLS refused on a resume",
     Resuming(NothingWritten(Recorded(SessionEnd::kTlsRefused, false, 3, 1000))), 1},
    {"TLS refused on a reconnect after media", Recorded(SessionEnd::kTlsRefused, false, 3, 1000),
     2},
    // Live streams end by their signals, an idle limit or the server's close.
    {"live ended in the window", Live(SessionEnd::kLiveEnded), 0},
    {"live idle", Live(SessionEnd::kLiveIdle), 0},
    {"live closed by the server", Live(SessionEnd::kServerClosed), 0},
    {"live reset", Live(SessionEnd::kSocketError), 2},
    {"live timed out", Live(SessionEnd::kTimedOut), 2},
    {"live interrupted", Interrupted(Live(SessionEnd::kInterrupted)), 2},
    {"live never started", NothingWritten(Live(SessionEnd::kLiveIdle)), 1},
    {"without --live, ended as live in the window", EndedAsLive(SessionEnd::kLiveEnded), 0},
    {"without --live, closed after a live end", EndedAsLive(SessionEnd::kServerClosed), 0},
    {"without --live, reset after a live end", EndedAsLive(SessionEnd::kSocketError), 2},
    {"without --live, nothing written", NothingWritten(EndedAsLive(SessionEnd::kLiveEnded)), 1},
};

TEST(Verdict, EveryEndingHasItsExitCode) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        Verdict v = DecideVerdict(row.facts);
        EXPECT_EQ(v.code, row.code);
        EXPECT_FALSE(v.cause.empty());
    }
}

DownloadFacts TimedOutAfter(DownloadFacts f, long nTimeoutSec) {
    f.end = SessionEnd::kTimedOut;
    f.nTimeoutSec = nTimeoutSec;
    return f;
}

// What the verdict line says where nothing arrived: a time-out is not an end.
TEST(Verdict, ACauseThatSaysWhatHappened) {
    const struct {
        const char *name;
        DownloadFacts facts;
        int code;
        const char *cause;
    } rows[] = {
        {"no media within the time-out",
         TimedOutAfter(NothingWritten(Recorded({}, false, 0, 0)), 8), 1, "no media within 8 s"},
        {"a live name nobody publishes", TimedOutAfter(NothingWritten(Live({})), 300), 1,
         "no media within 300 s"},
        {"a stream that ended before media",
         NothingWritten(Recorded(SessionEnd::kServerClosed, false, 0, 0)), 1,
         "nothing was written"},
        {"a resume timed out before new media",
         TimedOutAfter(Resuming(NothingWritten(Recorded({}, false, 3, 1000))), 8), 2, "timed out"},
        {"timed out after media", TimedOutAfter(Recorded({}, false, 0, 3000), 8), 2, "timed out"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Verdict v = DecideVerdict(row.facts);
        EXPECT_EQ(v.code, row.code);
        EXPECT_EQ(v.cause, row.cause);
    }
}

} // namespace
