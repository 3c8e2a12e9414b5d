#ifndef KELVANE_TESTS_SUPPORT_LOG_CAPTURE_H
#define KELVANE_TESTS_SUPPORT_LOG_CAPTURE_H

// Sends every log line to memory for the lifetime of the object, then restores
// standard error. Lines come back as "LEVEL: text", without the leading carriage
// return and the newline.

#include <cstdio>
#include <string>
#include <vector>

namespace ktest {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written since construction or the last Clear().
    std::string Text();
    std::vector<std::string> Lines();
    void Clear();
    // Whether the text holds this piece anywhere.
    bool Has(const std::string &piece);
    // Whether the line "LEVEL: message" was logged whole.
    bool HasLine(const std::string &level, const std::string &message);

  private:
    FILE *m_file = nullptr;
    char *m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_start = 0;
};

// The lines with every "@0x" and 8 hex digits (a memory address, different on each
// run) replaced by "@ADDR".
std::vector<std::string> MaskAddresses(std::vector<std::string> lines);

} // namespace ktest

#endif
