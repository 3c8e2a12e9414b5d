#include "amf/AMFObject.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/log.h"

namespace RTMP_LIB {

AMFObjectProperty AMFObject::m_invalidProp;
const std::string strEmpty;

namespace {

// Internal result of a decode that met too deep a nesting: no recovery may
// absorb it.
constexpr int kDecodeTooDeep = -2;
// Internal result of a decode that ran out of work (below): no recovery may
// absorb it.
constexpr int kDecodeTooCostly = -3;

// Rule: one decode does at most this much work per input byte, a value decoded
// or a byte skipped counting one each; past it the whole decode fails. The
// recovery inside objects takes up bytes again that a failed nested value had
// covered, and failures on nested levels multiply that: 2 KB of crafted data
// took minutes. Data read once, with one recovery skipping over it, needs two
// per byte.
constexpr long kMaxDecodeWorkPerByte = 4;

// The work left to the decode in progress on this thread, set by each public
// decoder.
thread_local long tDecodeWorkLeft = 0;

class DecodeBudget {
  public:
    explicit DecodeBudget(int len) : m_saved(tDecodeWorkLeft) {
        tDecodeWorkLeft = kMaxDecodeWorkPerByte * ((long)(len > 0 ? len : 0) + 1);
    }
    ~DecodeBudget() { tDecodeWorkLeft = m_saved; }
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

  private:
    long m_saved;
};

// False, logged once, when the decode in progress has no work left.
bool SpendDecodeWork() {
    if (--tDecodeWorkLeft >= 0)
        return true;
    if (tDecodeWorkLeft == -1)
        Log(LOG_LEVEL_ERROR, "%s, data too costly to decode, giving up", "Decode");
    return false;
}

// Public decoders report every failure as -1.
int PublicResult(int used) {
    return used < 0 ? -1 : used;
}

unsigned int LowAddress(const char *p) {
    return (unsigned int)(uintptr_t)p;
}

// One more nested container would pass the depth limit: logged once, where it
// is found.
bool NestingTooDeep(int depth, const char *function) {
    if (depth + 1 <= kMaxAmfDepth)
        return false;
    Log(LOG_LEVEL_ERROR, "%s, nesting deeper than %d levels", function, kMaxAmfDepth);
    return true;
}

// Dump formats each part into a buffer of this size, writing at most one byte
// less.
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

int AMFObjectProperty::Decode(const char *data, int len, bool bDecodeName) {
    DecodeBudget budget(len);
    return PublicResult(DecodeAt(data, len, bDecodeName, 0));
}

int AMFObjectProperty::DecodeAt(const char *data, int len, bool bDecodeName, int depth) {
    if (len <= 0 || data == nullptr) {
        Log(LOG_LEVEL_DEBUG, "%s: Empty buffer/no buffer pointer!", "Decode");
        return -1;
    }
    if (bDecodeName && len < 4) {
        Log(LOG_LEVEL_DEBUG, "%s: Not enough data for decoding with name, less then 4 bytes!",
            "Decode");
        return -1;
    }

    const int nOriginalSize = len;
    if (bDecodeName) {
        int nNameSize = (unsigned short)ReadInt16(data);
        if (nNameSize > len - 2) {
            Log(LOG_LEVEL_DEBUG, "%s: Name size out of range: namesize (%d) > len (%d) - 2",
                "Decode", nNameSize, len);
            return -1;
        }
        m_strName = ReadString(data);
        // The whole name field is passed over, also when a zero byte cuts the text:
        // stopping at the zero would read the rest of the name as the value.
        data += 2 + nNameSize;
        len -= 2 + nNameSize;
    }

    if (len == 0)
        return -1;

    const char *marker = data;
    const unsigned char type = (unsigned char)*marker;
    data++;
    len--;

    switch (type) {
    case 0x00: // number
        if (len < 8)
            return -1;
        m_fNumValue = ReadNumber(data);
        m_nType = AMF_NUMBER;
        len -= 8;
        break;
    case 0x01: // boolean
        if (len < 1)
            return -1;
        m_fNumValue = ReadBool(data) ? 1.0 : 0.0;
        m_nType = AMF_BOOLEAN;
        len -= 1;
        break;
    case 0x02: { // string
        if (len < 2)
            return -1;
        int nStringSize = (unsigned short)ReadInt16(data);
        if (nStringSize + 2 > len)
            return -1;
        m_strValue = ReadString(data);
        m_nType = AMF_STRING;
        len -= nStringSize + 2;
        break;
    }
    case 0x03: { // object
        if (NestingTooDeep(depth, "Decode"))
            return kDecodeTooDeep;
        int nRes = m_objValue.DecodeAt(data, len, true, depth + 1);
        if (nRes < 0)
            return nRes;
        m_nType = AMF_OBJECT;
        len -= nRes;
        break;
    }
    case 0x04:
        Log(LOG_LEVEL_ERROR, "AMF_MOVIE_CLIP not supported!");
        return -1;
    case 0x05: // null
    case 0x06: // undefined
    case 0x0D: // unsupported
        m_nType = AMF_NULL;
        break;
    case 0x07:
        Log(LOG_LEVEL_ERROR, "AMF_REFERENCE not supported!");
        return -1;
    case 0x08: { // ECMA array: the count is not trusted, the end marker decides
        if (len < 4)
            return -1;
        if (NestingTooDeep(depth, "Decode"))
            return kDecodeTooDeep;
        data += 4;
        len -= 4;
        int nRes = m_objValue.DecodeAt(data, len, true, depth + 1);
        if (nRes < 0)
            return nRes;
        m_nType = AMF_OBJECT;
        len -= nRes;
        break;
    }
    case 0x0A: { // strict array
        if (len < 4)
            return -1;
        if (NestingTooDeep(depth, "Decode"))
            return kDecodeTooDeep;
        int nCount = ReadInt32(data);
        data += 4;
        len -= 4;
        int nRes = m_objValue.DecodeArrayAt(data, len, nCount, false, depth + 1);
        if (nRes < 0)
            return nRes;
        m_nType = AMF_OBJECT;
        len -= nRes;
        break;
    }
    case 0x0B: // date
        Log(LOG_LEVEL_DEBUG, "AMF_DATE");
        if (len < 10)
            return -1;
        m_fNumValue = ReadNumber(data);
        m_nUTCOffset = ReadInt16(data + 8);
        m_nType = AMF_DATE;
        len -= 10;
        break;
    case 0x0C: { // long string
        Log(LOG_LEVEL_WARNING, "AMF_LONG_STRING not tested!");
        if (len < 4)
            return -1;
        uint32_t nStringSize = (uint32_t)ReadInt32(data);
        if ((uint64_t)nStringSize + 4 > (uint64_t)len)
            return -1;
        const char *text = data + 4;
        const void *zero = memchr(text, 0, nStringSize);
        size_t nTextSize = zero ? (size_t)((const char *)zero - text) : nStringSize;
        m_strValue.assign(text, nTextSize);
        m_nType = AMF_STRING;
        len -= (int)nStringSize + 4;
        break;
    }
    case 0x0E:
        Log(LOG_LEVEL_ERROR, "AMF_RECORDSET not supported!");
        return -1;
    case 0x0F:
        Log(LOG_LEVEL_ERROR, "AMF_XML not supported!");
        return -1;
    case 0x10:
        Log(LOG_LEVEL_ERROR, "AMF_CLASS_OBJECT not supported!");
        return -1;
    case 0x11: { // switch to AMF3: the body starts with the AMF3 object marker
        Log(LOG_LEVEL_ERROR, "AMF_AMF3_OBJECT to be tested!");
        if (NestingTooDeep(depth, "Decode"))
            return kDecodeTooDeep;
        int nRes = m_objValue.AMF3DecodeAt(data, len, true, depth + 1);
        if (nRes < 0)
            return nRes;
        m_nType = AMF_OBJECT;
        len -= nRes;
        break;
    }
    default: // 0x09 as a value and everything above 0x11
        Log(LOG_LEVEL_DEBUG, "%s - unknown datatype 0x%02x, @0x%08X", "Decode", type,
            LowAddress(marker));
        return -1;
    }

    return nOriginalSize - len;
}

int AMFObject::Decode(const char *data, int len, bool bDecodeName) {
    DecodeBudget budget(len);
    return PublicResult(DecodeAt(data, len, bDecodeName, 0));
}

int AMFObject::DecodeAt(const char *data, int len, bool bDecodeName, int depth) {
    const int nOriginalSize = len;
    bool bError = false;

    while (len > 2) {
        if (data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x09) {
            data += 3;
            len -= 3;
            bError = false;
            break;
        }
        if (!SpendDecodeWork())
            return kDecodeTooCostly;
        if (bError) {
            Log(LOG_LEVEL_ERROR, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
            data++;
            len--;
            continue;
        }

        AMFObjectProperty prop;
        int nRes = prop.DecodeAt(data, len, bDecodeName, depth);
        if (nRes == kDecodeTooDeep || nRes == kDecodeTooCostly)
            return nRes;
        if (nRes < 0) {
            bError = true;
        } else {
            m_vecProperties.push_back(std::move(prop));
            data += nRes;
            len -= nRes;
        }
    }

    if (bError)
        return -1;
    return nOriginalSize - len;
}

int AMFObject::DecodeArray(const char *data, int len, int count, bool bDecodeName) {
    DecodeBudget budget(len);
    return PublicResult(DecodeArrayAt(data, len, count, bDecodeName, 0));
}

// Every element takes at least one byte, so a huge count ends with the data.
int AMFObject::DecodeArrayAt(const char *data, int len, int count, bool bDecodeName, int depth) {
    const int nOriginalSize = len;
    for (int i = 0; i < count; i++) {
        AMFObjectProperty prop;
        int nRes = prop.DecodeAt(data, len, bDecodeName, depth);
        if (nRes < 0)
            return nRes;
        m_vecProperties.push_back(std::move(prop));
        data += nRes;
        len -= nRes;
    }
    return nOriginalSize - len;
}

// ---- AMF0 encoder ----

int AMFObjectProperty::EncodeName(char *out) const {
    const int n = EncodeNameField(out, m_strName);
    return n == 0 ? -1 : n;
}

int AMFObjectProperty::Encode(char *out, int len) const {
    if (m_nType == AMF_INVALID)
        return -1;

    // A null goes out as the bare marker, without its name: nothing here encodes
    // a null, and the name is left out of the room test as well.
    if (m_nType == AMF_NULL) {
        if (len < 1)
            return -1;
        out[0] = 0x05;
        return 1;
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
    *out++ = 0x03;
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

    if (len < 3)
        return -1;
    out += EncodeInt24(out, 0x000009);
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
    // A negative length or one beyond the data is rejected before anything is
    // allocated.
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

// Reads an AMF3 string into text. A string reference carries no text we could
// use, so it reads as empty. Returns the bytes used or -1.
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

} // namespace

int AMFObjectProperty::AMF3Decode(const char *data, int len, bool bDecodeName) {
    DecodeBudget budget(len);
    return PublicResult(AMF3DecodeAt(data, len, bDecodeName, 0));
}

int AMFObjectProperty::AMF3DecodeAt(const char *data, int len, bool bDecodeName, int depth) {
    if (len <= 0 || data == nullptr) {
        Log(LOG_LEVEL_DEBUG, "empty buffer/no buffer pointer!");
        return -1;
    }
    const int nOriginalSize = len;

    if (bDecodeName) {
        std::string name;
        int nRes = AMF3ReadText(data, len, name);
        if (nRes < 0)
            return -1;
        // An empty name ends an object's dynamic members.
        if (name.empty())
            return nRes;
        m_strName = name;
        data += nRes;
        len -= nRes;
    }

    if (len == 0)
        return -1;
    const char *marker = data;
    const unsigned char type = (unsigned char)*marker;
    data++;
    len--;

    switch (type) {
    case 0x00: // undefined
    case 0x01: // null
        m_nType = AMF_NULL;
        break;
    case 0x02:
        m_nType = AMF_BOOLEAN;
        m_fNumValue = 0.0;
        break;
    case 0x03:
        m_nType = AMF_BOOLEAN;
        m_fNumValue = 1.0;
        break;
    case 0x04: { // integer
        int nValue = 0;
        int nRes = AMF3ReadInteger(data, len, &nValue);
        if (nRes < 0)
            return -1;
        m_fNumValue = (double)nValue;
        m_nType = AMF_NUMBER;
        len -= nRes;
        break;
    }
    case 0x05: // double
        Log(LOG_LEVEL_DEBUG, "AMF3_NUMBER");
        if (len < 8)
            return -1;
        m_fNumValue = ReadNumber(data);
        m_nType = AMF_NUMBER;
        len -= 8;
        break;
    case 0x07: // XML document
    case 0x0B: // XML
        Log(LOG_LEVEL_DEBUG, "AMF3_XML_DOC");
        /* fall through */
    case 0x06: { // string
        int nRes = AMF3ReadText(data, len, m_strValue);
        if (nRes < 0)
            return -1;
        m_nType = AMF_STRING;
        len -= nRes;
        break;
    }
    case 0x08: { // date
        int nRef = 0;
        int nRes = AMF3ReadInteger(data, len, &nRef);
        if (nRes < 0)
            return -1;
        data += nRes;
        len -= nRes;
        if ((nRef & 1) == 0) {
            Log(LOG_LEVEL_DEBUG, "AMF3_DATE reference: %d, not supported!", nRef >> 1);
            break;
        }
        if (len < 8)
            return -1;
        m_fNumValue = ReadNumber(data);
        m_nType = AMF_NUMBER;
        len -= 8;
        break;
    }
    case 0x0A: { // object
        Log(LOG_LEVEL_DEBUG, "AMF3_OBJECT");
        if (NestingTooDeep(depth, "AMF3Decode"))
            return kDecodeTooDeep;
        int nRes = m_objValue.AMF3DecodeAt(data, len, false, depth + 1);
        if (nRes < 0)
            return nRes;
        m_nType = AMF_OBJECT;
        len -= nRes;
        break;
    }
    default: // 0x09 (array) and everything above 0x0B
        Log(LOG_LEVEL_DEBUG, "%s - AMF3 unknown/unsupported datatype 0x%02x, @0x%08X", "AMF3Decode",
            type, LowAddress(marker));
        return -1;
    }

    return nOriginalSize - len;
}

int AMFObject::AMF3Decode(const char *data, int len, bool bAMFData) {
    DecodeBudget budget(len);
    return PublicResult(AMF3DecodeAt(data, len, bAMFData, 0));
}

int AMFObject::AMF3DecodeAt(const char *data, int len, bool bAMFData, int depth) {
    const int nOriginalSize = len;

    if (bAMFData) {
        if (len < 1)
            return -1;
        if (data[0] != 0x0A)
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
    // Every name takes at least one byte, so a huge member count ends with the
    // data.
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

    // A member whose value fails ends the object: nothing after it can be
    // located, and reading on from the same bytes would decode them again.
    bool bFailed = false;
    if (classDef.isExternalizable()) {
        Log(LOG_LEVEL_DEBUG, "Externalizable, TODO check");
        AMFObjectProperty prop;
        nRes = prop.AMF3DecodeAt(data, len, false, depth);
        if (nRes == kDecodeTooDeep || nRes == kDecodeTooCostly)
            return nRes;
        if (nRes < 0) {
            Log(LOG_LEVEL_DEBUG, "%s, failed to decode AMF3 property!", "AMF3Decode");
            prop.Reset();
        } else {
            data += nRes;
            len -= nRes;
        }
        prop.SetPropName("DEFAULT_ATTRIBUTE");
        m_vecProperties.push_back(std::move(prop));
    } else {
        for (int i = 0; i < classDef.GetMemberCount() && !bFailed; i++) {
            AMFObjectProperty prop;
            nRes = prop.AMF3DecodeAt(data, len, false, depth);
            if (nRes == kDecodeTooDeep || nRes == kDecodeTooCostly)
                return nRes;
            if (nRes < 0) {
                Log(LOG_LEVEL_DEBUG, "%s, failed to decode AMF3 property!", "AMF3Decode");
                prop.Reset();
                bFailed = true;
            } else {
                data += nRes;
                len -= nRes;
            }
            prop.SetPropName(classDef.GetProperty(i));
            m_vecProperties.push_back(std::move(prop));
        }

        // Each member read uses at least one byte, so the loop ends with the data.
        while (classDef.isDynamic() && !bFailed) {
            AMFObjectProperty prop;
            nRes = prop.AMF3DecodeAt(data, len, true, depth);
            if (nRes == kDecodeTooDeep || nRes == kDecodeTooCostly)
                return nRes;
            if (nRes < 0) {
                Log(LOG_LEVEL_DEBUG, "%s, failed to decode AMF3 property!", "AMF3Decode");
                prop.Reset();
                m_vecProperties.push_back(std::move(prop));
                break;
            }
            data += nRes;
            len -= nRes;
            const bool bLast = prop.GetPropName().empty();
            m_vecProperties.push_back(std::move(prop));
            if (bLast)
                break;
        }
    }

    Log(LOG_LEVEL_DEBUG, "class object!");
    return nOriginalSize - len;
}

} // namespace RTMP_LIB
