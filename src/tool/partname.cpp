#include "tool/partname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

const char kPartField[] = "{part}";

namespace {

constexpr size_t kPartFieldSize = sizeof kPartField - 1;
// Rule: the counter has at least this many digits, so that names sort in order.
constexpr int kPartDigits = 3;

// strftime of one run of the template. strftime's 0 means both "empty" and "too
// small": a character of our own after the format tells them apart.
std::string FormatTime(const std::string &format, const struct tm &when) {
    if (format.empty())
        return format;
    const std::string marked = format + "|";
    std::vector<char> out(format.size() * 4 + 64);
    for (;;) {
        size_t n = strftime(out.data(), out.size(), marked.c_str(), &when);
        if (n > 0)
            return std::string(out.data(), n - 1);
        if (out.size() > 65536)
            return format; // no field grows that much: a broken format, kept as written
        out.resize(out.size() * 2);
    }
}

} // namespace

bool HasPartField(const std::string &tmpl) {
    return tmpl.find(kPartField) != std::string::npos;
}

std::string ExpandPartName(const std::string &tmpl, time_t start, bool utc, unsigned part) {
    struct tm when;
    if (utc)
        gmtime_r(&start, &when);
    else
        localtime_r(&start, &when);
    char counter[16];
    snprintf(counter, sizeof counter, "%0*u", kPartDigits, part);
    std::string out, run;
    for (size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
            // A conversion, "%%" included, goes to strftime whole: "%{part}" stays its own.
            run.append(tmpl, i, 2);
            i += 2;
        } else if (tmpl.compare(i, kPartFieldSize, kPartField) == 0) {
            out += FormatTime(run, when);
            run.clear();
            out += counter;
            i += kPartFieldSize;
        } else {
            run += tmpl[i++];
        }
    }
    return out + FormatTime(run, when);
}

std::string SuffixedName(const std::string &name, unsigned n) {
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= base)
        dot = name.size(); // no extension, or a hidden file's name
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

int CreatePartFile(const std::string &tmpl, time_t start, bool utc, unsigned *part,
                   std::string *path) {
    const bool counted = HasPartField(tmpl);
    const std::string plain = counted ? std::string() : ExpandPartName(tmpl, start, utc, *part);
    for (unsigned i = 0; i < kMaxNameTries; i++) {
        if (counted)
            *path = ExpandPartName(tmpl, start, utc, *part + i);
        else
            *path = i == 0 ? plain : SuffixedName(plain, i + 1);
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (counted)
                *part += i;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}
