// A small tmpfs of its own for tests of a disk that fills up: mounted on a
// new temporary directory, filled and freed on demand, unmounted and removed
// when the object goes.
//
//   testsupport::SmallTmpfs fs(4 << 20);
//   if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
//   fs.Fill();   // no room left for anyone
//   fs.Free();   // the room is back
//
// Mounting needs the right to mount (root, as the network-namespace test
// needs it); elsewhere Mounted() is false and Why() says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace tarnisol::testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts.c_str()) != 0) {
      why_ = "cannot mount a tmpfs (uid " + std::to_string(::getuid()) + "): " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Takes every free block with a file of its own; whether the file system
  // was then full.
  bool Fill() {
    const std::string p = dir_ / kFiller;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(kChunk, 'f');
    for (std::size_t n = kChunk; n > 0; n /= 2) {
      while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    ::close(fd);
    return FreeBytes() == 0;
  }
  // Gives back what Fill took.
  void Free() { ::unlink((dir_ / kFiller).c_str()); }
  uint64_t FreeBytes() const {
    struct statvfs st;
    if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  static constexpr const char* kFiller = "filler";
  static constexpr std::size_t kChunk = 64 * 1024;
  TempDir dir_{"tarnisol-tmpfs"};
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tarnisol::testsupport
