// The man page documents what --help prints: every option and every default.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Long option names of the usage lines, which start "--name|-x", or "--name " for the
// options without a short form.
std::vector<std::string> HelpOptions(const std::string &help) {
    std::vector<std::string> names;
    for (size_t pos = help.find("\n--"); pos != std::string::npos;
         pos = help.find("\n--", pos + 1)) {
        size_t start = pos + 3, end = start;
        while (end < help.size() && (std::isalpha((unsigned char)help[end]) || help[end] == '-'))
            end++;
        bool shortForm = end + 2 < help.size() && help[end] == '|' && help[end + 1] == '-' &&
                         std::isalpha((unsigned char)help[end + 2]);
        bool longOnly = end < help.size() && help[end] == ' ';
        if (shortForm || longOnly)
            names.push_back(help.substr(start, end - start));
    }
    return names;
}

// The short forms of the usage lines, "-x" of "--name|-x", by long name.
std::vector<std::pair<std::string, std::string>> HelpShortForms(const std::string &help) {
    std::vector<std::pair<std::string, std::string>> forms;
    for (size_t pos = help.find("\n--"); pos != std::string::npos;
         pos = help.find("\n--", pos + 1)) {
        size_t bar = help.find_first_of("| ", pos + 3);
        if (bar != std::string::npos && help[bar] == '|')
            forms.push_back({help.substr(pos + 3, bar - pos - 3), help.substr(bar + 1, 2)});
    }
    return forms;
}

// The values inside "(default: ...)" and "(default: \"...\")".
std::vector<std::string> HelpDefaults(const std::string &help) {
    std::vector<std::string> values;
    const std::string marker = "(default: ";
    for (size_t pos = help.find(marker); pos != std::string::npos;
         pos = help.find(marker, pos + 1)) {
        size_t start = pos + marker.size();
        if (start < help.size() && help[start] == '"')
            start++;
        size_t end = help.find_first_of(")\"", start);
        if (end != std::string::npos && end > start)
            values.push_back(help.substr(start, end - start));
    }
    return values;
}

// Dashes as a man page writes them.
std::string ManForm(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\";
        out += c;
    }
    return out;
}

TEST(ManPage, NamesEveryOptionAndDefaultOfTheHelpText) {
    ktest::RunResult r = ktest::Run({KELVANE_BIN, "--help"}, std::chrono::seconds(10));
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0);
    std::string page = ktest::ReadFile(std::string(KELVANE_SOURCE_DIR) + "/doc/kelvane.1");
    ASSERT_FALSE(page.empty());

    std::vector<std::string> options = HelpOptions(r.out);
    EXPECT_EQ(options.size(), 38u);
    for (const std::string &name : options)
        EXPECT_NE(page.find(ManForm("--" + name)), std::string::npos) << "--" << name;
    // As the page lists them: .BR \-x ", " \-\-name
    for (const auto &form : HelpShortForms(r.out))
        EXPECT_NE(page.find(ManForm(form.second) + " \", \" " + ManForm("--" + form.first)),
                  std::string::npos)
            << form.second << ", --" << form.first;

    std::vector<std::string> defaults = HelpDefaults(r.out);
    EXPECT_FALSE(defaults.empty());
    for (const std::string &value : defaults)
        EXPECT_NE(page.find(value), std::string::npos) << value;
}

} // namespace
