// The man page documents what --help prints: every option and every default.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/process.h"

namespace {

TEST(ManPage, NamesEveryOptionAndDefaultOfTheHelpText) {
    ktest::RunResult r = ktest::Run({KELVANE_BIN, "--help"}, std::chrono::seconds(10));
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0);
    std::string page = ktest::ReadFile(std::string(KELVANE_SOURCE_DIR) + "/doc/kelvane.1");
    ASSERT_FALSE(page.empty());

    std::regex option("\\n--([A-Za-z]+)\\|-([a-z])");
    int options = 0;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), option), end; it != end; ++it) {
        options++;
        const std::string name = (*it)[1];
        EXPECT_NE(page.find("\\-\\-" + name), std::string::npos) << "--" << name;
    }
    EXPECT_EQ(options, 18);

    std::regex defaults("\\(default: \"?([^)\"]+)\"?\\)");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), defaults), end; it != end; ++it) {
        const std::string value = (*it)[1];
        EXPECT_NE(page.find(value), std::string::npos) << value;
    }
}

} // namespace
