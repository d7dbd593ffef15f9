// Where the host figures come from.
//
// Everything the host report and the statistics read (files under /proc, /sys
// and /etc, file-system usage, resource limits, the user database, the
// allocator's figures) goes through a Source, so that tests can hand in
// fixture files and fixed answers. SystemSource reads the running system; its
// file paths can be placed under a root directory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace tarnisol::host {

// Usage of one mounted file system, in blocks of `Bsize` bytes.
struct FsUsage {
  uint64_t Blocks = 0;  // size
  uint64_t Bfree = 0;   // free blocks
  uint64_t Bavail = 0;  // free blocks available to unprivileged users
  uint64_t Bsize = 0;   // fragment (block) size in bytes
};

// Soft and hard value of one resource limit; unlimited is UINT64_MAX.
struct Rlimit {
  uint64_t Cur = 0;
  uint64_t Max = 0;
};

// The figures of the allocators that serve the process (platform/os/heap.hpp).
struct HeapFigures {
  uint64_t Alloc = 0;  // bytes handed out and not yet freed
  uint64_t Sys = 0;    // bytes the allocator holds from the operating system
};

class Source {
 public:
  virtual ~Source() = default;
  // The whole content of an absolute path such as "/proc/meminfo".
  virtual platform::Result<std::string> ReadFile(const std::string& path) const = 0;
  // Whether the path exists (a file or a directory).
  virtual bool Exists(const std::string& path) const = 0;
  virtual platform::Result<FsUsage> StatFS(const std::string& mountPoint) const = 0;
  // `resource` is an RLIMIT_* number.
  virtual platform::Result<Rlimit> GetRlimit(int resource) const = 0;
  // The user name of a numeric user id from the user database.
  virtual platform::Result<std::string> LookupUser(uint32_t uid) const = 0;
  virtual int Getpid() const = 0;
  virtual int Getppid() const = 0;
  virtual HeapFigures Heap() const = 0;
  // Logical processors the process may run on, taken when it started.
  virtual int CPUCount() const = 0;
};

// The running system. With a root, every path of ReadFile, Exists and StatFS
// is looked up under that directory instead of "/".
class SystemSource : public Source {
 public:
  explicit SystemSource(std::string root = "") : root_(std::move(root)) {}
  platform::Result<std::string> ReadFile(const std::string& path) const override;
  bool Exists(const std::string& path) const override;
  platform::Result<FsUsage> StatFS(const std::string& mountPoint) const override;
  platform::Result<Rlimit> GetRlimit(int resource) const override;
  platform::Result<std::string> LookupUser(uint32_t uid) const override;
  int Getpid() const override;
  int Getppid() const override;
  HeapFigures Heap() const override;
  int CPUCount() const override;

 private:
  std::string Path(const std::string& path) const { return root_ + path; }
  std::string root_;
};

// The process-wide source for the running system (no root).
const Source& DefaultSource();

// Parses a text of decimal digits only (no sign, no blanks) as an unsigned
// 64-bit number.
platform::Result<uint64_t> ParseUint64(std::string_view s);

}  // namespace tarnisol::host
