#ifndef KELVANE_AMF_AMFOBJECT_H
#define KELVANE_AMF_AMFOBJECT_H

#include <cstdint>
#include <string>
#include <vector>

namespace RTMP_LIB {

// The kind of value a property holds. Not the wire marker: the decoders map markers
// to these, and 6 and 7 are never stored.
enum AMFDataType {
    AMF_INVALID = 0,
    AMF_NUMBER = 1,
    AMF_BOOLEAN = 2,
    AMF_STRING = 3,
    AMF_OBJECT = 4,
    AMF_NULL = 5,
    AMF_DATE = 8,
};

// Containers (objects, arrays, AMF3 objects) nested deeper than this fail the whole
// decode with -1: hostile data must not exhaust the stack.
constexpr int kMaxAmfDepth = 64;

class AMFObjectProperty;

// An ordered list of properties: a message body, an object, an array or an AMF3 object.
class AMFObject {
  public:
    AMFObject();
    AMFObject(const AMFObject &) = default;
    AMFObject &operator=(const AMFObject &) = default;
    // Moves keep appending decoded values cheap: no deep copy of nested objects.
    AMFObject(AMFObject &&) = default;
    AMFObject &operator=(AMFObject &&) = default;
    virtual ~AMFObject();

    int GetPropertyCount() const;
    const AMFObjectProperty &GetProperty(unsigned index) const;
    const AMFObjectProperty &GetProperty(const std::string &name) const;
    void AddProperty(const AMFObjectProperty &prop);
    void Reset();
    void Dump() const;

    // AMF0: values one after another up to the end marker 00 00 09 or the end of the
    // data, with lenient recovery. Returns the bytes used or -1.
    int Decode(const char *data, int len, bool bDecodeName);
    // AMF0: exactly count values. Returns the bytes used or -1.
    int DecodeArray(const char *data, int len, int count, bool bDecodeName);
    // AMF0: object marker, properties, end marker. Returns the bytes written or -1.
    int Encode(char *out, int len) const;
    // AMF3: one object (traits, then members), with its 0x0A marker in front when
    // bAMFData is true. Returns the bytes used or -1.
    int AMF3Decode(const char *data, int len, bool bAMFData);

    // Returned by lookups that match nothing; only ever read.
    static AMFObjectProperty m_invalidProp;

    std::vector<AMFObjectProperty> m_vecProperties;
};

// One value with an optional name.
class AMFObjectProperty {
  public:
    AMFObjectProperty();
    AMFObjectProperty(const AMFObjectProperty &) = default;
    AMFObjectProperty &operator=(const AMFObjectProperty &) = default;
    AMFObjectProperty(AMFObjectProperty &&) = default;
    AMFObjectProperty &operator=(AMFObjectProperty &&) = default;
    virtual ~AMFObjectProperty();

    const std::string &GetPropName() const;
    void SetPropName(std::string name);
    AMFDataType GetType() const;
    double GetNumber() const;
    bool GetBoolean() const;
    const std::string &GetString() const;
    const AMFObject &GetObject() const;
    bool IsValid() const;
    void Reset();
    void Dump() const;

    // AMF0: one value, its name in front when bDecodeName. Returns the bytes used or -1.
    int Decode(const char *data, int len, bool bDecodeName);
    // AMF0: name field then value. Returns the bytes written or -1.
    int Encode(char *out, int len) const;
    // AMF0 name field: 16-bit length and the bytes. Returns 2 + the name's length, or
    // -1 (writing nothing) for a name too long for the length field.
    int EncodeName(char *out) const;
    // AMF3: one value, its name in front when bDecodeName. Returns the bytes used or -1.
    int AMF3Decode(const char *data, int len, bool bDecodeName);

    std::string m_strName;
    AMFDataType m_nType;
    double m_fNumValue;
    int16_t m_nUTCOffset;
    AMFObject m_objValue;
    std::string m_strValue;
};

// The traits of one AMF3 object, held only while that object is decoded.
class AMF3ClassDefinition {
  public:
    AMF3ClassDefinition(const std::string &name, bool externalizable, bool dynamic);
    virtual ~AMF3ClassDefinition();

    void AddProperty(const std::string &name);
    int GetMemberCount() const;
    const std::string &GetProperty(unsigned index) const;
    bool isExternalizable() const { return m_bExternalizable; }
    bool isDynamic() const { return m_bDynamic; }

    std::string m_strClassName;
    bool m_bExternalizable;
    bool m_bDynamic;
    std::vector<std::string> m_vecMembers;
};

// Returned by AMF3ClassDefinition::GetProperty out of range.
extern const std::string strEmpty;

// AMF3 variable-length 29-bit integer (U29), signed reading. Stores it in *value and
// returns the bytes it took (1 to 4), or -1 when it does not fit in len bytes.
int AMF3ReadInteger(const char *data, int len, int *value);
// Same, for a caller that guarantees the whole integer is there.
int AMF3ReadInteger(const char *data, int *value);

// AMF3 inline string: stores a newly allocated zero-terminated copy in *pStr (the
// caller frees it with free) and returns the bytes used. A string reference logs,
// leaves *pStr as it was and returns the U29's length. Returns -1 when the string
// does not fit in len bytes.
int AMF3ReadString(const char *data, int len, char **pStr);
// Same, for a caller that guarantees the whole string is there.
int AMF3ReadString(const char *data, char **pStr);

} // namespace RTMP_LIB

#endif
