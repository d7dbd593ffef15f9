// The structured leveled logger of the ingest framework. One Logger turns
// each record (time, level, caller location, message, pairs) into one line,
// RFC 5424 by default or raw after EnableRawMode, and hands it to its
// writers (line + "\n" in one write), relays (a copy of the line) and level
// relays (level, time, line, rendered message).
//
//   auto lg = log::NewFile("/var/log/ingester.log");
//   (*lg)->Info("connected", {log::KV("indexer", addr)});
//   (*lg)->Warnf("queue %d%% full", pct);
//
// Threads: one mutex per logger is held for the whole hand-off of a line to
// all outputs and by every operation on the output lists. The time is taken
// before it, so outputs may see lines out of time order. A writer or relay
// must not log through the logger that feeds it: the mutex is not
// re-entrant and the call would wait for itself. A slow output (a relay that
// waits for room in a queue, say) delays every thread logging through the
// logger. The level and raw switch are atomics read without the mutex; the
// names are not guarded: set them before the logger is shared.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/log/lines.hpp"
#include "ingest/log/param.hpp"
#include "ingest/log/writer.hpp"
#include "ingest/logger.hpp"
#include "platform/error.hpp"
#include "platform/slog.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::log {

// Fixed errors, compared by identity.
extern const platform::Error ErrNotOpen;        // "Logger is not open"
extern const platform::Error ErrInvalidWriter;  // "Invalid writer, is nil"
extern const platform::Error ErrNilRelay;       // "Nil relay"

// Every write reports its full length; Close never fails.
class discardCloser final : public WriteCloser {
 public:
  platform::io::IOResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  platform::Error Close() override { return {}; }
};

// A descriptor that writes on several threads share with a Close on
// another (clones of a logger share their writers, each clone under its own
// mutex): Close takes it out of use and waits for the writes already under
// way before it closes it, so no write ever reaches a closed number, or the
// file that was given that number next.
class sharedFd {
 public:
  explicit sharedFd(int fd) : fd_(fd) {}
  // Runs f(fd) while the descriptor cannot be closed; false, without
  // running f, once it has been taken.
  template <class F>
  bool use(F&& f) {
    users_.fetch_add(1);
    const int fd = fd_.load();
    if (fd >= 0) f(fd);
    if (users_.fetch_sub(1) == 1 && fd_.load() < 0) users_.notify_all();
    return fd >= 0;
  }
  // The descriptor, no longer in use by anyone (-1 when it was taken
  // before): new uses fail from here on, those under way are waited for.
  int take() {
    const int fd = fd_.exchange(-1);
    if (fd < 0) return -1;
    for (int n; (n = users_.load()) != 0;) users_.wait(n);
    return fd;
  }

 private:
  std::atomic<int> fd_;
  std::atomic<int> users_{0};
};

// Writes to one file descriptor, one write call per line and no buffer of
// its own, so nothing waits in memory when the process ends.
class fileWriter final : public WriteCloser {
 public:
  explicit fileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileWriter() override;
  platform::io::IOResult Write(std::span<const uint8_t> p) override;
  platform::Error Close() override;

 private:
  sharedFd fd_;
  std::string path_;
};

// The UDP writer: every write is one datagram to the address resolved when it
// was made, from a socket bound to an ephemeral port of all local addresses.
// A write of a lone line feed reports one byte and sends nothing.
class udpRelay final : public WriteCloser {
 public:
  udpRelay(int fd, const void* addr, unsigned addrLen);
  ~udpRelay() override;
  platform::io::IOResult Write(std::span<const uint8_t> p) override;
  // "not open" without a socket (also after a first Close).
  platform::Error Close() override;

 private:
  sharedFd fd_;
  unsigned char addr_[128];
  unsigned addrLen_;
};

// The UDP writer for "host:port".
platform::Result<std::shared_ptr<udpRelay>> NewUdpRelay(std::string_view address);

class KVLogger;

// A logger is also a writer itself (Write passes bytes to its writers) and
// the handler of the logging facade.
class Logger : public ingest::Logger,
               public platform::slog::Handler,
               public WriteCloser,
               public std::enable_shared_from_this<Logger> {
 public:
  // Use the constructors below; the logger is closed and without outputs.
  Logger() = default;

  // ---- names ----
  std::string Hostname() override { return metadata.hostname; }
  std::string Appname() override { return metadata.appname; }
  // A non-empty name must pass checkName and is stored as given; an empty
  // one takes the system's host name (first 255 bytes; empty when unknown).
  platform::Error SetHostname(std::string_view name);
  // A non-empty name must pass checkName and is stored cut to 48 bytes; an
  // empty one clears the name.
  platform::Error SetAppname(std::string_view name);

  // ---- level ----
  platform::Error SetLevel(Level l);
  platform::Error SetLevelString(std::string_view text);
  // OFF when the logger is not open.
  Level GetLevel();

  // ---- outputs ----
  platform::Error AddWriter(std::shared_ptr<WriteCloser> w);
  platform::Error AddRelay(std::shared_ptr<Relay> r);
  platform::Error AddLevelRelay(std::shared_ptr<LevelRelay> r);
  // Removes every entry that is this writer (not closed); none found is no
  // failure.
  platform::Error DeleteWriter(const platform::io::Writer* w);
  platform::Error DeleteWriter(const std::shared_ptr<WriteCloser>& w) { return DeleteWriter(w.get()); }
  platform::Error DeleteRelay(const Relay* r);
  platform::Error DeleteRelay(const std::shared_ptr<Relay>& r) { return DeleteRelay(r.get()); }
  // A new logger sharing this one's outputs, level, open state, raw switch
  // and names; a non-empty argument replaces that name as given.
  std::shared_ptr<Logger> Clone(std::string_view hostname, std::string_view appname);
  // Closes every writer, then every level relay (never relays); the last
  // failure wins. The logger stays closed.
  platform::Error Close() override;
  void EnableRawMode() { raw.store(true, std::memory_order_relaxed); }
  bool RawMode() const { return raw.load(std::memory_order_relaxed); }
  // The bytes, unchanged, to every writer; relays get nothing.
  platform::io::IOResult Write(std::span<const uint8_t> p) override;

  // ---- logging ----
  platform::Error Debug(Message msg, Params params = {});
  platform::Error Info(Message msg, Params params = {}) override;
  platform::Error Warn(Message msg, Params params = {}) override;
  platform::Error Error(Message msg, Params params = {}) override;
  platform::Error Critical(Message msg, Params params = {});
  platform::Error DebugWithDepth(int depth, Message msg, Params params = {});
  platform::Error InfoWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error WarnWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error ErrorWithDepth(int depth, Message msg, Params params = {}) override;
  platform::Error CriticalWithDepth(int depth, Message msg, Params params = {});

  platform::Error Debugf(Message format, FmtArgs args);
  platform::Error Infof(Message format, FmtArgs args) override;
  platform::Error Warnf(Message format, FmtArgs args) override;
  platform::Error Errorf(Message format, FmtArgs args) override;
  platform::Error Criticalf(Message format, FmtArgs args);
  platform::Error DebugfWithDepth(int depth, Message format, FmtArgs args);
  platform::Error InfofWithDepth(int depth, Message format, FmtArgs args) override;
  platform::Error WarnfWithDepth(int depth, Message format, FmtArgs args) override;
  platform::Error ErrorfWithDepth(int depth, Message format, FmtArgs args) override;
  platform::Error CriticalfWithDepthf(int depth, Message format, FmtArgs args);

  // Write a FATAL record (nothing at OFF), then end the process at once with
  // the code (-1: status 255), closing nothing.
  [[noreturn]] void Fatal(Message msg, Params params = {});
  [[noreturn]] void FatalCode(int code, Message msg, Params params = {});
  [[noreturn]] void Fatalf(Message format, FmtArgs args);
  [[noreturn]] void FatalfCode(int code, Message format, FmtArgs args);

  using ingest::Logger::Errorf;
  using ingest::Logger::ErrorfWithDepth;
  using ingest::Logger::Infof;
  using ingest::Logger::InfofWithDepth;
  using ingest::Logger::Warnf;
  using ingest::Logger::WarnfWithDepth;
  // The formatted operations with their operands as written.
#define TARNISOL_LOG_ARGS                                                                   \
  const platform::fmt_detail::Arg list_[sizeof...(A) + 1] = {platform::fmt_detail::MakeArg(a)...}; \
  const FmtArgs args_{{list_, sizeof...(A)}}
  template <class... A>
  platform::Error Debugf(Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    return Debugf(format, args_);
  }
  template <class... A>
  platform::Error Criticalf(Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    return Criticalf(format, args_);
  }
  template <class... A>
  platform::Error DebugfWithDepth(int depth, Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    return DebugfWithDepth(depth, format, args_);
  }
  template <class... A>
  platform::Error CriticalfWithDepthf(int depth, Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    return CriticalfWithDepthf(depth, format, args_);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    Fatalf(format, args_);
  }
  template <class... A>
  [[noreturn]] void FatalfCode(int code, Message format, const A&... a) {
    TARNISOL_LOG_ARGS;
    FatalfCode(code, format, args_);
  }
#undef TARNISOL_LOG_ARGS

  // ---- the logging facade's handler ----
  bool Enabled(const platform::Context& ctx, platform::slog::Level level) override;
  platform::Error Handle(const platform::Context& ctx, const platform::slog::Record& r) override;
  std::shared_ptr<platform::slog::Handler> WithAttrs(std::vector<platform::slog::Attr> attrs) override;
  std::shared_ptr<platform::slog::Handler> WithGroup(std::string name) override;
  // A plain line logger writing through this logger at the facade level of
  // the logger's level now (OFF -10, DEBUG -4, INFO 0, WARN 4, ERROR 8,
  // CRITICAL 9, FATAL 10, anything else 0).
  std::shared_ptr<platform::slog::LineLogger> StandardLogger();

  // Where records take their time from (tests); null, the default, is the
  // wall clock in the local zone.
  void SetTimeSource(std::shared_ptr<platform::TimeSource> t) { time_ = std::move(t); }

  // Where a record comes from: the location carried by its message at a
  // depth, or the whole path of a facade record's code address.
  struct CallSite {
    std::source_location loc;
    int depth = kCallerDepth;
    bool full = false;
  };
  // Emits one record: the level gate, then the line to every output.
  platform::Error emit(Level lvl, const CallSite& site, std::string_view msg, Params params);

 private:
  friend class KVLogger;
  friend std::shared_ptr<Logger> newLogger(std::shared_ptr<WriteCloser> w);

  struct Metadata {
    std::string hostname;
    std::string appname;
  };

  bool gate(Level lvl) const {
    const int32_t cur = lvl_.load(std::memory_order_relaxed);
    return cur != OFF.v && lvl.v >= cur;
  }
  bool openLocked() const { return hot && (!wtrs.empty() || !rls.empty() || !lrls.empty()); }
  platform::Error structured(Level lvl, int depth, const Message& msg, Params params);
  platform::Error formatted(Level lvl, int depth, const Message& format, FmtArgs args);
  platform::Error writeOutput(Level lvl, const platform::Time& ts, std::string& buf, std::string_view msg,
                              Params params);

  Metadata metadata;
  std::vector<std::shared_ptr<WriteCloser>> wtrs;
  std::vector<std::shared_ptr<Relay>> rls;
  std::vector<std::shared_ptr<LevelRelay>> lrls;
  std::mutex mtx;
  std::atomic<int32_t> lvl_{INFO.v};
  bool hot = false;
  std::atomic<bool> raw{false};
  std::shared_ptr<platform::TimeSource> time_;
};

// The logger level of a facade level: only debug (-4), info (0), warn (4)
// and error (8) map.
bool mapFacadeLevel(platform::slog::Level l, Level& out);

// The name rule: letters A-Z a-z, digits, '.', '_', '-' and ':'; otherwise
// "name character %c is invalid" with the first other character.
platform::Error checkName(std::string_view name);

// Open loggers at INFO with one writer and the names guessed from the
// system and the program's file name.
platform::Result<std::shared_ptr<Logger>> NewFile(const std::string& path);
std::shared_ptr<Logger> NewDiscardLogger();
platform::Result<std::shared_ptr<Logger>> NewUDPLogger(std::string_view address);
// Any writer (the rotating file writer, say).
std::shared_ptr<Logger> New(std::shared_ptr<WriteCloser> w);

}  // namespace tarnisol::log
