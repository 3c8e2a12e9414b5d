#include "rtmp/rtmp.h"

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"

namespace RTMP_LIB {

// ---- Wire primitives ----

// AMF0 string fields carry a 16-bit length; longer text cannot be represented.
constexpr size_t kMaxAmfStringLength = 0xFFFF;

bool CRTMP::ReadBool(const char *data) { return data[0] == 0x01; }

short CRTMP::ReadInt16(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    return (short)((p[0] << 8) | p[1]);
}

int CRTMP::ReadInt24(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

int CRTMP::ReadInt32(const char *data) {
    const unsigned char *p = (const unsigned char *)data;
    return (int)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
                 (uint32_t)p[3]);
}

std::string CRTMP::ReadString(const char *data) {
    unsigned int len = (unsigned short)ReadInt16(data);
    if (len == 0)
        return std::string();
    const char *text = data + 2;
    // Handled as zero-terminated text: cut at the first zero byte.
    const void *zero = memchr(text, 0, len);
    if (zero != nullptr)
        len = (unsigned int)((const char *)zero - text);
    return std::string(text, len);
}

int CRTMP::EncodeInt16(char *output, short nVal) {
    output[0] = (char)((nVal >> 8) & 0xff);
    output[1] = (char)(nVal & 0xff);
    return 2;
}

int CRTMP::EncodeInt24(char *output, int nVal) {
    output[0] = (char)((nVal >> 16) & 0xff);
    output[1] = (char)((nVal >> 8) & 0xff);
    output[2] = (char)(nVal & 0xff);
    return 3;
}

int CRTMP::EncodeInt32(char *output, int nVal) {
    uint32_t v = (uint32_t)nVal;
    output[0] = (char)((v >> 24) & 0xff);
    output[1] = (char)((v >> 16) & 0xff);
    output[2] = (char)((v >> 8) & 0xff);
    output[3] = (char)(v & 0xff);
    return 4;
}

int CRTMP::EncodeNumber(char *output, double dVal) {
    output[0] = 0x00;
    WriteNumber(output + 1, dVal);
    return 9;
}

int CRTMP::EncodeBoolean(char *output, bool bVal) {
    output[0] = 0x01;
    output[1] = bVal ? 0x01 : 0x00;
    return 2;
}

// A string of 65536 bytes or more has no valid length field: nothing is written and
// 0 is returned, so a wrong length never reaches the wire. Senders check lengths
// first and fail with an ERROR.
int CRTMP::EncodeString(char *output, const std::string &str) {
    if (str.size() > kMaxAmfStringLength)
        return 0;
    output[0] = 0x02;
    EncodeInt16(output + 1, (short)str.size());
    memcpy(output + 3, str.data(), str.size());
    return 3 + (int)str.size();
}

namespace {
int EncodeNameField(char *output, const std::string &name) {
    CRTMP::EncodeInt16(output, (short)name.size());
    memcpy(output + 2, name.data(), name.size());
    return 2 + (int)name.size();
}
} // namespace

int CRTMP::EncodeNumber(char *output, const std::string &strName, double dVal) {
    if (strName.size() > kMaxAmfStringLength)
        return 0;
    int n = EncodeNameField(output, strName);
    return n + EncodeNumber(output + n, dVal);
}

int CRTMP::EncodeBoolean(char *output, const std::string &strName, bool bVal) {
    if (strName.size() > kMaxAmfStringLength)
        return 0;
    int n = EncodeNameField(output, strName);
    return n + EncodeBoolean(output + n, bVal);
}

int CRTMP::EncodeString(char *output, const std::string &strName, const std::string &strValue) {
    if (strName.size() > kMaxAmfStringLength || strValue.size() > kMaxAmfStringLength)
        return 0;
    int n = EncodeNameField(output, strName);
    return n + EncodeString(output + n, strValue);
}

} // namespace RTMP_LIB
