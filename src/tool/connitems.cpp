#include "tool/connitems.h"

#include <cstdlib>
#include <cstring>

#include "foundation/amf0.h"
#include "foundation/bytes.h"

namespace {

// Writes one field at the end of bytes with an encoder that returns its size; room is
// the most it can write.
template <typename Encode> void Append(std::string &bytes, size_t room, Encode encode) {
    const size_t at = bytes.size();
    bytes.resize(at + room);
    const int written = encode(&bytes[at]);
    bytes.resize(at + (size_t)(written > 0 ? written : 0));
}

} // namespace

const char *ConnectItems::Add(const char *item) {
    const char *colon = strchr(item, ':');
    if (colon == nullptr)
        return "--conn needs TYPE:VALUE, not \"%s\"";
    std::string type(item, (size_t)(colon - item));
    std::string value = colon + 1;
    bool named = type.size() == 2 && type[0] == 'N';
    std::string name;
    if (named) {
        size_t nameEnd = value.find(':');
        if (nameEnd == std::string::npos)
            return "--conn needs a name and a value (NB:name:value): \"%s\"";
        name = value.substr(0, nameEnd);
        value.erase(0, nameEnd + 1);
        type.erase(0, 1);
    }
    if (type.size() != 1 || strchr("BNSZO", type[0]) == nullptr)
        return "--conn item of unknown type: \"%s\"";
    if (type[0] == 'O' && value == "0")
        return Close();
    if (named != !m_open.empty())
        return named ? "--conn names an item outside an object: \"%s\""
                     : "--conn item inside an object needs a name (NB:, NN:, NS:, NZ:, NO:): "
                       "\"%s\"";
    if (named && name.size() > kMaxStringFieldLength)
        return "--conn name too long for AMF: \"%s\"";
    return Value(type[0], name, value, named, item);
}

const char *ConnectItems::Finish(const char **item) const {
    if (m_open.empty())
        return nullptr;
    *item = m_open.back();
    return "--conn leaves an object open: \"%s\"";
}

const char *ConnectItems::Value(char type, const std::string &name, const std::string &value,
                                bool named, const char *item) {
    std::string encoded;
    switch (type) {
    case 'B':
        if (value != "0" && value != "1")
            return "--conn needs 0 or 1: \"%s\"";
        Append(encoded, 2, [&](char *p) { return EncodeBoolean(p, value == "1"); });
        break;
    case 'N': {
        char *end = nullptr;
        double v = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0')
            return "--conn needs a number: \"%s\"";
        Append(encoded, 9, [&](char *p) { return EncodeNumber(p, v); });
        break;
    }
    case 'S':
        if (value.size() > kMaxStringFieldLength)
            return "--conn text too long for AMF: \"%s\"";
        Append(encoded, 3 + value.size(), [&](char *p) { return EncodeString(p, value); });
        break;
    case 'Z':
        Append(encoded, 1, [](char *p) { return EncodeNull(p); });
        break;
    default: // 'O'
        if (value != "1")
            return "--conn needs 1 to open an object, 0 to close it: \"%s\"";
        Append(encoded, 1, [](char *p) { return EncodeObjectStart(p); });
        m_open.push_back(item);
        break;
    }
    if (named)
        Append(m_bytes, 2 + name.size(), [&](char *p) { return EncodeNameField(p, name); });
    m_bytes += encoded;
    return nullptr;
}

const char *ConnectItems::Close() {
    if (m_open.empty())
        return "--conn closes an object that is not open: \"%s\"";
    m_open.pop_back();
    Append(m_bytes, kAmf0ObjectEndSize, [](char *p) { return EncodeObjectEnd(p); });
    return nullptr;
}

std::string MaskedItem(const char *item) {
    const char *type = item;
    const char *value = strchr(item, ':');
    if (value == nullptr)
        return item;
    value++;
    bool named = type[0] == 'N' && value - type == 3;
    if ((named ? type[1] : type[0]) != 'S' || value - type != (named ? 3 : 2))
        return item;
    if (named) {
        const char *nameEnd = strchr(value, ':');
        if (nameEnd == nullptr)
            return item;
        value = nameEnd + 1;
    }
    return std::string(item, (size_t)(value - item)) + "<hidden, " + std::to_string(strlen(value)) +
           " bytes>";
}
