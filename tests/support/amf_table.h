#ifndef KELVANE_TESTS_SUPPORT_AMF_TABLE_H
#define KELVANE_TESTS_SUPPORT_AMF_TABLE_H

// Tables of AMF decoder cases, AMF0 and AMF3 alike: each row's bytes go through one
// decoder, and the bytes used, the values left (AmfText) and the log lines (addresses
// masked) are checked.

#include <cstddef>
#include <string>
#include <vector>

#include "amf/AMFObject.h"

namespace ktest {

struct AmfDecodeRow {
    const char *name;
    const char *hex;
    bool bDecodeName;  // the AMF3 object decoder: whether the 0x0A marker is in front
    int used;          // -1: fails
    const char *props; // AmfText of the result
    std::vector<std::string> log;
};

using AmfObjectDecoder = int (RTMP_LIB::AMFObject::*)(const char *, int, bool);
using AmfPropertyDecoder = int (RTMP_LIB::AMFObjectProperty::*)(const char *, int, bool);

// Whole bodies or objects, the properties being the values in order; or single values.
// A row without bytes goes in as a null pointer.
void RunAmfDecodeRows(const AmfDecodeRow *rows, size_t count, AmfObjectDecoder decode);
void RunAmfDecodeRows(const AmfDecodeRow *rows, size_t count, AmfPropertyDecoder decode);

template <size_t N, typename Decoder>
void RunAmfDecodeRows(const AmfDecodeRow (&rows)[N], Decoder decode) {
    RunAmfDecodeRows(rows, N, decode);
}

} // namespace ktest

#endif
