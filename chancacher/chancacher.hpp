// A queue with an overflow to disk.
//
// Producers put values into In; a pump thread moves each one to Out, where a
// consumer takes them. While Out is full and spilling is on, the pump writes
// the value to a cache file instead, and a reader thread later feeds the
// values on disk back into Out (oldest file first, in write order within a
// file; a value that finds room in Out at once overtakes values on disk).
// Values still on disk when the process ends are delivered again by the
// next cacher on the same directory, so a consumer that is away for a while
// loses nothing while the disk has room. Without a directory it is a plain
// bounded queue with a pump.
//
//   auto c = chancacher::NewChanCacher<std::shared_ptr<entry::Entry>>(128, dir, 0);
//   if (!c) return c.error();
//   (*c)->In.Send(e);                    // producers
//   auto got = (*c)->Out.Receive();      // the consumer
//   (*c)->In.Close(); (*c)->Commit();    // an orderly end: the rest goes to disk
//
// The directory holds "cache_a" and "cache_b" (0640), each one stream of the
// object encoding: one interface value after another, each carrying the
// registered name of its type; "lock" (0600), locked exclusively while a
// cacher uses the directory; and "merge" plus digits, the temporary file of a
// merge at start, removed when found. Codec<T> says how a T travels as an
// interface value; absent values (a null pointer, an empty optional or
// interface) are never stored.
//
// Delivery after a crash is at least once: values already handed out from a
// file that was not yet emptied come again after the next start.
//
// A write that fails (a full disk) leaves its file as it was before it; the
// value stays in memory, the pump tries again and the producers wait, as
// they wait at the byte limit. A value the files cannot encode waits aside
// for the consumer while the others go on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync/chan.hpp"
#include "platform/error.hpp"
#include "platform/os/file.hpp"
#include "platform/gob/gob.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::chancacher {

using platform::Duration;
using platform::Error;
template <class T>
using Result = platform::Result<T>;

// "Invalid cache path": wrapped by "Cache Path %q is not a directory: %w".
extern const Error ErrInvalidCachePath;
// "could not get file lock!": another cacher holds the directory.
extern const Error ErrFileLocked;
// "Invalid cache depth": a depth below -1.
extern const Error ErrInvalidDepth;
// "Invalid cache size limit": a negative byte limit.
extern const Error ErrInvalidMaxSize;

// The largest depth of Out; -1 and anything above it give this.
inline constexpr int64_t MaxDepth = 1000000;
// Values the files cannot encode that wait aside for the consumer; past
// these the pump waits with the next one.
inline constexpr std::size_t MaxAside = 64;

// What a cacher tells of trouble with its disk cache (see SetReporter).
struct Report {
  enum Kind {
    WriteFailed,    // a write failed (err); the value waits in memory and is tried again
    WritesResumed,  // the first write that succeeded after failures
    Unencodable,    // a value the files cannot encode (err); it waits aside for the consumer
    Lost,           // Commit could not write `count` values (err: the last cause)
  };
  Kind kind = WriteFailed;
  Error err;
  int64_t count = 0;
};
using Reporter = std::function<void(const Report&)>;

// The cacher's fixed waits; tests may scale them down. Each wait also ends
// as soon as what it waits for happens.
struct Timings {
  Duration SizePoll = platform::Millisecond * 100;  // a spill waiting for room under the byte limit
  Duration EndPoll = platform::Millisecond * 100;   // the pump's end, waiting for the disk to be read out
  Duration DrainPoll = platform::Millisecond * 100; // Drain
  Duration IdleReader = platform::Second;           // the reader with nothing on disk
};

// A file and the number of bytes it holds as far as this process knows:
// counted from the file's size when wrapped, grown by every buffer handed to
// Write (before it is written; after a failed write, the file's size),
// shrunk by what every Read returns, and set by Truncate. Count is 0 without
// a file, and keeps its last value once the file is closed.
class fileCounter {
 public:
  fileCounter() = default;
  explicit fileCounter(platform::File f, int64_t count) : f_(std::move(f)), count_(count) {}

  Result<std::size_t> Read(std::span<uint8_t> p);
  Error Write(std::string_view b);
  Error Seek(int64_t offset) { return f_.Seek(offset); }
  Error Truncate(int64_t size);
  Error Sync() { return f_.Sync(); }
  Error Close() { return f_.Close(); }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return f_.Name(); }

 private:
  platform::File f_;
  std::atomic<int64_t> count_{0};
};

// Wraps an open file, counting from its current size.
Result<std::unique_ptr<fileCounter>> NewFileCounter(platform::File f);

// How a T travels in a cache file. The default fits any type registered with
// the object encoding, and interface values themselves; specialise it for
// types that travel as another (a shared pointer as the pointee's record).
// Absent, Pack and Unpack are required. A specialisation may add
//   static Error EncodeTo(gob::Encoder&, std::string& out, const T&);
//   static Error DecodeFrom(gob::Decoder&, std::optional<T>& out);
// that append the bytes the encoder appends for Pack(v), and read the next
// value as Unpack of the decoded interface value would give it, without an
// interface value in between.
template <class T>
struct Codec {
  static bool Absent(const T& v) {
    if constexpr (std::is_same_v<T, platform::gob::Any>) return !v.has_value();
    else if constexpr (requires { v.has_value(); }) return !v.has_value();
    else return false;
  }
  static platform::gob::Any Pack(const T& v) {
    if constexpr (std::is_same_v<T, platform::gob::Any>) return v;
    else return platform::gob::Any::Of(v);
  }
  // Nothing for a value of another type.
  static std::optional<T> Unpack(const platform::gob::Any& a) {
    if constexpr (std::is_same_v<T, platform::gob::Any>) {
      if (a.has_value()) return a;
      return std::nullopt;
    } else {
      if (const T* p = a.template Get<T>()) return *p;
      return std::nullopt;
    }
  }
  static Error EncodeTo(platform::gob::Encoder& enc, std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, platform::gob::Any>) return enc.EncodeTo(out, v);
    else return enc.template EncodeInterfaceTo<T>(out, v);
  }
  static Error DecodeFrom(platform::gob::Decoder& dec, std::optional<T>& out) {
    if constexpr (std::is_same_v<T, platform::gob::Any>) {
      platform::gob::Any a;
      if (Error err = dec.Decode(a)) return err;
      if (a.has_value()) out = std::move(a);
    } else {
      T v{};
      auto got = dec.template DecodeInterfaceAs<T>(v);
      if (!got) return got.error();
      if (*got) out = std::move(v);
    }
    return {};
  }
};

namespace detail {

// A value as the codec writes it, appended to `out`.
template <class T>
Error EncodeValue(platform::gob::Encoder& enc, std::string& out, const T& v) {
  if constexpr (requires { Codec<T>::EncodeTo(enc, out, v); }) return Codec<T>::EncodeTo(enc, out, v);
  else return enc.EncodeTo(out, Codec<T>::Pack(v));
}

// The next value of a stream as the codec reads it; nothing in `out` for
// nil or a value of another type.
template <class T>
Error DecodeValue(platform::gob::Decoder& dec, std::optional<T>& out) {
  if constexpr (requires { Codec<T>::DecodeFrom(dec, out); }) {
    return Codec<T>::DecodeFrom(dec, out);
  } else {
    platform::gob::Any a;
    if (Error err = dec.Decode(a)) return err;
    if (a.has_value()) out = Codec<T>::Unpack(a);
    return {};
  }
}

// Decodes one cache file's stream from `read`, handing each present value to
// `each`, until the stream ends (ErrEOF; ErrUnexpectedEOF when it ends
// inside a value), fails to decode, or `each` fails; that error is the
// result. Within the object decoder's limits whatever the bytes.
Error DecodeStream(platform::gob::ReadFn read, const std::function<Error(platform::gob::Any&&)>& each);
// The same loop with the decoding left to `next`, which reads one value
// from the decoder and hands it on.
Error DecodeEach(platform::gob::ReadFn read, const std::function<Error(platform::gob::Decoder&)>& next);

// The end of a stream, clean or inside a value cut off by a crash.
bool EndOfStream(const Error& err);

// The disk half of a cacher, the same for every value type: the directory,
// its lock, the two files, the encoder, the spilling switch and the flags.
class Disk {
 public:
  explicit Disk(Timings t) : t_(t) {}
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // Construction with a directory: checks the path, makes the directory,
  // takes the lock, clears leftover merge files, merges or renames the
  // files and opens them.
  Error Open(const std::string& dir, int64_t maxSize);
  bool Enabled() const { return enabled_; }

  void CacheStart();
  void CacheStop();
  platform::Signal Paused() const { return cachePaused_.Current(); }
  // Spilling is on (the current Paused() has fired).
  bool Spilling() const { return spilling_.load(std::memory_order_acquire); }

  // Appends a value's encoding to `out`; all or nothing.
  using EncodeFn = Error (*)(platform::gob::Encoder& enc, std::string& out, const void* value);
  enum class Spill { Written, Unencodable, Failed, Released };
  // Writes a present value to cacheW with one write, first waiting while
  // the files hold the byte limit (unless the cacher is finishing). A write
  // that fails is cut off again, so the file holds what it held before
  // (Failed); a value that cannot be encoded writes nothing (Unencodable);
  // Released once the files are.
  Spill cacheValue(EncodeFn encode, const void* value, Error* cause = nullptr);
  void SetReporter(Reporter r);
  void report(const Report& r) const;
  // The reader thread: every value on disk, oldest file first, read by
  // `next` (see DecodeEach), which keeps it; `deliver` hands the values kept
  // so far to the consumer, after a short run of them and at the end of
  // each file, before the file is emptied.
  void cacheHandler(const std::function<Error(platform::gob::Decoder&)>& next, const std::function<void()>& deliver);
  void finishCache();
  // The pump's end: until the disk is read out and nothing is pending (the
  // values still in Out, which a Commit would write to the files), or until
  // Commit has finished.
  void WaitReadOut(const std::function<bool()>& pending);
  platform::Signal ReaderEnded() const { return cacheAck_; }
  // Closes the files (flushed to stable storage when asked) and releases
  // the lock; once.
  void Release(bool sync);
  void SetCommitted();
  bool Committed() const { return cacheCommitted_.load(); }
  // Commit has begun: the files are Commit's to release, since a value it
  // took from Out is neither in Out nor on disk yet.
  void StartCommit() { commitStarted_.store(true); }
  bool CommitStarted() const { return commitStarted_.load(); }

  bool HasData() const { return cacheModified_.load() || cacheReading_.load(); }
  int64_t Size() const;

 private:
  template <class P>
  void WaitFor(Duration d, P pred);
  void Notify();
  // Under cacheLock_: cacheW back to `size` bytes, its position there.
  Error cutBack(int64_t size);

  const Timings t_;
  bool enabled_ = false;
  int64_t maxSize_ = 0;
  std::string dir_;

  std::unique_ptr<fileCounter> files_[2];  // cache_a, cache_b
  fileCounter* cacheR_ = nullptr;          // the reader's only
  fileCounter* cacheW_ = nullptr;          // under cacheLock_
  std::unique_ptr<platform::gob::Encoder> cacheEnc_;
  std::string encoded_;  // under cacheLock_: the value being written
  // Under cacheLock_: where cacheW must be cut back to before the next
  // write (a failed write whose bytes could not be cut off at once), or -1;
  // and whether the last write failed.
  int64_t tornAt_ = -1;
  bool writeFailing_ = false;
  std::mutex cacheLock_;
  platform::ReplaceableSignal cachePaused_{true};
  std::atomic<bool> spilling_{true};  // under cacheLock_ when changed
  platform::Signal cacheDone_;
  platform::Signal cacheAck_;
  bool cacheIsDone_ = false;  // under cacheLock_
  std::atomic<bool> finishing_{false};
  std::atomic<bool> cacheModified_{false};
  std::atomic<bool> cacheReading_{false};
  std::atomic<bool> cacheCommitted_{false};
  std::atomic<bool> commitStarted_{false};

  mutable std::mutex reportMu_;
  Reporter reporter_;

  std::mutex releaseMu_;
  bool released_ = false;
  int lockFd_ = -1;

  // Wakes the waits above early.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::atomic<int> waiting_{0};
};

}  // namespace detail

template <class T>
class ChanCacher {
 public:
  // No capacity: every put waits for the pump. Closing it ends the cacher.
  const platform::Chan<T> In;
  // Capacity = the depth. Closed once the cacher has ended.
  const platform::Chan<T> Out;

  // Closes In and, with a directory and no Commit yet, commits; then waits
  // for the threads. Without a directory, values still queued are dropped.
  ~ChanCacher();
  ChanCacher(const ChanCacher&) = delete;
  ChanCacher& operator=(const ChanCacher&) = delete;

  // Spilling on and off; nothing without a directory. A new cacher spills.
  void CacheStart() { disk_.CacheStart(); }
  void CacheStop() { disk_.CacheStop(); }
  // Values wait on disk or are being read from it.
  bool CacheHasData() const { return disk_.HasData(); }
  // Values waiting in Out.
  int64_t BufferSize() const { return static_cast<int64_t>(Out.Len()); }
  // Bytes in the two cache files.
  int64_t Size() const { return disk_.Size(); }
  // Returns once Out is empty.
  void Drain() const;
  // After the caller closed In: everything still queued goes to disk, the
  // files are flushed and closed and the lock released. Returns once the
  // pump has seen In closed.
  void Commit();
  // For an orderly end before the last values are put into In: the byte
  // limit no longer holds spills back and the files are no longer read
  // back into Out. Commit must follow.
  void Finish() { disk_.finishCache(); }
  // Where trouble with the disk cache is told (Report), on the cacher's
  // threads and outside its locks; none: nowhere. Nothing without a
  // directory.
  void SetReporter(Reporter r) { disk_.SetReporter(std::move(r)); }

  ChanCacher(std::size_t depth, Timings t) : In(0), Out(depth), disk_(t), t_(t) {}

 private:
  template <class U>
  friend Result<std::shared_ptr<ChanCacher<U>>> NewChanCacher(int64_t, const std::string&, int64_t, Timings);

  void run();
  // A value for disk: written, set aside when the files cannot encode it,
  // else kept until Out takes it or a write succeeds.
  void spill(T&& v, std::deque<T>& aside);
  detail::Disk::Spill cacheValue(const T& v, Error* cause = nullptr) {
    if (Codec<T>::Absent(v)) return detail::Disk::Spill::Written;
    return disk_.cacheValue(
        [](platform::gob::Encoder& enc, std::string& out, const void* p) {
          return detail::EncodeValue<T>(enc, out, *static_cast<const T*>(p));
        },
        &v, cause);
  }

  detail::Disk disk_;
  const Timings t_;
  std::atomic<bool> runDone_{false};
  platform::Signal runDoneSignal_;
  std::thread pump_;
  std::thread reader_;
};

// A cacher whose Out holds `depth` values (-1 or above MaxDepth: MaxDepth;
// 0: none, every value waits for the consumer or spills), spilling into
// `cacheDir` (empty: no disk cache) up to `maxSize` bytes in both files (0:
// no limit). With a directory: "Cache Path %q is not a directory: %w" with
// ErrInvalidCachePath, ErrFileLocked, or the file system's errors; a merge
// that fails leaves both files for a later attempt.
template <class T>
Result<std::shared_ptr<ChanCacher<T>>> NewChanCacher(int64_t depth, const std::string& cacheDir, int64_t maxSize,
                                                     Timings t = Timings());

// ---- implementation of templates ----

template <class T>
Result<std::shared_ptr<ChanCacher<T>>> NewChanCacher(int64_t depth, const std::string& cacheDir, int64_t maxSize,
                                                     Timings t) {
  if (depth < -1) return platform::Fail(ErrInvalidDepth);
  if (maxSize < 0) return platform::Fail(ErrInvalidMaxSize);
  if (depth == -1 || depth > MaxDepth) depth = MaxDepth;
  auto c = std::make_shared<ChanCacher<T>>(static_cast<std::size_t>(depth), t);
  if (!cacheDir.empty()) {
    if (Error err = c->disk_.Open(cacheDir, maxSize)) {
      c->In.Close();  // the destructor then has nothing to wait for
      return platform::Fail(err);
    }
    c->reader_ = std::thread([p = c.get()] {
      std::vector<T> run;
      p->disk_.cacheHandler(
          [&run](platform::gob::Decoder& dec) {
            std::optional<T> v;
            if (Error err = detail::DecodeValue<T>(dec, v)) return err;
            if (v && !Codec<T>::Absent(*v)) run.push_back(std::move(*v));
            return Error();
          },
          [p, &run] {
            for (T& v : run) p->Out.Send(std::move(v));
            run.clear();
          });
    });
  }
  c->pump_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

template <class T>
ChanCacher<T>::~ChanCacher() {
  In.Close();
  if (disk_.Enabled() && !disk_.Committed()) {
    Commit();
  } else if (pump_.joinable()) {
    while (Out.Receive()) {
    }
  }
  if (pump_.joinable()) pump_.join();
  if (reader_.joinable()) reader_.join();
}

template <class T>
void ChanCacher<T>::run() {
  std::deque<T> aside;  // values the files cannot encode, for Out as room comes
  for (;;) {
    std::optional<T> v;
    if (aside.empty()) {
      v = In.Receive();
    } else if (platform::Select(platform::Recv(In, v), platform::Send(Out, std::move(aside.front()))) == 1) {
      aside.pop_front();
      continue;
    }
    if (!v) break;
    // Out seen full is as good as a failed try a moment later (a rendezvous
    // Out has no places to count and is always tried).
    const bool full = Out.Cap() > 0 && Out.Len() >= Out.Cap();
    if (!full && !Out.TrySend(std::move(*v))) continue;
    if (disk_.Enabled()) {
      // Spilling on: to disk at once (Out had no room a moment ago).
      // Otherwise wait for room or for spilling to go on.
      if (disk_.Spilling() ||
          platform::Select(platform::Send(Out, std::move(*v)), platform::Recv(disk_.Paused())) == 1) {
        spill(std::move(*v), aside);
      }
    } else {
      Out.Send(std::move(*v));
    }
  }
  // What waits aside goes to the consumer, or to Commit (which reports it
  // lost: the files cannot take it).
  for (T& v : aside) Out.Send(std::move(v));
  runDone_.store(true);
  runDoneSignal_.Fire();
  if (disk_.Enabled()) {
    disk_.WaitReadOut([this] { return Out.Len() > 0; });
    disk_.finishCache();
    disk_.ReaderEnded().Wait();
    if (!disk_.CommitStarted()) disk_.Release(false);
  }
  Out.Close();
}

template <class T>
void ChanCacher<T>::spill(T&& v, std::deque<T>& aside) {
  using Spill = detail::Disk::Spill;
  for (;;) {
    switch (cacheValue(v)) {
      case Spill::Written:
        return;
      case Spill::Unencodable:
        if (aside.size() < MaxAside) {
          aside.push_back(std::move(v));
        } else {
          Out.Send(std::move(v));
        }
        return;
      case Spill::Released:
        Out.Send(std::move(v));
        return;
      case Spill::Failed:
        break;
    }
    // The disk refused it: it stays here until Out has room, or until the
    // next try; the producers wait meanwhile. With spilling off it only
    // waits for room.
    if (!disk_.Spilling()) {
      Out.Send(std::move(v));
      return;
    }
    if (platform::Select(platform::Send(Out, std::move(v)), platform::Timeout(t_.SizePoll)) == 0) return;
  }
}

template <class T>
void ChanCacher<T>::Drain() const {
  while (Out.Len() > 0) platform::Select(platform::Timeout(t_.DrainPoll));
}

template <class T>
void ChanCacher<T>::Commit() {
  if (disk_.Enabled() && !disk_.Committed()) {
    disk_.StartCommit();
    disk_.finishCache();
    const platform::Signal ack = disk_.ReaderEnded();
    bool runSeen = false, ackSeen = false;
    Report lost{Report::Lost};
    for (;;) {
      runSeen = runSeen || runDone_.load();
      ackSeen = ackSeen || ack.Fired();
      // Once the pump and the reader are done, nothing new reaches Out.
      if (runSeen && ackSeen && Out.Len() == 0) break;
      std::optional<T> v;
      const int i = platform::Select(platform::Recv(Out, v), platform::Recv(ack).If(!ackSeen),
                                     platform::Recv(runDoneSignal_).If(!runSeen));
      if (i == 0) {
        if (!v) break;  // closed: the pump has ended
        Error cause;
        if (cacheValue(*v, &cause) != detail::Disk::Spill::Written) {
          lost.count++;
          lost.err = cause;
        }
      }
    }
    disk_.Release(true);
    if (lost.count > 0) disk_.report(lost);
  }
  disk_.SetCommitted();
}

}  // namespace tarnisol::chancacher
