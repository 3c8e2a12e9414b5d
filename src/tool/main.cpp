/*
 * Passes the arguments on unchanged; KelvaneMain's return value becomes the process's exit status.
 */
#include "tool/kelvane.h"

int main(int argc, char **argv) {
    return KelvaneMain(argc, argv);
}
