// A small file system that fills up: a tmpfs of a given size, mounted in a
// mount namespace of the calling thread's own (made once, with private
// propagation), so the mount is seen by this process only and goes with it
// even when a test dies.
//
//   testing::SmallDisk disk(1 << 20);
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   ... files under disk.path() ...
//   disk.Fill();   // no room left for anyone
//   disk.Free();   // the room is back
//
// Threads started after the first SmallDisk see the mount too; threads that
// were already running do not.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace tarnisol::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    if (const std::string err = privateMounts(); !err.empty()) {
      why_ = err;
      return;
    }
    char tmpl[] = "/tmp/small-disk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tarnisol-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      ::rmdir(path_.c_str());
      path_.clear();
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  // Why no file system could be mounted.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Bytes still free.
  std::size_t free() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }
  // Takes every free block (a file of its own, given back by Free); whether
  // the file system was then full.
  // Written until the disk refuses, in ever smaller pieces, so that writers
  // of the test's own taking room meanwhile do not make it fail.
  bool Fill() const {
    const int fd = ::open((path_ + "/" + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    for (std::size_t n = block.size(); n > 0; n /= 2) {
      while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    ::close(fd);
    return free() == 0;
  }
  void Free() const { ::unlink((path_ + "/" + kFiller).c_str()); }

  // Fills the file system with a file of zeros until `left` bytes are free
  // (to the file system's block size).
  bool FillUntil(std::size_t left, const std::string& name = ".filler") const {
    const std::size_t have = free();
    if (have < left) return false;
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::app);
    const std::string block(64 * 1024, '\0');
    std::size_t todo = have - left;
    while (todo > 0 && out) {
      const std::size_t n = std::min(todo, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      todo -= n;
    }
    out.flush();
    return static_cast<bool>(out);
  }

 private:
  // The calling thread's own mount namespace, once, whose mounts do not
  // propagate back to the host's.
  static std::string privateMounts() {
    static const std::string err = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of our own: ") + std::strerror(errno);
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
      }
      return std::string();
    }();
    return err;
  }

  static constexpr const char* kFiller = ".filler";

  std::string path_, why_;
  bool mounted_ = false;
};

}  // namespace tarnisol::testing
