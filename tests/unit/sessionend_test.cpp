// What each end of a session means to the session's reads, the retry rule and the verdict.

#include <gtest/gtest.h>

#include <string>

#include "rtmp/sessionend.h"

namespace {

using RTMP_LIB::SessionEnd;

struct Row {
    SessionEnd end;
    const char *name;
    bool bRetried;        // another attempt may help, on a connection or its connect
    bool bEndsLiveStream; // a live recording ended by it is complete
    bool bOnPurpose;      // a read it cut short is no error of the stream
    bool bRefusedConnect; // refused before the session began
};

const Row kRows[] = {
    {SessionEnd::kNone, "kNone", false, false, false, false},
    {SessionEnd::kServerClosed, "kServerClosed", true, true, false, false},
    {SessionEnd::kSocketError, "kSocketError", true, false, false, false},
    {SessionEnd::kTimedOut, "kTimedOut", true, false, false, false},
    {SessionEnd::kInterrupted, "kInterrupted", false, false, true, false},
    {SessionEnd::kClosingStatus, "kClosingStatus", false, false, false, false},
    {SessionEnd::kCloseCommand, "kCloseCommand", true, true, false, false},
    {SessionEnd::kLiveEnded, "kLiveEnded", false, true, true, false},
    {SessionEnd::kLiveIdle, "kLiveIdle", false, true, true, false},
    {SessionEnd::kTlsRefused, "kTlsRefused", false, false, false, true},
    {SessionEnd::kPlainRtmpPort, "kPlainRtmpPort", false, false, false, true},
    {SessionEnd::kTlsPort, "kTlsPort", false, false, false, true},
};

TEST(SessionEnd, EveryEndHasItsMeaning) {
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], (size_t)SessionEnd::kCount);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const RTMP_LIB::SessionEndRow &d = RTMP_LIB::DescribeEnd(row.end);
        EXPECT_EQ(d.end, row.end);
        EXPECT_STREQ(d.name, row.name);
        EXPECT_EQ(d.retryOnConnection != nullptr, row.bRetried);
        EXPECT_EQ(d.retryOnConnect != nullptr, row.bRetried);
        EXPECT_EQ(RTMP_LIB::EndsLiveStream(row.end), row.bEndsLiveStream);
        EXPECT_EQ(RTMP_LIB::IsEndOnPurpose(row.end), row.bOnPurpose);
        EXPECT_EQ(RTMP_LIB::IsRefusedConnect(row.end), row.bRefusedConnect);
        EXPECT_EQ(RTMP_LIB::ConnectRefusal(row.end) != nullptr, row.bRefusedConnect);
        ASSERT_NE(d.cutShort, nullptr);
        EXPECT_FALSE(std::string(d.cutShort).empty());
    }
}

} // namespace
