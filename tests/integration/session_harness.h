#ifndef KELVANE_TESTS_INTEGRATION_SESSION_HARNESS_H
#define KELVANE_TESTS_INTEGRATION_SESSION_HARNESS_H

// The session tests' harness lives in support/session_harness.h; this name and the
// session_test names are kept for the tests that include it from here.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/log.h"
#include "rtmp/rtmp.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"
#include "support/session_harness.h"

namespace session_test {

using CapturedLog = ktest::LogCapture;
using ktest::AttachSocket;
using ktest::ConnectParams;
using ktest::ConnectTo;
using ktest::kScriptWait;

} // namespace session_test

#endif
