#ifndef KELVANE_TOOL_PARTNAME_H
#define KELVANE_TOOL_PARTNAME_H

// The names of the parts of a split recording. The -o template takes strftime fields
// (the part's start) and the part counter "{part}" (three digits at least), which no
// strftime field can be taken for. Only the user's template and the clock make a name:
// nothing the server sends ever reaches a path.

#include <cstdint>
#include <ctime>
#include <string>

// The counter field, spelled so that no strftime conversion (all "%x") looks like it.
extern const char kPartField[];

// The template with its fields filled: strftime fields for start (local time, or UTC),
// every kPartField as the counter.
std::string ExpandPartName(const std::string &tmpl, time_t start, bool utc, unsigned part);

// Whether the template holds the counter field.
bool HasPartField(const std::string &tmpl);

// name with "-n" before the extension of its last component ("rec.flv", 2: "rec-2.flv").
std::string SuffixedName(const std::string &name, unsigned n);

// Rule: a part's name is looked for among this many counters (or suffixes) before the
// recording gives up: a folder that full of parts is a mistake, not a place to record.
constexpr unsigned kMaxNameTries = 100000;

// Creates the file of a new part: never one that exists (O_EXCL). With the counter in
// the template the counter moves on (*part is left at the one used); without it a
// suffix is added. Returns the descriptor (-1, errno set, when none could be made) and
// the name in *path.
int CreatePartFile(const std::string &tmpl, time_t start, bool utc, unsigned *part,
                   std::string *path);

#endif
