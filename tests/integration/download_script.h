#ifndef KELVANE_TESTS_INTEGRATION_DOWNLOAD_SCRIPT_H
#define KELVANE_TESTS_INTEGRATION_DOWNLOAD_SCRIPT_H

// The download tests' script lives in support/download_script.h; this name is kept for
// the tests that include it from here.
#include "support/download_script.h"

#endif
