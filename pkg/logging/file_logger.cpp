#include "pkg/logging/file_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tarnisol::logging {

namespace {

// Lines are staged per output and written together; these bound one batch.
constexpr std::size_t kMaxBatch = 4096;
constexpr std::size_t kFlushBytes = 256 * 1024;

constexpr int kStdout = STDOUT_FILENO;

// After a batch the writer lingers this long for more records before it
// sleeps until the next one: while records flow, callers wake it early only
// when this many wait, so busy writes go out in batches; an idle writer
// sleeps without any timed wake-up.
constexpr auto kLinger = std::chrono::milliseconds(1);
constexpr std::size_t kWakeCount = 512;

// The error of closing an output that is not there.
const platform::Error ErrInvalid = platform::NewError("invalid argument");

int kindOfClass(int cls) {
  switch (cls) {
    case kClassError: return static_cast<int>(fileKind::Error);
    case kClassWarn: return static_cast<int>(fileKind::Warn);
    case kClassInfo: return static_cast<int>(fileKind::Info);
    default: return static_cast<int>(fileKind::Access);
  }
}

// Write-only, appending, created with mode 0600 when missing.
platform::Result<int> openExistingLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail(platform::SysErr("open", path, errno));
  return fd;
}

platform::Error join(const platform::Error& a, const platform::Error& b) {
  if (!a) return b;
  return platform::Errorf("%v : %v", a, b);
}

}  // namespace

// ---- queue ----

entryQueue::entryQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {
  ring_.resize(std::min<std::size_t>(cap_, 1024));
}

bool entryQueue::push(logEntry&& e) {
  std::unique_lock<std::mutex> lk(m_);
  while (count_ >= cap_ && !shut_) {
    if (clock::now() >= giveUp_) return false;
    producersWaiting_++;
    if (giveUp_ == clock::time_point::max()) {
      notFull_.wait(lk);
    } else {
      notFull_.wait_until(lk, giveUp_);
    }
    producersWaiting_--;
  }
  if (shut_) return false;
  put(std::move(e));
  return true;
}

void entryQueue::giveUpAt(clock::time_point at) {
  std::lock_guard<std::mutex> lk(m_);
  giveUp_ = std::min(giveUp_, at);
  // Waits already under way take the new limit.
  notFull_.notify_all();
}

void entryQueue::shut() {
  std::lock_guard<std::mutex> lk(m_);
  shut_ = true;
  notFull_.notify_all();
  notEmpty_.notify_one();
}

void entryQueue::pushControl(logEntry&& e) {
  std::lock_guard<std::mutex> lk(m_);
  put(std::move(e));
}

void entryQueue::put(logEntry&& e) {
  if (count_ == ring_.size()) {
    // Grow toward the capacity (a control record one beyond it), keeping
    // the order.
    std::vector<logEntry> bigger(std::max(count_ + 1, std::min(cap_, ring_.size() * 2)));
    for (std::size_t i = 0; i < count_; i++) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_.swap(bigger);
    head_ = 0;
  }
  const bool control = e.Class >= kClassStop;
  ring_[(head_ + count_) % ring_.size()] = std::move(e);
  count_++;
  // A lingering writer looks again within kLinger by itself; waking it costs
  // the caller a system call, so only control records and a filling queue
  // do. A sleeping writer is woken by the first record.
  if (consumerAsleep_ || (consumerWaiting_ && (control || count_ >= kWakeCount))) notEmpty_.notify_one();
}

void entryQueue::popBatch(std::vector<logEntry>& out, std::size_t max) {
  std::unique_lock<std::mutex> lk(m_);
  bool lingered = false;
  while (count_ == 0) {
    if (shut_) {
      // Shut without a stop record (none found room): the writer stops
      // after what was queued all the same.
      logEntry stop;
      stop.Class = kClassStop;
      out.push_back(std::move(stop));
      return;
    }
    if (!lingered) {
      lingered = true;
      consumerWaiting_ = true;
      notEmpty_.wait_for(lk, kLinger);
      consumerWaiting_ = false;
    } else {
      consumerAsleep_ = true;
      notEmpty_.wait(lk);
      consumerAsleep_ = false;
    }
  }
  const std::size_t n = std::min(count_, max);
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(std::move(ring_[head_]));
    ring_[head_] = logEntry{};
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  if (count_ == 0) head_ = 0;
  if (producersWaiting_ > 0) notFull_.notify_all();
}

// ---- construction ----

fileLogger::fileLogger(ctorKey, std::string dir, fileLoggerLimits limits)
    : limits_(limits),
      baseDir_(std::move(dir)),
      fileOutput_(!baseDir_.empty()),
      queue_(limits.queueCapacity),
      relays_(std::make_shared<const std::vector<std::shared_ptr<LogRelay>>>()),
      local_(platform::Local()) {}

platform::Result<std::shared_ptr<fileLogger>> fileLogger::newFileLogger(std::string_view dir,
                                                                         fileLoggerLimits limits) {
  std::shared_ptr<fileLogger> l(new fileLogger(ctorKey{}, std::string(dir), limits), &fileLogger::release);
  if (l->fileOutput_) {
    for (int k = 0; k < 3; k++) {
      auto fd = openExistingLog(l->path(kKindFiles[k]));
      if (!fd) {
        for (int j = 0; j < k; j++) {
          ::close(l->fds_[j]);
          l->fds_[j] = -1;
        }
        return platform::Fail(fd.error());
      }
      l->fds_[k] = *fd;
    }
    auto fd = openExistingLog("/dev/null");
    if (!fd) {
      for (int j = 0; j < 3; j++) {
        ::close(l->fds_[j]);
        l->fds_[j] = -1;
      }
      return platform::Fail(fd.error());
    }
    l->fds_[3] = *fd;
  } else {
    for (int& fd : l->fds_) fd = kStdout;
  }
  // Running from here on: records queued before the writer gets to run are
  // written once it does. (Waiting for the writer to say so would give up on
  // a slow start and leave a writer behind that nothing stops.)
  l->active_.store(true);
  try {
    l->writer_ = std::thread([p = l.get()] { p->routine(); });
  } catch (const std::system_error&) {
    l->active_.store(false);
    return platform::Fail(ErrFailedToStart);
  }
  return l;
}

void fileLogger::release(fileLogger* l) {
  if (!l->letWriterGo()) delete l;
}

bool fileLogger::letWriterGo() {
  if (!writer_.joinable()) return false;
  if (std::this_thread::get_id() == writer_.get_id()) {
    // The last reference went with the writer's own call (a relay that held
    // the logger): it cannot wait for itself. It writes what is queued,
    // then stops and frees the logger.
    {
      std::lock_guard<std::mutex> g(mtx_);
      (void)queueStop(true);
    }
    {
      std::lock_guard<std::mutex> lk(stopMtx_);
      orphan_ = true;
    }
    writer_.detach();
    return true;
  }
  bool stopSent;
  {
    std::lock_guard<std::mutex> g(mtx_);
    stopSent = stopSent_;
  }
  if (active_.load() && !stopSent) (void)Close();
  {
    std::unique_lock<std::mutex> lk(stopMtx_);
    // A writer that outlasted Close's limit (a slow relay, a slow disk)
    // still writes what was queued before the stop, to these outputs, for
    // a while more.
    stopCv_.wait_for(lk, limits_.abandonTimeout, [&] { return !active_.load(); });
    if (active_.load()) {
      // Abandoned: whatever it still has goes nowhere; its outputs stay
      // open under it, and it closes them and frees the logger as it ends.
      abandoned_.store(true);
      orphan_ = true;
      writer_.detach();
      return true;
    }
  }
  writer_.join();
  return false;
}

fileLogger::~fileLogger() {
  // The writer has ended, or is the thread running this as it ends.
  waitCompression();
  for (int& fd : fds_) {
    if (fd >= 0 && fd != kStdout) ::close(fd);
    fd = -1;
  }
}

platform::Result<std::shared_ptr<Logger>> GetLogger(std::string_view dir) {
  auto l = fileLogger::newFileLogger(dir);
  if (!l) return platform::Fail(l.error());
  if (!(*l)->Running()) {
    (*l)->Close();
    return platform::Fail(ErrNewLoggerFailed);
  }
  return std::shared_ptr<Logger>(*l);
}

// ---- callers' side ----

platform::Error fileLogger::throwEntry(logEntry&& e) {
  std::lock_guard<std::mutex> g(mtx_);
  // After the stop nothing more is written, also while the writer is still
  // busy with what came before it.
  if (!active_.load() || stopSent_) return ErrLoggerClosed;
  // Waiting for room happens with the mutex held, so records keep the
  // order in which callers got the mutex. A Close that gave up on the
  // writer shuts the queue and so ends the wait.
  if (!queue_.push(std::move(e))) return ErrLoggerClosed;
  return nullptr;
}

platform::Error fileLogger::backtrackAndLog(int cls, std::string msg, uint32_t id, std::vector<KV> params,
                                            std::string_view loc, const std::source_location& caller) {
  logEntry e;
  e.Class = cls;
  e.TS = Stamp::Now();
  e.Entry = std::move(msg);
  e.ID = id;
  if (!params.empty()) e.Structured = SDElement{"tn@1", std::move(params)};
  if (!loc.empty()) {
    e.Loc = std::string(loc);
  } else {
    e.hasCaller = true;
    e.callerFile = caller.file_name();
    e.callerLine = caller.line();
  }
  if (logLevel_.load() == OFF) return nullptr;
  return throwEntry(std::move(e));
}

platform::Error fileLogger::logCall(int cls, uint32_t id, std::string_view msg, std::span<const LogArg> args,
                                    const std::source_location& caller) {
  StructuredCall call = formatStructured(msg, args);
  return backtrackAndLog(cls, std::move(call.message), id, std::move(call.params), {}, caller);
}

platform::Error fileLogger::Error(MessageId id, std::string_view msg, std::span<const LogArg> args) {
  if (logLevel_.load() < ERROR) return nullptr;
  return logCall(kClassError, id.id, msg, args, id.loc);
}

platform::Error fileLogger::ErrorF(Message msg, std::span<const LogArg> args) {
  if (logLevel_.load() < ERROR) return nullptr;
  return logCall(kClassError, 0, msg.text, args, msg.loc);
}

platform::Error fileLogger::Warn(MessageId id, std::string_view msg, std::span<const LogArg> args) {
  if (logLevel_.load() < WARN) return nullptr;
  return logCall(kClassWarn, id.id, msg, args, id.loc);
}

platform::Error fileLogger::WarnF(Message msg, std::span<const LogArg> args) {
  if (logLevel_.load() < WARN) return nullptr;
  return logCall(kClassWarn, 0, msg.text, args, msg.loc);
}

platform::Error fileLogger::Info(MessageId id, std::string_view msg, std::span<const LogArg> args) {
  if (logLevel_.load() < INFO) return nullptr;
  return logCall(kClassInfo, id.id, msg, args, id.loc);
}

platform::Error fileLogger::InfoF(Message msg, std::span<const LogArg> args) {
  if (logLevel_.load() < INFO) return nullptr;
  return logCall(kClassInfo, 0, msg.text, args, msg.loc);
}

platform::Error fileLogger::Access(std::vector<KV> kvs) {
  if (!accessEnabled_.load()) return nullptr;
  logEntry e;
  e.Class = kClassAccess;
  e.TS = Stamp::Now();
  e.Structured = SDElement{"tn@1", std::move(kvs)};
  return throwEntry(std::move(e));
}

platform::Error fileLogger::AccessRaw(std::string_view text) {
  if (!accessEnabled_.load()) return nullptr;
  logEntry e;
  e.Class = kClassAccess;
  e.TS = Stamp::Now();
  e.Entry = std::string(text);
  return throwEntry(std::move(e));
}

platform::Error fileLogger::Rotate() {
  logEntry e;
  e.Class = kClassRotate;
  return throwEntry(std::move(e));
}

platform::Error fileLogger::AddRelay(std::shared_ptr<LogRelay> relay) {
  if (!relay) return ErrInvalidRelay;
  std::lock_guard<std::mutex> g(mtx_);
  // The writer reads the list without the mutex: publish a whole new list.
  auto next = std::make_shared<std::vector<std::shared_ptr<LogRelay>>>(*relays_.load());
  next->push_back(std::move(relay));
  relays_.store(std::move(next));
  return nullptr;
}

platform::Error fileLogger::SetLogLevel(LogLevelId level) {
  if (level.v < OFF.v || level.v > INFO.v) return ErrInvalidLevel;
  logLevel_.store(level);
  return nullptr;
}

platform::Error fileLogger::SetLogLevelText(std::string_view text) {
  auto l = levelText(text);
  if (!l) return l.error();
  logLevel_.store(*l);
  return nullptr;
}

platform::Error fileLogger::SetMaxFiles(int n) {
  if (n < 0) return ErrInvalidMaxFiles;
  maxFiles_.store(n);
  return nullptr;
}

void fileLogger::setOutputFd(int kind, int fd) {
  std::lock_guard<std::mutex> g(outMtx_);
  if (fds_[kind] >= 0 && fds_[kind] != kStdout) ::close(fds_[kind]);
  fds_[kind] = fd;
  closed_[kind] = false;
}

platform::Error fileLogger::EnableAccessLog() {
  std::lock_guard<std::mutex> sw(switchMtx_);
  if (accessEnabled_.load()) return nullptr;
  if (!fileOutput_) {
    // Without a directory every kind goes to standard output.
    setOutputFd(3, kStdout);
  } else {
    auto fd = openExistingLog(path(kKindFiles[3]));
    if (!fd) {
      setOutputFd(3, -1);
      return fd.error();
    }
    setOutputFd(3, *fd);
  }
  accessEnabled_.store(true);
  logEntry e;
  e.Class = kClassReread;
  (void)throwEntry(std::move(e));
  return nullptr;
}

platform::Error fileLogger::DisableAccessLog() {
  std::lock_guard<std::mutex> sw(switchMtx_);
  if (!accessEnabled_.load()) return nullptr;
  auto fd = openExistingLog("/dev/null");
  if (!fd) {
    setOutputFd(3, -1);
    return fd.error();
  }
  setOutputFd(3, *fd);
  accessEnabled_.store(false);
  logEntry e;
  e.Class = kClassReread;
  (void)throwEntry(std::move(e));
  return nullptr;
}

platform::Error fileLogger::DisableAccessLogRelays() {
  accessFileOnly_.store(true);
  return nullptr;
}

bool fileLogger::queueStop(bool fromWriter) {
  if (stopSent_) return true;
  logEntry stop;
  stop.Class = kClassStop;
  if (fromWriter) {
    queue_.pushControl(std::move(stop));
  } else if (!queue_.push(std::move(stop))) {
    return false;
  }
  stopSent_ = true;
  return true;
}

platform::Error fileLogger::Close() {
  // Bounded whatever the writer does. A writer that takes no more records
  // leaves callers waiting for room, one of them holding the mutex: from
  // the limit on no wait for room goes on, so the mutex comes, and when the
  // stop record finds no room either the queue is shut, which refuses what
  // is offered from then on and stops the writer after what is queued, if
  // it ever gets on.
  const auto until = entryQueue::clock::now() + limits_.stopTimeout;
  queue_.giveUpAt(until);
  std::lock_guard<std::mutex> g(mtx_);
  if (!active_.load()) return ErrNotRunning;
  if (!queueStop(false)) {
    queue_.shut();
    return ErrStopTimeout;
  }
  {
    // The writer's stop wakes the wait early.
    std::unique_lock<std::mutex> lk(stopMtx_);
    stopCv_.wait_until(lk, until, [&] { return !active_.load(); });
  }
  if (active_.load()) return ErrStopTimeout;
  if (writer_.joinable()) writer_.join();
  if (!fileOutput_) return nullptr;
  platform::Error result;
  for (int k = 0; k < 3; k++) {
    platform::Error err;
    std::lock_guard<std::mutex> og(outMtx_);
    if (fds_[k] < 0) {
      err = closed_[k] ? platform::Errorf("close %s: file already closed", path(kKindFiles[k])) : ErrInvalid;
    } else if (::close(fds_[k]) != 0) {
      err = platform::SysErr("close", path(kKindFiles[k]), errno);
    }
    fds_[k] = -1;
    result = k == 0 ? err : join(result, err);
  }
  return result;
}

// ---- writer thread ----

void fileLogger::routine() {
  // The counts start at the sizes of the files already there.
  reread();
  unforcedRotate();
  std::vector<logEntry> batch;
  batch.reserve(kMaxBatch);
  for (;;) {
    batch.clear();
    queue_.popBatch(batch, kMaxBatch);
    // The names are read when the lines are encoded.
    encHost_ = hostname();
    encApp_ = appname();
    for (const logEntry& e : batch) {
      switch (e.Class) {
        case kClassInfo:
        case kClassWarn:
        case kClassError:
        case kClassAccess: {
          stage(e, true);
          const int k = kindOfClass(e.Class);
          bool full = false;
          for (int s = 0; s < 4; s++) full = full || bufs_[s].size() >= kFlushBytes;
          if (predicted_[k] > limits_.maxFileSize || full) {
            flush();
            unforcedRotate();
          }
          break;
        }
        case kClassStop: {
          flush();
          unforcedRotate();
          waitCompression();
          bool orphan;
          {
            std::lock_guard<std::mutex> lk(stopMtx_);
            active_.store(false);
            orphan = orphan_;
          }
          stopCv_.notify_all();
          // Left to free the logger (see release): the last thing it does.
          if (orphan) delete this;
          return;
        }
        case kClassRotate:
          flush();
          unforcedRotate();
          forcedRotate();
          unforcedRotate();
          break;
        case kClassReread:
          flush();
          unforcedRotate();
          reread();
          unforcedRotate();
          break;
        default:
          break;
      }
    }
    flush();
    unforcedRotate();
  }
}

void fileLogger::stage(const logEntry& e, bool count) {
  const int kind = kindOfClass(e.Class);
  const int slot = fileOutput_ ? kind : 0;  // standard output keeps one order
  std::string& buf = bufs_[slot];
  const std::size_t off = buf.size();
  const LineNames names{encHost_ ? std::string_view(*encHost_) : std::string_view(),
                        encApp_ ? std::string_view(*encApp_) : std::string_view()};
  encodeLine(buf, e, names, stamps_);
  const std::size_t len = buf.size() - off;
  buf += '\n';
  const bool relay = e.Class != kClassAccess || !accessFileOnly_.load();
  staged_.push_back(staged{kind, slot, off, len, relay, count, e.TS, 0});
  if (count) predicted_[kind] += static_cast<int64_t>(len + 1);
}

void fileLogger::writeSlot(int slot) {
  std::string& buf = bufs_[slot];
  const int fd = fds_[slot];
  std::size_t pos = 0;
  const std::size_t end = buf.size();
  for (std::size_t i = 0; i < staged_.size(); i++) {
    staged& s = staged_[i];
    if (s.slot != slot) continue;
    if (fd < 0) {
      s.outcome = 0;
      continue;
    }
    if (pos > s.off) {
      // Already written by an earlier write call.
      s.outcome = 2;
      continue;
    }
    pos = s.off;
    // Write from this record to the end of the buffer; records wholly
    // covered are done, a failure is charged to the record it hits. An
    // abandoned writer stops short.
    while (pos < end && !abandoned_.load()) {
      const ssize_t n = ::write(fd, buf.data() + pos, end - pos);
      if (n > 0) {
        pos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (pos >= end) {
      s.outcome = 2;
      continue;
    }
    // A failure at `pos`: find its record. Records before it are whole.
    std::size_t j = i;
    for (;; j++) {
      staged& t = staged_[j];
      if (t.slot != slot) continue;
      if (pos >= t.off + t.len + 1) {
        t.outcome = 2;
        continue;
      }
      t.outcome = pos >= t.off + t.len ? 1 : 0;
      pos = t.off + t.len + 1;  // the next record is tried on its own
      break;
    }
    i = j;
  }
}

void fileLogger::flush() {
  if (staged_.empty()) return;
  {
    std::lock_guard<std::mutex> g(outMtx_);
    for (int s = 0; s < 4; s++) {
      if (!bufs_[s].empty() && !abandoned_.load()) writeSlot(s);
    }
  }
  if (abandoned_.load()) {
    // What an abandoned writer still has goes nowhere, as into /dev/null.
    staged_.clear();
    for (auto& b : bufs_) b.clear();
    return;
  }
  for (const staged& s : staged_) {
    if (!s.count) continue;
    if (s.outcome == 2) {
      counts_[s.kind] += static_cast<int64_t>(s.len + 1);
    } else if (s.outcome == 1) {
      counts_[s.kind] += static_cast<int64_t>(s.len);
    }
  }
  auto relays = relays_.load();
  if (relays && !relays->empty()) {
    for (const staged& s : staged_) {
      if (s.outcome != 2 || !s.relay) continue;
      const std::string_view line(bufs_[s.slot].data() + s.off, s.len);
      const platform::Time ts = s.ts.zero ? platform::Time() : platform::Time::Unix(s.ts.sec, s.ts.nsec, local_);
      for (const auto& r : *relays) {
        // The first failing relay ends this line's pass.
        if (r->WriteLog(ts, line)) break;
      }
    }
  }
  staged_.clear();
  for (auto& b : bufs_) {
    b.clear();
    if (b.capacity() > 4 * kFlushBytes) b.shrink_to_fit();
  }
  for (int k = 0; k < 4; k++) predicted_[k] = counts_[k];
}

void fileLogger::reread() {
  std::lock_guard<std::mutex> g(outMtx_);
  for (int k = 0; k < 4; k++) {
    if (fds_[k] < 0) continue;
    struct stat st;
    if (::fstat(fds_[k], &st) == 0) counts_[k] = static_cast<int64_t>(st.st_size);
    predicted_[k] = counts_[k];
  }
}

void fileLogger::unforcedRotate() {
  if (!fileOutput_ || abandoned_.load()) return;
  static const char* const texts[4] = {
      "failed to rotate error file: %w",
      "failed to rotate warn file: %w",
      "failed to rotate info file: %w",
      "failed to rotate access file: %w",
  };
  for (int k = 0; k < 4; k++) {
    if (counts_[k] <= limits_.maxFileSize) continue;
    if (auto err = rotateFileType(k)) logRotateError(platform::Errorf(texts[k], err));
    counts_[k] = 0;
    predicted_[k] = 0;
  }
}

void fileLogger::forcedRotate() {
  if (!fileOutput_ || abandoned_.load()) return;
  platform::Error joined;
  for (int k = 0; k < 4; k++) {
    if (auto err = rotateFileType(k)) joined = joined ? platform::Errorf("%v : %v", joined, err) : err;
  }
  if (joined) logRotateError(platform::Errorf("forced file rotate error %w", joined));
  for (int k = 0; k < 4; k++) counts_[k] = predicted_[k] = 0;
}

void fileLogger::logRotateError(const platform::Error& err) {
  // Written at once, whatever the level, and not counted.
  logEntry e;
  e.Class = kClassError;
  e.Entry = err.Message();
  e.ID = kRotateErrorID;
  encHost_ = hostname();
  encApp_ = appname();
  stage(e, false);
  flush();
}

}  // namespace tarnisol::logging
