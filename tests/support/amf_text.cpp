/*
 * Turns decoded AMF values into one line of text, and checks that the fields a value does not use
 * are in their reset state. Both jobs are pairs of overloads that call each other: the one for an
 * object loops over its properties, the one for a property goes down into the object it holds, so
 * nested values are covered too. The values are only read, and nothing is kept between calls.
 */
#include "support/amf_text.h"

#include <cstdio>

using RTMP_LIB::AMFObject;
using RTMP_LIB::AMFObjectProperty;

namespace ktest {

namespace {
std::string NumberText(double v) {
    char buf[64];
    // Seventeen significant digits tell any two different doubles apart: 1.5 stays 1.5, while 0.1
    // gives 0.10000000000000001.
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
} // namespace

std::string AmfText(const AMFObjectProperty &prop) {
    std::string text;
    if (!prop.GetPropName().empty())
        text = prop.GetPropName() + "=";
    switch (prop.GetType()) {
    case RTMP_LIB::AMF_INVALID:
        return text + "invalid";
    case RTMP_LIB::AMF_NUMBER:
        return text + NumberText(prop.GetNumber());
    case RTMP_LIB::AMF_BOOLEAN:
        return text + (prop.GetNumber() == 1.0 ? "true" : "false");
    case RTMP_LIB::AMF_STRING:
        return text + "\"" + prop.GetString() + "\"";
    case RTMP_LIB::AMF_OBJECT:
        return text + "{" + AmfText(prop.GetObject()) + "}";
    case RTMP_LIB::AMF_NULL:
        return text + "null";
    case RTMP_LIB::AMF_DATE:
        return text + "date(" + NumberText(prop.GetNumber()) + "," +
               std::to_string(prop.m_nUTCOffset) + ")";
    }
    // A kind without a case above is shown by its number, so an unexpected one still appears in a
    // failed comparison.
    return text + "kind(" + std::to_string((int)prop.GetType()) + ")";
}

std::string AmfText(const AMFObject &obj) {
    std::string text;
    for (int i = 0; i < obj.GetPropertyCount(); i++) {
        if (i > 0)
            text += ", ";
        text += AmfText(obj.GetProperty((unsigned)i));
    }
    return text;
}

bool AmfUnusedFieldsReset(const AMFObjectProperty &prop) {
    const RTMP_LIB::AMFDataType t = prop.GetType();
    const bool usesNumber =
        t == RTMP_LIB::AMF_NUMBER || t == RTMP_LIB::AMF_BOOLEAN || t == RTMP_LIB::AMF_DATE;
    if (!usesNumber && prop.GetNumber() != 0.0)
        return false;
    if (t != RTMP_LIB::AMF_DATE && prop.m_nUTCOffset != 0)
        return false;
    if (t != RTMP_LIB::AMF_STRING && !prop.GetString().empty())
        return false;
    if (t != RTMP_LIB::AMF_OBJECT && prop.GetObject().GetPropertyCount() != 0)
        return false;
    // For other kinds the held object is known to be empty here, so this is true at once.
    return AmfUnusedFieldsReset(prop.GetObject());
}

bool AmfUnusedFieldsReset(const AMFObject &obj) {
    for (int i = 0; i < obj.GetPropertyCount(); i++) {
        if (!AmfUnusedFieldsReset(obj.GetProperty((unsigned)i)))
            return false;
    }
    return true;
}

} // namespace ktest
