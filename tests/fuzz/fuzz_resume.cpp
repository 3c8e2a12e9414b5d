// The resume preparation on an arbitrary partial file. Byte 0 is the number of keyframes
// to skip (0 to 3); the rest is the file. The preparation must never write to the file,
// and what it hands on must lie within the file.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz_common.h"
#include "tool/resume.h"

namespace {

const std::string &PartialPath() {
    static const std::string path = [] {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/kelvane-fuzz-resume-" + std::to_string(getpid()) + ".flv";
    }();
    return path;
}

bool WriteWhole(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

std::string ReadWhole(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void RemoveAtExit() {
    unlink(PartialPath().c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kfuzz::QuietLog();
    static bool registered = false;
    if (!registered) {
        atexit(RemoveAtExit);
        registered = true;
    }
    if (size < 1)
        return 0;
    int skip = data[0] & 3;
    data++;
    size--;
    const std::string &path = PartialPath();
    if (!WriteWhole(path, data, size))
        return 0;

    FILE *file = nullptr;
    ResumeInfo info;
    const ResumeOutcome outcome = PrepareResume(path.c_str(), skip, &file, info);
    if (file != nullptr)
        fclose(file);

    if (ReadWhole(path) != std::string((const char *)data, size))
        __builtin_trap(); // the partial file was changed
    if (outcome == ResumeOutcome::kResume) {
        if (info.nResumePos < 0 || (uint64_t)info.nResumePos > size)
            __builtin_trap();
        if (info.keyframe.size() > size || info.metadata.size() > size)
            __builtin_trap();
        if (info.nResumeKeyframeType != 8 && info.nResumeKeyframeType != 9)
            __builtin_trap();
    }
    if (skip < 0)
        __builtin_trap();
    return 0;
}
