#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "ingest/config/config.hpp"
#include "platform/os/dir.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/path.hpp"

namespace tarnisol::config {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the failure, if any.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

platform::Error LoadConfigFile(gcfg::Ref record, std::string_view path) {
  const std::string p(path);
  // Opened without blocking, so that a FIFO (which would wait for a writer)
  // or a device is refused at once; only regular files (and directories,
  // which fail to read) go on.
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return platform::SysErr("open", p, errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::SysErr("stat", p, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return platform::Errorf("read %s: not a regular file", p);
  }
  const int64_t size = st.st_size;
  if (size > kMaxConfigSize) return ErrConfigFileTooLarge;

  // Read to the end, but never more than one byte beyond the size asked
  // for: a file that grows (or a device without end) is refused, not read
  // without bound.
  std::string buf(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SysErr("read", p, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (static_cast<int64_t>(got) != size) return ErrFailedFileRead;
  buf.resize(got);
  if (int e = fd.Close(); e != 0) return platform::SysErr("close", p, e);
  return LoadConfigBytes(record, buf);
}

platform::Error LoadConfigBytes(gcfg::Ref record, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxConfigSize) return ErrConfigFileTooLarge;
  platform::Error err;
  try {
    err = gcfg::ReadStringInto(record, bytes);
  } catch (const std::exception& e) {
    return platform::Errorf("config parse error: %v", std::string_view(e.what()));
  }
  if (const auto* abnormal = platform::As<gcfg::AbnormalError>(err)) {
    return platform::Errorf("config parse error: %v", abnormal->Message());
  }
  return err;
}

platform::Error LoadConfigOverlays(gcfg::Ref record, std::string_view directory) {
  if (directory.empty() || record.ptr == nullptr) return {};
  const std::string dir(directory);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::SysErr("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return ErrIsNotDirectory;

  auto entries = platform::ReadDir(dir);
  if (!entries) return entries.error();
  for (const platform::DirEntry& e : *entries) {
    std::string path = platform::filepath::Join(dir, e.name);
    bool regular = e.type == DT_REG;
    if (e.type == DT_UNKNOWN) {
      struct stat lst {};
      regular = ::lstat(path.c_str(), &lst) == 0 && S_ISREG(lst.st_mode);
    }
    if (!regular) continue;
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos || std::string_view(e.name).substr(dot) != ".conf") continue;
    if (auto err = LoadConfigFile(record, path)) return platform::Errorf("failed to load %q %w", path, err);
  }
  return {};
}

}  // namespace tarnisol::config
