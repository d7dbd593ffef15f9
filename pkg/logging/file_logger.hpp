// The file logger and the dropping logger. Internal to the logging
// component; users hold them as a Logger.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logging/logging.hpp"
#include "pkg/logging/record.hpp"

namespace tarnisol::logging {

// What both loggers share: the host and application names.
class loggerBase : public Logger {
 public:
  loggerBase();
  std::vector<std::string> AvailableLevels() override;
  platform::Error SetAppname(std::string_view name) override;
  platform::Error SetHostname(std::string_view name) override;

  std::shared_ptr<const std::string> hostname() const { return hostname_.load(); }
  std::shared_ptr<const std::string> appname() const { return appname_.load(); }

 private:
  std::atomic<std::shared_ptr<const std::string>> hostname_;
  std::atomic<std::shared_ptr<const std::string>> appname_;
};

// The logger of NilLogger: accepts everything, writes nothing.
class nilLogger final : public loggerBase {
 public:
  using Logger::Error;
  using Logger::ErrorF;
  using Logger::Info;
  using Logger::InfoF;
  using Logger::Warn;
  using Logger::WarnF;

  platform::Error Access(std::vector<KV>) override { return nullptr; }
  platform::Error AccessRaw(std::string_view) override { return nullptr; }
  platform::Error AddRelay(std::shared_ptr<LogRelay> relay) override;
  platform::Error Close() override;
  platform::Error DisableAccessLog() override;
  platform::Error DisableAccessLogRelays() override;
  platform::Error EnableAccessLog() override;
  platform::Error Error(MessageId, std::string_view, std::span<const LogArg>) override { return nullptr; }
  platform::Error ErrorF(Message, std::span<const LogArg>) override { return nullptr; }
  LogLevelId GetLogLevel() override { return logLevel_.load(); }
  platform::Error Info(MessageId, std::string_view, std::span<const LogArg>) override { return nullptr; }
  platform::Error InfoF(Message, std::span<const LogArg>) override { return nullptr; }
  platform::Error Rotate() override { return nullptr; }
  bool Running() override { return active_.load(); }
  platform::Error SetLogLevel(LogLevelId level) override;
  platform::Error SetLogLevelText(std::string_view text) override;
  platform::Error SetMaxFiles(int) override { return nullptr; }
  platform::Error Warn(MessageId, std::string_view, std::span<const LogArg>) override { return nullptr; }
  platform::Error WarnF(Message, std::span<const LogArg>) override { return nullptr; }

  bool accessEnabled() const { return accessEnabled_.load(); }
  bool AccessEnabled() override { return accessEnabled(); }
  bool accessFileOnly() const { return accessFileOnly_.load(); }
  std::size_t relayCount();

 protected:
  platform::Error backtrackAndLog(int, std::string, uint32_t, std::vector<KV>, std::string_view,
                                  const std::source_location&) override {
    return nullptr;
  }

 private:
  std::atomic<bool> active_{true};
  std::atomic<LogLevelId> logLevel_{OFF};
  std::atomic<bool> accessEnabled_{false};
  std::atomic<bool> accessFileOnly_{false};
  std::mutex mtx_;
  std::vector<std::shared_ptr<LogRelay>> relays_;
};

// The bounded queue between callers and the writer: callers wait for room,
// the writer takes records in batches.
class entryQueue {
 public:
  using clock = std::chrono::steady_clock;

  explicit entryQueue(std::size_t capacity);
  // Waits while the queue is full; false when the record was not queued:
  // the queue was shut, or the time set by giveUpAt came first.
  bool push(logEntry&& e);
  // From `at` on no push waits for room any longer.
  void giveUpAt(clock::time_point at);
  // Never waits: a control record from the writer's own thread, which
  // cannot wait for itself to make room, goes in beyond the capacity.
  void pushControl(logEntry&& e);
  // Takes nothing more: callers waiting for room return at once, and the
  // writer, once it has taken what is queued, gets a stop record.
  void shut();
  // Waits for at least one record, then moves up to `max` into `out`.
  void popBatch(std::vector<logEntry>& out, std::size_t max);
  std::size_t capacity() const { return cap_; }

 private:
  void put(logEntry&& e);

  std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<logEntry> ring_;
  std::size_t head_ = 0, count_ = 0;
  const std::size_t cap_;
  bool shut_ = false;
  clock::time_point giveUp_ = clock::time_point::max();
  bool consumerWaiting_ = false;  // lingering after a batch
  bool consumerAsleep_ = false;   // waiting for the next record, untimed
  int producersWaiting_ = 0;
};

// Settings of a file logger that tests may change.
struct fileLoggerLimits {
  std::size_t queueCapacity = 250000;
  int64_t maxFileSize = 16 * 1024 * 1024;  // a kind rotates above this
  // How long Close waits for the writer to finish what is queued.
  std::chrono::milliseconds stopTimeout{5000};
  // How long the logger's last owner then waits for a writer still running
  // (past Close's limit: a slow relay, a slow disk) before it abandons it.
  std::chrono::milliseconds abandonTimeout{5000};
};

// The kinds of file, in the order the writer checks them.
enum class fileKind : int { Error = 0, Warn = 1, Info = 2, Access = 3 };
inline constexpr const char* kKindFiles[4] = {"error.log", "warn.log", "info.log", "access.log"};

class fileLogger final : public loggerBase {
 public:
  using Logger::Error;
  using Logger::ErrorF;
  using Logger::Info;
  using Logger::InfoF;
  using Logger::Warn;
  using Logger::WarnF;

  // Opens the outputs and starts the writer. When the last reference goes,
  // the writer is stopped (see release).
  static platform::Result<std::shared_ptr<fileLogger>> newFileLogger(std::string_view dir,
                                                                     fileLoggerLimits limits = {});
  ~fileLogger() override;
  fileLogger(const fileLogger&) = delete;
  fileLogger& operator=(const fileLogger&) = delete;

  platform::Error Access(std::vector<KV> kvs) override;
  platform::Error AccessRaw(std::string_view text) override;
  platform::Error AddRelay(std::shared_ptr<LogRelay> relay) override;
  platform::Error Close() override;
  platform::Error DisableAccessLog() override;
  platform::Error DisableAccessLogRelays() override;
  platform::Error EnableAccessLog() override;
  platform::Error Error(MessageId id, std::string_view msg, std::span<const LogArg> args) override;
  platform::Error ErrorF(Message msg, std::span<const LogArg> args) override;
  LogLevelId GetLogLevel() override { return logLevel_.load(); }
  platform::Error Info(MessageId id, std::string_view msg, std::span<const LogArg> args) override;
  platform::Error InfoF(Message msg, std::span<const LogArg> args) override;
  platform::Error Rotate() override;
  bool Running() override { return active_.load(); }
  platform::Error SetLogLevel(LogLevelId level) override;
  platform::Error SetLogLevelText(std::string_view text) override;
  platform::Error SetMaxFiles(int n) override;
  platform::Error Warn(MessageId id, std::string_view msg, std::span<const LogArg> args) override;
  platform::Error WarnF(Message msg, std::span<const LogArg> args) override;

  bool accessEnabled() const { return accessEnabled_.load(); }
  bool AccessEnabled() override { return accessEnabled(); }

 protected:
  platform::Error backtrackAndLog(int cls, std::string msg, uint32_t id, std::vector<KV> params,
                                  std::string_view loc, const std::source_location& caller) override;

 private:
  struct ctorKey {};

 public:
  fileLogger(ctorKey, std::string dir, fileLoggerLimits limits);

 private:
  // One staged line of the writer.
  struct staged {
    int kind;          // fileKind
    int slot;          // output buffer
    std::size_t off;   // in the slot's buffer
    std::size_t len;   // without the line feed
    bool relay;        // fed to the relays when written whole
    bool count;        // added to the kind's count
    Stamp ts;
    uint8_t outcome;   // 0 nothing written, 1 line without line feed, 2 whole
  };

  // The deleter of every file logger. It stops the writer (Close, then up
  // to abandonTimeout more) and frees the logger, or leaves that to a
  // writer that cannot be waited for: one that runs this very call (a relay
  // that held the last reference) finishes what is queued first; one still
  // running past both limits is abandoned, its lines from then on going
  // nowhere, as into /dev/null. Either way the descriptors are closed only
  // by the writer's end, never under it.
  static void release(fileLogger* l);
  // True when the writer has been left to free the logger itself.
  bool letWriterGo();

  platform::Error logCall(int cls, uint32_t id, std::string_view msg, std::span<const LogArg> args,
                          const std::source_location& caller);
  platform::Error throwEntry(logEntry&& e);
  // Queues the stop record once (under mtx_): from the writer's own thread
  // beyond the queue's capacity, else waiting for room as a record does;
  // false when it was not queued.
  bool queueStop(bool fromWriter);

  // ---- writer thread ----
  void routine();
  void stage(const logEntry& e, bool count);
  void flush();
  void writeSlot(int slot);
  void reread();
  void unforcedRotate();
  void forcedRotate();
  void logRotateError(const platform::Error& err);

 public:
  // Rotates one kind (writer thread; tests call it on a stopped logger).
  platform::Error rotateFileType(int kind);
  // Waits for the compression started by the last rotation.
  void waitCompression();
  int64_t count(int kind) const { return counts_[kind]; }

 private:
  std::string path(std::string_view name) const { return baseDir_ + "/" + std::string(name); }
  void setOutputFd(int kind, int fd);

  const fileLoggerLimits limits_;
  const std::string baseDir_;
  const bool fileOutput_;

  std::atomic<bool> active_{false};
  entryQueue queue_;
  std::mutex mtx_;  // hand-off, relay list, Close
  std::mutex stopMtx_;
  std::condition_variable stopCv_;  // the writer has stopped
  bool orphan_ = false;             // under stopMtx_: the writer frees the logger as it ends
  std::atomic<bool> abandoned_{false};  // the writer's lines go nowhere

  std::atomic<LogLevelId> logLevel_{INFO};
  std::atomic<bool> accessEnabled_{false};
  std::atomic<bool> accessFileOnly_{false};
  std::atomic<int> maxFiles_{0};
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<LogRelay>>>> relays_;

  // The outputs; the writer and the access switch change them under outMtx_,
  // and the writer writes under it, so an output is never closed mid-write.
  std::mutex outMtx_;
  int fds_[4] = {-1, -1, -1, -1};
  // Without an fd: closed by a failed rotation (true) or missing (false).
  bool closed_[4] = {false, false, false, false};
  std::mutex switchMtx_;  // one access switch at a time

  // The writer owns nothing of its own: it uses this object's outputs and
  // buffers until it returns, so the object is never destroyed before it
  // has (see release).
  std::thread writer_;
  bool stopSent_ = false;  // under mtx_

  // Writer-only state.
  int64_t counts_[4] = {0, 0, 0, 0};
  int64_t predicted_[4] = {0, 0, 0, 0};
  std::string bufs_[4];
  std::vector<staged> staged_;
  StampFormatter stamps_;
  std::string lineScratch_;
  platform::LocationPtr local_;
  std::shared_ptr<const std::string> encHost_, encApp_;

  // The compression of rotated copies runs beside the writer; the next
  // rotation and the stop wait for it.
  std::thread gz_;
};

// Compresses path into path + ".gz" at level 9 and removes path; on failure
// path stays as it was and no ".gz" is left. "output file exists" when the
// ".gz" is already there; "not a regular file" for a FIFO, a directory, a
// device or a link, which are neither waited on nor followed.
platform::Error gzipFile(const std::string& path);
// Which file a name was found to hold.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};
// The same for the file `expected` names only: another file put at the
// path since is left alone.
platform::Error gzipCopyOf(const std::string& path, const fileIdentity* expected);

// The number of a log file name: 0 for "x.log", n for "x.log.n", with the
// flag set for a ".gz" name; "Invalid File" or the number's parse error.
struct postfixId {
  uint32_t id = 0;
  bool gzipped = false;
};
platform::Result<postfixId> getFilePostfixId(std::string_view name);

// One file of a kind found in the directory.
struct logFileId {
  std::string OrigName;
  uint32_t ID = 0;
  bool GZipped = false;
  // Not a regular file (a directory, a link, a FIFO): no copy of ours. It
  // keeps its name and number; the copies move past it.
  bool Odd = false;
  // Set for a regular file: which one (the live file is moved whatever it
  // is, but only a regular file is compressed, and only that one).
  std::optional<fileIdentity> Regular;
  // "%d" or "%d.gz".
  std::string Ext() const;
};

// Sorts by number, highest first, and renumbers: a file whose number is one
// more than the next file's (old) number moves up, as the last file does
// from 0; a file that moves goes to the next number that no odd entry
// holds (one up, unless that is taken).
void setNewIDs(std::vector<logFileId>& files);

extern const platform::Error ErrOutputExists;  // "output file exists"
extern const platform::Error ErrInvalidFile;   // "Invalid File"

}  // namespace tarnisol::logging
