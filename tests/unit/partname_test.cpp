// The names of a split recording's parts: the template's fields and the rule that an
// existing file is never replaced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tool/partname.h"

namespace {

// 2024-03-05 14:07:09 UTC.
constexpr time_t kStart = 1709647629;

// One template and the name it must expand to, with kStart as the time and UTC as the zone. The
// name field becomes part of the test's name, so it has to be unique and keep to letters, digits
// and underscores.
struct NameCase {
    const char *name;
    const char *tmpl;
    unsigned part;
    const char *expected;
};

// The counter is padded to three digits but not cut: 7 gives 007, and 12345 stays whole. A percent
// sign claims the character after it, so in a%{part} the brace no longer opens a counter, while
// %p{part} ends its field at the p and gives PM002. March 5 of a leap year is day 31 + 29 + 5 =
// 065.
const NameCase kNameCases[] = {
    {"DateTimeAndCounter", "rec-%Y-%m-%d_%H%M%S-{part}.flv", 1, "rec-2024-03-05_140709-001.flv"},
    {"CounterOnly", "cam/{part}.flv", 42, "cam/042.flv"},
    {"CounterGrowsPastItsDigits", "{part}", 12345, "12345"},
    {"CounterTwice", "{part}-{part}", 7, "007-007"},
    {"PlainNameStaysPlain", "out.flv", 3, "out.flv"},
    {"PercentSignWrittenTwice", "100%%-{part}", 1, "100%-001"},
    {"PercentBeforeTheFieldIsStrftimes", "a%{part}", 1, "a%{part}"},
    {"UnknownFieldKeptAsWritten", "{par}{PART}.flv", 1, "{par}{PART}.flv"},
    {"FieldRightBeforeTheCounter", "%p{part}", 2, "PM002"},
    {"DayOfYearAndEpoch", "%j-%s", 1, "065-1709647629"},
};

class PartName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PartName, Expands) {
    const NameCase &c = GetParam();
    EXPECT_EQ(ExpandPartName(c.tmpl, kStart, true, c.part), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, PartName, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PartName, LocalTimeFollowsTheZone) {
    const char *old = getenv("TZ");
    // Copied because setenv may overwrite the text that getenv points to.
    std::string saved = old != nullptr ? old : "";
    // POSIX zone strings count hours west of UTC as positive, hence the minus sign: 14:07 becomes
    // 16:07.
    setenv("TZ", "UTC-2", 1); // two hours east of UTC
    tzset();
    EXPECT_EQ(ExpandPartName("%H%M", kStart, false, 1), "1607");
    EXPECT_EQ(ExpandPartName("%H%M", kStart, true, 1), "1407");
    // An empty copy can mean an empty TZ or none, so the pointer decides between setting and
    // unsetting.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct SuffixCase {
    const char *name;
    unsigned n;
    const char *expected;
};

// Only a dot inside the last path component can start an extension, and not as its first
// character, so dir.v1/rec and dir/.hidden take the suffix at their end.
TEST(PartName, SuffixGoesBeforeTheExtension) {
    const SuffixCase cases[] = {
        {"rec.flv", 2, "rec-2.flv"},
        {"dir.v1/rec", 3, "dir.v1/rec-3"},
        {"dir/.hidden", 2, "dir/.hidden-2"},
        {"a.b.flv", 10, "a.b-10.flv"},
    };
    for (const SuffixCase &c : cases)
        EXPECT_EQ(SuffixedName(c.name, c.n), c.expected) << c.name;
}

class PartFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/kelvane-partname-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void Touch(const std::string &name, const std::string &bytes) {
        int fd = open((m_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
    }
    // A missing file gives a marker instead of an empty string, so expecting "" also proves that
    // the file exists.
    std::string Contents(const std::string &name) {
        std::string s;
        FILE *f = fopen((m_dir + "/" + name).c_str(), "rb");
        if (f == nullptr)
            return "<missing>";
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
    std::string m_dir;
};

TEST_F(PartFiles, TheCounterMovesPastExistingFiles) {
    Touch("p-001.flv", "one");
    Touch("p-002.flv", "two");
    unsigned part = 1;
    std::string path;
    // Numbers 1 and 2 are taken, so the call settles on 3 and writes it back through part. The
    // caller closes the descriptor.
    int fd = CreatePartFile(m_dir + "/p-{part}.flv", kStart, true, &part, &path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(part, 3u);
    EXPECT_EQ(path, m_dir + "/p-003.flv");
    EXPECT_EQ(Contents("p-001.flv"), "one");
    EXPECT_EQ(Contents("p-002.flv"), "two");
    EXPECT_EQ(Contents("p-003.flv"), "");
}

TEST_F(PartFiles, WithoutTheCounterASuffixIsAdded) {
    Touch("r.flv", "kept");
    Touch("r-2.flv", "kept too");
    unsigned part = 5;
    std::string path;
    // Without a counter field the suffix starts at 2 whatever part holds, and part keeps its 5.
    int fd = CreatePartFile(m_dir + "/r.flv", kStart, true, &part, &path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(path, m_dir + "/r-3.flv");
    EXPECT_EQ(part, 5u);
    EXPECT_EQ(Contents("r.flv"), "kept");
    EXPECT_EQ(Contents("r-2.flv"), "kept too");
}

TEST_F(PartFiles, AFolderThatIsMissingIsAnError) {
    unsigned part = 1;
    std::string path;
    // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(CreatePartFile(m_dir + "/missing/{part}.flv", kStart, true, &part, &path), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
