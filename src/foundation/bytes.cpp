#include "foundation/bytes.h"

#include <cstdint>
#include <cstring>

double ReadNumber(const char *data) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = (bits << 8) | (unsigned char)data[i];
    // Copying the bits with memcpy keeps them exact, NaN payloads included, where a cast would
    // convert the integer's value.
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

short ReadInt16(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    // The result is signed, so FF FE reads as -2; ReadString casts it back to unsigned to get
    // lengths up to 65535.
    return (short)((p[0] << 8) | p[1]);
}

int ReadInt24(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    // No sign extension: FF FF FF gives 16777215, not -1.
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

int ReadInt32(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    // Shifting as uint32_t keeps a first byte of 80 or more from overflowing a signed int.
    return (int)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
                 (uint32_t)p[3]);
}

int EncodeInt16(char *out, short value) {
    out[0] = (char)((value >> 8) & 0xff);
    out[1] = (char)(value & 0xff);
    return 2;
}

int EncodeInt24(char *out, int value) {
    out[0] = (char)((value >> 16) & 0xff);
    out[1] = (char)((value >> 8) & 0xff);
    out[2] = (char)(value & 0xff);
    return 3;
}

int EncodeInt32(char *out, int value) {
    uint32_t v = (uint32_t)value;
    out[0] = (char)((v >> 24) & 0xff);
    out[1] = (char)((v >> 16) & 0xff);
    out[2] = (char)((v >> 8) & 0xff);
    out[3] = (char)(v & 0xff);
    return 4;
}

bool ReadBool(const char *data) {
    return data[0] == 0x01;
}

std::string ReadString(const char *data) {
    unsigned int len = (unsigned short)ReadInt16(data);
    if (len == 0)
        return std::string();
    const char *text = data + 2;
    // For 00 05 61 62 00 63 64 the result is "ab", yet the field takes 7 bytes, so a caller must
    // advance by the wire length and not by the returned size.
    const void *zero = memchr(text, 0, len);
    if (zero != nullptr)
        len = (unsigned int)((const char *)zero - text);
    return std::string(text, len);
}

int EncodeNameField(char *out, const std::string &name) {
    if (name.size() > kMaxStringFieldLength)
        return 0;
    // A size above 32767 turns negative as a short, but its low 16 bits survive: 65535 goes out as
    // FF FF.
    EncodeInt16(out, (short)name.size());
    memcpy(out + 2, name.data(), name.size());
    return 2 + (int)name.size();
}
