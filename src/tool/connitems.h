#ifndef KELVANE_TOOL_CONNITEMS_H
#define KELVANE_TOOL_CONNITEMS_H

#include <string>
#include <vector>

// Each --conn is one AMF0 item for the end of the connect command: "B:0|1", "N:number",
// "S:text", "Z:" (null), or "O:1" ... "O:0", an object spread over several --conn. Inside
// an object every item is a property and so has a name: "NB:name:0|1", "NN:name:number",
// "NS:name:text", "NZ:name:", "NO:name:1" ... "O:0" (or "NO:name:0").
class ConnectItems {
  public:
    // The items' bytes are appended to bytes, in the order given.
    explicit ConnectItems(std::string &bytes) : m_bytes(bytes) {}

    // Appends one item. Returns nullptr, or the usage error's format (one %s: the item);
    // a refused item appends nothing.
    const char *Add(const char *item);

    // Returns nullptr, or the usage error's format when an object was left open, with
    // *item the item that opened it.
    const char *Finish(const char **item) const;

  private:
    const char *Value(char type, const std::string &name, const std::string &value, bool named,
                      const char *item);
    const char *Close();

    std::string &m_bytes;
    std::vector<const char *> m_open; // the items that opened the objects still open
};

// The item as the log may show it: text values are credentials as often as not (tokens),
// so they appear as their length only, like --auth.
std::string MaskedItem(const char *item);

#endif
