#include "chancacher/chancacher.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/os/dir.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/path.hpp"

namespace tarnisol::chancacher {

namespace gob = platform::gob;
using platform::File;

const Error ErrInvalidCachePath = platform::NewError("Invalid cache path");
const Error ErrFileLocked = platform::NewError("could not get file lock!");
const Error ErrInvalidDepth = platform::NewError("Invalid cache depth");
const Error ErrInvalidMaxSize = platform::NewError("Invalid cache size limit");

namespace {

constexpr const char* kCacheA = "cache_a";
constexpr const char* kCacheB = "cache_b";
constexpr const char* kLockFile = "lock";
constexpr const char* kMergePrefix = "merge";
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kKeepEncoded = 256 * 1024;
// Values the reader decodes before it hands them to Out.
constexpr std::size_t kDeliverRun = 32;

// Reads a file in large pieces for a decoder, which asks for a few bytes at
// a time. The counter of a fileCounter drops by each piece.
template <class Source>
class BufferedReader {
 public:
  explicit BufferedReader(Source& src) : src_(src), buf_(kReadBuffer) {}
  Result<std::size_t> operator()(std::span<uint8_t> out) {
    if (pos_ == len_) {
      refilled_ = true;
      if (out.size() >= buf_.size()) return src_.Read(out);
      auto r = src_.Read(buf_);
      if (!r) return r;
      pos_ = 0;
      len_ = *r;
    }
    std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Whether the file was read since the last call.
  bool Refilled() { return std::exchange(refilled_, false); }

 private:
  Source& src_;
  bool refilled_ = false;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// Whether `name` is "merge" followed by one or more digits.
bool IsMergeName(std::string_view name) {
  std::string_view p(kMergePrefix);
  if (name.size() <= p.size() || name.substr(0, p.size()) != p) return false;
  return std::all_of(name.begin() + p.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the regular files a merge left behind; failures are ignored.
void RemoveMergeFiles(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    if (!IsMergeName(n)) continue;
    std::string p = platform::filepath::Join(dir, n);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
  }
}

// The size of a file, 0 when it does not exist.
Result<int64_t> SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return 0;
    return platform::Fail(platform::SysErr("stat", path, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

// Copies the values of a cache file into an encoder stream. A stream that
// ends, also inside its last value, ends the copy there.
Error CopyValues(const std::string& path, gob::Encoder& enc) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return f.error();
  BufferedReader<File> rd(*f);
  Error err = detail::DecodeStream([&rd](std::span<uint8_t> p) { return rd(p); },
                                   [&enc](gob::Any&& v) { return enc.Encode(v); });
  return detail::EndOfStream(err) ? Error() : err;
}

// Joins cache_b onto cache_a as one new stream. The merged file replaces
// cache_a by a rename before cache_b is removed, so a crash at any point
// leaves every value in place (at worst cache_b's twice).
Error merge(const std::string& fa, const std::string& fb) {
  auto tmp = platform::CreateTemp(platform::filepath::Dir(fa), kMergePrefix);
  if (!tmp) return tmp.error();
  const std::string tmpName = tmp->Name();
  gob::Encoder enc([&](std::string_view b) { return tmp->Write(b); });
  Error err = CopyValues(fa, enc);
  if (!err) err = CopyValues(fb, enc);
  if (!err) err = tmp->Sync();
  if (Error cerr = tmp->Close(); !err) err = cerr;
  if (!err && ::rename(tmpName.c_str(), fa.c_str()) < 0) err = platform::SysErr("rename", tmpName + " " + fa, errno);
  if (err) {
    ::unlink(tmpName.c_str());
    return err;
  }
  if (::unlink(fb.c_str()) < 0 && errno != ENOENT) return platform::SysErr("remove", fb, errno);
  return {};
}

}  // namespace

// ---- fileCounter ----

Result<std::size_t> fileCounter::Read(std::span<uint8_t> p) {
  auto r = f_.Read(p);
  if (r) count_.fetch_sub(static_cast<int64_t>(*r), std::memory_order_relaxed);
  return r;
}

Error fileCounter::Write(std::string_view b) {
  count_.fetch_add(static_cast<int64_t>(b.size()), std::memory_order_relaxed);
  Error err = f_.Write(b);
  // Only what reached the file counts.
  if (err) {
    if (auto size = f_.Size()) count_.store(*size, std::memory_order_relaxed);
  }
  return err;
}

Error fileCounter::Truncate(int64_t size) {
  if (Error err = f_.Truncate(size)) return err;
  count_.store(size, std::memory_order_relaxed);
  return {};
}

Result<std::unique_ptr<fileCounter>> NewFileCounter(File f) {
  auto size = f.Size();
  if (!size) return platform::Fail(size.error());
  return std::make_unique<fileCounter>(std::move(f), *size);
}

namespace detail {

bool EndOfStream(const Error& err) { return Is(err, platform::ErrEOF) || Is(err, platform::ErrUnexpectedEOF); }

Error DecodeEach(gob::ReadFn read, const std::function<Error(gob::Decoder&)>& next) {
  gob::Decoder dec(std::move(read));
  for (;;) {
    if (Error err = next(dec)) return err;
  }
}

Error DecodeStream(gob::ReadFn read, const std::function<Error(gob::Any&&)>& each) {
  return DecodeEach(std::move(read), [&each](gob::Decoder& dec) {
    gob::Any v;
    if (Error err = dec.Decode(v)) return err;
    if (!v.has_value()) return Error();
    return each(std::move(v));
  });
}

Disk::~Disk() { Release(false); }

Error Disk::Open(const std::string& dir, int64_t maxSize) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return platform::Errorf("Cache Path %q is not a directory: %w", dir, ErrInvalidCachePath);
  } else if (errno != ENOENT) {
    return platform::SysErr("stat", dir, errno);
  }
  if (Error err = platform::MkdirAll(dir, 0750)) return err;

  // The lock comes first: nothing in the directory is touched while
  // another cacher may be using it.
  const std::string lockPath = platform::filepath::Join(dir, kLockFile);
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::SysErr("open", lockPath, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ErrFileLocked;
    return platform::SysErr("flock", lockPath, e);
  }
  lockFd_ = fd;

  RemoveMergeFiles(dir);
  const std::string fa = platform::filepath::Join(dir, kCacheA), fb = platform::filepath::Join(dir, kCacheB);
  auto sa = SizeOf(fa);
  if (!sa) return sa.error();
  auto sb = SizeOf(fb);
  if (!sb) return sb.error();
  if (*sb > 0) {
    if (*sa == 0) {
      if (::rename(fb.c_str(), fa.c_str()) < 0) return platform::SysErr("rename", fb + " " + fa, errno);
    } else if (Error err = merge(fa, fb)) {
      return err;
    }
  }

  const char* names[2] = {kCacheA, kCacheB};
  for (int i = 0; i < 2; i++) {
    auto f = File::Open(platform::filepath::Join(dir, names[i]), O_RDWR | O_CREAT, 0640);
    if (!f) return f.error();
    auto fc = NewFileCounter(std::move(*f));
    if (!fc) return fc.error();
    files_[i] = std::move(*fc);
  }
  cacheR_ = files_[0].get();
  cacheW_ = files_[1].get();
  if (Error err = cacheW_->Seek(cacheW_->Count())) return err;
  cacheEnc_ = std::make_unique<gob::Encoder>();  // cacheValue writes what it encodes
  if (cacheW_->Count() > 0) cacheModified_.store(true);
  dir_ = dir;
  maxSize_ = maxSize;
  enabled_ = true;
  return {};
}

void Disk::CacheStart() {
  if (!enabled_) return;
  std::lock_guard lock(cacheLock_);
  cachePaused_.Set();
  spilling_.store(true, std::memory_order_release);
}

void Disk::CacheStop() {
  if (!enabled_) return;
  std::lock_guard lock(cacheLock_);
  cachePaused_.Clear();
  spilling_.store(false, std::memory_order_release);
}

int64_t Disk::Size() const {
  int64_t n = 0;
  for (const auto& f : files_) {
    if (f) n += f->Count();
  }
  return n;
}

// Waiters count themselves before they test their condition under the
// mutex, so a change made before the count is read is seen by the waiter,
// and one made after it is notified.
void Disk::Notify() {
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the change before the count is read
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(wakeMu_); }
  wakeCv_.notify_all();
}

template <class P>
void Disk::WaitFor(Duration d, P pred) {
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the count before the condition is read
  {
    std::unique_lock lock(wakeMu_);
    wakeCv_.wait_for(lock, d.Chrono(), pred);
  }
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
}

Error Disk::cutBack(int64_t size) {
  if (Error err = cacheW_->Truncate(size)) return err;
  return cacheW_->Seek(size);
}

Disk::Spill Disk::cacheValue(EncodeFn encode, const void* value, Error* cause) {
  // The limit holds until the cacher finishes: then everything still
  // queued goes to disk, so that Commit and Close lose nothing.
  if (maxSize_ > 0) {
    while (Size() >= maxSize_ && !finishing_.load()) {
      WaitFor(t_.SizePoll, [&] { return Size() < maxSize_ || finishing_.load(); });
    }
  }
  std::optional<Report> tell;
  Spill out = Spill::Written;
  Error err;
  {
    std::lock_guard lock(cacheLock_);
    if (!cacheEnc_) return Spill::Released;
    // Bytes of a failed write that could not be cut off at once go first:
    // nothing is written after them.
    if (tornAt_ >= 0 && !(err = cutBack(tornAt_))) tornAt_ = -1;
    if (err) {
      out = Spill::Failed;
    } else if (encoded_.clear(); (err = encode(*cacheEnc_, encoded_, value))) {
      // Encoding is all or nothing: the file is as it was.
      out = Spill::Unencodable;
      tell = Report{Report::Unencodable, err};
    } else {
      const int64_t at = cacheW_->Count();
      err = cacheW_->Write(encoded_);
      if (err) {
        // The file goes back to what it held, and the stream forgets the
        // type definitions the value carried, so that the next value that
        // needs them writes them again: what follows stays readable.
        cacheEnc_->ForgetLast();
        if (cutBack(at)) tornAt_ = at;
        out = Spill::Failed;
      } else {
        // Cleared only under this lock, by the reader's swap.
        if (!cacheModified_.load(std::memory_order_relaxed)) cacheModified_.store(true);
      }
    }
    // The room of the usual values is kept; that of an unusually large one is not.
    if (encoded_.capacity() > kKeepEncoded) std::string().swap(encoded_);
    if (out == Spill::Failed && !writeFailing_) {
      writeFailing_ = true;
      tell = Report{Report::WriteFailed, err};
    } else if (out == Spill::Written && writeFailing_) {
      writeFailing_ = false;
      tell = Report{Report::WritesResumed};
    }
  }
  if (out == Spill::Written) Notify();
  if (tell) report(*tell);
  if (cause) *cause = err;
  return out;
}

void Disk::SetReporter(Reporter r) {
  std::lock_guard lock(reportMu_);
  reporter_ = std::move(r);
}

void Disk::report(const Report& r) const {
  Reporter to;
  {
    std::lock_guard lock(reportMu_);
    to = reporter_;
  }
  if (to) to(r);
}

void Disk::cacheHandler(const std::function<Error(gob::Decoder&)>& next, const std::function<void()>& deliver) {
  cacheReading_.store(true);
  for (;;) {
    {
      // To the end, or to damage: the rest of a damaged file is skipped.
      BufferedReader<fileCounter> rd(*cacheR_);
      std::size_t held = 0;
      (void)DecodeEach([&rd](std::span<uint8_t> p) { return rd(p); }, [&](gob::Decoder& dec) {
        if (Error err = next(dec)) return err;
        // A run of values goes out at once, so that a waiting consumer
        // finds several; never more than a read's worth is held back.
        if (++held >= kDeliverRun || rd.Refilled()) {
          deliver();
          held = 0;
        }
        return Error();
      });
      deliver();
    }
    cacheReading_.store(false);
    (void)cacheR_->Seek(0);
    (void)cacheR_->Truncate(0);
    Notify();
    if (finishing_.load()) break;
    while (!cacheModified_.load() && !finishing_.load()) {
      WaitFor(t_.IdleReader, [&] { return cacheModified_.load() || finishing_.load(); });
    }
    if (finishing_.load()) break;
    std::lock_guard lock(cacheLock_);
    if (!cacheEnc_) break;
    std::swap(cacheR_, cacheW_);
    (void)cacheR_->Seek(0);
    // Uncut bytes of a failed write lie at the end of the file now read:
    // the reader stops there and empties it.
    tornAt_ = -1;
    cacheEnc_ = std::make_unique<gob::Encoder>();  // cacheValue writes what it encodes
    cacheReading_.store(true);
    cacheModified_.store(false);
  }
  cacheAck_.Fire();
  Notify();
}

void Disk::finishCache() {
  {
    std::lock_guard lock(cacheLock_);
    if (!cacheIsDone_) {
      cacheIsDone_ = true;
      finishing_.store(true);
      cacheDone_.Fire();
    }
  }
  Notify();
}

void Disk::WaitReadOut(const std::function<bool()>& pending) {
  auto busy = [&] { return (HasData() || pending()) && !cacheCommitted_.load(); };
  while (busy()) WaitFor(t_.EndPoll, [&] { return !busy(); });
}

void Disk::SetCommitted() {
  cacheCommitted_.store(true);
  Notify();
}

void Disk::Release(bool sync) {
  std::lock_guard rl(releaseMu_);
  if (released_) return;
  released_ = true;
  {
    std::lock_guard lock(cacheLock_);
    cacheEnc_.reset();
  }
  for (auto& f : files_) {
    if (!f) continue;
    if (sync) (void)f->Sync();
    (void)f->Close();
  }
  if (lockFd_ >= 0) {
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

}  // namespace detail

}  // namespace tarnisol::chancacher
