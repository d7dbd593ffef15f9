// Durations and points in time.
//
// A Duration is a signed 64-bit count of nanoseconds whose text form is
// Go's time package's ("1m30s", "500ms", "1.5µs", "0s"). A Time is seconds since
// 0001-01-01 00:00:00 UTC plus nanoseconds plus a location (UTC, the local
// zone, or a fixed offset), so that year 1 and year 9999 both fit; Now() also
// carries a monotonic reading that Sub and Since prefer, so ages do not jump
// with the wall clock.
//
// Names follow Go's time package; where a method would clash with a type of the
// same name, the type is written qualified inside the class: `t.Month()`
// returns a `platform::Month`, `t.Weekday()` a `platform::Weekday`,
// `t.Location()` the `LocationPtr` of the time.
//
// Zones come from the system's time zone database (/usr/share/zoneinfo),
// read by our own reader (platform/time/tzif.hpp). The local zone is read once,
// when the program starts: TZ unset is /etc/localtime, TZ="" is UTC, TZ=NAME
// (or ":NAME") names a zone of the database or, starting with '/', a file.
// Its offsets are looked up per instant, so daylight-saving changes are
// followed; the zone in effect at start-up is cached, so formatting the
// current time stays cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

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
  // Rounded toward zero / to the nearest multiple of m (halves away from
  // zero); m <= 0 leaves the duration unchanged. Round saturates.
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  // The absolute value; the smallest duration gives the largest.
  Duration Abs() const;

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

 public:
  // A named number of nanoseconds, for run-time descriptions.
  static constexpr auto kNamedScalar = &Duration::ns_;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};
inline constexpr Duration MinDuration{INT64_MIN};
inline constexpr Duration MaxDuration{INT64_MAX};

// Units ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; signed, fractions and
// sequences ("1h30m", "-1.5s"). Errors: `time: invalid duration "abc"`,
// `time: unknown unit "x" in duration "1x"`, `time: missing unit in duration "1"`.
Result<Duration> ParseDuration(std::string_view s);

// The zone in effect at one instant: its abbreviation and its offset east of
// UTC in seconds. The name stays valid as long as the location.
struct ZoneInfo {
  std::string_view name;
  int offset = 0;
};

namespace tz {
struct ZoneData;
}

// A time zone: UTC, the system's local zone, a fixed offset with a name, or
// a zone of the database loaded by name.
class Location {
 public:
  enum class Kind : uint8_t { UTC, Local, Fixed, Zone };
  Location(Kind kind, std::string name, int offset);
  // A zone with rules (Local or Zone); without data it is UTC.
  Location(Kind kind, std::string name, std::shared_ptr<const tz::ZoneData> data);

  // "UTC", "Local", the fixed zone's name, or the name it was loaded by.
  const std::string& String() const { return name_; }
  Kind GetKind() const { return kind_; }
  // The zone in effect at Unix second `unix`.
  ZoneInfo Lookup(int64_t unix) const;
  // The Unix seconds [start, end) around `unix` over which that zone stays
  // in effect.
  void Span(int64_t unix, int64_t& start, int64_t& end) const;
  // The offset of a zone of this location named `abbrev` near Unix second
  // `unix` (the rule of Go's time package: first a zone of that name in
  // effect there, then any zone of that name).
  bool LookupName(std::string_view abbrev, int64_t unix, int& offset) const;

 private:
  Kind kind_;
  std::string name_;
  int offset_;  // fixed zones
  std::shared_ptr<const tz::ZoneData> data_;
};
using LocationPtr = std::shared_ptr<const Location>;
LocationPtr UTC();
LocationPtr Local();
// Zones of one name and offset are shared (up to a bound), so reading
// offsets from untrusted text does not allocate a zone each time.
LocationPtr FixedZone(std::string name, int offsetSeconds);

// "" and "UTC" give UTC, "Local" the local zone; any other name is a file of
// the zone directory. Errors: "time: invalid location name" for a name that
// contains ".." or starts with '/' or '\', "unknown time zone NAME" when
// there is no such file, "malformed time zone information" for a file that
// is no zone data (or is too large), else the read error.
Result<LocationPtr> LoadLocation(std::string_view name);
// A zone named `name` from the bytes of a zone file.
Result<LocationPtr> LoadLocationFromTZData(std::string name, std::string_view data);
// "/usr/share/zoneinfo".
std::string_view ZoneDirectory();

enum class Month { January = 1, February, March, April, May, June, July, August, September, October, November, December };
enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };
// The months and days as named objects of their types (each has an address).
namespace timeconsts {
inline constexpr Month January = Month::January, February = Month::February, March = Month::March,
                       April = Month::April, May = Month::May, June = Month::June, July = Month::July,
                       August = Month::August, September = Month::September, October = Month::October,
                       November = Month::November, December = Month::December;
inline constexpr Weekday Sunday = Weekday::Sunday, Monday = Weekday::Monday, Tuesday = Weekday::Tuesday,
                         Wednesday = Weekday::Wednesday, Thursday = Weekday::Thursday, Friday = Weekday::Friday,
                         Saturday = Weekday::Saturday;
}  // namespace timeconsts
// "January" ... "December"; "%!Month(13)" out of range.
std::string String(Month m);
// "Sunday" ... "Saturday"; "%!Weekday(7)" out of range.
std::string String(Weekday d);
// Months, weekdays and durations print by their text with %v %s %q %x %X,
// by number with %d and the other integer verbs.
struct FmtState;
void FormatValue(FmtState& st, const Month& m, char verb);
void FormatValue(FmtState& st, const Weekday& d, char verb);
void FormatValue(FmtState& st, const Duration& d, char verb);

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01 00:00:00 UTC

  // The current time in the local zone, with a monotonic reading.
  static Time Now();
  // From Unix seconds and nanoseconds (nanoseconds outside [0, 1e9) carry),
  // in the local zone unless `loc` is given.
  static Time Unix(int64_t sec, int64_t nsec, LocationPtr loc = nullptr);
  static Time UnixMilli(int64_t ms);
  static Time UnixNano(int64_t ns);
  // Normalising like Go's time.Date: month 13 is January of the next year, etc.
  // A null location is UTC.
  static Time Date(int64_t year, platform::Month month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                   int64_t nsec, LocationPtr loc);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;  // undefined outside about 1678..2262, as with Go's time package
  int Nanosecond() const { return nsec_; }
  // Seconds since 0001-01-01 00:00:00 UTC.
  int64_t AbsSeconds() const { return sec_; }

  int Year() const;
  platform::Month Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  // Hour, minute and second.
  std::tuple<int, int, int> Clock() const;
  platform::Weekday Weekday() const;
  int YearDay() const;  // 1..366
  // The zone's abbreviation and offset east of UTC in seconds at this instant.
  std::pair<std::string, int> Zone() const;
  ZoneInfo ZoneAt() const;
  // The location; UTC when none was set.
  LocationPtr Location() const;

  Time UTC() const;
  Time Local() const;
  Time In(LocationPtr loc) const;
  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  // t - u; saturates at the smallest and largest duration.
  Duration Sub(const Time& u) const;
  // Drops the monotonic reading.
  Time Round0() const;
  // Rounded down to a multiple of d since the zero time (d <= 0: unchanged);
  // drops the monotonic reading.
  Time Truncate(Duration d) const;
  bool HasMonotonic() const { return hasMono_; }
  // The monotonic reading in nanoseconds since the process started (0
  // without one).
  int64_t Monotonic() const { return hasMono_ ? mono_ : 0; }
  // The time with a monotonic reading of `mono` (what Monotonic gave).
  Time WithMonotonic(int64_t mono) const;

  bool Equal(const Time& u) const;  // same instant, any zone
  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  int Compare(const Time& u) const;

  // Layouts by example, as Go's time package writes them: "2006-01-02T15:04:05.999999Z07:00".
  std::string Format(std::string_view layout) const;
  void AppendFormat(std::string& out, std::string_view layout) const;
  // Go's time.Time String form: "2006-01-02 15:04:05.999999999 -0700 MST",
  // followed by " m=+1.000000001" when the time has a monotonic reading.
  std::string String() const;

  // Go's time.Time binary form (version 1: 15 bytes; version 2, 16 bytes, for
  // offsets with seconds): version, int64 BE seconds since year 1, int32 BE
  // nanoseconds, int16 BE offset minutes (-1 for UTC)[, int8 offset seconds].
  // Fails for offsets that do not fit ("Time.MarshalBinary: unexpected zone offset").
  Result<std::string> MarshalBinary() const;
  static Result<Time> UnmarshalBinary(std::string_view data);

  static constexpr std::string_view kTypeName = "time.Time";

 private:
  Time(int64_t sec, int32_t nsec, LocationPtr loc) : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}
  // Seconds since year 1 shifted into the time's zone, and that zone.
  int64_t LocalSeconds(ZoneInfo* zone = nullptr) const;

  int64_t sec_ = 0;   // since 0001-01-01 UTC
  int32_t nsec_ = 0;  // [0, 1e9)
  bool hasMono_ = false;
  int64_t mono_ = 0;  // monotonic nanoseconds since the process started, when hasMono_
  LocationPtr loc_;   // null: UTC
  friend class TimeAccess;
};

Duration Since(const Time& t);
Duration Until(const Time& t);

// A failed Parse: "parsing time "x" as "2006": cannot parse "x" as "2006"",
// or "parsing time "x": <message>".
class ParseError final : public ErrorValue {
 public:
  ParseError(std::string layout, std::string value, std::string layoutElem, std::string valueElem,
             std::string message);
  std::string Message() const override;
  const std::string& Layout() const { return layout_; }
  const std::string& Value() const { return value_; }

 private:
  std::string layout_, value_, layoutElem_, valueElem_, message_;
};

// Parses text by a layout. Without a zone in the text the time is UTC; an
// offset or zone abbreviation that the local zone uses at that time gives the
// local zone; "UTC" gives UTC; other abbreviations give a fixed zone of offset
// 0 (GMT+h: h hours) with that name, as Go's time.Parse does.
Result<Time> Parse(std::string_view layout, std::string_view value);
// Like Parse, but a time without zone is in `loc`, and offsets and
// abbreviations are matched against `loc` instead of the local zone.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, LocationPtr loc);

// What the elements of a layout read, cut as the reader above cuts it:
// `year` a year ("2006", "06"), `date` a month or a day (of the month or of
// the year), `any` any of those or a clock or fraction element. Weekdays,
// zones and AM/PM count as none.
struct LayoutFields {
  bool year = false;
  bool date = false;
  bool any = false;
};
LayoutFields FieldsOfLayout(std::string_view layout);

struct LayoutPlan;
// A layout cut into its elements once, for reading many texts by it:
// ParseInLocation with it gives the same times and errors as with its text,
// without going over the layout for each text.
class ParsedLayout {
 public:
  explicit ParsedLayout(std::string_view layout);
  std::string_view String() const;

 private:
  std::shared_ptr<const LayoutPlan> plan_;
  friend Result<Time> ParseInLocation(const ParsedLayout& layout, std::string_view value, const LocationPtr& loc);
};
Result<Time> ParseInLocation(const ParsedLayout& layout, std::string_view value, const LocationPtr& loc);

inline constexpr std::string_view Layout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view ANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view UnixDate = "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view RubyDate = "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view RFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view RFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view RFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view RFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view RFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view Kitchen = "3:04PM";
inline constexpr std::string_view Stamp = "Jan _2 15:04:05";
inline constexpr std::string_view StampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view StampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view StampNano = "Jan _2 15:04:05.000000000";

// A reading of the monotonic clock, for ages and deadlines.
using MonoClock = std::chrono::steady_clock;

}  // namespace tarnisol::platform
