// The exit code of a finished download, from how it ended.

#include <gtest/gtest.h>

#include <cerrno>

#include "tool/verdict.h"

namespace {

using RTMP_LIB::SessionEnd;

// The facts of one ending and the exit code they must give: 0 complete, 1 failed, 2 incomplete or
// stopped by the user.
struct Row {
    const char *name;
    DownloadFacts facts;
    int code;
};

// `duration` is in seconds and `lastTs` in milliseconds, so 120 and 120000 are the same point. A
// duration of 0 means that none is known. Media counts as written unless a wrapper below takes
// that back.
DownloadFacts Recorded(SessionEnd end, bool signalled, double duration, uint32_t lastTs) {
    DownloadFacts f;
    f.bMediaWritten = true;
    f.end = end;
    f.bEndSignalled = signalled;
    f.fDuration = duration;
    f.nLastTs = lastTs;
    return f;
}

// Sets no end signal, duration or last timestamp: a live stream has to be judged by its end alone.
DownloadFacts Live(SessionEnd end) {
    DownloadFacts f;
    f.bLive = true;
    f.bMediaWritten = true;
    f.end = end;
    return f;
}

// Played without --live, ended the way live streams end; a duration does not matter then.
DownloadFacts EndedAsLive(SessionEnd end) {
    // 3000 ms of 120 s would be far too short for a recorded stream, so a 0 from these facts shows
    // that the duration was left out.
    DownloadFacts f = Recorded(end, false, 120, 3000);
    // This flag alone turns the result: a server close without a signal is a 2 for a recorded
    // stream and a 0 once a live end is pending.
    f.bLiveEndPending = true;
    return f;
}

// Leaves `end` as it is, since the user's stop is a fact of its own. A session that ended in a
// socket error is still reported as stopped by the user when this flag is set. Like the other
// wrappers it changes a copy, so they can be nested.
DownloadFacts Interrupted(DownloadFacts f) {
    f.bInterrupted = true;
    return f;
}

// Clears the flag only. The duration and last timestamp stay, which lets a resume row describe how
// far the existing file reaches although this run added nothing.
DownloadFacts NothingWritten(DownloadFacts f) {
    f.bMediaWritten = false;
    return f;
}

// Matters most where nothing new was written: a socket error is then a 2, not a 1, because a
// partial file is already there. A refused play or a refused certificate stays a 1.
DownloadFacts Resuming(DownloadFacts f) {
    f.bResumed = true;
    return f;
}

// For facts that have no wrapper of their own. `change` gets a reference to the copy, so shared
// constants such as `media` and `none` are not altered from row to row.
template <typename F> DownloadFacts With(DownloadFacts f, F change) {
    change(f);
    return f;
}

// With an end signal the duration can still overrule it: 119000 of 120000 ms passes as complete,
// 6000 of 10000 ms does not. The rows fix no exact limit between the two. Without a signal, even a
// last timestamp right at the duration is a 2.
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
        // Holds for these rows, but not for every verdict: a failed set-up and a reached
        // --stop-after have an empty cause.
        EXPECT_FALSE(v.cause.empty());
        // The kind goes with the code; only the user's stop is a 2 of its own kind.
        const VerdictKind kind = row.code == 0            ? VerdictKind::kComplete
                                 : row.code == 1          ? VerdictKind::kFailed
                                 : row.facts.bInterrupted ? VerdictKind::kStoppedByUser
                                                          : VerdictKind::kIncomplete;
        // Checked apart from the code because 2 covers two kinds, which only `bInterrupted` tells
        // apart here.
        EXPECT_EQ(v.kind, kind);
    }
}

// Overwrites whatever end the facts came with, which is why the rows below can pass `{}` for it.
DownloadFacts TimedOutAfter(DownloadFacts f, long nTimeoutSec) {
    f.end = SessionEnd::kTimedOut;
    f.nTimeoutSec = nTimeoutSec;
    return f;
}

// What the verdict line says where nothing arrived: a time-out is not an end.
TEST(Verdict, ACauseThatSaysWhatHappened) {
    // The length of the time-out is named only where no media exists at all. With the same 8 s, a
    // resume that got nothing new is a plain "timed out" with code 2, as is a stream that stopped
    // after media.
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
        // The text is compared in full, so a change of wording in the verdict needs the same
        // change in these rows.
        EXPECT_EQ(v.cause, row.cause);
    }
}

// The ends the driver meets before or beside the download loop's end, and what it says
// about each.
TEST(Verdict, EveryWayARunEndsAndWhatIsSaid) {
    // Two starting points for the rows below: `media` was cut off at 3 s of 10 and is a 2 as it
    // stands, `none` never got anything and is a 1. A row that changes a single fact of one of
    // them shows what that fact does.
    const DownloadFacts media = Recorded(SessionEnd::kSocketError, false, 10, 3000);
    const DownloadFacts none = NothingWritten(Recorded(SessionEnd::kNone, false, 0, 0));
    // Rows with several facts set fix which one wins. A failed write comes before the user's stop,
    // the user's stop before a failed connect, and a reached --stop-after before the user's stop.
    // Reordering the decisions in DecideVerdict would show up here.
    const struct {
        const char *name;
        DownloadFacts facts;
        int code;
        VerdictKind kind;
        // Empty where the verdict gives no cause of its own: after a failed set-up and after
        // --stop-after.
        const char *cause;
        EndNote note;
        // Independent of the code: a run that ended as live and was then stopped by the user has
        // it set with a 2.
        bool endedAsLive;
    } rows[] = {
        {"the output could not be started",
         With(none, [](DownloadFacts &f) { f.bSetUpFailed = true; }), 1, VerdictKind::kFailed, "",
         EndNote::kNone, false},
        {"a write failed before media", With(none, [](DownloadFacts &f) { f.bWriteFailed = true; }),
         1, VerdictKind::kFailed, "writing the output failed", EndNote::kNone, false},
        {"a write failed after media", With(media, [](DownloadFacts &f) { f.bWriteFailed = true; }),
         2, VerdictKind::kIncomplete, "writing the output failed", EndNote::kNone, false},
        {"a write failed on a partial file",
         With(Resuming(none), [](DownloadFacts &f) { f.bWriteFailed = true; }), 2,
         VerdictKind::kIncomplete, "writing the output failed", EndNote::kNone, false},
        {"the reader quit before media",
         With(none,
              [](DownloadFacts &f) {
                  f.bWriteFailed = true;
                  // EPIPE means that the reading end of the pipe was closed. It turns the failed
                  // write before media from a 1 into a 2, while the cause stays the same.
                  f.nWriteErrno = EPIPE;
              }),
         2, VerdictKind::kIncomplete, "writing the output failed", EndNote::kNone, false},
        {"a write failed, then the user stopped",
         With(Interrupted(none), [](DownloadFacts &f) { f.bWriteFailed = true; }), 1,
         VerdictKind::kFailed, "writing the output failed", EndNote::kNone, false},
        {"could not connect",
         With(Recorded(SessionEnd::kSocketError, false, 0, 0),
              [](DownloadFacts &f) {
                  // Recorded sets this to true, so a connection that never came about has to clear
                  // it, as NothingWritten does in the rows around it.
                  f.bMediaWritten = false;
                  f.bConnectFailed = true;
              }),
         1, VerdictKind::kFailed, "could not connect", EndNote::kNone, false},
        {"a certificate refused on connect",
         With(NothingWritten(Recorded(SessionEnd::kTlsRefused, false, 0, 0)),
              [](DownloadFacts &f) { f.bConnectFailed = true; }),
         1, VerdictKind::kFailed, "secure connection refused", EndNote::kNone, false},
        {"a port of the other scheme",
         With(NothingWritten(Recorded(SessionEnd::kPlainRtmpPort, false, 0, 0)),
              [](DownloadFacts &f) { f.bConnectFailed = true; }),
         1, VerdictKind::kFailed, "this port speaks plain RTMP: use rtmp://", EndNote::kNone,
         false},
        {"stopped while connecting",
         With(Interrupted(none), [](DownloadFacts &f) { f.bConnectFailed = true; }), 2,
         VerdictKind::kStoppedByUser, "stopped by user", EndNote::kStoppedConnecting, false},
        {"the resume could not be made",
         With(Resuming(none),
              [](DownloadFacts &f) {
                  // These two flags together, with nothing written, make it a failure of the
                  // resume and not a lost connection. It is a 1 although `bResumed` is set, and
                  // the note adds advice.
                  f.bResumeChecked = true;
                  f.bStreamFailed = true;
              }),
         1, VerdictKind::kFailed, "the resume could not be made", EndNote::kResumeAdvice, false},
        {"the partial file is another stream's",
         With(Resuming(none),
              [](DownloadFacts &f) {
                  f.bResumeChecked = true;
                  f.bStreamFailed = true;
                  // Changes neither code nor cause, only the note: the advice given for other
                  // failed resumes is left out.
                  f.bResumeOfAnotherStream = true;
              }),
         1, VerdictKind::kFailed, "the resume could not be made", EndNote::kNone, false},
        {"a continuation that does not match",
         With(Resuming(Recorded(SessionEnd::kNone, false, 10, 3000)),
              [](DownloadFacts &f) {
                  f.bResumeChecked = true;
                  f.bStreamFailed = true;
                  // The same two flags as in a failed resume, but here media was written and the
                  // run was continuing. It is therefore reported as a lost connection with a 2,
                  // and without the resume advice.
                  f.bContinuing = true;
              }),
         2, VerdictKind::kIncomplete, "connection lost", EndNote::kMayBeIncomplete, false},
        {"a corrupt aggregate",
         With(Recorded(SessionEnd::kNone, false, 10, 3000),
              [](DownloadFacts &f) { f.bStreamFailed = true; }),
         2, VerdictKind::kIncomplete, "connection lost", EndNote::kMayBeIncomplete, false},
        {"--stop-after reached", With(media, [](DownloadFacts &f) { f.bStopped = true; }), 0,
         VerdictKind::kComplete, "", EndNote::kStoppedAfter, false},
        {"--stop-after reached as the user stopped",
         With(Interrupted(media), [](DownloadFacts &f) { f.bStopped = true; }), 0,
         VerdictKind::kComplete, "", EndNote::kStoppedAfter, false},
        {"stopped by the user", Interrupted(media), 2, VerdictKind::kStoppedByUser,
         "stopped by user", EndNote::kMayBeIncomplete, false},
        {"nothing arrived", none, 1, VerdictKind::kFailed, "nothing was written", EndNote::kNoMedia,
         false},
        {"cut short", media, 2, VerdictKind::kIncomplete, "connection lost",
         EndNote::kMayBeIncomplete, false},
        {"complete", Recorded(SessionEnd::kClosingStatus, true, 3, 3000), 0, VerdictKind::kComplete,
         "complete", EndNote::kNone, false},
        {"ended as live without --live", EndedAsLive(SessionEnd::kLiveEnded), 0,
         VerdictKind::kComplete, "live stream ended", EndNote::kNone, true},
        {"ended as live, then the user stopped", Interrupted(EndedAsLive(SessionEnd::kInterrupted)),
         2, VerdictKind::kStoppedByUser, "stopped by user", EndNote::kMayBeIncomplete, true},
        {"a recorded end after a live end signal",
         With(EndedAsLive(SessionEnd::kClosingStatus),
              [](DownloadFacts &f) {
                  // The live end is still pending in these facts, but the signal of a recorded end
                  // takes precedence. The duration is set to 3 s to agree with the last timestamp
                  // of 3000 ms; the 120 s from EndedAsLive would leave the stream far short. The
                  // verdict is then "complete" and not "live stream ended".
                  f.bEndSignalled = true;
                  f.fDuration = 3;
              }),
         0, VerdictKind::kComplete, "complete", EndNote::kNone, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Verdict v = DecideVerdict(row.facts);
        EXPECT_EQ(v.code, row.code);
        EXPECT_EQ(v.kind, row.kind);
        EXPECT_EQ(v.cause, row.cause);
        // Compared in every row, so a note that appears where EndNote::kNone is expected fails as
        // well.
        EXPECT_EQ(v.note, row.note);
        EXPECT_EQ(v.bEndedAsLive, row.endedAsLive);
    }
}

} // namespace
