#include "tool/parthook.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/log.h"

extern char **environ;

void PartHook::Start(const std::string &path) {
    if (m_program == nullptr)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // No terminal input: a program in a group of its own that read it would be stopped.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that the Ctrl-C that ends the recording lets the program of
    // the last part finish; the signals the recording ignores or catches are plain again.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    char *argv[] = {const_cast<char *>(m_program), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, m_program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        Log(LOG_LEVEL_WARNING, "main, couldn't run --on-part-done %s for %s: %d (%s)", m_program,
            path.c_str(), rc, strerror(rc));
        return;
    }
    Log(LOG_LEVEL_DEBUG, "main, --on-part-done %s %s: process %d", m_program, path.c_str(),
        (int)pid);
    m_running.push_back({pid, path});
}

void PartHook::Ended(const Child &c, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        Log(LOG_LEVEL_DEBUG, "main, --on-part-done %s %s: done", m_program, c.path.c_str());
    else if (WIFEXITED(status))
        Log(LOG_LEVEL_WARNING, "main, --on-part-done %s %s exited with status %d", m_program,
            c.path.c_str(), WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        Log(LOG_LEVEL_WARNING, "main, --on-part-done %s %s was ended by signal %d", m_program,
            c.path.c_str(), WTERMSIG(status));
}

void PartHook::Reap() {
    for (size_t i = 0; i < m_running.size();) {
        int status = 0;
        pid_t r = waitpid(m_running[i].pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            i++;
            continue;
        }
        if (r > 0)
            Ended(m_running[i], status);
        m_running.erase(m_running.begin() + (long)i);
    }
}

void PartHook::Finish(int waitMs) {
    Reap();
    if (m_running.empty())
        return;
    Log(LOG_LEVEL_INFO, "main, waiting up to %d s for %zu --on-part-done program(s)", waitMs / 1000,
        m_running.size());
    constexpr int kSliceMs = 20;
    for (int waited = 0; waited < waitMs && !m_running.empty(); waited += kSliceMs) {
        struct timespec slice = {0, (long)kSliceMs * 1000000L};
        nanosleep(&slice, nullptr);
        Reap();
    }
    for (const Child &c : m_running)
        Log(LOG_LEVEL_WARNING,
            "main, --on-part-done %s %s still runs (process %d): left to finish "
            "on its own",
            m_program, c.path.c_str(), (int)c.pid);
    m_running.clear();
}
