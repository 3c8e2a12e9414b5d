// The systemd template unit as installed: systemd-analyze accepts it, and its ExecStart
// line, given the words of an /etc/kelvane/NAME.args file as systemd would, records a
// live nginx stream; the unit's restart rules then do what each exit code asks for.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/download_script.h"
#include "support/media.h"
#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using std::chrono::seconds;

const char *const kUnitPath = "/usr/lib/systemd/system/kelvane@.service";

std::string BuildDir() {
    std::string bin = KELVANE_BIN;
    return bin.substr(0, bin.rfind('/'));
}

std::vector<std::string> Words(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The value of KEY in a unit's or an environment file's "KEY=VALUE" lines (the last one
// wins, as in systemd), without the double quotes around it; "" when absent.
std::string Value(const std::string &text, const std::string &key) {
    std::string value;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
    }
    return value;
}

// What systemd runs for ExecStart: $KELVANE_ARGS, a word of its own, becomes the words
// of the variable from the environment file.
std::vector<std::string> ExecStart(const std::string &unit, const std::string &argsFile) {
    std::vector<std::string> argv;
    for (const std::string &w : Words(Value(unit, "ExecStart"))) {
        if (w == "$KELVANE_ARGS") {
            for (const std::string &arg : Words(Value(argsFile, "KELVANE_ARGS")))
                argv.push_back(arg);
        } else {
            argv.push_back(w);
        }
    }
    return argv;
}

// Whether systemd starts the unit again after the main process exited with `code`.
bool Restarted(const std::string &unit, int code) {
    EXPECT_EQ(Value(unit, "Restart"), "on-failure");
    std::set<std::string> prevented;
    for (const std::string &w : Words(Value(unit, "RestartPreventExitStatus")))
        prevented.insert(w);
    return code != 0 && prevented.count(std::to_string(code)) == 0;
}

class ServiceUnit : public ktest::NginxMediaTest {
  protected:
    // Installs into a prefix of the test's own and returns the unit's text.
    std::string InstalledUnit() {
        const std::string cmake = ktest::FindProgram("cmake");
        EXPECT_FALSE(cmake.empty());
        ktest::RunResult r =
            ktest::Run({cmake, "--install", BuildDir(), "--prefix", Path("usr")}, seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return ktest::ReadFile(m_dir + kUnitPath);
    }
};

TEST_F(ServiceUnit, SystemdAcceptsTheInstalledUnit) {
    const std::string analyze = ktest::FindProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not on PATH: the unit is not verified";
    const std::string unit = InstalledUnit();
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(Words(Value(unit, "ExecStart")).front(), Path("usr/bin/kelvane"));
    // An instance of the template, so that %i has a value.
    const std::string instance = Path("kelvane@cam1.service");
    ASSERT_TRUE(ktest::WriteFile(instance, unit));
    ktest::RunResult r = ktest::Run({analyze, "verify", "--man=no", instance}, seconds(60));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Unknown keys and bad values are only warnings, each naming the file.
    EXPECT_EQ(r.err.find("kelvane@"), std::string::npos) << r.err;
}

struct RunCase {
    const char *name;
    std::string args; // the args file's KELVANE_ARGS; SERVER stands for nginx's address
    bool stall;       // the publisher stops sending once the recording has begun
    int exitCode;
    int minPackets; // audio and video packets cam.flv holds at least; 0: not looked at
};

const RunCase kRunCases[] = {
    {"StreamRecorded",
     "-r rtmp://SERVER/live/cam --live --retries -1 --stop-after 3 --loglevel warning -o cam.flv",
     false, 0, 3 * ktest::kMediaFps},
    // nginx closes the connection of an application it does not serve.
    {"PlayRefused",
     "-r rtmp://SERVER/nosuchapp/cam --live --retries -1 --loglevel warning -o cam.flv", false, 1,
     0},
    {"UsageError", "-r rtmp://SERVER/live/cam --live --retries many -o cam.flv", false, 1, 0},
    // No retry left: the recording is possibly incomplete, and the next run continues it.
    {"CutOffForGood",
     "-r rtmp://SERVER/live/cam --live --resume --timeout 3 --loglevel warning -o cam.flv", true, 2,
     1},
};

TEST_F(ServiceUnit, ExecStartRunsTheArgsFileAndRestartsOnlyWhatMayBeIncomplete) {
    const std::string unit = InstalledUnit();
    ASSERT_FALSE(unit.empty());
    ASSERT_TRUE(StartNginx(m_dir));
    const std::string server = "127.0.0.1:" + std::to_string(Nginx().Port());

    for (const RunCase &c : kRunCases) {
        SCOPED_TRACE(c.name);
        ktest::Process publisher;
        ASSERT_TRUE(ktest::StartPublisher(publisher, m_media->avFlv, Nginx().LiveUrl("cam"), true));
        std::string args = c.args;
        args.replace(args.find("SERVER"), 6, server);
        const std::string argsFile = "# " + std::string(c.name) + "\nKELVANE_ARGS=" + args + "\n";
        const std::string work = Path(c.name);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ktest::ProcessOptions o;
        o.workDir = work; // WorkingDirectory: the relative -o lands there
        ktest::Process recorder;
        ASSERT_TRUE(recorder.Start(ExecStart(unit, argsFile), o));
        if (c.stall) {
            // The file changes only once media has arrived.
            ASSERT_TRUE(download_test::WaitForFileSize(work + "/cam.flv", 0, seconds(30)));
            ASSERT_TRUE(publisher.Signal(SIGSTOP));
        }
        ASSERT_TRUE(recorder.Wait(seconds(60))) << recorder.Stderr();
        publisher.Kill();
        EXPECT_EQ(recorder.ExitCode(), c.exitCode) << recorder.Stderr();
        EXPECT_EQ(Restarted(unit, recorder.ExitCode()), c.exitCode == 2);
        if (c.minPackets > 0) {
            ktest::PacketCounts p = ktest::ProbePackets(work + "/cam.flv");
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_GE(p.audio + p.video, c.minPackets);
        }
    }
}

} // namespace
