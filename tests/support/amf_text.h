#ifndef KELVANE_TESTS_SUPPORT_AMF_TEXT_H
#define KELVANE_TESTS_SUPPORT_AMF_TEXT_H

// A compact text of decoded AMF values, so tests can state expected results in one
// line: properties separated by ", ", "name=" in front of named ones, strings in
// double quotes, numbers as %.17g, true/false, null, invalid, date(ms,offset),
// objects in braces. Example: "a", 1, null, {x="y"}

#include <string>

#include "amf/AMFObject.h"

namespace ktest {

std::string AmfText(const RTMP_LIB::AMFObject &obj);
std::string AmfText(const RTMP_LIB::AMFObjectProperty &prop);

// True when every field the kind does not use is in its reset state, throughout.
bool AmfUnusedFieldsReset(const RTMP_LIB::AMFObject &obj);
bool AmfUnusedFieldsReset(const RTMP_LIB::AMFObjectProperty &prop);

} // namespace ktest

#endif
