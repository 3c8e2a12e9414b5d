#include "foundation/bytes.h"

#include <cstdint>
#include <cstring>

double ReadNumber(const char *data) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = (bits << 8) | (unsigned char)data[i];
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void WriteNumber(char *out, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    for (int i = 7; i >= 0; i--) {
        out[i] = (char)(bits & 0xff);
        bits >>= 8;
    }
}

int EncodeInt32LE(char *out, int value) {
    uint32_t v = (uint32_t)value;
    for (int i = 0; i < 4; i++) {
        out[i] = (char)(v & 0xff);
        v >>= 8;
    }
    return 4;
}

int ReadInt32LE(const char *data) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | (unsigned char)data[i];
    return (int)v;
}
