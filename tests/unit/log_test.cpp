// The leveled log and the plain text writers, through a memory stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/log.h"

namespace {

// Everything written to fmsg while it lives; fmsg goes back to standard error after.
class RawCapture {
  public:
    RawCapture() {
        m_file = open_memstream(&m_buffer, &m_size);
        LogSetOutput(m_file);
    }
    ~RawCapture() {
        LogSetOutput(stderr);
        fclose(m_file);
        free(m_buffer);
    }
    std::string Text() {
        fflush(m_file);
        return std::string(m_buffer, m_size);
    }

  private:
    FILE *m_file = nullptr;
    char *m_buffer = nullptr;
    size_t m_size = 0;
};

struct LevelCase {
    int level;
    const char *expected; // exact bytes written
};

TEST(Log, LevelNamesAndLineForm) {
    const LevelCase cases[] = {
        {LOG_LEVEL_CRIT, "\rCRIT: text 7\n"},
        {LOG_LEVEL_ERROR, "\rERROR: text 7\n"},
        {LOG_LEVEL_WARNING, "\rWARNING: text 7\n"},
        {LOG_LEVEL_INFO, "\rINFO: text 7\n"},
        {LOG_LEVEL_DEBUG, "\rDEBUG: text 7\n"},
        {-1, "\rINFO: text 7\n"},
        {5, ""},
        {100, ""},
    };
    for (const LevelCase &c : cases) {
        RawCapture capture;
        Log(c.level, "text %d", 7);
        EXPECT_EQ(capture.Text(), c.expected) << "level " << c.level;
    }
}

TEST(Log, LongTextIsCutAt2046Characters) {
    const std::string text(3000, 'a');
    RawCapture capture;
    Log(LOG_LEVEL_ERROR, "%s", text.c_str());
    EXPECT_EQ(capture.Text(), "\rERROR: " + std::string(2046, 'a') + "\n");
}

TEST(Log, NoNameLinesAreDroppedButPrintfKeepsThem) {
    {
        RawCapture capture;
        Log(LOG_LEVEL_ERROR, "Property: <Name: %s, OBJECT>", "no-name.");
        Log(LOG_LEVEL_DEBUG, "xno-namex");
        EXPECT_EQ(capture.Text(), "");
    }
    RawCapture capture;
    LogPrintf("%s|", "no-name.");
    LogPrintf("plain %d", 3);
    EXPECT_EQ(capture.Text(), "no-name.|plain 3");
}

TEST(Log, PrintfIsCutAt2046Characters) {
    const std::string text(2100, 'b');
    RawCapture capture;
    LogPrintf("%s", text.c_str());
    EXPECT_EQ(capture.Text(), std::string(2046, 'b'));
}

struct HexCase {
    const char *name;
    std::string bytes;
    const char *hex;       // LogHex output
    std::string hexString; // LogHexString output
};

TEST(Log, HexDumps) {
    const HexCase cases[] = {
        {"empty", std::string(), "\n", "\n\n"},
        {"text", "Ab", "41 62 \n", "41 62 \nAb\n"},
        {"zero byte writes no character", std::string("a\0\xff", 3), "61 00 FF \n",
         std::string("61 00 FF \na\xff\n")},
    };
    for (const HexCase &c : cases) {
        {
            RawCapture capture;
            LogHex(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(capture.Text(), c.hex) << c.name;
        }
        RawCapture capture;
        LogHexString(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(capture.Text(), c.hexString) << c.name;
    }
}

} // namespace
