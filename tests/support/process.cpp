/*
 * Runs child programs for tests and captures their output in temp files rather than pipes, so a
 * chatty child never blocks on a full pipe and its output can be read while it runs. Start forks
 * and records the pid; from then on Running is the one place that asks the kernel for the child's
 * state, handing the final status to Reap. Wait and WaitForStderr poll through Running, and Kill
 * ends in Wait, so the child is reaped on that path too. Run wraps the whole cycle in one call.
 * The free functions at the end handle files, temp folders and PATH lookup.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace ktest {

namespace {
// How often Wait looks at the child; short so that fast exits are seen at once.
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// After SIGKILL the kernel ends the child promptly; this only guards against a hang.
constexpr auto kReapAfterKill = std::chrono::seconds(5);

std::string TempRoot() {
    // An empty TMPDIR counts as unset; otherwise the pattern would begin with "/" and name a file
    // in the root folder.
    const char *tmp = getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

std::string MakeTempFile(const std::string &prefix) {
    std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return std::string();
    // Only the name is needed: the empty file stays behind to reserve it, and the child reopens it
    // by path.
    close(fd);
    return std::string(name.data());
}
} // namespace

Process::~Process() {
    // The child goes first, so it is not still writing when its capture files are unlinked.
    Kill();
    RemoveFiles();
}

void Process::RemoveFiles() {
    if (!m_stderrPath.empty())
        unlink(m_stderrPath.c_str());
    if (m_ownStdout && !m_stdoutPath.empty())
        unlink(m_stdoutPath.c_str());
}

bool Process::Start(const std::vector<std::string> &argv, const ProcessOptions &options) {
    // m_pid is kept after the child ends, so an object runs one child in its lifetime.
    if (m_pid > 0) {
        m_error = "already started";
        return false;
    }
    if (argv.empty()) {
        m_error = "empty argument vector";
        return false;
    }
    m_stderrPath = MakeTempFile("kelvane-stderr-");
    // Decides both whether Stdout() reads the file and whether the destructor deletes it; a file
    // the caller named is left in place.
    m_ownStdout = options.stdoutPath.empty();
    m_stdoutPath = m_ownStdout ? MakeTempFile("kelvane-stdout-") : options.stdoutPath;
    if (m_stderrPath.empty() || m_stdoutPath.empty()) {
        m_error = "cannot create capture files";
        return false;
    }

    // Everything the child needs is built before fork: after it only async-signal-safe
    // calls are allowed (gtest may have threads).
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; e++)
        envStore.push_back(*e);
    for (const std::string &e : options.extraEnv)
        envStore.push_back(e);
    // A second loop, because growing envStore may move its strings and leave earlier pointers
    // dangling.
    std::vector<char *> env;
    for (std::string &e : envStore)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    const std::string stdinPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;

    pid_t pid = fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // Opened before chdir, so relative stdin and stdout paths refer to the test's folder, not
        // to workDir.
        int in = open(stdinPath.c_str(), O_RDONLY);
        int out = open(m_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0)
            _exit(126);
        // The test process may ignore or block signals; the child starts clean.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // A blocked-signal mask survives exec, so it has to be emptied here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(args[0], args.data(), env.data());
        // _exit rather than exit: the forked copy must not run the test process's exit handlers or
        // flush its buffered output a second time. 127 means exec failed, 126 that the set-up
        // before it did.
        _exit(127);
    }
    setpgid(pid, pid); // also from here, so the group exists before we may kill it
    m_pid = pid;
    m_finished = false;
    return true;
}

// Only the matching field changes: a child killed by SIGKILL ends with exit code -1 and signal 9,
// one that returns 3 with exit code 3 and signal 0.
void Process::Reap(int status) {
    m_finished = true;
    if (WIFEXITED(status)) {
        m_exited = true;
        m_exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_termSignal = WTERMSIG(status);
    }
}

bool Process::Running() {
    if (m_pid <= 0 || m_finished)
        return false;
    int status = 0;
    // Does not block: 0 means still running, the pid means ended and now reaped. An error gives
    // false without setting m_finished.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        Reap(status);
        return false;
    }
    return r == 0;
}

bool Process::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Looked at before the deadline, so a zero time-out still checks once. Returning
        // m_finished keeps a waitpid error from passing as a normal end.
        if (!Running())
            return m_finished;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool Process::Signal(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (m_pid <= 0 || m_finished)
        return false;
    return kill(m_pid, signal) == 0;
}

void Process::Kill() {
    if (m_pid <= 0)
        return;
    if (m_finished)
        return;
    // The group catches children the program started itself (nginx workers). It is
    // ours for certain only while the leader is not yet reaped.
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kReapAfterKill));
}

std::string Process::Describe() const {
    if (!m_finished)
        return m_pid > 0 ? "running" : "not started";
    if (m_exited)
        return "exit " + std::to_string(m_exitCode);
    return "signal " + std::to_string(m_termSignal);
}

std::string Process::Stderr() const {
    return ReadFile(m_stderrPath);
}

// Searches the whole capture on each poll, so text printed before the call counts, as does text
// that arrived in pieces.
bool Process::WaitForStderr(const std::string &text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Read after the check for the end, so the last words of an ended child count.
        const bool running = Running();
        if (Stderr().find(text) != std::string::npos)
            return true;
        if (!running || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::string Process::Stdout() const {
    return m_ownStdout ? ReadFile(m_stdoutPath) : "";
}

RunResult Run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
              const ProcessOptions &options) {
    RunResult result;
    Process p;
    if (!p.Start(argv, options)) {
        // A failed start leaves finished false and exitCode -1, with the reason in err.
        result.err = p.Error();
        return result;
    }
    result.finished = p.Wait(timeout);
    if (!result.finished)
        p.Kill();
    result.exitCode = p.ExitCode();
    result.termSignal = p.TermSignal();
    // Copied out now, since p deletes its capture files when it goes out of scope.
    result.out = p.Stdout();
    result.err = p.Stderr();
    return result;
}

// A missing file and an empty one give the same result.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

std::string MakeTempDir(const std::string &prefix) {
    std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return std::string();
    return std::string(name.data());
}

void RemoveTree(const std::string &path) {
    if (path.empty() || path == "/")
        return;
    // With an error_code, remove_all reports failure there instead of throwing; the result is
    // ignored, so clean-up is best effort.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string FindProgram(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // Appended last, so a match on PATH wins: with PATH=/opt/bin the search order is /opt/bin,
    // /usr/sbin, /sbin.
    dirs += ":/usr/sbin:/sbin"; // nginx lives in sbin, often not on a user's PATH
    std::stringstream s(dirs);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        if (dir.empty())
            continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return std::string();
}

} // namespace ktest
