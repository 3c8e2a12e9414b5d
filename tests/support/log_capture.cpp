/*
 * Redirects the log into a growing memory stream and answers questions about the text. Text
 * flushes the stream and returns what lies behind the m_start mark; Lines and the two searches
 * build on it. The log output is one global setting, so captures must not overlap: ending one
 * sends the log to stderr.
 */
#include "support/log_capture.h"

#include <cctype>
#include <cstdlib>

#include "foundation/log.h"

namespace ktest {

LogCapture::LogCapture() {
    m_file = open_memstream(&m_buffer, &m_size);
    if (m_file != nullptr)
        LogSetOutput(m_file);
}

// The order matters: the log lets go of the stream before it is closed, and the buffer, which the
// stream may still reallocate, is freed last.
LogCapture::~LogCapture() {
    LogSetOutput(stderr);
    if (m_file != nullptr)
        fclose(m_file);
    free(m_buffer);
}

std::string LogCapture::Text() {
    if (m_file == nullptr)
        return std::string();
    // The stream updates m_buffer and m_size only on a flush or close.
    fflush(m_file);
    return std::string(m_buffer + m_start, m_size - m_start);
}

std::vector<std::string> LogCapture::Lines() {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line[0] == '\r')
            line.erase(0, 1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

void LogCapture::Clear() {
    if (m_file == nullptr)
        return;
    fflush(m_file);
    // Moves the mark and keeps the old text, so the stream goes on appending.
    m_start = m_size;
}

bool LogCapture::Has(const std::string &piece) {
    return Text().find(piece) != std::string::npos;
}

bool LogCapture::HasLine(const std::string &level, const std::string &message) {
    // Every line starts with a carriage return that covers an open progress line.
    return Has("\r" + level + ": " + message + "\n");
}

// Exactly eight digits are masked: "@0x1234" stays as it is, and of nine digits the last one
// remains behind "@ADDR".
std::vector<std::string> MaskAddresses(std::vector<std::string> lines) {
    for (std::string &line : lines) {
        size_t pos = 0;
        while ((pos = line.find("@0x", pos)) != std::string::npos) {
            size_t end = pos + 3;
            while (end < line.size() && end < pos + 11 && isxdigit((unsigned char)line[end]))
                end++;
            if (end == pos + 11)
                line.replace(pos, end - pos, "@ADDR");
            pos++;
        }
    }
    return lines;
}

} // namespace ktest
