#ifndef KELVANE_TOOL_PARSEURL_H
#define KELVANE_TOOL_PARSEURL_H

#include <cstddef>
#include <string>

// Splits "scheme://host[:port]/app[/instance]/playpath" into connection parameters; an
// IPv6 host is written in brackets ("rtmp://[::1]:1935/vod/x") and comes back without.
// Results are malloc'ed strings owned by the caller; out-parameters the URL does not
// fill keep the caller's values. False only without "://", without anything after it,
// for a malformed host (brackets around anything but an IPv6 address, or an IPv6
// address without them: *malformed is then set, the command line makes it a usage
// error), or when memory runs out (then only the protocol is written).
bool ParseUrl(char *url, int *protocol, char **host, unsigned int *port, char **playpath,
              char **app, bool *malformed = nullptr);

// Whether len characters of text are an IPv6 address ("::1", "2001:db8::7"), the one
// thing a host may hold in brackets.
bool IsIpv6Address(const char *text, size_t len);

// The host as a URL writes it: an IPv6 address in brackets, anything else as it is.
std::string HostForUrl(const char *host);

// malloc'ed lower-case copy of at most len characters of str (fewer if str is shorter);
// null when memory runs out.
char *str2lower(char *str, int len);

// Hex digit pairs to bytes in a malloc'ed *out: the byte count, 0 for a null or
// odd-length input (or no memory), -1 (and *out null) at a non-hex character.
int hex2bin(char *str, char **out);

// '0'..'9' -> 0..9, 'a'..'f' -> 10..15, anything else -1.
int chr2hex(char c);

#endif
