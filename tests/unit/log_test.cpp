// The log's exact bytes: carriage return, level name, text, newline; the cut at 2046
// characters; the "no-name" filter; the hex dumps; what each threshold lets through.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "support/log_capture.h"

namespace {

// A negative level is printed as INFO, while levels above DEBUG print nothing even at the default
// threshold.
TEST(Log, LevelNamesAndLimits) {
    struct Row {
        int level;
        const char *expected;
    } rows[] = {
        {LOG_LEVEL_CRIT, "\rCRIT: text 7\n"},
        {LOG_LEVEL_ERROR, "\rERROR: text 7\n"},
        {LOG_LEVEL_WARNING, "\rWARNING: text 7\n"},
        {LOG_LEVEL_INFO, "\rINFO: text 7\n"},
        {LOG_LEVEL_DEBUG, "\rDEBUG: text 7\n"},
        {-1, "\rINFO: text 7\n"},
        {5, ""},
        {100, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.level);
        ktest::LogCapture log;
        Log(row.level, "text %d", 7);
        EXPECT_EQ(log.Text(), row.expected);
    }
}

// The limit counts the text alone: the level name before it and the newline after it are still
// written in full. Of 3000 characters 2046 remain, and a text of exactly 2046 loses nothing.
// LogPrintf has the same limit but adds no newline.
TEST(Log, LongTextIsCutAt2046Characters) {
    const std::string text(3000, 'x');
    ktest::LogCapture log;
    Log(LOG_LEVEL_DEBUG, "%s", text.c_str());
    EXPECT_EQ(log.Text(), "\rDEBUG: " + std::string(2046, 'x') + "\n");
    log.Clear();
    LogPrintf("%s", text.c_str());
    EXPECT_EQ(log.Text(), std::string(2046, 'x'));
    log.Clear();
    Log(LOG_LEVEL_DEBUG, "%s", std::string(2046, 'y').c_str());
    EXPECT_EQ(log.Text(), "\rDEBUG: " + std::string(2046, 'y') + "\n");
}

// The filter looks at the finished text, not at the format: in the first call the word arrives
// through %s, in the second it stands in the middle of a line. The whole line is dropped, and a
// near match such as "no-nam e" passes.
TEST(Log, NoNameTextIsDroppedAtEveryLevelButNotByLogPrintf) {
    ktest::LogCapture log;
    for (int level = LOG_LEVEL_CRIT; level <= LOG_LEVEL_DEBUG; level++) {
        Log(level, "%s", "no-name.");
        Log(level, "before no-name after %d", level);
    }
    EXPECT_EQ(log.Text(), "");
    Log(LOG_LEVEL_DEBUG, "no-nam e");
    LogPrintf("%s", "no-name.");
    EXPECT_EQ(log.Text(), "\rDEBUG: no-nam e\nno-name.");
}

// No carriage return, level name or newline is added, so the two calls join into one run of text.
TEST(Log, LogPrintfWritesTheTextUnchanged) {
    ktest::LogCapture log;
    LogPrintf("a%db", 5);
    LogPrintf("\r%s\n", "x");
    EXPECT_EQ(log.Text(), "a5b\rx\n");
}

TEST(Log, HexDumps) {
    struct Row {
        const char *name;
        // Rows with bytes of any value give the length explicitly; built from a plain literal,
        // "a\0b" would end at its zero byte.
        std::string bytes;
        bool withText;
        std::string expected;
    } rows[] = {
        {"empty hex", "", false, "\n"},
        {"empty hex string", "", true, "\n\n"},
        {"hex", std::string("\x01\xab\xff", 3), false, "01 AB FF \n"},
        // A zero byte prints nothing in the character line.
        {"hex string with zero", std::string("a\0b", 3), true, "61 00 62 \nab\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ktest::LogCapture log;
        if (row.withText)
            LogHexString(row.bytes.data(), row.bytes.size());
        else
            LogHex(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(log.Text(), row.expected);
    }
}

// Writes through a temporary file instead of the capture, to check the redirection itself.
TEST(Log, SetOutputRedirectsLogAndLogPrintf) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    FILE *before = fmsg;
    LogSetOutput(file);
    Log(LOG_LEVEL_WARNING, "w");
    LogPrintf("p");
    // Put back before the file is closed, or later log lines would go to a closed stream.
    LogSetOutput(before);
    EXPECT_EQ(fmsg, before);
    // C requires a repositioning or a flush between writing a stream and reading it; this also
    // goes back to the first byte.
    rewind(file);
    char buffer[64] = {0};
    size_t n = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    EXPECT_EQ(std::string(buffer, n), "\rWARNING: w\np");
}

// Puts the threshold back to the default, also when a test fails halfway.
class LevelGuard {
  public:
    ~LevelGuard() { LogSetLevel(LOG_LEVEL_DEBUG); }
};

// Plain text has levels too: LogPrintf shows from INFO up, LogPrintfAt from the level it is given,
// and LogResult at each threshold tried here. A threshold of CRIT acts like ERROR, and 9 like
// DEBUG.
TEST(LogLevel, EachThresholdPrintsItsLevelsAndUserTextFromInfoUp) {
    struct Row {
        int threshold;
        const char *expected;
    } rows[] = {
        {LOG_LEVEL_DEBUG, "\rCRIT: c\n\rERROR: e\n\rWARNING: w\n\rINFO: i\n\rDEBUG: d\n"
                          "banner\nwarned\nresult\n"},
        {LOG_LEVEL_INFO,
         "\rCRIT: c\n\rERROR: e\n\rWARNING: w\n\rINFO: i\nbanner\nwarned\nresult\n"},
        {LOG_LEVEL_WARNING, "\rCRIT: c\n\rERROR: e\n\rWARNING: w\nwarned\nresult\n"},
        {LOG_LEVEL_ERROR, "\rCRIT: c\n\rERROR: e\nresult\n"},
        // Out of range: the nearest threshold.
        {LOG_LEVEL_CRIT, "\rCRIT: c\n\rERROR: e\nresult\n"},
        {9, "\rCRIT: c\n\rERROR: e\n\rWARNING: w\n\rINFO: i\n\rDEBUG: d\nbanner\nwarned\nresult\n"},
    };
    LevelGuard guard;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.threshold);
        LogSetLevel(row.threshold);
        ktest::LogCapture log;
        Log(LOG_LEVEL_CRIT, "c");
        Log(LOG_LEVEL_ERROR, "e");
        Log(LOG_LEVEL_WARNING, "w");
        Log(LOG_LEVEL_INFO, "i");
        Log(LOG_LEVEL_DEBUG, "d");
        LogPrintf("banner\n");
        LogPrintfAt(LOG_LEVEL_WARNING, "warned\n");
        LogHex("\x01", 1); // shown only at debug, checked below
        LogResult("result\n");
        std::string text = log.Text();
        const std::string hex = "01 \n";
        // The dump is checked apart and then cut out, so the expected strings need to list just
        // the other lines.
        size_t at = text.find(hex);
        EXPECT_EQ(at != std::string::npos, row.threshold >= LOG_LEVEL_DEBUG) << text;
        if (at != std::string::npos)
            text.erase(at, hex.size());
        EXPECT_EQ(text, row.expected);
    }
}

// Names match in lower case and in full. "crit" is refused although the level exists, since it is
// no threshold one can choose, and so is a number.
TEST(LogLevel, NamesAndShows) {
    LevelGuard guard;
    const struct {
        const char *name;
        int level;
    } rows[] = {{"error", LOG_LEVEL_ERROR},
                {"warning", LOG_LEVEL_WARNING},
                {"info", LOG_LEVEL_INFO},
                {"debug", LOG_LEVEL_DEBUG},
                {"ERROR", -1},
                {"crit", -1},
                {"", -1},
                {"3", -1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LogLevelFromName(row.name), row.level);
        // A refused name has no threshold to set, so the remaining checks do not apply.
        if (row.level < 0)
            continue;
        EXPECT_STREQ(LogThresholdName(row.level), row.name);
        LogSetLevel(row.level);
        EXPECT_EQ(LogGetLevel(), row.level);
        EXPECT_TRUE(LogShows(row.level));
        // A threshold includes its own level and hides the next one up, also for DEBUG, where the
        // next one is past the last level.
        EXPECT_FALSE(LogShows(row.level + 1));
    }
    EXPECT_EQ(LogLevelFromName(nullptr), -1);
}

// A log line that follows the progress line on a terminal covers all of it, and only once.
TEST(LogLevel, ALogLineCoversAnOpenProgressLine) {
    ktest::LogCapture log;
    // The progress line is 12 columns wide and "ERROR: x" takes 8, so four spaces are added. The
    // second message gets none because the first has closed the line. With an open line of 3, the
    // longer message covers it without padding.
    LogSetOpenLine(12);
    Log(LOG_LEVEL_ERROR, "x");
    Log(LOG_LEVEL_ERROR, "y");
    LogSetOpenLine(3);
    Log(LOG_LEVEL_ERROR, "longer");
    EXPECT_EQ(log.Text(), "\rERROR: x    \n\rERROR: y\n\rERROR: longer\n");
}

// Plain text after it starts on the next line, once; hidden text changes nothing.
TEST(LogLevel, PlainTextStartsBelowAnOpenProgressLine) {
    LevelGuard guard;
    ktest::LogCapture log;
    LogSetOpenLine(12);
    LogPrintf("Connecting ...\n");
    LogPrintf("Connected\n");
    // Opened again so that the hidden text has a line it could wrongly close. LogResult still has
    // to start with a newline, which shows the open line outlived the hidden call.
    LogSetOpenLine(12);
    LogSetLevel(LOG_LEVEL_ERROR);
    LogPrintf("hidden\n");
    LogResult("Download complete\n");
    EXPECT_EQ(log.Text(), "\nConnecting ...\nConnected\n\nDownload complete\n");
}

} // namespace
