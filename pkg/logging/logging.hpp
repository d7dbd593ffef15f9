// Service logging: leveled error, warning and informational records, each
// with a fixed 32-bit message id, a message and key/value pairs; access
// records; relays that receive every written line; level, access-log,
// rotation and shutdown controls.
//
// Two loggers implement the interface: the file logger made by GetLogger,
// which writes RFC 5424 lines into "error.log", "warn.log", "info.log" and
// "access.log" and feeds its relays, and the dropping logger of NilLogger.
//
//   auto lg = logging::GetLogger("/var/log/svc");
//   (*lg)->Error(0xf0000042, "backend failed", logging::KV("host", h),
//                logging::KVErr(err));
//   (*lg)->InfoF("%d backends", n);
//   (*lg)->Access({{"host", ip}, {"status", "200"}});
//
// The caller's source position ("dir/file.cpp:42") is taken from the call
// site: the message id (or, for the F variants, the format) is the first
// argument and is converted implicitly into a value that carries it.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/located.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::logging {

// A log level: OFF 0, ERROR 1, WARN 2, INFO 3.
struct LogLevelId {
  int32_t v = 0;
  constexpr LogLevelId() = default;
  constexpr LogLevelId(int32_t x) : v(x) {}  // NOLINT: implicit, as the number it is
  // "OFF", "ERROR", "WARN", "INFO"; "Unknown" for any other value.
  std::string String() const;
  constexpr auto operator<=>(const LogLevelId&) const = default;
  static constexpr std::string_view kTypeName = "logging.LogLevelId";
};

inline constexpr LogLevelId OFF{0};
inline constexpr LogLevelId ERROR{1};
inline constexpr LogLevelId WARN{2};
inline constexpr LogLevelId INFO{3};

// One key/value pair of a record; one structured-data parameter of its line.
struct KV {
  std::string Name;
  std::string Value;
  bool operator==(const KV&) const = default;
};

// A pair whose value is the default printed form of `value` (texts
// unchanged, numbers in decimal, errors by their message, an absent value,
// a null C string included, as "<nil>").
template <class T>
KV NewKV(std::string name, const T& value) {
  if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    if (value == nullptr) return KV{std::move(name), "<nil>"};
    return KV{std::move(name), std::string(value)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return KV{std::move(name), std::string(std::string_view(value))};
  } else {
    return KV{std::move(name), platform::Sprintf("%v", value)};
  }
}

// NewKV("error", err).
KV KVErr(const platform::Error& err);

// Receives every line the logger writes (without its line feed) with the
// record's time. Relays run on the file logger's writer thread, one line at
// a time; a relay must not log through the logger that feeds it.
class LogRelay {
 public:
  virtual ~LogRelay() = default;
  virtual platform::Error WriteLog(const platform::Time& ts, std::string_view line) = 0;
};

// A message id together with the source position of the call that gave it.
struct MessageId {
  uint32_t id;
  std::source_location loc;
  MessageId(uint32_t i, std::source_location l = std::source_location::current()) noexcept  // NOLINT: implicit
      : id(i), loc(l) {}
};

// A message (format) together with the source position of the call that
// gave it; for the id-less variants.
using Message = platform::LocatedText;

// One argument of a logging call, by reference: a pair, a list of pairs, or
// a value with a default printed form. Valid for the duration of the call.
class LogArg {
 public:
  enum class Kind : uint8_t { Value, Pair, Pairs };

  LogArg() = default;
  template <class T>
  LogArg(const T& v) {  // NOLINT: implicit
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, KV>) {
      kind_ = Kind::Pair;
      pairs_ = std::span<const KV>(&v, 1);
    } else if constexpr (std::is_same_v<U, std::vector<KV>> || std::is_same_v<U, std::span<const KV>> ||
                         std::is_same_v<U, std::span<KV>>) {
      kind_ = Kind::Pairs;
      pairs_ = std::span<const KV>(v.data(), v.size());
    } else {
      value_ = platform::fmt_detail::MakeArg(v);
    }
  }

  Kind kind() const { return kind_; }
  std::span<const KV> pairs() const { return pairs_; }
  const platform::fmt_detail::Arg& value() const { return value_; }

 private:
  Kind kind_ = Kind::Value;
  std::span<const KV> pairs_;
  platform::fmt_detail::Arg value_;
};

// The service logging interface. Every operation may be called from any
// thread; every operation returning an error returns none on success.
//
// The logging operations take arguments of any type: those before the first
// KV (or list of KV) are the operands of the message format; from it on,
// each KV is a parameter, each list gives its pairs, and any other value is
// a parameter named "unknown" with the value's default printed form.
class Logger {
 public:
  virtual ~Logger() = default;

  // One access record with the pairs (an empty list gives an element
  // without parameters), when the access log is enabled.
  virtual platform::Error Access(std::vector<KV> kvs) = 0;
  // One access record whose message is the text, when the access log is
  // enabled.
  virtual platform::Error AccessRaw(std::string_view text) = 0;
  // Whether an access record would be written now: a caller may skip
  // building one that would be dropped.
  virtual bool AccessEnabled() { return true; }
  // Adds a relay; nullptr: "invalid log relay".
  virtual platform::Error AddRelay(std::shared_ptr<LogRelay> relay) = 0;
  // "OFF", "INFO", "WARN", "ERROR".
  virtual std::vector<std::string> AvailableLevels() = 0;
  virtual platform::Error Close() = 0;
  virtual platform::Error DisableAccessLog() = 0;
  virtual platform::Error DisableAccessLogRelays() = 0;
  virtual platform::Error EnableAccessLog() = 0;

  virtual platform::Error Error(MessageId id, std::string_view msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error Error(MessageId id, std::string_view msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return Error(id, msg, std::span<const LogArg>(list, sizeof...(A)));
  }
  virtual platform::Error ErrorF(Message msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error ErrorF(Message msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return ErrorF(msg, std::span<const LogArg>(list, sizeof...(A)));
  }

  virtual LogLevelId GetLogLevel() = 0;

  virtual platform::Error Info(MessageId id, std::string_view msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error Info(MessageId id, std::string_view msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return Info(id, msg, std::span<const LogArg>(list, sizeof...(A)));
  }
  virtual platform::Error InfoF(Message msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error InfoF(Message msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return InfoF(msg, std::span<const LogArg>(list, sizeof...(A)));
  }

  // Rotates every kind of file now.
  virtual platform::Error Rotate() = 0;
  virtual bool Running() = 0;
  // A non-empty name may hold ASCII letters, '-', '.', ':' and '_' only
  // ("name character %c is invalid"); it is cut to 48 bytes.
  virtual platform::Error SetAppname(std::string_view name) = 0;
  // A non-empty name as SetAppname, stored whole; an empty one takes the
  // operating system's host name, cut to 255 bytes.
  virtual platform::Error SetHostname(std::string_view name) = 0;
  virtual platform::Error SetLogLevel(LogLevelId level) = 0;
  // The level named by the text, ignoring case; "Unknown level" otherwise.
  virtual platform::Error SetLogLevelText(std::string_view text) = 0;
  // Files kept per kind on rotation, 0 = all.
  virtual platform::Error SetMaxFiles(int n) = 0;

  virtual platform::Error Warn(MessageId id, std::string_view msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error Warn(MessageId id, std::string_view msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return Warn(id, msg, std::span<const LogArg>(list, sizeof...(A)));
  }
  virtual platform::Error WarnF(Message msg, std::span<const LogArg> args) = 0;
  template <class... A>
  platform::Error WarnF(Message msg, const A&... args) {
    const LogArg list[sizeof...(A) + 1] = {LogArg(args)...};
    return WarnF(msg, std::span<const LogArg>(list, sizeof...(A)));
  }

 protected:
  // The shared tail of the logging operations: class 3 error, 2 warn,
  // 1 info; `loc` is an explicit location (empty: the caller's position).
  virtual platform::Error backtrackAndLog(int cls, std::string msg, uint32_t id, std::vector<KV> params,
                                          std::string_view loc, const std::source_location& caller) = 0;
};

// A logger that accepts every call and writes nothing: running, level OFF,
// access log off, empty names.
std::shared_ptr<Logger> NilLogger();

// The file logger for the directory, started; "" writes everything to
// standard output. "New Logger failed" when its writer did not start.
platform::Result<std::shared_ptr<Logger>> GetLogger(std::string_view dir);

}  // namespace tarnisol::logging
