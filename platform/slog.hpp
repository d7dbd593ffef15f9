// A minimal structured-logging facade: records (time, integer level,
// message, attributes, the source location of the call as its code
// address), the handler interface that receives them, a front end that
// makes them, and a plain line logger that writes through a handler at a
// fixed level.
//
//   slog::Logger lg(handler);
//   lg.With({slog::String("svc", "api")}).Info("started", {slog::Int("id", 7)});
//
//   auto std = slog::NewLineLogger(handler, slog::LevelWarn);
//   std->Printf("disk %s", "full");     // one record "disk full" at warn
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/located.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform::slog {

// Levels are integers; these four are named.
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

struct Attr;

// The value of an attribute.
class Value {
 public:
  enum class Kind : uint8_t { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group };

  Value() = default;
  static Value OfString(std::string s);
  static Value OfInt64(int64_t v);
  static Value OfUint64(uint64_t v);
  static Value OfFloat64(double v);
  static Value OfBool(bool v);
  static Value OfDuration(platform::Duration d);
  static Value OfTime(const platform::Time& t);
  static Value OfGroup(std::vector<Attr> attrs);
  // Any other value, kept as its %v text.
  static Value OfAny(std::string text);

  Kind kind() const { return kind_; }
  // The text form: texts unchanged, integers in decimal, floats and the
  // rest as %v, durations as duration text ("1m30s"), times as RFC 3339 with
  // nanoseconds, groups as "[k=v k2=v2]".
  std::string String() const;
  const std::vector<Attr>& group() const { return group_; }

 private:
  Kind kind_ = Kind::Any;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  platform::Time t_;
  std::vector<Attr> group_;
};

struct Attr {
  std::string Key;
  slog::Value Value;
};

// The value of any operand: texts, booleans, integers, floats, durations and
// times keep their kind; anything else is kept as its %v text.
template <class T>
slog::Value AnyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, slog::Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return slog::Value::OfBool(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return slog::Value::OfString(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char> && std::is_signed_v<U>) {
    return slog::Value::OfInt64(v);
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    return slog::Value::OfUint64(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return slog::Value::OfFloat64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, platform::Duration>) {
    return slog::Value::OfDuration(v);
  } else if constexpr (std::is_same_v<U, platform::Time>) {
    return slog::Value::OfTime(v);
  } else {
    return slog::Value::OfAny(platform::Sprintf("%v", v));
  }
}

template <class T>
Attr Any(std::string key, const T& v) {
  return Attr{std::move(key), AnyValue(v)};
}
inline Attr String(std::string key, std::string v) { return Attr{std::move(key), Value::OfString(std::move(v))}; }
inline Attr Int(std::string key, int64_t v) { return Attr{std::move(key), Value::OfInt64(v)}; }
inline Attr Int64(std::string key, int64_t v) { return Attr{std::move(key), Value::OfInt64(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return Attr{std::move(key), Value::OfUint64(v)}; }
inline Attr Float64(std::string key, double v) { return Attr{std::move(key), Value::OfFloat64(v)}; }
inline Attr Bool(std::string key, bool v) { return Attr{std::move(key), Value::OfBool(v)}; }
inline Attr DurationAttr(std::string key, platform::Duration v) {
  return Attr{std::move(key), Value::OfDuration(v)};
}
inline Attr TimeAttr(std::string key, const platform::Time& v) { return Attr{std::move(key), Value::OfTime(v)}; }
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), Value::OfGroup(std::move(attrs))};
}

// One record. `PC` is the source location of the call that made it; a
// default-made location (no file, line 0) stands for none.
struct Record {
  platform::Time Time;
  slog::Level Level = LevelInfo;
  std::string Message;
  std::source_location PC{};
  std::vector<Attr> Attrs;
};

// Receives records. Enabled is asked first; Handle gets only records that
// passed it (a handler may check again).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const platform::Context& ctx, Level level) = 0;
  virtual platform::Error Handle(const platform::Context& ctx, const Record& r) = 0;
  // A handler whose records carry these attributes first.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that puts later attributes under the group `name`.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// A message with the source location of the call that gave it.
using Message = platform::LocatedText;

// The front end: makes records at the current time and hands them to its
// handler when the handler enables their level.
class Logger {
 public:
  explicit Logger(std::shared_ptr<slog::Handler> h) : h_(std::move(h)) {}

  const std::shared_ptr<slog::Handler>& Handler() const { return h_; }
  bool Enabled(const platform::Context& ctx, Level level) const { return h_->Enabled(ctx, level); }

  // Each returns the handler's failure (none when the level is not enabled).
  platform::Error Log(const platform::Context& ctx, Level level, Message msg, std::vector<Attr> attrs = {}) const;
  platform::Error Debug(Message msg, std::vector<Attr> attrs = {}) const;
  platform::Error Info(Message msg, std::vector<Attr> attrs = {}) const;
  platform::Error Warn(Message msg, std::vector<Attr> attrs = {}) const;
  platform::Error Error(Message msg, std::vector<Attr> attrs = {}) const;

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

 private:
  std::shared_ptr<slog::Handler> h_;
};

// The first operand of Print and Println, with the source location of the
// call.
struct FirstOperand {
  platform::fmt_detail::Arg arg;
  std::source_location loc;
  template <class T>
  FirstOperand(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : arg(platform::fmt_detail::MakeArg(v)), loc(l) {}
};

// A plain line logger writing through a handler at one level: each line
// (less one trailing line feed) becomes the message of one record carrying
// the location of the code that wrote it; a level the handler does not
// enable writes nothing. No prefix, no date, time or file in the text.
class LineLogger {
 public:
  LineLogger(std::shared_ptr<slog::Handler> h, Level level) : h_(std::move(h)), level_(level) {}

  // The operands' default forms, blanks between operands where neither is a
  // text.
  template <class... A>
  platform::Error Print(FirstOperand first, const A&... rest) {
    const platform::fmt_detail::Arg list[] = {first.arg, platform::fmt_detail::MakeArg(rest)...};
    return Output(first.loc, sprint(list, false));
  }
  // The format with its operands.
  template <class... A>
  platform::Error Printf(Message format, const A&... a) {
    const platform::fmt_detail::Arg list[sizeof...(A) + 1] = {platform::fmt_detail::MakeArg(a)...};
    return Output(format.loc, platform::fmt_detail::Format(format.text, {list, sizeof...(A)}));
  }
  // The operands' default forms separated by blanks, and a line feed.
  template <class... A>
  platform::Error Println(FirstOperand first, const A&... rest) {
    const platform::fmt_detail::Arg list[] = {first.arg, platform::fmt_detail::MakeArg(rest)...};
    return Output(first.loc, sprint(list, true));
  }

  // Writes one line as if written at `loc`.
  platform::Error Output(const std::source_location& loc, std::string line);

  Level level() const { return level_; }

 private:
  static std::string sprint(std::span<const platform::fmt_detail::Arg> args, bool ln);

  std::shared_ptr<slog::Handler> h_;
  Level level_;
};

std::shared_ptr<LineLogger> NewLineLogger(std::shared_ptr<Handler> h, Level level);

}  // namespace tarnisol::platform::slog
