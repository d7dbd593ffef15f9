// Files by descriptor, and the file-system operations built on them: a
// directory with its missing parents, and replacing a file as a whole.
//
//   auto f = File::Open(path, O_RDWR | O_CREAT, 0640);
//   if (!f) return f.error();                 // "open PATH: permission denied"
//   f->Write(bytes); f->Sync();
//
// Failures carry the operation and the path as Go's os package writes them
// ("read /x: input/output error"); the end of a file is ErrEOF.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::platform {

class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added.
  static Result<File> Open(const std::string& path, int flags, uint32_t mode = 0);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Reads what is there, at least one byte, or fails (ErrEOF at the end).
  Result<std::size_t> Read(std::span<uint8_t> p);
  // Writes all the bytes or fails.
  Error Write(std::string_view b);
  Error Seek(int64_t offset);
  Error Truncate(int64_t size);
  Error Sync();
  Result<int64_t> Size() const;
  // Releases the descriptor; later calls do nothing.
  Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Creates a new file (0600) in `dir` named `prefix` followed by random
// decimal digits, open for reading and writing.
Result<File> CreateTemp(const std::string& dir, std::string_view prefix);

// Makes the directory and its missing parents with `mode` (before the
// umask); an existing directory is success, an existing file that is not one
// fails with ENOTDIR.
Error MkdirAll(const std::string& path, uint32_t mode);

// Replaces the file at `path` by one holding `data` with the permission bits
// `mode`: a temporary file in the same directory is written, flushed to
// stable storage and renamed over `path`. On failure the old file is left as
// it was and the temporary removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

}  // namespace tarnisol::platform
