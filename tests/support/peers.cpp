/*
 * Looks up the programs and nginx modules that some tests need and fills exactly one string of a
 * PeerCheck, the path or the reason it is missing, which is what KTEST_NEED_PEER tests to let a
 * test run, skip or fail.
 */
#include "support/peers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/process.h"

namespace ktest {

bool PeersRequired() {
    const char *v = getenv("KELVANE_REQUIRE_PEERS");
    // Only the exact value 1 counts; unset, empty or "true" leaves the tests free to skip.
    return v != nullptr && strcmp(v, "1") == 0;
}

PeerCheck FindPeer(const std::string &program) {
    PeerCheck check;
    check.path = FindProgram(program);
    if (check.path.empty())
        check.missing = program + " not found";
    return check;
}

namespace {

PeerCheck FindNginxModule(const std::string &file, const std::string &what) {
    // Debian installs modules in one of these, depending on the release.
    static const char *const kDirs[] = {"/usr/lib/nginx/modules/", "/usr/share/nginx/modules/"};
    PeerCheck check;
    for (const char *dir : kDirs) {
        const std::string path = dir + file;
        if (access(path.c_str(), R_OK) == 0) {
            check.path = path;
            return check;
        }
    }
    check.missing = what + " (" + file + ") not found";
    return check;
}

} // namespace

PeerCheck FindNginxRtmpModule() {
    return FindNginxModule("ngx_rtmp_module.so", "nginx RTMP module");
}

PeerCheck FindNginxStreamModule() {
    return FindNginxModule("ngx_stream_module.so", "nginx stream module");
}

} // namespace ktest
