// Which endings are retried, and the delays between the retries.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tool/retry.h"

namespace {

using RTMP_LIB::SessionEnd;

// The defaults describe a connection that was up and had delivered media, so a row passes false
// only for what did not happen. An errno is set for kSocketError alone, and it is ECONNRESET; a
// row about another socket error has to overwrite it, as "connect refused" does. Fields not set
// here keep the defaults of AttemptEnd.
AttemptEnd Lost(SessionEnd end, bool connected = true, bool media = true) {
    AttemptEnd e;
    e.bConnected = connected;
    e.bMediaSeen = media;
    e.end = end;
    e.nErrno = end == SessionEnd::kSocketError ? ECONNRESET : 0;
    return e;
}

// Takes the ending by value and returns the changed copy, which lets a table row be written as one
// expression. The function passed in must take its argument by reference, or its changes are lost.
template <typename F> AttemptEnd With(AttemptEnd e, F f) {
    f(e);
    return e;
}

struct Row {
    const char *name;
    AttemptEnd end;
    bool retry;
    // Compared only when retry is true, so the "" in the other rows is a filler and not an
    // expected value.
    const char *cause;
};

// The texts in parentheses are the system's messages for ECONNRESET and ECONNREFUSED, so these
// rows depend on the C library's wording.
const Row kRows[] = {
    {"reset during media", Lost(SessionEnd::kSocketError), true,
     "connection lost (Connection reset by peer)"},
    {"closed during media", Lost(SessionEnd::kServerClosed), true, "server closed the connection"},
    {"no media within the time-out", Lost(SessionEnd::kTimedOut), true,
     "no media within the time-out"},
    {"connect refused",
     With(Lost(SessionEnd::kSocketError, false, false),
          [](AttemptEnd &e) { e.nErrno = ECONNREFUSED; }),
     true, "connect failed (Connection refused)"},
    {"connect timed out", Lost(SessionEnd::kTimedOut, false, false), true, "connect timed out"},
    // The same certificate is met again: no retry, also during an unattended recording.
    {"certificate check failed", Lost(SessionEnd::kTlsRefused, false, false), false, ""},
    {"certificate check failed on a reconnect", Lost(SessionEnd::kTlsRefused, false, true), false,
     ""},
    // How authorisation hooks and signed URLs refuse: a close before any media.
    {"closed before media on the first attempt",
     With(Lost(SessionEnd::kServerClosed, true, false),
          [](AttemptEnd &e) { e.bFirstAttempt = true; }),
     false, ""},
    {"closed before media on a later attempt", Lost(SessionEnd::kServerClosed, true, false), true,
     "server closed the connection"},
    {"refused play",
     With(Lost(SessionEnd::kClosingStatus, true, false),
          [](AttemptEnd &e) {
              e.bRefused = true;
              e.status = "NetStream.Play.StreamNotFound";
          }),
     false, ""},
    // A live stream that is not (yet) published is waited for.
    {"live stream not found",
     With(Lost(SessionEnd::kClosingStatus, true, false),
          [](AttemptEnd &e) {
              // Differs from the "refused play" row in bLive alone: the same status ends a
              // recorded play but is retried for a live one.
              e.bRefused = true;
              e.bLive = true;
              e.status = "NetStream.Play.StreamNotFound";
          }),
     true, "stream not found"},
    {"live rejected",
     With(Lost(SessionEnd::kServerClosed, true, false),
          [](AttemptEnd &e) {
              // A server close before media on a later attempt is retried when nothing was
              // refused. Here the refusal with this status decides instead, even though bLive is
              // set.
              e.bRefused = true;
              e.bLive = true;
              e.status = "NetConnection.Connect.Rejected";
          }),
     false, ""},
    {"recorded stream complete",
     With(Lost(SessionEnd::kClosingStatus), [](AttemptEnd &e) { e.bEndSignalled = true; }), false,
     ""},
    {"live stream ended", With(Lost(SessionEnd::kLiveEnded), [](AttemptEnd &e) { e.bLive = true; }),
     false, ""},
    // Played without --live, ended the way live streams end: over as well.
    {"ended as live without --live", Lost(SessionEnd::kLiveEnded), false, ""},
    {"live closed by the server",
     With(Lost(SessionEnd::kServerClosed), [](AttemptEnd &e) { e.bLive = true; }), true,
     "server closed the connection"},
    {"interrupted",
     With(Lost(SessionEnd::kInterrupted), [](AttemptEnd &e) { e.bInterrupted = true; }), false, ""},
    {"write failed", With(Lost(SessionEnd::kNone), [](AttemptEnd &e) { e.bWriteFailed = true; }),
     false, ""},
    {"stopped after a duration",
     With(Lost(SessionEnd::kNone), [](AttemptEnd &e) { e.bStopped = true; }), false, ""},
    {"unresolvable host", Lost(SessionEnd::kNone, false, false), false, ""},
};

TEST(Retry, OnlyTransientEndingsAreRetried) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        RetryDecision d = DecideRetry(row.end);
        EXPECT_EQ(d.bRetry, row.retry);
        // Checks the cause only for retried endings; what DecideRetry leaves in it otherwise is
        // not pinned down.
        if (row.retry) {
            EXPECT_EQ(d.cause, row.cause);
        }
    }
}

// Takes the counter by value, so the draws use up a copy. The bound n is what ends the loop for a
// counter without a limit; one with a limit ends it earlier, as 3 retries with n = 10 give three
// delays.
std::vector<int> Delays(RetryCounter c, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) {
        int retry = 0, delay = 0;
        if (!c.Take(&retry, &delay))
            break;
        // Retries are numbered from 1 without holes, whatever the delay is.
        EXPECT_EQ(retry, i + 1);
        v.push_back(delay);
    }
    return v;
}

TEST(Retry, DelaysDoubleUpToAMinuteOrStayAsGiven) {
    // Six delays double from 1000 to 32000 ms; the seventh would be 64000 and is held at 60000, as
    // are those after it.
    EXPECT_EQ(Delays(RetryCounter(10, false, 0), 10),
              (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
    EXPECT_EQ(Delays(RetryCounter(3, true, 5), 10), (std::vector<int>{5000, 5000, 5000}));
    EXPECT_EQ(Delays(RetryCounter(0, false, 0), 3), std::vector<int>{});
    // A count of -1 means no limit, so all 100 draws succeed and only the bound of the helper
    // stops them.
    EXPECT_EQ(Delays(RetryCounter(-1, true, 0), 100).size(), 100u);
    EXPECT_EQ(RetryOrdinal(2, 5), "retry 2 of 5");
    EXPECT_EQ(RetryOrdinal(7, -1), "retry 7 (no limit)");
}

// The delays as the driver meets them: 'T' takes a retry, 'M' is an attempt on which
// media arrived.
struct DelayRow {
    const char *name;
    int retries;
    // Tells a requested delay of 0 from no request: with delaySec 0, a recorded stream starts at
    // 1000 ms when this is false and waits 100 ms each time when it is true.
    bool given;
    int delaySec;
    bool live;
    const char *steps;
    // One entry in ms for each 'T' that was granted; an 'M' adds none, so "TMTT" with 3 retries
    // expects three.
    std::vector<int> delays;
};

const DelayRow kDelayRows[] = {
    {"recorded: doubling", 6, false, 0, false, "TTTTTT", {1000, 2000, 4000, 8000, 16000, 32000}},
    {"recorded: media starts the delays again",
     -1,
     false,
     0,
     false,
     "TTTMTTMT",
     {1000, 2000, 4000, 1000, 2000, 1000}},
    // A live recording misses what it is away for: one second each time.
    {"live: a second each time",
     -1,
     false,
     0,
     true,
     "TTTTTTTT",
     {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
    {"live: media changes nothing", -1, false, 0, true, "TTMTT", {1000, 1000, 1000, 1000}},
    {"given: as given", 3, true, 3, false, "TMTT", {3000, 3000, 3000}},
    {"given live: as given", -1, true, 4, true, "TTMT", {4000, 4000, 4000}},
    // Never a busy loop against a server that is down.
    {"given 0: 100 ms apart", -1, true, 0, false, "TTTT", {100, 100, 100, 100}},
    {"given 0 live: 100 ms apart", -1, true, 0, true, "TTMT", {100, 100, 100}},
    {"no retries", 0, false, 0, true, "TT", {}},
};

TEST(Retry, DelaysFollowTheStreamKindAndTheMedia) {
    for (const DelayRow &row : kDelayRows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh counter, because both Take and RestartDelays change its state.
        RetryCounter c(row.retries, row.given, row.delaySec, row.live);
        std::vector<int> got;
        for (const char *step = row.steps; *step != '\0'; step++) {
            int retry = 0, delay = 0;
            if (*step == 'M')
                c.RestartDelays();
            else if (c.Take(&retry, &delay))
                got.push_back(delay);
        }
        EXPECT_EQ(got, row.delays);
    }
    // Whole seconds are printed without a fraction, others with one decimal here: 1500 ms becomes
    // "1.5 s".
    EXPECT_EQ(DelayText(2000), "2 s");
    EXPECT_EQ(DelayText(100), "0.1 s");
    EXPECT_EQ(DelayText(1500), "1.5 s");
}

TEST(Retry, TheCountStartsAgain) {
    RetryCounter c(2, true, 0);
    int retry = 0, delay = 0;
    EXPECT_TRUE(c.Take(&retry, &delay));
    EXPECT_TRUE(c.Take(&retry, &delay));
    // Both retries of the limit of 2 are spent, so the third is refused.
    EXPECT_FALSE(c.Take(&retry, &delay));
    c.Reset();
    EXPECT_TRUE(c.Take(&retry, &delay));
    // Reset restores the numbering along with the allowance: the next retry is number 1, not 3.
    EXPECT_EQ(retry, 1);
}

} // namespace
