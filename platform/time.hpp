// Durations and points in time.
//
// A Duration is a signed 64-bit count of nanoseconds whose text form is the
// platform's ("1m30s", "500ms", "1.5µs", "0s"). A Time is seconds since
// 0001-01-01 00:00:00 UTC plus nanoseconds plus a location (UTC, the local
// zone, or a fixed offset), so that year 1 and year 9999 both fit; Now() also
// carries a monotonic reading that Sub and Since prefer, so ages do not jump
// with the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::platform {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  // "72h3m0.5s", "1.5µs", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

  static constexpr std::string_view kTypeName = "time.Duration";

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};

// Units ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; signed, fractions and
// sequences ("1h30m", "-1.5s"). Errors: `time: invalid duration "abc"`,
// `time: unknown unit "x" in duration "1x"`, `time: missing unit in duration "1"`.
Result<Duration> ParseDuration(std::string_view s);

// A time zone: UTC, the system's local zone, or a fixed offset with a name.
class Location;
using LocationPtr = std::shared_ptr<const Location>;
LocationPtr UTC();
LocationPtr Local();
LocationPtr FixedZone(std::string name, int offsetSeconds);

enum class Month { January = 1, February, March, April, May, June, July, August, September, October, November, December };
enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01 00:00:00 UTC

  static Time Now();
  // From Unix seconds and nanoseconds (nanoseconds outside [0, 1e9) carry).
  static Time Unix(int64_t sec, int64_t nsec, LocationPtr loc = nullptr);
  static Time UnixMilli(int64_t ms);
  static Time UnixNano(int64_t ns);
  // Normalising like the platform: month 13 is January of the next year, etc.
  static Time Date(int year, Month month, int day, int hour, int min, int sec, int nsec, LocationPtr loc);

  bool IsZero() const;
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // undefined outside about 1678..2262, as on the platform
  int Nanosecond() const;
  // Seconds since 0001-01-01 00:00:00 UTC.
  int64_t AbsSeconds() const;

  int Year() const;
  Month Month_() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  Weekday Weekday_() const;
  int YearDay() const;
  // The zone's abbreviation and offset east of UTC in seconds at this instant.
  std::pair<std::string, int> Zone() const;
  const LocationPtr& Location_() const;

  Time UTC() const;
  Time Local() const;
  Time In(LocationPtr loc) const;
  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  Duration Sub(const Time& u) const;
  // Drops the monotonic reading.
  Time Round0() const;
  Time Truncate(Duration d) const;

  bool Equal(const Time& u) const;  // same instant, any zone
  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  int Compare(const Time& u) const;

  // Layouts by example, as the platform writes them: "2006-01-02T15:04:05.999999Z07:00".
  std::string Format(std::string_view layout) const;
  // The platform's default form: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // The platform's binary form (version 1: 15 bytes; version 2, 16 bytes, for
  // offsets with seconds): version, int64 BE seconds since year 1, int32 BE
  // nanoseconds, int16 BE offset minutes (-1 for UTC).
  std::string MarshalBinary() const;
  static Result<Time> UnmarshalBinary(std::string_view data);

  static constexpr std::string_view kTypeName = "time.Time";

 private:
  int64_t sec_ = 0;   // since 0001-01-01 UTC
  int32_t nsec_ = 0;  // [0, 1e9)
  bool hasMono_ = false;
  int64_t mono_ = 0;  // steady clock nanoseconds, when hasMono_
  LocationPtr loc_;   // null: UTC
  friend class TimeAccess;
};

Duration Since(const Time& t);
Duration Until(const Time& t);

// Parses text by a layout; zone names other than UTC and the local zone's own
// give a fixed zone of offset 0 with that name, as on the platform.
Result<Time> Parse(std::string_view layout, std::string_view value);
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, LocationPtr loc);

inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view RFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";

// A reading of the monotonic clock, for ages and deadlines.
using MonoClock = std::chrono::steady_clock;

}  // namespace tarnisol::platform
