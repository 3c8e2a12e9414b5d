#ifndef KELVANE_TOOL_PARTHOOK_H
#define KELVANE_TOOL_PARTHOOK_H

// --on-part-done: a program run with the path of each finished file as its only
// argument, without a shell, while the recording goes on. Programs are reaped as they
// end and a non-zero status is logged; at the end of the run the recording waits a
// bounded time for those still running.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Rule: at the end of a run, programs still running get this long to finish (a remux of
// an hour's part takes seconds), then they are left to finish on their own.
constexpr int kPartHookEndWaitMs = 30000;
// While recording, ended programs are looked for once per this much media time.
constexpr uint32_t kPartHookReapMs = 1000;

class PartHook {
  public:
    explicit PartHook(const char *program = nullptr) : m_program(program) {}
    bool Enabled() const { return m_program != nullptr; }
    // Starts the program for path; a failure to start is logged at WARNING.
    void Start(const std::string &path);
    // Reaps the programs that ended, without waiting.
    void Reap();
    // Reap, at most once per kPartHookReapMs of media time.
    void ReapIfDue(uint32_t mediaTs) {
        if (!m_running.empty() && mediaTs - m_nLastReapTs >= kPartHookReapMs) {
            m_nLastReapTs = mediaTs;
            Reap();
        }
    }
    // Waits up to waitMs for the programs still running; says which are left.
    void Finish(int waitMs);
    size_t Running() const { return m_running.size(); }

  private:
    struct Child {
        pid_t pid;
        std::string path;
    };
    void Ended(const Child &c, int status);

    const char *m_program;
    std::vector<Child> m_running;
    uint32_t m_nLastReapTs = 0;
};

#endif
