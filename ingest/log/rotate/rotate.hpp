// A writer over one live log file that rolls it over at a size limit, at a
// line boundary: the live file becomes history file 1 (gzip-compressed when
// asked), older history files move up one number, those beyond the kept
// count are deleted, and a fresh live file is opened.
//
//   auto r = rotate::OpenEx("/var/log/app.log", 0640, 4 << 20, 3, true);
//   lg->AddWriter(*r);
//
// History files are the regular files of the live file's directory named
// <base>.<n><ext>[.gz] with n ≥ 1 and the live file's own extension
// (app.1.log, app.2.log.gz for app.log); the live file is history 0 of its
// own base name, so it always rolls to <base>.1<ext> (ingest.2024.log to
// ingest.2024.1.log). No other file is ever renamed or deleted: anything but
// a regular file at a history name (a directory, a link, a FIFO) keeps its
// name and is skipped past, and only temporaries the rotator made itself are
// removed. A compressed copy is made whole in a temporary before anything is
// shifted, so a failed compression (a full disk) leaves the history as it
// was. After a failed roll-over the live file is opened again and logging
// goes on; the next attempt waits until the live file has grown by another
// limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "ingest/log/writer.hpp"
#include "platform/error.hpp"

namespace tarnisol::rotate {

// "already closed"; one value, compared by identity.
extern const platform::Error ErrAlreadyClosed;

// One file of the live file's directory, read as a history file.
struct historyFile {
  std::string base;      // directory with its trailing '/', or "."
  std::string orig;      // the name as found
  std::string baseName;  // without extension and history number
  std::string ext;       // with ".gz" where present
  uint64_t historyID = 0;

  // "<baseName>.<id><ext>", or "<baseName><ext>" for id 0.
  std::string Name() const;
  std::string Path() const;
  std::string FoundPath() const;
};

// Splits a file name into base name and extension; ".gz" takes the
// extension before it along unless that is a number (app.log.gz: app +
// .log.gz; app.3.gz: app.3 + .gz). None without a '.'.
std::optional<std::pair<std::string, std::string>> getExt(std::string_view name);

// Reads a file name as a history file: base name, number and extension
// (app.3.log.gz: app, 3, .log.gz; app.log: app, 0, .log). A number that is
// 0, does not fit in 64 bits or cannot grow by one is no history number and
// stays part of the base name. None
// for a name without extension.
std::optional<historyFile> resolveHistory(std::string_view dir, std::string_view name);

// The file system calls of a rotator, replaceable by tests.
struct FileOps {
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual off_t lseek(int fd, off_t off, int whence);
  virtual ssize_t write(int fd, const void* p, size_t n);
  virtual ssize_t read(int fd, void* p, size_t n);
  virtual int close(int fd);
  // Without `replace`, a name already there fails with EEXIST.
  virtual int rename(const char* from, const char* to, bool replace);
  virtual int unlink(const char* path);
  virtual int lstat(const char* path, struct stat* st);
  // The names in a directory (without "." and ".."); errno set on failure.
  virtual bool list(const char* dir, std::vector<std::string>& names);
};

class FileRotator final : public log::WriteCloser {
 public:
  FileRotator() = default;
  ~FileRotator() override;

  platform::io::IOResult Write(std::span<const uint8_t> p) override;
  platform::Error Close() override;

  // The rotator's mutex: while held, every write and roll-over waits.
  void Lock() { mtx.lock(); }
  bool TryLock() { return mtx.try_lock(); }
  void Unlock() { mtx.unlock(); }

 private:
  friend platform::Result<std::shared_ptr<FileRotator>> OpenEx(const std::string&, uint32_t, int64_t, uint64_t, bool,
                                                               std::shared_ptr<FileOps>);

  // What is at a history name: nothing, a regular file, or anything else.
  enum class slot { free, ours, odd };
  // A move to a history name: errno 0 when done, and the name it went to
  // (or was last tried).
  struct move {
    int err = 0;
    std::string to;
  };

  platform::Error rotate();
  platform::Error shiftHistory();
  // The live file's name read as history 0 of its own base name.
  historyFile liveHistory() const;
  slot slotAt(const std::string& path) const;
  // The first number from `id` on whose name (with h's extension) is not
  // taken by an odd entry.
  uint64_t firstSlot(historyFile h, uint64_t id) const;
  // Renames `from` to h's name at the first number from `id` on that is free
  // (or, with `replace`, a regular file), skipping past odd entries.
  move moveTo(const std::string& from, historyFile h, uint64_t id, bool replace);
  // Opens the live file again when it is not open; returns err.
  platform::Error reopenAfter(platform::Error err);
  // Compresses src into a new temporary beside target; its name in tmp.
  platform::Error compressFile(const std::string& src, const std::string& target, std::string& tmp);
  // Opens the live file at its end: the descriptor and its size.
  platform::Error openFile(int& fd, int64_t& size);
  std::string dir() const;

  std::mutex mtx;
  uint32_t perm = 0;
  std::string pth;
  std::string baseName;
  std::string liveExt;
  int fout = -1;
  int64_t currSize = 0;
  int64_t maxSize = 0;
  // After a failed roll-over: the size the live file must reach before the
  // next attempt.
  int64_t retryAt = 0;
  uint64_t maxHistory = 0;
  bool compress = false;
  std::shared_ptr<FileOps> ops;
};

inline constexpr int64_t kDefaultMaxSize = 4 * 1024 * 1024;

// Opens (creating with `perm`) the live file at `path` for writing at its
// end. A limit ≤ 0 is 4 MiB, a history count of 0 is 1. A file already at
// the limit is rolled over at once.
platform::Result<std::shared_ptr<FileRotator>> OpenEx(const std::string& path, uint32_t perm, int64_t maxSize,
                                                      uint64_t maxHistory, bool compress,
                                                      std::shared_ptr<FileOps> ops = nullptr);

}  // namespace tarnisol::rotate
