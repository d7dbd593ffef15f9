// Reading small files whole (internal to the component).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/error.hpp"

namespace tarnisol::config {

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

// Reads from fd until its end or `limit` bytes; a read failure names `path`.
platform::Result<std::string> readUpTo(int fd, std::size_t limit, const std::string& path);

}  // namespace tarnisol::config
