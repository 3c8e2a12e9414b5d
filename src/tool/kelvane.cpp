#include "tool/kelvane.h"

#include "foundation/log.h"

int KelvaneMain(int, char **) {
    LogPrintf("Kelvane %s\n", "v1.8");
    Log(LOG_LEVEL_ERROR, "main, connecting is not available yet");
    return 1;
}
