#ifndef KELVANE_TOOL_KELVANE_H
#define KELVANE_TOOL_KELVANE_H

// The whole tool: banner, settings, resume preparation, download, exit code.
int KelvaneMain(int argc, char **argv);

#endif
