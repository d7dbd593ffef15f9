// The epoch kinds: a number at the start of the data, after optional white
// space, followed by a non-digit or the end. Their patterns,
// "\A\s*(\d{a,b})(?:\D|$)" and "\A\s*(\d{9,10}\.\d+)(?:\D|$)", are matched by
// hand: every byte that is not a digit ends the number, also one that is no
// valid UTF-8 (which RE2's "\D" would not take).
//
// This file is built with -ffp-contract=off: the fraction of a seconds value
// is (v - s) * 1e9 in double precision, without a fused multiply-add.
#include <charconv>

#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"
#include "timegrinder/kinds.hpp"

namespace tarnisol::timegrinder::detail {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kLDAPToUnix = 11644473600LL;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char buf[48];
  int i = sizeof buf;
  while (u > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) buf[--i] = '-';
  return std::string(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

__int128 UnixNanos(const Time& t) { return static_cast<__int128>(t.Unix()) * 1000000000 + t.Nanosecond(); }

class numeric : public Processor {
 public:
  numeric(const BuiltinSpec& s, std::size_t lo, std::size_t hi, bool fraction)
      : rxstr_(s.pattern), name_(s.name), min_(s.min), lo_(lo), hi_(hi), fraction_(fraction), kind_(s.kind) {}

  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override {
    std::size_t gs, ge;
    if (data.size() < min_ || !Number(data, gs, ge)) return {};
    std::string_view num = data.substr(gs, ge - gs);
    Time t;
    if (!Convert(num, loc, t) || !window_.Get().Valid(t, time)) return {};
    return {t, true, static_cast<int64_t>(gs)};
  }

  MatchResult Match(std::string_view data) const override {
    std::size_t gs, ge;
    if (data.size() < min_ || !Number(data, gs, ge)) return {};
    return {static_cast<int64_t>(gs), static_cast<int64_t>(ge), true};
  }

  std::string_view ExtractionRegex() const override {
    switch (kind_) {
      case Kind::unixProcessor:
        return "\\s*(\\d{9,10}\\.\\d+)\\s";
      case Kind::unixSecondsProcessor:
        return "\\d{9,10}";
      case Kind::unixMsProcessor:
        return "\\d{12,13}";
      case Kind::unixNanoProcessor:
        return "\\d{18,19}";
      default:
        return "\\d{18}";
    }
  }
  std::string_view Format() const override { return {}; }
  std::string_view Name() const override { return name_; }
  void SetWindow(TimestampWindow w) override { window_.Set(w); }

  std::string ToString(const Time& t) const override {
    switch (kind_) {
      case Kind::unixProcessor:
        return platform::Sprintf("%d.%09d", t.Unix(), t.Nanosecond());
      case Kind::unixSecondsProcessor:
        return platform::strconv::Itoa(t.Unix());
      case Kind::unixMsProcessor:
        // Truncated toward zero, before the epoch too.
        return Int128Text(UnixNanos(t) / 1000000);
      case Kind::unixNanoProcessor:
        return Int128Text(UnixNanos(t));
      default:
        return Int128Text((static_cast<__int128>(t.Unix()) + kLDAPToUnix) * 10000000);
    }
  }

 private:
  // The group's range when the data starts with the number.
  bool Number(std::string_view d, std::size_t& gs, std::size_t& ge) const {
    std::size_t i = 0;
    while (i < d.size() && IsSpace(d[i])) i++;
    gs = i;
    while (i < d.size() && IsDigit(d[i])) i++;
    const std::size_t n = i - gs;
    if (n < lo_ || n > hi_) return false;
    if (fraction_) {
      if (i >= d.size() || d[i] != '.') return false;
      std::size_t j = i + 1;
      while (j < d.size() && IsDigit(d[j])) j++;
      if (j == i + 1) return false;
      i = j;
    }
    ge = i;
    return true;
  }

  bool Convert(std::string_view num, const LocationPtr& loc, Time& t) const {
    if (kind_ == Kind::unixProcessor) {
      double v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || p != num.data() + num.size()) return false;
      // At most ten integer digits: the value fits an int64.
      const auto s = static_cast<int64_t>(v);
      const auto ns = static_cast<int64_t>((v - static_cast<double>(s)) * 1e9);
      t = Time::Unix(s, ns, loc);
      return true;
    }
    int64_t v = 0;
    for (char c : num) {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return false;
    }
    switch (kind_) {
      case Kind::unixSecondsProcessor:
        t = Time::Unix(v, 0, loc);
        return true;
      case Kind::unixMsProcessor: {
        int64_t ns;
        if (__builtin_mul_overflow(v, int64_t{1000000}, &ns)) return false;
        t = Time::Unix(0, ns, loc);
        return true;
      }
      case Kind::unixNanoProcessor:
        t = Time::Unix(0, v, loc);
        return true;
      default:
        t = Time::Unix(v / 10000000 - kLDAPToUnix, 0, loc);
        return true;
    }
  }

  std::string rxstr_;
  std::string name_;
  std::size_t min_;
  std::size_t lo_, hi_;
  bool fraction_;
  Kind kind_;
  WindowCell window_;
};

}  // namespace

ProcessorPtr NewNumeric(const BuiltinSpec& s) {
  switch (s.kind) {
    case Kind::unixProcessor:
      return std::make_shared<numeric>(s, 9, 10, true);
    case Kind::unixSecondsProcessor:
      return std::make_shared<numeric>(s, 9, 10, false);
    case Kind::unixMsProcessor:
      return std::make_shared<numeric>(s, 12, 13, false);
    case Kind::unixNanoProcessor:
      return std::make_shared<numeric>(s, 18, 19, false);
    default:
      return std::make_shared<numeric>(s, 18, 18, false);
  }
}

}  // namespace tarnisol::timegrinder::detail
