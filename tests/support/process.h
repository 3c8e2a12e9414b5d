#ifndef KELVANE_TESTS_SUPPORT_PROCESS_H
#define KELVANE_TESTS_SUPPORT_PROCESS_H

// A child process owned by a test: started with fork/exec in its own process group,
// stderr (and stdout unless sent to a file) captured in temp files, waited for with a
// time-out, and killed by its pid in the destructor if it is still running.
//
//   ktest::Process p;
//   ASSERT_TRUE(p.Start({KELVANE_BIN, "--help"}));
//   ASSERT_TRUE(p.Wait(std::chrono::seconds(10)));   // false: still running
//   EXPECT_EQ(p.ExitCode(), 0);
//   EXPECT_NE(p.Stderr().find("Kelvane v1.8"), std::string::npos);
//
// Or in one call: ktest::RunResult r = ktest::Run({KELVANE_BIN}, std::chrono::seconds(10));

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ktest {

struct ProcessOptions {
    std::string stdinPath;             // empty: /dev/null
    std::string stdoutPath;            // empty: captured, see Stdout()
    std::vector<std::string> extraEnv; // "NAME=value", added to this process's environment
    std::string workDir;               // empty: the current directory
};

class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // False (with Error()) when the program cannot be started; exec failure shows as
    // exit code 127.
    bool Start(const std::vector<std::string> &argv, const ProcessOptions &options = {});

    // True once the child has ended (and is reaped) within the time-out.
    bool Wait(std::chrono::milliseconds timeout);
    bool Running();

    bool Interrupt() { return Signal(2); } // SIGINT to the child's pid
    bool Signal(int signal);
    // SIGKILL to the child's process group, then reap; nothing once it has ended.
    void Kill();

    pid_t Pid() const { return m_pid; }
    bool Exited() const { return m_finished && m_exited; }
    int ExitCode() const { return m_exitCode; }     // -1 unless Exited()
    int TermSignal() const { return m_termSignal; } // 0 unless ended by a signal
    std::string Describe() const;                   // "exit 1", "signal 9", "running"

    std::string Stderr() const;
    // True once the child's stderr holds `text`; false at the time-out, or once the child
    // has ended without printing it. A readiness signal instead of a guessed delay.
    bool WaitForStderr(const std::string &text, std::chrono::milliseconds timeout);
    std::string Stdout() const; // empty when stdout went to a file
    const std::string &Error() const { return m_error; }

  private:
    void Reap(int status);
    void RemoveFiles();

    pid_t m_pid = -1;
    bool m_finished = false;
    bool m_exited = false;
    int m_exitCode = -1;
    int m_termSignal = 0;
    std::string m_stderrPath;
    std::string m_stdoutPath;
    bool m_ownStdout = false;
    std::string m_error;
};

struct RunResult {
    bool finished = false; // false: killed at the time-out
    int exitCode = -1;
    int termSignal = 0;
    std::string out;
    std::string err;
};

// Starts, waits up to `timeout`, kills on time-out, returns what it printed.
RunResult Run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
              const ProcessOptions &options = {});

// Whole file as bytes; empty if it cannot be read.
std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);
// A fresh directory under $TMPDIR (or /tmp); empty on failure.
std::string MakeTempDir(const std::string &prefix);
// Deletes a directory tree made by MakeTempDir.
void RemoveTree(const std::string &path);
// Path of an executable found on PATH (or the path itself if it has a '/'), or "".
std::string FindProgram(const std::string &name);

} // namespace ktest

#endif
