#ifndef KELVANE_TOOL_PARSEURL_H
#define KELVANE_TOOL_PARSEURL_H

// Splits "scheme://host[:port]/app[/instance]/playpath" into connection parameters.
// Results are malloc'ed strings owned by the caller; out-parameters the URL does not
// fill keep the caller's values. False only without "://", without anything after it,
// or when memory runs out (then only the protocol is written).
bool ParseUrl(char *url, int *protocol, char **host, unsigned int *port, char **playpath,
              char **app);

// malloc'ed lower-case copy of at most len characters of str (fewer if str is shorter);
// null when memory runs out.
char *str2lower(char *str, int len);

// Hex digit pairs to bytes in a malloc'ed *out: the byte count, 0 for a null or
// odd-length input (or no memory), -1 (and *out null) at a non-hex character.
int hex2bin(char *str, char **out);

// '0'..'9' -> 0..9, 'a'..'f' -> 10..15, anything else -1.
int chr2hex(char c);

#endif
