/*
 * Builds attribute values and their text form, and makes log records for a handler. Logger::Log
 * and LineLogger::Output take the same path: ask the handler whether the level is enabled, stamp
 * the current time, fill a Record and return what Handle returns. With and WithGroup leave their
 * logger unchanged and put the handler they derive into a new one.
 */
#include "platform/slog.hpp"

namespace tarnisol::platform::slog {

// These factories set the kind together with the one field that String reads for it; the other
// fields keep their defaults.
Value Value::OfString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::OfInt64(int64_t x) {
  Value v;
  v.kind_ = Kind::Int64;
  v.i_ = x;
  return v;
}
Value Value::OfUint64(uint64_t x) {
  Value v;
  v.kind_ = Kind::Uint64;
  v.u_ = x;
  return v;
}
Value Value::OfFloat64(double x) {
  Value v;
  v.kind_ = Kind::Float64;
  v.f_ = x;
  return v;
}
Value Value::OfBool(bool x) {
  Value v;
  v.kind_ = Kind::Bool;
  // Shares the unsigned field, as 0 or 1; kind_ tells the two apart.
  v.u_ = x ? 1 : 0;
  return v;
}
Value Value::OfDuration(platform::Duration d) {
  Value v;
  v.kind_ = Kind::Duration;
  v.i_ = d.Nanoseconds();
  return v;
}
Value Value::OfTime(const platform::Time& t) {
  Value v;
  v.kind_ = Kind::Time;
  v.t_ = t;
  return v;
}
Value Value::OfGroup(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::Group;
  v.group_ = std::move(attrs);
  return v;
}
Value Value::OfAny(std::string text) {
  Value v;
  v.kind_ = Kind::Any;
  v.s_ = std::move(text);
  return v;
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
    case Kind::Any: return s_;
    case Kind::Int64: return platform::Sprintf("%d", i_);
    case Kind::Uint64: return platform::Sprintf("%d", u_);
    case Kind::Float64: return platform::Sprintf("%v", f_);
    case Kind::Bool: return u_ ? "true" : "false";
    case Kind::Duration: return platform::Duration(i_).String();
    case Kind::Time: return t_.Format(platform::RFC3339Nano);
    case Kind::Group: {
      std::string out = "[";
      for (std::size_t i = 0; i < group_.size(); i++) {
        if (i > 0) out += ' ';
        out += group_[i].Key;
        out += '=';
        // Nested groups recurse: a=1 beside a group b holding c=2 gives "[a=1 b=[c=2]]".
        out += group_[i].Value.String();
      }
      out += ']';
      return out;
    }
  }
  return s_;
}

// ---- front end ----

platform::Error Logger::Log(const platform::Context& ctx, Level level, Message msg, std::vector<Attr> attrs) const {
  // Comes first so that a disabled level reads no clock and builds no record; the empty error
  // means no failure.
  if (!h_->Enabled(ctx, level)) return {};
  Record r;
  r.Time = platform::Time::Now();
  r.Level = level;
  r.Message = std::string(msg.text);
  r.PC = msg.loc;
  r.Attrs = std::move(attrs);
  return h_->Handle(ctx, r);
}

platform::Error Logger::Debug(Message msg, std::vector<Attr> attrs) const {
  return Log(platform::Context::Background(), LevelDebug, msg, std::move(attrs));
}
platform::Error Logger::Info(Message msg, std::vector<Attr> attrs) const {
  return Log(platform::Context::Background(), LevelInfo, msg, std::move(attrs));
}
platform::Error Logger::Warn(Message msg, std::vector<Attr> attrs) const {
  return Log(platform::Context::Background(), LevelWarn, msg, std::move(attrs));
}
platform::Error Logger::Error(Message msg, std::vector<Attr> attrs) const {
  return Log(platform::Context::Background(), LevelError, msg, std::move(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  // With nothing to add, the returned copy shares this logger's handler.
  if (attrs.empty()) return *this;
  return Logger(h_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(h_->WithGroup(std::move(name)));
}

// ---- line logger ----

std::string LineLogger::sprint(std::span<const platform::fmt_detail::Arg> args, bool ln) {
  using platform::fmt_detail::Kind;
  std::string out;
  for (std::size_t i = 0; i < args.size(); i++) {
    // With ln a blank separates all operands, otherwise only two neighbours that are both not
    // texts: "n", 1, 2 gives "n1 2", and with ln "n 1 2".
    if (i > 0 && (ln || (args[i].kind != Kind::String && args[i - 1].kind != Kind::String))) out += ' ';
    platform::FmtState st{out, {}};
    platform::fmt_detail::FormatOne(st, args[i], 'v');
  }
  if (ln) out += '\n';
  return out;
}

platform::Error LineLogger::Output(const std::source_location& loc, std::string line) {
  // Takes off a single line feed, such as the one Println adds; a second one before it stays in
  // the message.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const platform::Context ctx = platform::Context::Background();
  // The text is already formatted here, so a disabled level saves only the record.
  if (!h_->Enabled(ctx, level_)) return {};
  Record r;
  r.Time = platform::Time::Now();
  r.Level = level_;
  r.Message = std::move(line);
  r.PC = loc;
  return h_->Handle(ctx, r);
}

std::shared_ptr<LineLogger> NewLineLogger(std::shared_ptr<Handler> h, Level level) {
  return std::make_shared<LineLogger>(std::move(h), level);
}

}  // namespace tarnisol::platform::slog
