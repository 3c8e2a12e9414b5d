#ifndef KELVANE_FOUNDATION_BYTES_H
#define KELVANE_FOUNDATION_BYTES_H

#include <cstddef>
#include <string>

// Fixed-width wire fields. The caller guarantees the whole field lies within its buffer.

// 8-byte big-endian IEEE 754 binary64.
double ReadNumber(const char *data);
void WriteNumber(char *out, double value);

// The one little-endian field of RTMP: the message stream id of a full chunk header.
int EncodeInt32LE(char *out, int value);
int ReadInt32LE(const char *data);

// Big-endian integers. The writers return the bytes written.
short ReadInt16(const char *data);
int ReadInt24(const char *data);
int ReadInt32(const char *data);
int EncodeInt16(char *out, short value);
int EncodeInt24(char *out, int value);
int EncodeInt32(char *out, int value);

// True for the byte 01 only.
bool ReadBool(const char *data);

// AMF0 string and name fields carry a 16-bit length; longer text cannot be represented.
constexpr size_t kMaxStringFieldLength = 0xFFFF;

// A 16-bit length and the text, handled as zero-terminated text: cut at the first zero
// byte (the whole field is still there for the caller to pass over).
std::string ReadString(const char *data);
// The same field written: 2 + the name's length, or 0 (writing nothing) for a name too
// long for the length field.
int EncodeNameField(char *out, const std::string &name);

#endif
