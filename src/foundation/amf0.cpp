#include "foundation/amf0.h"

#include <cstring>

#include "foundation/bytes.h"

int EncodeNull(char *out) {
    out[0] = (char)kAmf0Null;
    return 1;
}

int EncodeObjectStart(char *out) {
    out[0] = (char)kAmf0Object;
    return 1;
}

int EncodeObjectEnd(char *out) {
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = (char)kAmf0ObjectEnd;
    return kAmf0ObjectEndSize;
}

int EncodeNumber(char *out, double value) {
    out[0] = (char)kAmf0Number;
    WriteNumber(out + 1, value);
    return 9;
}

int EncodeBoolean(char *out, bool value) {
    out[0] = (char)kAmf0Boolean;
    out[1] = value ? 0x01 : 0x00;
    return 2;
}

int EncodeString(char *out, const std::string &text) {
    if (text.size() > kMaxStringFieldLength)
        return 0;
    out[0] = (char)kAmf0String;
    EncodeInt16(out + 1, (short)text.size());
    memcpy(out + 3, text.data(), text.size());
    return 3 + (int)text.size();
}

int EncodeNumber(char *out, const std::string &name, double value) {
    const int n = EncodeNameField(out, name);
    return n == 0 ? 0 : n + EncodeNumber(out + n, value);
}

int EncodeBoolean(char *out, const std::string &name, bool value) {
    const int n = EncodeNameField(out, name);
    return n == 0 ? 0 : n + EncodeBoolean(out + n, value);
}

int EncodeString(char *out, const std::string &name, const std::string &text) {
    // The text first: a name must not go out without its value.
    if (text.size() > kMaxStringFieldLength)
        return 0;
    const int n = EncodeNameField(out, name);
    return n == 0 ? 0 : n + EncodeString(out + n, text);
}
