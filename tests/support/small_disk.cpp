#include "support/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/process.h"

namespace ktest {

SmallDisk::SmallDisk(size_t bytes) : m_bytes(bytes) {
    m_dir = MakeTempDir("kelvane-disk-");
    if (m_dir.empty()) {
        m_why = "cannot make a temp folder";
        return;
    }
    const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        const int err = errno;
        m_why = "mount -t tmpfs -o " + data + " tmpfs " + m_dir + ": " + strerror(err);
        if (err == EPERM)
            m_why += " (needs root or CAP_SYS_ADMIN)";
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    // A busy mount (a child still holding a file) is detached now and freed when the
    // last file closes, so the folder can go either way.
    if (m_mounted && umount2(m_dir.c_str(), 0) != 0)
        umount2(m_dir.c_str(), MNT_DETACH);
    if (!m_dir.empty())
        rmdir(m_dir.c_str());
}

} // namespace ktest
