#include "support/peers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/process.h"

namespace ktest {

bool PeersRequired() {
    const char *v = getenv("KELVANE_REQUIRE_PEERS");
    return v != nullptr && strcmp(v, "1") == 0;
}

PeerCheck FindPeer(const std::string &program) {
    PeerCheck check;
    check.path = FindProgram(program);
    if (check.path.empty())
        check.missing = program + " not found";
    return check;
}

PeerCheck FindNginxRtmpModule() {
    // Debian installs the module in one of these, depending on the release.
    static const char *const kCandidates[] = {
        "/usr/lib/nginx/modules/ngx_rtmp_module.so",
        "/usr/share/nginx/modules/ngx_rtmp_module.so",
    };
    PeerCheck check;
    for (const char *c : kCandidates) {
        if (access(c, R_OK) == 0) {
            check.path = c;
            return check;
        }
    }
    check.missing = "nginx RTMP module (ngx_rtmp_module.so) not found";
    return check;
}

} // namespace ktest
