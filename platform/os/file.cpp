/*
 * Wraps a file descriptor in a move-only owner and builds temporary files, directory creation and
 * whole-file replacement on it. A negative fd_ means no open file, a state that Close and moving
 * away both leave behind. WriteFileAtomic ties the parts together: CreateTemp, write, sync, close,
 * then rename.
 */
#include "platform/os/file.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os/path.hpp"

namespace tarnisol::platform {

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the file it is meant to keep. An error from closing
  // the old file is dropped.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  File f;
  f.fd_ = fd;
  f.name_ = path;
  return f;
}

Result<std::size_t> File::Read(std::span<uint8_t> p) {
  if (fd_ < 0) return Fail(SysErr("read", name_, EBADF));
  // A zero-length read returns 0, which below would be taken for the end of the file.
  if (p.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno != EINTR) return Fail(SysErr("read", name_, errno));
  }
}

Error File::Write(std::string_view b) {
  if (fd_ < 0) return SysErr("write", name_, EBADF);
  // write may take fewer bytes than offered: if it takes 6 of 10, the next round offers the last
  // 4. A failure can therefore leave part of the data written.
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", name_, errno);
    }
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error File::Seek(int64_t offset) {
  // A closed file needs no test of its own here: descriptor -1 makes the call fail with EBADF.
  if (::lseek(fd_, offset, SEEK_SET) < 0) return SysErr("seek", name_, errno);
  return {};
}

Error File::Truncate(int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd_, size);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SysErr("truncate", name_, errno);
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) < 0) return SysErr("sync", name_, errno);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) < 0) return Fail(SysErr("stat", name_, errno));
  return static_cast<int64_t>(st.st_size);
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so that a second Close or the destructor cannot close a number the
  // system has since given to another file.
  fd_ = -1;
  // The descriptor is released even when close reports a failure.
  if (::close(fd) < 0 && errno != EINTR) return SysErr("close", name_, errno);
  return {};
}

Result<File> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    uint32_t r = 0;
    // If no random bytes come, the process id and attempt number still give each try a different
    // name.
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(::getpid()) * 2654435761u + attempt;
    std::string name = filepath::Join(dir, std::string(prefix) + std::to_string(r));
    // O_EXCL makes an existing name fail instead of being opened. Only that failure leads to
    // another try; others are returned at once.
    auto f = File::Open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f || !Is(f.error(), ErrExist)) return f;
  }
  return Fail(SysErr("createtemp", filepath::Join(dir, std::string(prefix) + "*"), EEXIST));
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysErr("mkdir", path, ENOTDIR);
  }
  std::string parent = filepath::Dir(path);
  // Parents are made from the top down: "a/b/c" makes "a", then "a/b". These three tests end the
  // recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) < 0) {
    int e = errno;
    // Made meanwhile by someone else, or a name like "a/." that stat saw.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysErr("mkdir", path, e);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  std::string dir = filepath::Dir(path);
  // The same directory keeps both names on one file system, which rename requires.
  auto tmp = CreateTemp(dir, "." + filepath::Base(path) + ".tmp-");
  if (!tmp) return tmp.error();
  std::string tmpName = tmp->Name();
  Error err;
  // CreateTemp opens with 0600; fchmod sets the wanted bits without the umask.
  if (::fchmod(tmp->Fd(), static_cast<mode_t>(mode)) < 0) err = SysErr("chmod", tmpName, errno);
  if (!err) err = tmp->Write(data);
  // The data must be on storage before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (!err) err = tmp->Sync();
  // Closes even after a failure, but an earlier error takes precedence.
  if (Error cerr = tmp->Close(); !err) err = cerr;
  if (!err && ::rename(tmpName.c_str(), path.c_str()) < 0) err = SysErr("rename", tmpName + " " + path, errno);
  if (err) ::unlink(tmpName.c_str());
  return err;
}

}  // namespace tarnisol::platform
