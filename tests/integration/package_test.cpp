// What gets installed: `cmake --install` and the .deb that CPack makes from the build
// folder hold the stripped tool, its man page, its bash completion and the systemd
// template unit, whose ExecStart names the installed tool; the completion, sourced in
// bash, offers every option the usage text lists.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using std::chrono::seconds;

const char *const kInstalled[] = {
    "usr/bin/kelvane",
    "usr/share/man/man1/kelvane.1.gz",
    "usr/share/bash-completion/completions/kelvane",
    "usr/lib/systemd/system/kelvane@.service",
};
const char kUnit[] = "usr/lib/systemd/system/kelvane@.service";

// Cuts the last path component, so /b/kelvane gives /b. The binary must sit directly in the build
// folder, since the install step and CPackConfig.cmake are looked for there.
std::string BuildDir() {
    std::string bin = KELVANE_BIN;
    return bin.substr(0, bin.rfind('/'));
}

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A stripped ELF file keeps no symbol table and no debug sections.
bool Stripped(const std::string &path) {
    std::string bytes = ktest::ReadFile(path);
    // ELF keeps its section names as plain text, so a byte search finds them without parsing. The
    // empty check keeps an unreadable file from passing as stripped.
    return !bytes.empty() && !Has(bytes, ".symtab") && !Has(bytes, ".debug_info");
}

// The one kelvane_1.8_ARCH.deb in dir, or "".
std::string FindDeb(const std::string &dir) {
    std::string found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // version is spelled out here and in the checks of both package tests, so they change
        // together.
        if (name.rfind("kelvane_1.8_", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".deb") == 0)
            found = dir + "/" + name;
    }
    closedir(d);
    return found;
}

class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ktest::MakeTempDir("kelvane-package-");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { ktest::RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_F(Package, InstallPutsTheStrippedToolAndItsFilesUnderThePrefix) {
    const std::string cmake = ktest::FindProgram("cmake");
    if (cmake.empty())
        GTEST_SKIP() << "cmake is not on PATH";
    ktest::RunResult r =
        ktest::Run({cmake, "--install", BuildDir(), "--prefix", m_dir + "/usr"}, seconds(60));
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char *file : kInstalled)
        EXPECT_FALSE(ktest::ReadFile(m_dir + "/" + file).empty()) << file;
    EXPECT_TRUE(Stripped(m_dir + "/usr/bin/kelvane"));
    EXPECT_FALSE(Stripped(KELVANE_BIN)) << "the build's own binary keeps its symbols";
    ktest::RunResult version = ktest::Run({m_dir + "/usr/bin/kelvane", "--version"}, seconds(10));
    EXPECT_EQ(version.out, "Kelvane v1.8\n");
    EXPECT_TRUE(Has(ktest::ReadFile(m_dir + "/" + kUnit),
                    "\nExecStart=" + m_dir + "/usr/bin/kelvane $KELVANE_ARGS\n"));
}

TEST_F(Package, DebHoldsTheFilesAndReloadsSystemd) {
    const std::string cpack = ktest::FindProgram("cpack");
    const std::string dpkgDeb = ktest::FindProgram("dpkg-deb");
    if (cpack.empty() || dpkgDeb.empty())
        GTEST_SKIP() << "cpack or dpkg-deb is not on PATH";
    ktest::RunResult made =
        ktest::Run({cpack, "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", m_dir},
                   seconds(120));
    ASSERT_TRUE(made.finished);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::string deb = FindDeb(m_dir);
    ASSERT_FALSE(deb.empty()) << made.out;
    ktest::RunResult listed = ktest::Run({dpkgDeb, "-c", deb}, seconds(20));
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const char *file : kInstalled)
        EXPECT_TRUE(Has(listed.out, std::string(" ./") + file + "\n")) << file << listed.out;

    ktest::RunResult info = ktest::Run({dpkgDeb, "-f", deb, "Package", "Version"}, seconds(20));
    EXPECT_EQ(info.out, "Package: kelvane\nVersion: 1.8\n");
    ktest::RunResult unpacked = ktest::Run({dpkgDeb, "-x", deb, m_dir + "/root"}, seconds(20));
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    EXPECT_TRUE(Stripped(m_dir + "/root/usr/bin/kelvane"));
    EXPECT_TRUE(Has(ktest::ReadFile(m_dir + "/root/" + kUnit),
                    "\nExecStart=/usr/bin/kelvane $KELVANE_ARGS\n"));
    // A running systemd learns of the unit (and of its removal) from the package scripts.
    ktest::RunResult control = ktest::Run({dpkgDeb, "-e", deb, m_dir + "/control"}, seconds(20));
    ASSERT_EQ(control.exitCode, 0) << control.err;
    for (const char *script : {"postinst", "postrm"})
        EXPECT_TRUE(Has(ktest::ReadFile(m_dir + "/control/" + script), "systemctl daemon-reload"))
            << script;
}

// What _kelvane offers for the words typed so far.
std::vector<std::string> Complete(const std::vector<std::string> &words) {
    std::string array;
    // The quotes keep an empty last word as an element: {"--loglevel", ""} becomes (kelvane
    // '--loglevel' '') with COMP_CWORD 2, the index of the word being completed. A word must not
    // contain a single quote itself.
    for (const std::string &w : words)
        array += " '" + w + "'";
    const std::string script = "source '" + std::string(KELVANE_SOURCE_DIR) +
                               "/scripts/kelvane-completion.bash'; COMP_WORDS=(kelvane" + array +
                               "); COMP_CWORD=" + std::to_string(words.size()) +
                               "; _kelvane; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ktest::RunResult r = ktest::Run({"bash", "-c", script}, seconds(10));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            offered.push_back(line);
    return offered;
}

TEST(Completion, OffersOptionsAndTheirValues) {
    using Words = std::vector<std::string>;
    // The last word of a row is the one being completed. Vectors are compared, so the order of the
    // offers counts too.
    const struct {
        Words words;
        Words offered;
    } rows[] = {
        {{"--li"}, {"--live", "--live-wait", "--live-idle"}},
        {{"--ver"}, {"--version", "--verbose"}},
        {{"-q"}, {"-q"}},
        {{"--loglevel", ""}, {"error", "warning", "info", "debug"}},
        {{"--loglevel", "w"}, {"warning"}},
        {{"-l", ""}, {"0", "2", "3"}},
        {{"--conn", "N"}, {"N:", "NB:", "NN:", "NS:", "NZ:", "NO:"}},
        {{"--host", "--"}, {}}, // a value of the user's own
        {{"rtmp://h/a/b", "-o", "-"}, {"-"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.words.back());
        EXPECT_EQ(Complete(row.words), row.offered);
    }
}

TEST(Completion, OffersEveryOptionOfTheUsageText) {
    ktest::RunResult help = ktest::Run({KELVANE_BIN, "--help"}, seconds(10));
    ASSERT_EQ(help.exitCode, 0);
    std::vector<std::string> offered = Complete({"-"});
    std::set<std::string> all(offered.begin(), offered.end());
    size_t listed = 0;
    for (size_t pos = help.out.find("\n--"); pos != std::string::npos;
         pos = help.out.find("\n--", pos + 1)) {
        size_t end = help.out.find_first_of(" |", pos + 1);
        std::string name = help.out.substr(pos + 1, end - pos - 1);
        EXPECT_EQ(all.count(name), 1u) << name;
        if (help.out[end] == '|') {
            EXPECT_EQ(all.count(help.out.substr(end + 1, 2)), 1u) << help.out.substr(end + 1, 2);
        }
        listed++;
    }
    EXPECT_EQ(listed, 38u);
}

} // namespace
