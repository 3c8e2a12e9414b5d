#include "tool/kelvane.h"

#include "foundation/log.h"
#include "tool/options.h"

int KelvaneMain(int argc, char **argv) {
    LogPrintf("Kelvane %s\n", "v1.8");
    DownloadSettings settings;
    int code = ParseCommandLine(argc, argv, settings);
    if (code != -1)
        return code;
    Log(LOG_LEVEL_ERROR, "main, connecting is not available yet");
    return 1;
}
