// The gzip writer of the log rotations: one level-9 gzip stream (no file name,
// no modification time in its header) from one descriptor to another. Used by
// the service logger's rotation and by the rotating file writer of the ingest
// framework.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"

namespace tarnisol::logging {

struct GzipOutcome {
  platform::Error setup;  // the stream could not be set up; nothing written
  platform::Error copy;   // reading, compressing or writing failed
};

// Byte-level calls, replaceable by tests.
struct GzipIO {
  std::function<long(int fd, void* buf, unsigned long n)> read;
  std::function<long(int fd, const void* buf, unsigned long n)> write;
};

// Compresses everything read from `in` into `out` (both open descriptors;
// neither is closed). The names are only used in failure texts.
GzipOutcome gzipCopy(int in, const std::string& inName, int out, const std::string& outName,
                     const GzipIO* io = nullptr);

}  // namespace tarnisol::logging
