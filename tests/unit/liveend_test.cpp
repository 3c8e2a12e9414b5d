// When a live stream is over: sequences of events at given times, and the deadline and
// reason after them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtmp/liveend.h"

namespace {

using RTMP_LIB::LiveEndWatch;
using RTMP_LIB::SessionEnd;

// The two connect events differ in the flag passed to OnConnect: true for a live connection, false
// for one without --live.
enum class Event { kConnect, kConnectNotLive, kMedia, kEndSignal, kRestart, kRecordedEnd };

// The time reaches the watch for media and end signals alone; for the other events it just shows
// their place in the sequence.
struct Step {
    Event event;
    int64_t atMs;
};

// waitMs is the length of the window an end signal opens and idleMs the longest silence after
// media, 0 for no limit. Where the deadline is 0 the reason is kNone.
struct Row {
    const char *name;
    int waitMs;
    int idleMs;
    std::vector<Step> steps;
    int64_t deadlineMs; // 0: none
    SessionEnd reason;
    bool pending;
    bool boundsEveryWait;
};

// The watch gets its times as arguments, so the rows run without sleeping and give the same result
// on each run.
void Apply(LiveEndWatch &w, const Step &s) {
    switch (s.event) {
    case Event::kConnect:
        w.OnConnect(true);
        break;
    case Event::kConnectNotLive:
        w.OnConnect(false);
        break;
    case Event::kMedia:
        w.OnMedia(s.atMs);
        break;
    case Event::kEndSignal:
        w.OnEndSignal("StreamEOF", s.atMs);
        break;
    case Event::kRestart:
        w.OnRestart();
        break;
    case Event::kRecordedEnd:
        w.OnRecordedEnd();
        break;
    }
}

// With both limits running the earlier deadline wins and gives the reason: media at 100 with a
// 2000 idle limit ends at 2100, before the window's 1000 + 5000 = 6000. An idle limit by itself
// sets a deadline but leaves pending and boundsEveryWait false. A reconnect forgets that media
// came on the connection, which is why a restart right after it leaves the window open, but the
// window keeps its first end time. Without --live a wait of 200 is raised to 1000, giving 1000 +
// 1000 = 2000.
const Row kRows[] = {
    {"nothing yet", 5000, 0, {{Event::kConnect, 0}}, 0, SessionEnd::kNone, false, false},
    {"media without an idle limit",
     5000,
     0,
     {{Event::kConnect, 0}, {Event::kMedia, 100}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"the idle limit runs from the last media",
     5000,
     3000,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kMedia, 900}},
     3900,
     SessionEnd::kLiveIdle,
     false,
     false},
    {"no idle limit before the first media",
     5000,
     3000,
     {{Event::kConnect, 0}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"an end signal opens the window",
     5000,
     0,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}},
     6000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"the idle limit ends a window first",
     5000,
     2000,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}},
     2100,
     SessionEnd::kLiveIdle,
     true,
     true},
    {"the window ends an idle limit first",
     2000,
     10000,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}},
     3000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"a second end signal keeps the first window",
     5000,
     0,
     {{Event::kConnect, 0},
      {Event::kMedia, 100},
      {Event::kEndSignal, 1000},
      {Event::kEndSignal, 4000}},
     6000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"media in the window cancels it",
     5000,
     0,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}, {Event::kMedia, 2000}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"media in the window: the idle limit again",
     5000,
     3000,
     {{Event::kConnect, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}, {Event::kMedia, 2000}},
     5000,
     SessionEnd::kLiveIdle,
     false,
     false},
    {"a restart after media cancels it",
     5000,
     0,
     {{Event::kConnect, 0},
      {Event::kMedia, 100},
      {Event::kEndSignal, 1000},
      {Event::kRestart, 1500}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"a restart before media on a reconnect does not",
     5000,
     0,
     {{Event::kConnect, 0},
      {Event::kMedia, 100},
      {Event::kEndSignal, 1000},
      {Event::kConnect, 2000},
      {Event::kRestart, 2500}},
     6000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"the window runs on across a reconnect",
     5000,
     0,
     {{Event::kConnect, 0},
      {Event::kMedia, 100},
      {Event::kEndSignal, 1000},
      {Event::kConnect, 3000}},
     6000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"a recorded end cancels a live one",
     5000,
     0,
     {{Event::kConnectNotLive, 0},
      {Event::kMedia, 100},
      {Event::kEndSignal, 1000},
      {Event::kRecordedEnd, 1100}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"without --live the window is at least 1 s",
     200,
     0,
     {{Event::kConnectNotLive, 0}, {Event::kMedia, 100}, {Event::kEndSignal, 1000}},
     2000,
     SessionEnd::kLiveEnded,
     true,
     true},
    {"without --live no idle limit without an end signal",
     5000,
     3000,
     {{Event::kConnectNotLive, 0}, {Event::kMedia, 100}},
     0,
     SessionEnd::kNone,
     false,
     false},
    {"an end signal before any media: the window only",
     5000,
     2000,
     {{Event::kConnect, 0}, {Event::kEndSignal, 1000}},
     6000,
     SessionEnd::kLiveEnded,
     true,
     true},
};

// Each row starts from a new watch, configured before its first event, and is judged only after
// its last one.
TEST(LiveEndWatch, EventsGiveTheDeadlineAndItsReason) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        LiveEndWatch w;
        w.Configure(row.waitMs, row.idleMs);
        for (const Step &s : row.steps)
            Apply(w, s);
        // Starts at a value that no row expects, so Deadline has to write the reason even when
        // there is no deadline.
        SessionEnd reason = SessionEnd::kCount;
        EXPECT_EQ(w.Deadline(&reason), row.deadlineMs);
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(w.Pending(), row.pending);
        EXPECT_EQ(w.BoundsEveryWait(), row.boundsEveryWait);
    }
}

// What each event answers, for the session's log and its close.
TEST(LiveEndWatch, EventsSayWhatTheyDid) {
    // One watch goes through all three configurations, and what it has seen carries over, so the
    // order of the steps below matters.
    LiveEndWatch w;
    w.Configure(0, 0);
    w.OnConnect(true);
    // With a wait of 0 there is no window to open: the signal ends the stream at once and nothing
    // is left pending.
    EXPECT_EQ(w.OnEndSignal("StreamEOF", 10), LiveEndWatch::SignalResult::kEndsNow);
    EXPECT_FALSE(w.Pending());

    w.Configure(5000, 0);
    EXPECT_FALSE(w.OnRestart()); // no media on this connection yet
    // OnMedia answers whether it cancelled a window. None is open here; the later call at 2000
    // finds one and returns true.
    EXPECT_FALSE(w.OnMedia(100));
    EXPECT_EQ(w.OnEndSignal("UnpublishNotify", 1000), LiveEndWatch::SignalResult::kWindowStarted);
    EXPECT_EQ(w.OnEndSignal("StreamEOF", 1500), LiveEndWatch::SignalResult::kAlreadyPending);
    // The later signal changes neither the name nor the end of the window that the first one
    // opened.
    EXPECT_EQ(w.Signal(), "UnpublishNotify");
    // The window ends at 1000 + 5000 = 6000, so 4000 are left at 2000. Past its end the answer
    // stays at 0 and does not go negative, which keeps it apart from the -1 for no window.
    EXPECT_EQ(w.LeftMs(2000), 4000);
    EXPECT_EQ(w.LeftMs(7000), 0);
    EXPECT_TRUE(w.OnMedia(2000));
    EXPECT_EQ(w.LeftMs(2000), -1);
    EXPECT_EQ(w.EndBetweenConnections(), SessionEnd::kNone);

    // The media at 2000 still counts after this call, and the idle limit checked below runs from
    // it.
    w.Configure(5000, 2000);
    w.OnEndSignal("StreamEOF", 3000);
    EXPECT_EQ(w.EndBetweenConnections(), SessionEnd::kLiveIdle); // 2000 + 2000 < 3000 + 5000
    // Asking for the end between connections has also closed the window that the signal at 3000
    // opened.
    EXPECT_FALSE(w.Pending());
}

} // namespace
