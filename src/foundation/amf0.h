#ifndef KELVANE_FOUNDATION_AMF0_H
#define KELVANE_FOUNDATION_AMF0_H

#include <string>

// AMF0 values as bytes: the markers and the writers of the small values every command
// and every --conn item is built from. The decoder lives in amf/AMFObject; this is the
// one place the marker bytes are spelled out.

// The byte in front of each AMF0 value.
enum Amf0Marker : unsigned char {
    kAmf0Number = 0x00,
    kAmf0Boolean = 0x01,
    kAmf0String = 0x02,
    kAmf0Object = 0x03,
    kAmf0MovieClip = 0x04,
    kAmf0Null = 0x05,
    kAmf0Undefined = 0x06,
    kAmf0Reference = 0x07,
    kAmf0EcmaArray = 0x08,
    kAmf0ObjectEnd = 0x09, // last byte of the end marker 00 00 09; never a value
    kAmf0StrictArray = 0x0A,
    kAmf0Date = 0x0B,
    kAmf0LongString = 0x0C,
    kAmf0Unsupported = 0x0D,
    kAmf0Recordset = 0x0E,
    kAmf0XmlDocument = 0x0F,
    kAmf0TypedObject = 0x10,
    kAmf0SwitchToAmf3 = 0x11,
};

// The end of an object: an empty name (00 00), then kAmf0ObjectEnd.
constexpr int kAmf0ObjectEndSize = 3;

// The writers return the bytes written. The caller guarantees the room.
int EncodeNull(char *out);        // 05
int EncodeObjectStart(char *out); // 03
int EncodeObjectEnd(char *out);   // 00 00 09

// Scalar values, marker in front. Text too long for its length field writes nothing and
// returns 0, so a wrong length never reaches the wire; senders check lengths first and
// fail with an ERROR.
int EncodeNumber(char *out, double value);
int EncodeBoolean(char *out, bool value);
int EncodeString(char *out, const std::string &text);
// The same after a name field: 0, writing nothing, when the name or the text is too long.
int EncodeNumber(char *out, const std::string &name, double value);
int EncodeBoolean(char *out, const std::string &name, bool value);
int EncodeString(char *out, const std::string &name, const std::string &text);

#endif
