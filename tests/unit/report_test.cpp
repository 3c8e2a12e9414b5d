// The report's lines: strings escaped so that any path makes valid JSON.

#include <gtest/gtest.h>

#include <string>

#include "tool/report.h"

namespace {

struct EscapeCase {
    const char *name;
    std::string in;
    std::string out;
};

const EscapeCase kEscapeCases[] = {
    {"Plain", "rec/cam-001.flv", "\"rec/cam-001.flv\""},
    {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"ControlCharacters", std::string("a\nb\tc\x01\x1f\x7f", 8),
     "\"a\\u000ab\\u0009c\\u0001\\u001f\\u007f\""},
    {"NulByte", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"Utf8Kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5\""},
    {"LoneContinuationByte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
    {"Latin1Byte", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
    {"CutSequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"Overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"Surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80",
     "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, Escapes) {
    EXPECT_EQ(JsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Report, JsonEscape, ::testing::ValuesIn(kEscapeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Report, LinesHoldTheAccount) {
    PartAccount part;
    part.path = "p \"1\".flv";
    part.number = 7;
    part.nFirstMs = 4000;
    part.nLastMs = 7960;
    // Too large for 32 bits, so a narrower count on the way to the line would change the digits.
    part.nBytes = 5000000000ull;
    part.nKeyframes = 2;
    // The whole line is compared, so the order of the keys and the closing newline are fixed too.
    EXPECT_EQ(PartLine(part), "{\"type\":\"part\",\"path\":\"p \\\"1\\\".flv\",\"part\":7,"
                              "\"first_ms\":4000,\"last_ms\":7960,\"bytes\":5000000000,"
                              "\"keyframes\":2}\n");
    RunAccount run;
    // No verdict is set here, yet the line must say incomplete for this code even though the cause
    // is a user's stop.
    run.nExitCode = 2;
    run.cause = "stopped by user";
    run.nAttempts = 3;
    run.nParts = 7;
    // Three attempts leave two retries, and their causes must appear in the order given here.
    run.retryCauses = {"connection lost (Connection reset by peer)",
                       "server closed the connection"};
    EXPECT_EQ(RunLine(run), "{\"type\":\"run\",\"verdict\":\"incomplete\",\"cause\":\"stopped by "
                            "user\",\"exit_code\":2,\"attempts\":3,\"parts\":7,\"retries\":[{"
                            "\"cause\":\"connection lost (Connection reset by peer)\"},{\"cause\":"
                            "\"server closed the connection\"}]}\n");
}

} // namespace
