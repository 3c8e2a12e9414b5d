#ifndef KELVANE_FOUNDATION_BYTES_H
#define KELVANE_FOUNDATION_BYTES_H

// Fixed-width wire fields. The caller guarantees the whole field lies within its buffer.

// 8-byte big-endian IEEE 754 binary64.
double ReadNumber(const char *data);
void WriteNumber(char *out, double value);

// The one little-endian field of RTMP: the message stream id of a full chunk header.
int EncodeInt32LE(char *out, int value);
int ReadInt32LE(const char *data);

#endif
