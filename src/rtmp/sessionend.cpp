/*
 * Keeps one constant row per session end, with its kind, log name and wording for verdicts and
 * retries, and finds a row by using the enumerator's value as index. Compile-time checks tie the
 * table to the enum, so the lookup needs no search. The header's predicates, such as IsLiveEnd,
 * read the kind through it, so editing a row changes their answers.
 */
#include "rtmp/sessionend.h"

#include <cstddef>

namespace RTMP_LIB {

namespace {

// Also fills the rows of ends that are no failure, such as kInterrupted and kLiveEnded.
constexpr char kNoEndSignal[] = "stream ended without an end signal";
constexpr char kClosedEarly[] = "server closed the connection before the end of the stream";
constexpr char kServerClosedRetry[] = "server closed the connection";

// In the order of SessionEnd.
constexpr SessionEndRow kEnds[] = {
    {SessionEnd::kNone, EndKind::kNotEnded, "kNone", kNoEndSignal, nullptr, nullptr, false},
    {SessionEnd::kServerClosed, EndKind::kServerClose, "kServerClosed", kClosedEarly,
     kServerClosedRetry, kServerClosedRetry, false},
    {SessionEnd::kSocketError, EndKind::kLost, "kSocketError", "connection lost", "connection lost",
     "connect failed", true},
    {SessionEnd::kTimedOut, EndKind::kLost, "kTimedOut", "timed out",
     "no media within the time-out", "connect timed out", false},
    {SessionEnd::kInterrupted, EndKind::kUser, "kInterrupted", kNoEndSignal, nullptr, nullptr,
     false},
    {SessionEnd::kClosingStatus, EndKind::kStopStatus, "kClosingStatus",
     "server stopped the stream before its end", nullptr, nullptr, false},
    {SessionEnd::kCloseCommand, EndKind::kServerClose, "kCloseCommand", kClosedEarly,
     kServerClosedRetry, kServerClosedRetry, false},
    {SessionEnd::kLiveEnded, EndKind::kLiveEnd, "kLiveEnded", kNoEndSignal, nullptr, nullptr,
     false},
    {SessionEnd::kLiveIdle, EndKind::kLiveEnd, "kLiveIdle", kNoEndSignal, nullptr, nullptr, false},
    {SessionEnd::kTlsRefused, EndKind::kRefusedConnect, "kTlsRefused", "secure connection refused",
     nullptr, nullptr, false},
    {SessionEnd::kPlainRtmpPort, EndKind::kRefusedConnect, "kPlainRtmpPort",
     "this port speaks plain RTMP: use rtmp://", nullptr, nullptr, false},
    {SessionEnd::kTlsPort, EndKind::kRefusedConnect, "kTlsPort",
     "this port speaks TLS: use rtmps://", nullptr, nullptr, false},
};

// Row 3 must hold kTimedOut, whose value is 3; two swapped rows would otherwise compile and
// describe each other's end.
constexpr bool RowsInOrder() {
    for (int i = 0; i < (int)(sizeof kEnds / sizeof kEnds[0]); i++) {
        if ((int)kEnds[i].end != i)
            return false;
    }
    return true;
}

// An enumerator added before kCount without a row would let DescribeEnd index past the table.
static_assert(sizeof kEnds / sizeof kEnds[0] == (size_t)SessionEnd::kCount,
              "every session end has its row");
static_assert(RowsInOrder(), "the rows follow the order of SessionEnd");

} // namespace

const SessionEndRow &DescribeEnd(SessionEnd end) {
    const int i = (int)end;
    // Values outside the enum's ends, kCount (12) included, get the kNone row.
    return i >= 0 && i < (int)SessionEnd::kCount ? kEnds[i] : kEnds[0];
}

} // namespace RTMP_LIB
