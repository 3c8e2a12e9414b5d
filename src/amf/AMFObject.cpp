#include "amf/AMFObject.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/amf0.h"
#include "foundation/bytes.h"
#include "foundation/log.h"

namespace RTMP_LIB {

AMFObjectProperty AMFObject::m_invalidProp;
const std::string strEmpty;

namespace {

// ---- AMF3 markers and the decode context ----

// The byte in front of each AMF3 value.
enum Amf3Marker : unsigned char {
    kAmf3Undefined = 0x00,
    kAmf3Null = 0x01,
    kAmf3False = 0x02,
    kAmf3True = 0x03,
    kAmf3Integer = 0x04,
    kAmf3Double = 0x05,
    kAmf3String = 0x06,
    kAmf3XmlDocument = 0x07,
    kAmf3Date = 0x08,
    kAmf3Array = 0x09,
    kAmf3Object = 0x0A,
    kAmf3Xml = 0x0B,
};

// Field sizes: a binary64, the 32-bit count or length in front of arrays and long
// strings, a date (binary64 and a 16-bit offset).
constexpr int kNumberSize = 8;
constexpr int kCountSize = 4;
constexpr int kDateSize = kNumberSize + 2;

// Rule: one decode does at most this much work per input byte, a value decoded or a byte
// skipped counting one each; past it the whole decode fails. The recovery inside objects
// takes up bytes again that a failed nested value had covered, and failures on nested
// levels multiply that: 2 KB of crafted data took minutes. Data read once, with one
// recovery skipping over it, needs two per byte.
constexpr long kMaxDecodeWorkPerByte = 4;

// Why a decode gave up as a whole. Such a failure passes every recovery on its way up.
enum class DecodeAbort { kNone, kTooDeep, kTooCostly };

// What one public decode call carries down through its nested calls. The internal
// decoders return the bytes used or -1, and abort tells a failure that gives up the
// whole decode from one an enclosing object may skip over.
struct DecodeContext {
    explicit DecodeContext(int len)
        : workLeft(kMaxDecodeWorkPerByte * ((long)(len > 0 ? len : 0) + 1)) {}
    bool Aborted() const { return abort != DecodeAbort::kNone; }

    int depth = 0; // containers around the data being decoded
    long workLeft;
    DecodeAbort abort = DecodeAbort::kNone;
};

// False, logged once, when the decode has no work left.
bool SpendDecodeWork(DecodeContext &ctx) {
    if (--ctx.workLeft >= 0)
        return true;
    if (ctx.workLeft == -1)
        Log(LOG_LEVEL_ERROR, "%s, data too costly to decode, giving up", "Decode");
    ctx.abort = DecodeAbort::kTooCostly;
    return false;
}

// Decodes a container body into obj, given the header in front of it (a count, or
// nothing). Returns the bytes used or -1.
using DecodeBody = int (*)(AMFObject &obj, const char *header, const char *body, int len,
                           DecodeContext &ctx);

// Decodes the container that prop holds, one level deeper: header bytes, then the body.
// A container past kMaxAmfDepth gives up the whole decode, logged once, here, in the
// name of function. Returns the bytes used or -1.
int DecodeNested(AMFObjectProperty &prop, const char *data, int len, int header,
                 DecodeBody decodeBody, const char *function, DecodeContext &ctx) {
    if (len < header)
        return -1;
    if (ctx.depth + 1 > kMaxAmfDepth) {
        Log(LOG_LEVEL_ERROR, "%s, nesting deeper than %d levels", function, kMaxAmfDepth);
        ctx.abort = DecodeAbort::kTooDeep;
        return -1;
    }
    ctx.depth++;
    const int used = decodeBody(prop.m_objValue, data, data + header, len - header, ctx);
    ctx.depth--;
    if (used < 0)
        return -1;
    prop.m_nType = AMF_OBJECT;
    return header + used;
}

// Kinds that need no bytes after their marker.
int DecodeNull(AMFObjectProperty &prop) {
    prop.m_nType = AMF_NULL;
    return 0;
}

// A binary64: the AMF0 number, the AMF3 double and the time of an AMF3 date.
int DecodeDouble(AMFObjectProperty &prop, const char *data, int len) {
    if (len < kNumberSize)
        return -1;
    prop.m_fNumValue = ReadNumber(data);
    prop.m_nType = AMF_NUMBER;
    return kNumberSize;
}

unsigned int LowAddress(const char *p) {
    return (unsigned int)(uintptr_t)p;
}

// Dump formats each part into a buffer of this size, writing at most one byte less.
constexpr size_t kDumpPartSize = 256;

} // namespace

// ---- AMFObjectProperty: value model ----

AMFObjectProperty::AMFObjectProperty() : m_nType(AMF_INVALID), m_fNumValue(0.0), m_nUTCOffset(0) {}

AMFObjectProperty::~AMFObjectProperty() {}

const std::string &AMFObjectProperty::GetPropName() const {
    return m_strName;
}

void AMFObjectProperty::SetPropName(std::string name) {
    m_strName = std::move(name);
}

AMFDataType AMFObjectProperty::GetType() const {
    return m_nType;
}

double AMFObjectProperty::GetNumber() const {
    return m_fNumValue;
}

bool AMFObjectProperty::GetBoolean() const {
    return m_fNumValue != 0.0;
}

const std::string &AMFObjectProperty::GetString() const {
    return m_strValue;
}

const AMFObject &AMFObjectProperty::GetObject() const {
    return m_objValue;
}

bool AMFObjectProperty::IsValid() const {
    return m_nType != AMF_INVALID;
}

void AMFObjectProperty::Reset() {
    m_fNumValue = 0.0;
    m_strValue.clear();
    m_objValue.Reset();
    m_nType = AMF_INVALID;
}

void AMFObjectProperty::Dump() const {
    if (m_nType == AMF_INVALID) {
        Log(LOG_LEVEL_DEBUG, "Property: INVALID");
        return;
    }
    if (m_nType == AMF_NULL) {
        Log(LOG_LEVEL_DEBUG, "Property: NULL");
        return;
    }
    const char *name = m_strName.empty() ? "no-name." : m_strName.c_str();
    if (m_nType == AMF_OBJECT) {
        Log(LOG_LEVEL_DEBUG, "Property: <Name: %25s, OBJECT>", name);
        m_objValue.Dump();
        return;
    }

    char strName[kDumpPartSize];
    char strValue[kDumpPartSize];
    snprintf(strName, kDumpPartSize - 1, "Name: %25s, ", name);
    switch (m_nType) {
    case AMF_NUMBER:
        snprintf(strValue, kDumpPartSize - 1, "NUMBER:\t%.2f", m_fNumValue);
        break;
    case AMF_BOOLEAN:
        snprintf(strValue, kDumpPartSize - 1, "BOOLEAN:\t%s",
                 m_fNumValue == 1.0 ? "TRUE" : "FALSE");
        break;
    case AMF_STRING:
        snprintf(strValue, kDumpPartSize - 1, "STRING:\t%s", m_strValue.c_str());
        break;
    case AMF_DATE:
        snprintf(strValue, kDumpPartSize - 1, "DATE:\ttimestamp: %.2f, UTC offset: %d", m_fNumValue,
                 (int)m_nUTCOffset);
        break;
    default:
        snprintf(strValue, kDumpPartSize - 1, "INVALID TYPE 0x%02x", (unsigned char)m_nType);
        break;
    }
    Log(LOG_LEVEL_DEBUG, "Property: <%s%s>", strName, strValue);
}

// ---- AMFObject: value model ----

AMFObject::AMFObject() {}

AMFObject::~AMFObject() {}

int AMFObject::GetPropertyCount() const {
    return (int)m_vecProperties.size();
}

const AMFObjectProperty &AMFObject::GetProperty(unsigned index) const {
    if (index >= m_vecProperties.size())
        return m_invalidProp;
    return m_vecProperties[index];
}

const AMFObjectProperty &AMFObject::GetProperty(const std::string &name) const {
    for (const AMFObjectProperty &prop : m_vecProperties) {
        if (prop.m_strName == name)
            return prop;
    }
    return m_invalidProp;
}

void AMFObject::AddProperty(const AMFObjectProperty &prop) {
    m_vecProperties.push_back(prop);
}

void AMFObject::Reset() {
    m_vecProperties.clear();
}

void AMFObject::Dump() const {
    for (const AMFObjectProperty &prop : m_vecProperties)
        prop.Dump();
}

// ---- AMF3ClassDefinition ----

AMF3ClassDefinition::AMF3ClassDefinition(const std::string &name, bool externalizable, bool dynamic)
    : m_strClassName(name), m_bExternalizable(externalizable), m_bDynamic(dynamic) {}

AMF3ClassDefinition::~AMF3ClassDefinition() {}

void AMF3ClassDefinition::AddProperty(const std::string &name) {
    m_vecMembers.push_back(name);
}

int AMF3ClassDefinition::GetMemberCount() const {
    return (int)m_vecMembers.size();
}

const std::string &AMF3ClassDefinition::GetProperty(unsigned index) const {
    if (index >= m_vecMembers.size())
        return strEmpty;
    return m_vecMembers[index];
}

// ---- AMF0 decoder ----

namespace {

int DecodeAmf0Object(AMFObject &obj, const char *data, int len, bool bDecodeName,
                     DecodeContext &ctx);
int DecodeAmf0Array(AMFObject &obj, const char *data, int len, int count, bool bDecodeName,
                    DecodeContext &ctx);
int DecodeAmf3Object(AMFObject &obj, const char *data, int len, bool bAMFData, DecodeContext &ctx);

// The kind decoders below read what follows the marker and return the bytes they used
// there, or -1.

int DecodeAmf0Boolean(AMFObjectProperty &prop, const char *data, int len) {
    if (len < 1)
        return -1;
    prop.m_fNumValue = ReadBool(data) ? 1.0 : 0.0;
    prop.m_nType = AMF_BOOLEAN;
    return 1;
}

int DecodeAmf0String(AMFObjectProperty &prop, const char *data, int len) {
    if (len < 2)
        return -1;
    int nStringSize = (unsigned short)ReadInt16(data);
    if (nStringSize + 2 > len)
        return -1;
    prop.m_strValue = ReadString(data);
    prop.m_nType = AMF_STRING;
    return nStringSize + 2;
}

int DecodeAmf0Date(AMFObjectProperty &prop, const char *data, int len) {
    Log(LOG_LEVEL_DEBUG, "AMF_DATE");
    if (len < kDateSize)
        return -1;
    prop.m_fNumValue = ReadNumber(data);
    prop.m_nUTCOffset = ReadInt16(data + kNumberSize);
    prop.m_nType = AMF_DATE;
    return kDateSize;
}

int DecodeAmf0LongString(AMFObjectProperty &prop, const char *data, int len) {
    Log(LOG_LEVEL_WARNING, "AMF_LONG_STRING not tested!");
    if (len < kCountSize)
        return -1;
    uint32_t nStringSize = (uint32_t)ReadInt32(data);
    if ((uint64_t)nStringSize + kCountSize > (uint64_t)len)
        return -1;
    const char *text = data + kCountSize;
    const void *zero = memchr(text, 0, nStringSize);
    size_t nTextSize = zero ? (size_t)((const char *)zero - text) : nStringSize;
    prop.m_strValue.assign(text, nTextSize);
    prop.m_nType = AMF_STRING;
    return (int)nStringSize + kCountSize;
}

// The container bodies.

int DecodeAmf0ObjectBody(AMFObject &obj, const char *, const char *body, int len,
                         DecodeContext &ctx) {
    return DecodeAmf0Object(obj, body, len, true, ctx);
}

int DecodeAmf0StrictArrayBody(AMFObject &obj, const char *header, const char *body, int len,
                              DecodeContext &ctx) {
    return DecodeAmf0Array(obj, body, len, ReadInt32(header), false, ctx);
}

// After the switch to AMF3 the body starts with the AMF3 object marker.
int DecodeAmf3MarkedObjectBody(AMFObject &obj, const char *, const char *body, int len,
                               DecodeContext &ctx) {
    return DecodeAmf3Object(obj, body, len, true, ctx);
}

int DecodeAmf0SwitchToAmf3(AMFObjectProperty &prop, const char *data, int len, DecodeContext &ctx) {
    Log(LOG_LEVEL_ERROR, "AMF_AMF3_OBJECT to be tested!");
    return DecodeNested(prop, data, len, 0, DecodeAmf3MarkedObjectBody, "Decode", ctx);
}

int NotSupported(const char *kind) {
    Log(LOG_LEVEL_ERROR, "%s not supported!", kind);
    return -1;
}

// The value whose marker is at marker, len bytes counted from there.
int DecodeAmf0Value(AMFObjectProperty &prop, const char *marker, int len, DecodeContext &ctx) {
    const unsigned char type = (unsigned char)*marker;
    const char *data = marker + 1;
    len--;
    switch (type) {
    case kAmf0Number:
        return DecodeDouble(prop, data, len);
    case kAmf0Boolean:
        return DecodeAmf0Boolean(prop, data, len);
    case kAmf0String:
        return DecodeAmf0String(prop, data, len);
    case kAmf0Object:
        return DecodeNested(prop, data, len, 0, DecodeAmf0ObjectBody, "Decode", ctx);
    case kAmf0MovieClip:
        return NotSupported("AMF_MOVIE_CLIP");
    case kAmf0Null:
    case kAmf0Undefined:
    case kAmf0Unsupported:
        return DecodeNull(prop);
    case kAmf0Reference:
        return NotSupported("AMF_REFERENCE");
    case kAmf0EcmaArray: // the count is not trusted: the end marker decides
        return DecodeNested(prop, data, len, kCountSize, DecodeAmf0ObjectBody, "Decode", ctx);
    case kAmf0StrictArray:
        return DecodeNested(prop, data, len, kCountSize, DecodeAmf0StrictArrayBody, "Decode", ctx);
    case kAmf0Date:
        return DecodeAmf0Date(prop, data, len);
    case kAmf0LongString:
        return DecodeAmf0LongString(prop, data, len);
    case kAmf0Recordset:
        return NotSupported("AMF_RECORDSET");
    case kAmf0XmlDocument:
        return NotSupported("AMF_XML");
    case kAmf0TypedObject:
        return NotSupported("AMF_CLASS_OBJECT");
    case kAmf0SwitchToAmf3:
        return DecodeAmf0SwitchToAmf3(prop, data, len, ctx);
    default: // kAmf0ObjectEnd as a value and everything above kAmf0SwitchToAmf3
        Log(LOG_LEVEL_DEBUG, "%s - unknown datatype 0x%02x, @0x%08X", "Decode", type,
            LowAddress(marker));
        return -1;
    }
}

// The name field in front of a value: stores the name and returns the field's size,
// or -1.
int DecodeAmf0Name(AMFObjectProperty &prop, const char *data, int len) {
    int nNameSize = (unsigned short)ReadInt16(data);
    if (nNameSize > len - 2) {
        Log(LOG_LEVEL_DEBUG, "%s: Name size out of range: namesize (%d) > len (%d) - 2", "Decode",
            nNameSize, len);
        return -1;
    }
    prop.m_strName = ReadString(data);
    // The whole name field is passed over, also when a zero byte cuts the text:
    // stopping at the zero would read the rest of the name as the value.
    return 2 + nNameSize;
}

int DecodeAmf0Property(AMFObjectProperty &prop, const char *data, int len, bool bDecodeName,
                       DecodeContext &ctx) {
    if (len <= 0 || data == nullptr) {
        Log(LOG_LEVEL_DEBUG, "%s: Empty buffer/no buffer pointer!", "Decode");
        return -1;
    }
    if (bDecodeName && len < 4) {
        Log(LOG_LEVEL_DEBUG, "%s: Not enough data for decoding with name, less then 4 bytes!",
            "Decode");
        return -1;
    }

    int nNameSize = 0;
    if (bDecodeName) {
        nNameSize = DecodeAmf0Name(prop, data, len);
        if (nNameSize < 0)
            return -1;
    }
    if (len == nNameSize)
        return -1;
    const int nValueSize = DecodeAmf0Value(prop, data + nNameSize, len - nNameSize, ctx);
    return nValueSize < 0 ? -1 : nNameSize + 1 + nValueSize;
}

bool IsAmf0ObjectEnd(const char *data) {
    return data[0] == 0x00 && data[1] == 0x00 && data[2] == kAmf0ObjectEnd;
}

int DecodeAmf0Object(AMFObject &obj, const char *data, int len, bool bDecodeName,
                     DecodeContext &ctx) {
    const int nOriginalSize = len;
    bool bError = false;

    while (len >= kAmf0ObjectEndSize) {
        if (IsAmf0ObjectEnd(data)) {
            data += kAmf0ObjectEndSize;
            len -= kAmf0ObjectEndSize;
            bError = false;
            break;
        }
        if (!SpendDecodeWork(ctx))
            return -1;
        if (bError) {
            Log(LOG_LEVEL_ERROR, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
            data++;
            len--;
            continue;
        }

        AMFObjectProperty prop;
        int nRes = DecodeAmf0Property(prop, data, len, bDecodeName, ctx);
        if (ctx.Aborted())
            return -1;
        if (nRes < 0) {
            bError = true;
        } else {
            obj.m_vecProperties.push_back(std::move(prop));
            data += nRes;
            len -= nRes;
        }
    }

    if (bError)
        return -1;
    return nOriginalSize - len;
}

// Every element takes at least one byte, so a huge count ends with the data.
int DecodeAmf0Array(AMFObject &obj, const char *data, int len, int count, bool bDecodeName,
                    DecodeContext &ctx) {
    const int nOriginalSize = len;
    for (int i = 0; i < count; i++) {
        AMFObjectProperty prop;
        int nRes = DecodeAmf0Property(prop, data, len, bDecodeName, ctx);
        if (nRes < 0)
            return -1;
        obj.m_vecProperties.push_back(std::move(prop));
        data += nRes;
        len -= nRes;
    }
    return nOriginalSize - len;
}

} // namespace

int AMFObjectProperty::Decode(const char *data, int len, bool bDecodeName) {
    DecodeContext ctx(len);
    return DecodeAmf0Property(*this, data, len, bDecodeName, ctx);
}

int AMFObject::Decode(const char *data, int len, bool bDecodeName) {
    DecodeContext ctx(len);
    return DecodeAmf0Object(*this, data, len, bDecodeName, ctx);
}

int AMFObject::DecodeArray(const char *data, int len, int count, bool bDecodeName) {
    DecodeContext ctx(len);
    return DecodeAmf0Array(*this, data, len, count, bDecodeName, ctx);
}

// ---- AMF0 encoder ----

int AMFObjectProperty::EncodeName(char *out) const {
    const int n = EncodeNameField(out, m_strName);
    return n == 0 ? -1 : n;
}

int AMFObjectProperty::Encode(char *out, int len) const {
    if (m_nType == AMF_INVALID)
        return -1;

    // A null goes out as the bare marker, without its name: nothing here encodes a
    // null, and the name is left out of the room test as well.
    if (m_nType == AMF_NULL) {
        if (len < 1)
            return -1;
        return EncodeNull(out);
    }

    if ((long long)len < (long long)m_strName.size() + 3)
        return -1;
    int nNameSize = 0;
    if (!m_strName.empty()) {
        nNameSize = EncodeName(out);
        if (nNameSize < 0)
            return -1;
        out += nNameSize;
        len -= nNameSize;
    }

    int nValueSize = 0;
    switch (m_nType) {
    case AMF_NUMBER:
        if (len < 9)
            return -1;
        nValueSize = EncodeNumber(out, m_fNumValue);
        break;
    case AMF_BOOLEAN:
        if (len < 2)
            return -1;
        nValueSize = EncodeBoolean(out, GetBoolean());
        break;
    case AMF_STRING:
        if ((long long)len < (long long)m_strValue.size() + 3)
            return -1;
        // EncodeString writes nothing for text too long for its length field.
        nValueSize = EncodeString(out, m_strValue);
        if (nValueSize == 0)
            return -1;
        break;
    case AMF_OBJECT:
        nValueSize = m_objValue.Encode(out, len);
        if (nValueSize < 0)
            return -1;
        break;
    default:
        Log(LOG_LEVEL_ERROR, "%s, invalid type. %d", "Encode", (int)m_nType);
        return -1;
    }
    return nNameSize + nValueSize;
}

int AMFObject::Encode(char *out, int len) const {
    if (len < 4)
        return -1;
    char *start = out;
    out += EncodeObjectStart(out);
    len--;

    for (size_t i = 0; i < m_vecProperties.size(); i++) {
        int nRes = m_vecProperties[i].Encode(out, len);
        if (nRes < 0) {
            Log(LOG_LEVEL_ERROR, "AMFObject::Encode - failed to encode property in index %d",
                (int)i);
            continue;
        }
        out += nRes;
        len -= nRes;
    }

    if (len < kAmf0ObjectEndSize)
        return -1;
    out += EncodeObjectEnd(out);
    return (int)(out - start);
}

// ---- AMF3 decoder ----

int AMF3ReadInteger(const char *data, int len, int *value) {
    const unsigned char *p = (const unsigned char *)data;
    int nValue = 0;
    int i = 0;
    while (i < 3) {
        if (i >= len)
            return -1;
        if ((p[i] & 0x80) == 0)
            break;
        nValue = (nValue << 7) | (p[i] & 0x7F);
        i++;
    }
    if (i == 3) {
        if (len < 4)
            return -1;
        nValue = (nValue << 8) | p[3];
        // 29 bits in two's complement.
        if (nValue > 0x0FFFFFFF)
            nValue -= 0x20000000;
        *value = nValue;
        return 4;
    }
    nValue = (nValue << 7) | p[i];
    *value = nValue;
    return i + 1;
}

int AMF3ReadInteger(const char *data, int *value) {
    return AMF3ReadInteger(data, 4, value);
}

int AMF3ReadString(const char *data, int len, char **pStr) {
    assert(pStr != 0);
    int nRef = 0;
    int nSize = AMF3ReadInteger(data, len, &nRef);
    if (nSize < 0)
        return -1;

    if ((nRef & 1) == 0) {
        Log(LOG_LEVEL_DEBUG, "%s, string reference, index: %d, not supported, ignoring!",
            "AMF3ReadString", nRef >> 1);
        return nSize;
    }

    int nLength = nRef >> 1;
    // A negative length or one beyond the data is rejected before anything is allocated.
    if (nLength < 0 || nLength > len - nSize)
        return -1;
    char *str = (char *)malloc((size_t)nLength + 1);
    if (str == nullptr)
        return -1;
    memcpy(str, data + nSize, (size_t)nLength);
    str[nLength] = '\0';
    *pStr = str;
    return nSize + nLength;
}

int AMF3ReadString(const char *data, char **pStr) {
    return AMF3ReadString(data, 0x7FFFFFFF, pStr);
}

namespace {

// Reads an AMF3 string into text. A string reference carries no text we could use,
// so it reads as empty. Returns the bytes used or -1.
int AMF3ReadText(const char *data, int len, std::string &text) {
    char *str = nullptr;
    int nRes = AMF3ReadString(data, len, &str);
    if (nRes < 0)
        return -1;
    if (str != nullptr) {
        text = str;
        free(str);
    } else {
        text.clear();
    }
    return nRes;
}

// As for AMF0, the kind decoders read what follows the marker and return the bytes they
// used there, or -1.

int DecodeAmf3Boolean(AMFObjectProperty &prop, bool value) {
    prop.m_nType = AMF_BOOLEAN;
    prop.m_fNumValue = value ? 1.0 : 0.0;
    return 0;
}

int DecodeAmf3Integer(AMFObjectProperty &prop, const char *data, int len) {
    int nValue = 0;
    int nRes = AMF3ReadInteger(data, len, &nValue);
    if (nRes < 0)
        return -1;
    prop.m_fNumValue = (double)nValue;
    prop.m_nType = AMF_NUMBER;
    return nRes;
}

int DecodeAmf3Double(AMFObjectProperty &prop, const char *data, int len) {
    Log(LOG_LEVEL_DEBUG, "AMF3_NUMBER");
    return DecodeDouble(prop, data, len);
}

int DecodeAmf3String(AMFObjectProperty &prop, const char *data, int len) {
    int nRes = AMF3ReadText(data, len, prop.m_strValue);
    if (nRes < 0)
        return -1;
    prop.m_nType = AMF_STRING;
    return nRes;
}

// Both XML kinds are kept as their text.
int DecodeAmf3Xml(AMFObjectProperty &prop, const char *data, int len) {
    Log(LOG_LEVEL_DEBUG, "AMF3_XML_DOC");
    return DecodeAmf3String(prop, data, len);
}

// A date reference leaves the property invalid: the dates it points to are not kept.
int DecodeAmf3Date(AMFObjectProperty &prop, const char *data, int len) {
    int nRef = 0;
    int nRes = AMF3ReadInteger(data, len, &nRef);
    if (nRes < 0)
        return -1;
    if ((nRef & 1) == 0) {
        Log(LOG_LEVEL_DEBUG, "AMF3_DATE reference: %d, not supported!", nRef >> 1);
        return nRes;
    }
    const int nTimeSize = DecodeDouble(prop, data + nRes, len - nRes);
    return nTimeSize < 0 ? -1 : nRes + nTimeSize;
}

int DecodeAmf3ObjectBody(AMFObject &obj, const char *, const char *body, int len,
                         DecodeContext &ctx) {
    return DecodeAmf3Object(obj, body, len, false, ctx);
}

int DecodeAmf3ObjectValue(AMFObjectProperty &prop, const char *data, int len, DecodeContext &ctx) {
    Log(LOG_LEVEL_DEBUG, "AMF3_OBJECT");
    return DecodeNested(prop, data, len, 0, DecodeAmf3ObjectBody, "AMF3Decode", ctx);
}

// The value whose marker is at marker, len bytes counted from there.
int DecodeAmf3Value(AMFObjectProperty &prop, const char *marker, int len, DecodeContext &ctx) {
    const unsigned char type = (unsigned char)*marker;
    const char *data = marker + 1;
    len--;
    switch (type) {
    case kAmf3Undefined:
    case kAmf3Null:
        return DecodeNull(prop);
    case kAmf3False:
        return DecodeAmf3Boolean(prop, false);
    case kAmf3True:
        return DecodeAmf3Boolean(prop, true);
    case kAmf3Integer:
        return DecodeAmf3Integer(prop, data, len);
    case kAmf3Double:
        return DecodeAmf3Double(prop, data, len);
    case kAmf3String:
        return DecodeAmf3String(prop, data, len);
    case kAmf3XmlDocument:
    case kAmf3Xml:
        return DecodeAmf3Xml(prop, data, len);
    case kAmf3Date:
        return DecodeAmf3Date(prop, data, len);
    case kAmf3Object:
        return DecodeAmf3ObjectValue(prop, data, len, ctx);
    default: // kAmf3Array and everything above kAmf3Xml
        Log(LOG_LEVEL_DEBUG, "%s - AMF3 unknown/unsupported datatype 0x%02x, @0x%08X", "AMF3Decode",
            type, LowAddress(marker));
        return -1;
    }
}

int DecodeAmf3Property(AMFObjectProperty &prop, const char *data, int len, bool bDecodeName,
                       DecodeContext &ctx) {
    if (len <= 0 || data == nullptr) {
        Log(LOG_LEVEL_DEBUG, "empty buffer/no buffer pointer!");
        return -1;
    }

    int nNameSize = 0;
    if (bDecodeName) {
        std::string name;
        nNameSize = AMF3ReadText(data, len, name);
        if (nNameSize < 0)
            return -1;
        // An empty name ends an object's dynamic members.
        if (name.empty())
            return nNameSize;
        prop.m_strName = name;
    }
    if (len == nNameSize)
        return -1;
    const int nValueSize = DecodeAmf3Value(prop, data + nNameSize, len - nNameSize, ctx);
    return nValueSize < 0 ? -1 : nNameSize + 1 + nValueSize;
}

// The member values after the traits. A member whose value fails ends the object:
// nothing after it can be located, and reading on from the same bytes would decode them
// again. Returns the bytes used, or -1 when the whole decode gives up.
int DecodeAmf3Members(AMFObject &obj, const AMF3ClassDefinition &classDef, const char *data,
                      int len, DecodeContext &ctx) {
    const int nOriginalSize = len;
    // Reads one member value into prop and moves past it; false when it failed, which
    // is logged and leaves prop reset (but for its name).
    auto readMember = [&](AMFObjectProperty &prop, bool bDecodeName) {
        const int nRes = DecodeAmf3Property(prop, data, len, bDecodeName, ctx);
        if (nRes < 0) {
            if (!ctx.Aborted()) {
                Log(LOG_LEVEL_DEBUG, "%s, failed to decode AMF3 property!", "AMF3Decode");
                prop.Reset();
            }
            return false;
        }
        data += nRes;
        len -= nRes;
        return true;
    };

    if (classDef.isExternalizable()) {
        Log(LOG_LEVEL_DEBUG, "Externalizable, TODO check");
        AMFObjectProperty prop;
        readMember(prop, false);
        if (ctx.Aborted())
            return -1;
        prop.SetPropName("DEFAULT_ATTRIBUTE");
        obj.m_vecProperties.push_back(std::move(prop));
        return nOriginalSize - len;
    }

    bool bFailed = false;
    for (int i = 0; i < classDef.GetMemberCount() && !bFailed; i++) {
        AMFObjectProperty prop;
        bFailed = !readMember(prop, false);
        if (ctx.Aborted())
            return -1;
        prop.SetPropName(classDef.GetProperty(i));
        obj.m_vecProperties.push_back(std::move(prop));
    }

    // Each member read uses at least one byte, so the loop ends with the data.
    bool bLast = false;
    while (classDef.isDynamic() && !bFailed && !bLast) {
        AMFObjectProperty prop;
        bFailed = !readMember(prop, true);
        if (ctx.Aborted())
            return -1;
        bLast = prop.GetPropName().empty();
        obj.m_vecProperties.push_back(std::move(prop));
    }
    return nOriginalSize - len;
}

int DecodeAmf3Object(AMFObject &obj, const char *data, int len, bool bAMFData, DecodeContext &ctx) {
    const int nOriginalSize = len;

    if (bAMFData) {
        if (len < 1)
            return -1;
        if (data[0] != kAmf3Object)
            Log(LOG_LEVEL_ERROR,
                "AMF3 Object encapsulated in AMF stream does not start with 0x0A!");
        data++;
        len--;
    }

    int nTraits = 0;
    int nRes = AMF3ReadInteger(data, len, &nTraits);
    if (nRes < 0)
        return -1;
    data += nRes;
    len -= nRes;

    if ((nTraits & 1) == 0) {
        Log(LOG_LEVEL_DEBUG, "Object reference, index: %d", nTraits >> 1);
        return nOriginalSize - len;
    }
    if ((nTraits & 2) == 0) {
        // No traits of our own to go on: the members cannot be read.
        Log(LOG_LEVEL_DEBUG, "Class reference: %d", nTraits >> 2);
        Log(LOG_LEVEL_DEBUG, "class object!");
        return nOriginalSize - len;
    }

    const bool bExternalizable = (nTraits & 4) != 0;
    const bool bDynamic = (nTraits & 8) != 0;
    const int nMembers = nTraits >> 4;

    std::string className;
    nRes = AMF3ReadText(data, len, className);
    if (nRes < 0)
        return -1;
    data += nRes;
    len -= nRes;
    Log(LOG_LEVEL_DEBUG, "Class name: %s, externalizable: %d, dynamic: %d, classMembers: %d",
        className.c_str(), bExternalizable ? 1 : 0, bDynamic ? 1 : 0, nMembers);

    AMF3ClassDefinition classDef(className, bExternalizable, bDynamic);
    // Every name takes at least one byte, so a huge member count ends with the data.
    for (int i = 0; i < nMembers; i++) {
        std::string member;
        nRes = AMF3ReadText(data, len, member);
        if (nRes < 0)
            return -1;
        data += nRes;
        len -= nRes;
        Log(LOG_LEVEL_DEBUG, "Member: %s", member.c_str());
        classDef.AddProperty(member);
    }

    nRes = DecodeAmf3Members(obj, classDef, data, len, ctx);
    if (nRes < 0)
        return -1;
    len -= nRes;
    Log(LOG_LEVEL_DEBUG, "class object!");
    return nOriginalSize - len;
}

} // namespace

int AMFObjectProperty::AMF3Decode(const char *data, int len, bool bDecodeName) {
    DecodeContext ctx(len);
    return DecodeAmf3Property(*this, data, len, bDecodeName, ctx);
}

int AMFObject::AMF3Decode(const char *data, int len, bool bAMFData) {
    DecodeContext ctx(len);
    return DecodeAmf3Object(*this, data, len, bAMFData, ctx);
}

} // namespace RTMP_LIB
