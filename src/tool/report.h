#ifndef KELVANE_TOOL_REPORT_H
#define KELVANE_TOOL_REPORT_H

// --report FILE: JSON Lines appended as things finish, one object per finished file
// ("part") and one for the run ("run"). Each line goes out in one write(2) to a file
// opened for appending, so runs that share a report never mix their lines.

#include <string>
#include <vector>

#include "tool/parts.h"

// s as a JSON string, quotes included: quotes, backslashes and control characters
// escaped; bytes that are no UTF-8 (a path may hold any) become U+FFFD.
std::string JsonString(const std::string &s);

struct RunAccount {
    int nExitCode = 0;
    std::string cause;
    int nAttempts = 0;
    std::vector<std::string> retryCauses; // one per retry, in order
    unsigned nParts = 0;                  // files finished with media
};

std::string PartLine(const PartAccount &a);
std::string RunLine(const RunAccount &r);

class Report {
  public:
    // Opens (creates) the file for appending; false, logged, when it cannot.
    bool Open(const char *path);
    bool IsOpen() const { return m_fd >= 0; }
    void Write(const std::string &line);

  private:
    int m_fd = -1;
    const char *m_path = nullptr;
};

#endif
