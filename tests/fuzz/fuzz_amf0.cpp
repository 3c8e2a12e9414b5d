// AMF0: a whole message body decoded as the dispatch does (values without names) and as
// object contents (with names), then dumped, so the log formatting of whatever was
// decoded runs too.

#include "amf/AMFObject.h"
#include "fuzz_common.h"

using RTMP_LIB::AMFObject;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kfuzz::QuietLog();
    const kfuzz::HeapCopy body(data, size);
    const char *p = body.data();
    const int len = (int)size;
    for (bool names : {false, true}) {
        AMFObject obj;
        int used = obj.Decode(p, len, names);
        if (used > len)
            __builtin_trap();
        obj.Dump();
        // Looking up what the dispatch looks up must be safe on any result.
        (void)obj.GetProperty(0).GetString();
        (void)obj.GetProperty(3).GetObject().GetProperty("code").GetString();
    }
    AMFObject arr;
    if (arr.DecodeArray(p, len, 3, true) > len)
        __builtin_trap();
    return 0;
}
