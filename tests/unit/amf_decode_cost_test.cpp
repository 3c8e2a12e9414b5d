// The AMF0 decoder's work stays in proportion to its input. The recovery inside objects
// takes up bytes again that a failed nested value had covered; crafted nesting found by
// the fuzzer (kept in tests/fuzz/regressions/fuzz_amf0) multiplied that to minutes for
// 2 KB. Counted in log lines, which the decoder writes per value tried and byte skipped.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "amf/AMFObject.h"
#include "support/log_capture.h"
#include "support/process.h"

using RTMP_LIB::AMFObject;

namespace {

std::vector<std::string> RegressionInputs(const std::string &dir) {
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return files;
}

TEST(AmfDecodeCost, CraftedNestingFailsWithinItsWorkBound) {
    const std::vector<std::string> files =
        RegressionInputs(std::string(KELVANE_SOURCE_DIR) + "/tests/fuzz/regressions/fuzz_amf0");
    ASSERT_FALSE(files.empty());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = ktest::ReadFile(file);
        ASSERT_FALSE(bytes.empty());
        for (bool names : {false, true}) {
            ktest::LogCapture log;
            AMFObject obj;
            const int used = obj.Decode(bytes.data(), (int)bytes.size(), names);
            EXPECT_LE(used, (int)bytes.size());
            // Four units of work per byte, a few log lines per unit at most.
            EXPECT_LE(log.Lines().size(), 12 * (bytes.size() + 1)) << "names " << names;
        }
    }
}

TEST(AmfDecodeCost, GivingUpIsLoggedOnce) {
    const std::string bytes =
        ktest::ReadFile(std::string(KELVANE_SOURCE_DIR) + "/tests/fuzz/regressions/fuzz_amf0/"
                                                          "nested-recovery-timeout");
    ASSERT_FALSE(bytes.empty());
    ktest::LogCapture log;
    AMFObject obj;
    EXPECT_EQ(obj.Decode(bytes.data(), (int)bytes.size(), true), -1);
    int n = 0;
    for (const std::string &line : log.Lines())
        n += line == "ERROR: Decode, data too costly to decode, giving up";
    EXPECT_EQ(n, 1);
}

} // namespace
