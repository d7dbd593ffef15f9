#include "ingest/log/rotate/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include "pkg/logging/gzip.hpp"
#include "platform/os/dir.hpp"
#include "platform/os/filemode.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/path.hpp"

namespace tarnisol::rotate {

const platform::Error ErrAlreadyClosed = platform::NewError("already closed");

namespace {

const platform::Error ErrInvalid = platform::NewError("invalid argument");
const platform::Error ErrNoFilename = platform::NewError("file path does not contain a filename");
const platform::Error ErrNoExtension = platform::NewError("file extension required on path");

constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTempSuffix = ".tmp";
// Names tried for a compression's temporary (<target>.tmp, then .tmp.1, ...).
constexpr int kMaxTempNames = 100;
// Odd entries (not regular files) at history names skipped past in a row
// before a move gives up.
constexpr int kMaxOddSlots = 1000;

// The extension of a name: from its last '.', or none.
std::optional<std::size_t> lastDot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return dot;
}

// A history number: decimal digits whose value is at least 1, fits in 64
// bits and can still grow by one. (A 0 would name the file without number:
// app.0.log is not history 0 of app but a file of the base name app.0.)
std::optional<uint64_t> historyNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0 || v == UINT64_MAX) return std::nullopt;
  return v;
}

std::string_view withoutGz(std::string_view ext) {
  if (ext.size() >= kGz.size() && ext.substr(ext.size() - kGz.size()) == kGz) ext.remove_suffix(kGz.size());
  return ext;
}

}  // namespace

// ---- names ----

std::optional<std::pair<std::string, std::string>> getExt(std::string_view name) {
  const auto dot = lastDot(name);
  if (!dot) return std::nullopt;
  std::string_view base = name.substr(0, *dot);
  std::string_view ext = name.substr(*dot);
  if (ext == kGz) {
    if (const auto d2 = lastDot(base); d2 && !historyNumber(base.substr(*d2 + 1))) {
      ext = name.substr(*d2);
      base = base.substr(0, *d2);
    }
  }
  return std::make_pair(std::string(base), std::string(ext));
}

std::optional<historyFile> resolveHistory(std::string_view dir, std::string_view name) {
  auto split = getExt(name);
  if (!split) return std::nullopt;
  historyFile h;
  h.base = dir.empty() ? std::string(".") : std::string(dir);
  h.orig = std::string(name);
  h.baseName = std::move(split->first);
  h.ext = std::move(split->second);
  if (const auto dot = lastDot(h.baseName)) {
    if (const auto n = historyNumber(std::string_view(h.baseName).substr(*dot + 1))) {
      h.historyID = *n;
      h.baseName.resize(*dot);
    }
  }
  return h;
}

std::string historyFile::Name() const {
  if (historyID == 0) return baseName + ext;
  return platform::Sprintf("%s.%d%s", baseName, historyID, ext);
}

std::string historyFile::Path() const { return platform::filepath::Join(base, Name()); }
std::string historyFile::FoundPath() const { return platform::filepath::Join(base, orig); }

// ---- file calls ----

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
off_t FileOps::lseek(int fd, off_t off, int whence) { return ::lseek(fd, off, whence); }
ssize_t FileOps::write(int fd, const void* p, size_t n) { return ::write(fd, p, n); }
ssize_t FileOps::read(int fd, void* p, size_t n) { return ::read(fd, p, n); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to, bool replace) {
  if (replace) return ::rename(from, to);
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: look first.
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }

bool FileOps::list(const char* dir, std::vector<std::string>& names) {
  auto got = platform::ReadDirNames(dir);
  if (!got) {
    const auto* sys = platform::As<platform::SysError>(got.error());
    errno = sys != nullptr ? sys->Errno() : EIO;
    return false;
  }
  names.insert(names.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  return true;
}

// ---- the rotator ----

FileRotator::~FileRotator() {
  if (fout >= 0) ops->close(fout);
}

std::string FileRotator::dir() const {
  const auto slash = pth.rfind('/');
  if (slash == std::string::npos) return ".";
  return pth.substr(0, slash + 1);
}

platform::Error FileRotator::openFile(int& fd, int64_t& size) {
  fd = ops->open(pth.c_str(), O_WRONLY | O_CREAT, static_cast<mode_t>(perm));
  size = 0;
  if (fd < 0) return platform::SysErr("open", pth, errno);
  const off_t end = ops->lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const int e = errno;
    ops->close(fd);
    fd = -1;
    return platform::Errorf("Failed to detect filesize %w", platform::SysErr("seek", pth, e));
  }
  size = static_cast<int64_t>(end);
  return {};
}

platform::Result<std::shared_ptr<FileRotator>> OpenEx(const std::string& path, uint32_t perm, int64_t maxSize,
                                                      uint64_t maxHistory, bool compress,
                                                      std::shared_ptr<FileOps> ops) {
  auto r = std::make_shared<FileRotator>();
  r->ops = ops ? std::move(ops) : std::make_shared<FileOps>();
  r->pth = platform::filepath::Clean(path);
  const auto slash = r->pth.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(r->pth) : std::string_view(r->pth).substr(slash + 1);
  if (name.empty()) return platform::Fail(ErrNoFilename);
  const auto split = getExt(name);
  if (!split) return platform::Fail(ErrNoExtension);
  r->baseName = split->first;
  r->liveExt = split->second;
  r->perm = perm;
  if (auto err = r->openFile(r->fout, r->currSize)) return platform::Fail(err);
  r->maxSize = maxSize <= 0 ? kDefaultMaxSize : maxSize;
  r->maxHistory = maxHistory == 0 ? 1 : maxHistory;
  r->compress = compress;
  if (r->currSize >= r->maxSize) {
    std::lock_guard<std::mutex> g(r->mtx);
    if (auto err = r->rotate()) {
      if (r->fout >= 0) r->ops->close(r->fout);
      r->fout = -1;
      return platform::Fail(platform::Errorf("failed to rotate log file %s %w", r->pth, err));
    }
  }
  return r;
}

platform::io::IOResult FileRotator::Write(std::span<const uint8_t> p) {
  // The write and its roll-over under one hold of the mutex: a roll-over is
  // decided and done on the same size, so two lines that both end past the
  // limit roll the file once.
  std::lock_guard<std::mutex> g(mtx);
  if (fout < 0) return {0, ErrInvalid};
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ops->write(fout, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // What went in before the failure is in the file.
      currSize += static_cast<int64_t>(done);
      return {done, platform::SysErr("write", pth, e)};
    }
    done += static_cast<std::size_t>(n);
  }
  currSize += static_cast<int64_t>(done);
  const bool due = !p.empty() && currSize >= maxSize && currSize >= retryAt && (p.back() == '\n' || p.back() == '\r');
  if (!due) return {done, {}};
  platform::Error err = rotate();
  // A roll-over that failed (a full disk, say) is tried again once the live
  // file has grown by another limit, not at every line: each attempt may
  // compress the whole file while every writer waits.
  retryAt = err ? currSize + maxSize : 0;
  return {done, err};
}

platform::Error FileRotator::Close() {
  std::lock_guard<std::mutex> g(mtx);
  if (fout < 0) return ErrAlreadyClosed;
  if (ops->close(fout) != 0) return platform::SysErr("close", pth, errno);
  fout = -1;
  return {};
}

historyFile FileRotator::liveHistory() const {
  historyFile h;
  h.base = dir();
  h.orig = platform::filepath::Base(pth);
  h.baseName = baseName;
  h.ext = liveExt;
  return h;
}

FileRotator::slot FileRotator::slotAt(const std::string& path) const {
  struct stat st;
  if (ops->lstat(path.c_str(), &st) != 0) return errno == ENOENT ? slot::free : slot::odd;
  return S_ISREG(st.st_mode) ? slot::ours : slot::odd;
}

uint64_t FileRotator::firstSlot(historyFile h, uint64_t id) const {
  for (int n = 0; n < kMaxOddSlots && id < UINT64_MAX; n++, id++) {
    h.historyID = id;
    if (slotAt(h.Path()) != slot::odd) break;
  }
  return id;
}

FileRotator::move FileRotator::moveTo(const std::string& from, historyFile h, uint64_t id, bool replace) {
  // Directories, links, FIFOs and the like at a history name are not ours:
  // they keep their names and the file goes to the next number.
  move m;
  h.historyID = id;
  m.to = h.Path();
  for (int n = 0; n < kMaxOddSlots && id < UINT64_MAX; n++, id++) {
    h.historyID = id;
    m.to = h.Path();
    const slot s = slotAt(m.to);
    if (s == slot::odd || (s == slot::ours && !replace)) continue;
    if (ops->rename(from.c_str(), m.to.c_str(), replace) == 0) {
      m.err = 0;
      return m;
    }
    m.err = errno;
    // Anything but something that came to that name meanwhile ends it.
    if (m.err != EEXIST) return m;
  }
  m.err = EEXIST;
  return m;
}

platform::Error FileRotator::rotate() {
  if (fout < 0) return reopenAfter(platform::Errorf("failed to close %v %w", pth, ErrInvalid));
  // The live file is history 0 of its own base name, so its copy is
  // <base>.1<ext>, whatever digits the name holds (ingest.2024.log rolls to
  // ingest.2024.1.log, never to ingest.2025.log).
  historyFile target = liveHistory();
  if (compress) target.ext += kGz;
  const bool replace = maxHistory <= 1;
  // The name the copy is made for; an odd entry there is skipped past.
  target.historyID = firstSlot(target, 1);
  const std::string targetPath = target.Path();

  // The new history file is whole before anything is shifted or deleted: a
  // compression that fails (for want of space, say) leaves the history as
  // it was and the live file open.
  std::string tmp;
  if (compress) {
    if (auto err = compressFile(pth, targetPath, tmp)) return err;
  }
  auto dropTemp = [&] {
    if (!tmp.empty()) ops->unlink(tmp.c_str());
  };
  if (maxHistory > 1) {
    if (auto err = shiftHistory()) {
      dropTemp();
      return err;
    }
  }

  // From here on a failure opens the live file again, so logging goes on.
  const int closing = fout;
  fout = -1;
  if (ops->close(closing) != 0) {
    const int e = errno;
    dropTemp();
    return reopenAfter(platform::Errorf("failed to close %v %w", pth, platform::SysErr("close", pth, e)));
  }
  if (!compress) {
    const move m = moveTo(pth, target, target.historyID, replace);
    if (m.err != 0) {
      return reopenAfter(platform::Errorf("failed to rename %v -> %v %w", pth, m.to,
                                          platform::SysErr("rename", pth, m.err)));
    }
  } else {
    const move m = moveTo(tmp, target, target.historyID, replace);
    if (m.err != 0) {
      dropTemp();
      return reopenAfter(platform::Errorf("failed to compress file %v -> %v %w", pth, targetPath,
                                          platform::SysErr("rename", tmp, m.err)));
    }
    if (ops->unlink(pth.c_str()) != 0) {
      return reopenAfter(platform::Errorf("failed to remove original file %s after compression %w", pth,
                                          platform::SysErr("remove", pth, errno)));
    }
  }
  int fd;
  int64_t size;
  const platform::Error err = openFile(fd, size);
  fout = fd;
  currSize = size;
  if (err) return platform::Errorf("failed to open %v (%v) %w", pth, platform::FileModeString(perm), err);
  return {};
}

platform::Error FileRotator::reopenAfter(platform::Error err) {
  if (fout < 0) {
    int fd;
    int64_t size;
    if (!openFile(fd, size)) {
      fout = fd;
      currSize = size;
    }
  }
  return err;
}

platform::Error FileRotator::shiftHistory() {
  const std::string d = dir();
  std::vector<std::string> names;
  if (!ops->list(d.c_str(), names)) {
    return platform::Errorf("failed to get log history for %v %w", pth, platform::SysErr("open", d, errno));
  }
  std::sort(names.begin(), names.end());
  const std::string liveName = platform::filepath::Base(pth);
  std::vector<historyFile> hist;
  for (const std::string& n : names) {
    if (n == liveName) continue;
    auto h = resolveHistory(d, n);
    if (!h || h->baseName != baseName || h->historyID == 0) continue;
    if (withoutGz(h->ext) != liveExt && h->ext != liveExt) continue;
    if (slotAt(h->FoundPath()) != slot::ours) continue;
    hist.push_back(std::move(*h));
  }
  std::stable_sort(hist.begin(), hist.end(),
                   [](const historyFile& a, const historyFile& b) { return a.historyID < b.historyID; });
  const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(maxHistory - 1, hist.size()));
  for (std::size_t i = keep; i < hist.size(); i++) {
    const std::string p = hist[i].FoundPath();
    if (ops->unlink(p.c_str()) != 0) {
      return platform::Errorf("failed to remove old file %v %w", p, platform::SysErr("remove", p, errno));
    }
  }
  // Oldest first, each to the next number whose name is free; an older
  // file is always moved before a newer one takes its name.
  for (std::size_t i = keep; i-- > 0;) {
    const std::string from = hist[i].FoundPath();
    const move m = moveTo(from, hist[i], hist[i].historyID + 1, false);
    if (m.err != 0) {
      return platform::Errorf("failed to rotate %v -> %v %w", from, m.to, platform::SysErr("rename", from, m.err));
    }
  }
  return {};
}

platform::Error FileRotator::compressFile(const std::string& src, const std::string& target, std::string& tmp) {
  const int in = ops->open(src.c_str(), O_RDONLY, 0);
  if (in < 0) return platform::SysErr("open", src, errno);
  // A temporary beside the target, renamed to it once complete. Only a name
  // this call made itself (O_EXCL, which never follows a link) is ever
  // removed: a file already there is someone else's.
  int out = -1;
  for (int k = 0; k < kMaxTempNames; k++) {
    tmp = k == 0 ? target + std::string(kTempSuffix) : platform::Sprintf("%s%s.%d", target, kTempSuffix, k);
    out = ops->open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
    if (out >= 0 || errno != EEXIST) break;
  }
  if (out < 0) {
    const int e = errno;
    ops->close(in);
    const platform::Error err = platform::SysErr("open", tmp, e);
    tmp.clear();
    return err;
  }
  const logging::GzipIO io{
      [this](int fd, void* p, unsigned long n) { return static_cast<long>(ops->read(fd, p, n)); },
      [this](int fd, const void* p, unsigned long n) { return static_cast<long>(ops->write(fd, p, n)); }};
  const logging::GzipOutcome gz = logging::gzipCopy(in, src, out, tmp, &io);
  ops->close(in);
  platform::Error err;
  if (gz.setup) {
    err = platform::Errorf("failed to create gzip writer on %v %w", target, gz.setup);
  } else if (gz.copy) {
    err = platform::Errorf("failed to compress file %v -> %v %w", src, target, gz.copy);
  }
  if (ops->close(out) != 0 && !err) {
    err = platform::Errorf("failed to compress file %v -> %v %w", src, target, platform::SysErr("close", tmp, errno));
  }
  if (err) {
    ops->unlink(tmp.c_str());
    tmp.clear();
  }
  return err;
}

}  // namespace tarnisol::rotate
