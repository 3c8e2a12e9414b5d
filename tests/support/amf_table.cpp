#include "support/amf_table.h"

#include <gtest/gtest.h>

#include "support/amf_text.h"
#include "support/log_capture.h"
#include "support/wire_builder.h"

namespace ktest {

namespace {

// A failed object keeps the values decoded before the failure, and those must be clean;
// a failed single value may be left half set, so it is checked only where it succeeds.
template <typename Value, typename Decoder>
void RunRows(const AmfDecodeRow *rows, size_t count, Decoder decode, bool checkFailedValue) {
    for (size_t i = 0; i < count; i++) {
        const AmfDecodeRow &c = rows[i];
        const std::string bytes = Hex(c.hex);
        Value value;
        LogCapture log;
        EXPECT_EQ((value.*decode)(bytes.empty() ? nullptr : bytes.data(), (int)bytes.size(),
                                  c.bDecodeName),
                  c.used)
            << c.name;
        if (c.used >= 0 || checkFailedValue) {
            EXPECT_TRUE(AmfUnusedFieldsReset(value)) << c.name;
        }
        EXPECT_EQ(AmfText(value), c.props) << c.name;
        EXPECT_EQ(MaskAddresses(log.Lines()), c.log) << c.name;
    }
}

} // namespace

void RunAmfDecodeRows(const AmfDecodeRow *rows, size_t count, AmfObjectDecoder decode) {
    RunRows<RTMP_LIB::AMFObject>(rows, count, decode, true);
}

void RunAmfDecodeRows(const AmfDecodeRow *rows, size_t count, AmfPropertyDecoder decode) {
    RunRows<RTMP_LIB::AMFObjectProperty>(rows, count, decode, false);
}

} // namespace ktest
