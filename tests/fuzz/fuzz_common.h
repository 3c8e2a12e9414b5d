#ifndef KELVANE_TESTS_FUZZ_FUZZ_COMMON_H
#define KELVANE_TESTS_FUZZ_FUZZ_COMMON_H

// Shared by the fuzz targets: log lines go to /dev/null (formatting still runs, so the
// log calls on hostile values are exercised) and libFuzzer's entry point is declared.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kfuzz {

// Once per process: points the log at /dev/null.
void QuietLog();

// The input in a heap block of exactly its size (never a null pointer, also when empty),
// so a read one byte past the end is caught by the address sanitizer.
class HeapCopy {
  public:
    HeapCopy(const uint8_t *data, size_t size) : m_bytes(new char[size]) {
        if (size > 0)
            memcpy(m_bytes.get(), data, size);
    }
    const char *data() const { return m_bytes.get(); }
    char *data() { return m_bytes.get(); }

  private:
    std::unique_ptr<char[]> m_bytes;
};

} // namespace kfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
