// The --conn items: the bytes each appends, the usage error of a refused one, the object
// left open, and what the log may show of an item.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wire_builder.h"
#include "tool/connitems.h"

namespace {

using ktest::Hex;
using ktest::ToHex;

// One run of ConnectItems: the items go in order to a single object, so the bytes, the refusal and
// the open object are what the whole list leaves behind. The list must not be empty, as the test
// takes its last item with back().
struct AddRow {
    const char *name;
    std::vector<std::string> items; // all but the last are accepted
    const char *bytes;              // everything appended, hex
    const char *refused;            // the last item's usage error, or nullptr
    const char *open;               // the item Finish names, or nullptr
};

// One byte more than a two-byte AMF length can count, whose largest value is 65535.
const std::string kLongName(65536, 'n');

// Each value starts with its type marker: N:1.5 gives 00 and then the big-endian double 3F F8 and
// six zero bytes. Inside an object the name goes first, as a two-byte length and its text without
// a marker, so NS:a:b gives 00 01 61 and then 02 00 01 62. Closing an object appends 00 00 09.
const AddRow kAddRows[] = {
    {"boolean", {"B:1", "B:0"}, "01 01 01 00", nullptr, nullptr},
    {"number", {"N:1.5"}, "00 3F F8 00 00 00 00 00 00", nullptr, nullptr},
    {"string", {"S:ab"}, "02 00 02 61 62", nullptr, nullptr},
    {"null", {"Z:"}, "05", nullptr, nullptr},
    {"empty object", {"O:1", "O:0"}, "03 00 00 09", nullptr, nullptr},
    {"every named kind inside an object",
     {"O:1", "NS:a:b", "NB:c:0", "NN:n:2", "NZ:z:", "O:0"},
     "03 00 01 61 02 00 01 62 00 01 63 01 00 00 01 6E 00 40 00 00 00 00 00 00 00 00 01 7A 05 "
     "00 00 09",
     nullptr,
     nullptr},
    {"nested object closed by its name",
     {"O:1", "NO:in:1", "NO:in:0", "O:0"},
     "03 00 02 69 6E 03 00 00 09 00 00 09",
     nullptr,
     nullptr},
    {"a refused item appends nothing",
     {"B:1", "B:2"},
     "01 01",
     "--conn needs 0 or 1: \"%s\"",
     nullptr},
    {"a name too long for its length field",
     {"O:1", "NS:" + kLongName + ":v"},
     "03",
     "--conn name too long for AMF: \"%s\"",
     "O:1"},
    {"the innermost open object is named",
     {"O:1", "NO:in:1"},
     "03 00 02 69 6E 03",
     nullptr,
     "NO:in:1"},
};

TEST(ConnectItems, BytesRefusalsAndOpenObjects) {
    for (const AddRow &row : kAddRows) {
        SCOPED_TRACE(row.name);
        std::string bytes;
        ConnectItems items(bytes);
        for (size_t i = 0; i + 1 < row.items.size(); i++)
            ASSERT_EQ(items.Add(row.items[i].c_str()), nullptr) << row.items[i];
        // EXPECT_STREQ takes two null pointers as equal, so the same check covers accepted and
        // refused last items.
        const char *refused = items.Add(row.items.back().c_str());
        EXPECT_STREQ(refused, row.refused);
        EXPECT_EQ(ToHex(bytes), ToHex(Hex(row.bytes)));
        const char *open = nullptr;
        // Finish runs after a refusal too: in the row with the long name the object from O:1 is
        // still open and is the one named. The text Finish returns is not compared, just whether
        // there is one.
        const char *unbalanced = items.Finish(&open);
        EXPECT_EQ(unbalanced != nullptr, row.open != nullptr);
        if (row.open != nullptr) {
            EXPECT_STREQ(open, row.open);
        }
    }
}

// What is hidden starts after the first colon for an unnamed item and after the second for a named
// one, and its length is shown. S:a:b therefore hides all of a:b, 3 bytes, while NS:token:abc
// keeps the name. An empty value still shows as hidden, with 0 bytes.
TEST(ConnectItems, TextIsMaskedInTheLog) {
    struct Row {
        const char *item;
        const char *shown;
    } rows[] = {
        {"S:abc", "S:<hidden, 3 bytes>"},
        {"NS:token:abc", "NS:token:<hidden, 3 bytes>"},
        {"NS:a:", "NS:a:<hidden, 0 bytes>"},
        {"S:a:b", "S:<hidden, 3 bytes>"},
        {"NS:token", "NS:token"}, // no value to hide
        {"N:5", "N:5"},
        {"SS:x", "SS:x"},
        {"S", "S"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(MaskedItem(row.item), row.shown) << row.item;
}

} // namespace
