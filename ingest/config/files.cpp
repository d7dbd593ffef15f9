#include "ingest/config/files.hpp"

#include <algorithm>
#include <cerrno>

namespace tarnisol::config {

platform::Result<std::string> readUpTo(int fd, std::size_t limit, const std::string& path) {
  std::string buf;
  std::size_t got = 0;
  while (got < limit) {
    // Grows as the data comes: the limit may be far above the file's size.
    if (buf.size() == got) buf.resize(std::min(limit, std::max<std::size_t>(got * 2, 4096)));
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::SysErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace tarnisol::config
