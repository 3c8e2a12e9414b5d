// AMF3: one object with and without its marker, one named and one unnamed value, and the
// integer and string readers on their own.
#include <cstdlib>

#include "amf/AMFObject.h"
#include "fuzz_common.h"

using namespace RTMP_LIB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kfuzz::QuietLog();
    const kfuzz::HeapCopy body(data, size);
    const char *p = body.data();
    const int len = (int)size;
    for (bool marker : {true, false}) {
        AMFObject obj;
        if (obj.AMF3Decode(p, len, marker) > len)
            __builtin_trap();
        obj.Dump();
    }
    for (bool names : {false, true}) {
        AMFObjectProperty prop;
        if (prop.AMF3Decode(p, len, names) > len)
            __builtin_trap();
        prop.Dump();
    }
    int value = 0;
    if (AMF3ReadInteger(p, len, &value) > len)
        __builtin_trap();
    char *str = nullptr;
    if (AMF3ReadString(p, len, &str) > len)
        __builtin_trap();
    free(str);
    return 0;
}
