/*
 * Discards log output through one stream kept open across calls.
 */
#include "fuzz_common.h"

#include <cstdio>

#include "foundation/log.h"

namespace kfuzz {

void QuietLog() {
    static FILE *sink = nullptr;
    if (sink == nullptr) {
        sink = fopen("/dev/null", "w");
        // After a failed open, the next call retries.
        if (sink != nullptr)
            LogSetOutput(sink);
    }
}

} // namespace kfuzz
