#ifndef KELVANE_TESTS_SUPPORT_SMALL_DISK_H
#define KELVANE_TESTS_SUPPORT_SMALL_DISK_H

// A file system that fills up: a tmpfs of a few hundred KiB or MiB mounted on a fresh
// temp folder, for tests of writes that end in ENOSPC. Mounting needs root (or
// CAP_SYS_ADMIN); without it Ok() is false and Why() says so, and the test skips.
//
//   ktest::SmallDisk disk(2 * 1024 * 1024);
//   if (!disk.Ok())
//       GTEST_SKIP() << disk.Why();
//   ... write into disk.Dir() + "/out.flv" until it is full ...
//
// The destructor unmounts (lazily if something still holds a file open) and removes
// the folder.

#include <cstddef>
#include <string>

namespace ktest {

class SmallDisk {
  public:
    explicit SmallDisk(size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool Ok() const { return m_mounted; }
    const std::string &Why() const { return m_why; }
    const std::string &Dir() const { return m_dir; }
    size_t Bytes() const { return m_bytes; }

  private:
    std::string m_dir;
    size_t m_bytes = 0;
    bool m_mounted = false;
    std::string m_why;
};

} // namespace ktest

#endif
