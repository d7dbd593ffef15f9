/*
 * Reads, computes, writes and parses dates, times, durations and time zones. A Time holds seconds
 * counted from 0001-01-01, nanoseconds, an optional monotonic reading and a zone pointer that is
 * null for UTC; calendar fields come from shifting the seconds by the zone's offset and splitting
 * them into days and a clock. Layouts are cut by NextChunk into literal text and elements, which
 * AppendFormat writes and ParseImpl or FastParse reads, both readers ending in InZone. Shared
 * state is the local zone, read once, a mutex-guarded table of fixed zones, and small per-thread
 * caches of zones and tokenised layouts.
 */
#include "platform/time/time.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/text/fmt.hpp"
#include "platform/time/tzif.hpp"

namespace tarnisol::platform {

namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800LL;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnix = 719162;

constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because Fields::weekday counts from 0 for Sunday; AppendFormat indexes both
// day tables with it directly.
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days of a common year before month i+1. The thirteenth entry is needed as well: DaysIn subtracts
// neighbours, so December is 365 - 334 = 31, and ParseImpl compares a day of the year with entry
// 12.
constexpr std::array<int, 13> kDaysBefore = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Division rounding down, where the language's own rounds toward zero. Second -1 must fall on day
// -1: -1 / 86400 gives 0 with a remainder of opposite sign, so the quotient is lowered to -1.
// Without this, times before an epoch would land on the wrong day.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before. That puts
  // the leap day at the very end of a counted year, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The day within the March-based year, from 0. The factor 153 / 5 spreads the 31 and 30 day
  // months from March on: 1 March gives 2 / 5 = 0, and 29 February gives 1685 / 5 + 28 = 365.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 is the day number of 1970-01-01 on this scale.
  // For that date y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, through the same March-based years and 400-year eras. Day 11016
// becomes 730484 after the shift, which is era 4 with doe 146096, and comes out as 2000-02-29.
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing by 365. The last term matters on the
  // final day of an era alone: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, giving
  // year 399, while without it the result would be 400, a year outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 were counted with the March-based year before, so the calendar year is one
  // higher for them.
  return {y + (m <= 2), m, d};
}

// Ties the two epochs together while compiling: a change to the day arithmetic or to kDaysToUnix
// that breaks their agreement does not build.
static_assert(DaysFromCivil(1, 1, 1) == -kDaysToUnix);
static_assert(CivilFromDays(0).year == 1970);

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1..12, since it indexes kDaysBefore without a check. For February of a common
// year the result is 59 - 31 = 28.
int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[static_cast<std::size_t>(month)] - kDaysBefore[static_cast<std::size_t>(month - 1)];
}

// Date fields of seconds since year 1 (already shifted into a zone).
struct Fields {
  int64_t year;
  int month, day, yday;  // yday 1..366
  int hour, min, sec;
  int weekday;
};

// Splits with rounding down, so the clock part stays in 0..86399 before year 1 too: second -1 is
// day -1 with 86399 seconds left, which reads as 31 December of year 0, 23:59:59.
Fields SplitDate(int64_t abs) {
  Fields f{};
  int64_t days = FloorDiv(abs, kSecondsPerDay);
  int64_t secs = abs - days * kSecondsPerDay;
  Civil c = CivilFromDays(days - kDaysToUnix);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  // Distance from 1 January of the same year, plus one, so that 1 January is 1 and 31 December of
  // a leap year 366.
  f.yday = static_cast<int>(days - kDaysToUnix - DaysFromCivil(c.year, 1, 1)) + 1;
  f.hour = static_cast<int>(secs / kSecondsPerHour);
  f.min = static_cast<int>(secs / kSecondsPerMinute % 60);
  f.sec = static_cast<int>(secs % 60);
  // 0001-01-01 was a Monday.
  int64_t w = (days + 1) % 7;
  // The remainder keeps the sign of days, so earlier dates need the correction: day -7 gives -6,
  // which becomes 1, a Monday.
  f.weekday = static_cast<int>(w < 0 ? w + 7 : w);
  return f;
}

// The date and clock alone of seconds since year 1 (already shifted into a
// zone), without the day of the year and the weekday.
Fields SplitCivil(int64_t abs) {
  Fields f{};
  const int64_t days = FloorDiv(abs, kSecondsPerDay);
  const auto secs = static_cast<int>(abs - days * kSecondsPerDay);
  const Civil c = CivilFromDays(days - kDaysToUnix);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = secs / 3600;
  f.min = secs / 60 % 60;
  f.sec = secs % 60;
  return f;
}

// The year alone of seconds since year 1 (already shifted into a zone).
int64_t YearOf(int64_t abs) { return CivilFromDays(FloorDiv(abs, kSecondsPerDay) - kDaysToUnix).year; }

// Signed overflow is undefined in C++, unsigned arithmetic wraps. Times with extreme second counts
// therefore give a wrapped result instead of undefined behaviour.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The monotonic clock does not jump when the wall clock is set, which is why elapsed times are
// taken from it when both times carry a reading.
int64_t SteadyNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
// The origin of the monotonic readings made by Time::Now, taken once while the program's statics
// are set up. Readings mean something only relative to others with this same origin.
const int64_t kProcessStart = SteadyNanos();

// The time package's own quoting in error texts: every byte outside
// printable ASCII as \xHH.
std::string QuoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // Plain char may be signed; without the conversion a byte such as 0xC2 would be negative and
    // its shifted value would index outside kHex. The two bytes of U+00B5 come out as \xc2\xb5.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo";

int64_t WallUnixNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

// The bytes of a zone file, at most the zone reader's bound (one byte more
// tells that the file is larger). errno-style failures come back as errnum.
bool ReadZoneFile(const std::string& path, std::string& out, int& errnum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, here and after a failed read, because a later call such as close may
    // overwrite it.
    errnum = errno;
    return false;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before data arrives; that is no failure of the file, so
      // the read is repeated.
      if (errno == EINTR) continue;
      errnum = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Reading stops once the bound is passed, so a huge or endless file cannot fill memory. The
    // text is then longer than kMaxZoneFileSize by up to one buffer, and this function still
    // returns true; judging the size is left to the caller's side.
    if (out.size() > tz::kMaxZoneFileSize) break;
  }
  ::close(fd);
  return true;
}

// The zone data of a file; the error of LoadLocation when it fails.
Result<std::shared_ptr<const tz::ZoneData>> LoadZoneFile(const std::string& path, std::string_view name) {
  std::string bytes;
  int errnum = 0;
  if (!ReadZoneFile(path, bytes, errnum)) {
    // A missing file, or a path that runs through something that is not a directory, means that no
    // such zone exists, and the message names the zone as the caller gave it. Other failures, such
    // as missing permission, keep the system's own text.
    if (errnum == ENOENT || errnum == ENOTDIR) return Fail(NewError("unknown time zone " + std::string(name)));
    return Fail(NewError(ErrnoText(errnum)));
  }
  auto data = tz::ParseTZif(bytes, WallUnixNow());
  if (!data) return Fail(data.error());
  return std::make_shared<const tz::ZoneData>(std::move(*data));
}

// The local zone as Go's time package reads it: TZ unset is /etc/localtime under
// the name "Local"; TZ="" is UTC; TZ=":NAME" or TZ="NAME" a zone of the
// database or, starting with '/', a file ("Local" again for /etc/localtime).
// What cannot be read is UTC.
struct LocalSetting {
  std::string name;
  std::shared_ptr<const tz::ZoneData> data;
};

// Has no error result: a failed load ends in the last line, which returns UTC without data.
// TZ=":Europe/Paris" loses its colon and is read from /usr/share/zoneinfo/Europe/Paris.
LocalSetting ReadLocalSetting() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) {
    if (auto d = LoadZoneFile("/etc/localtime", "localtime")) return {"Local", *d};
    return {"UTC", nullptr};
  }
  std::string tz = env;
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  if (!tz.empty() && tz[0] == '/') {
    // An absolute path is opened as it stands, without the zone directory before it. The zone's
    // name is then the path itself, except for /etc/localtime, which is called "Local" just as
    // when TZ is unset.
    if (auto d = LoadZoneFile(tz, tz)) return {tz == "/etc/localtime" ? "Local" : tz, *d};
  } else if (!tz.empty() && tz != "UTC") {
    if (auto d = LoadZoneFile(std::string(kZoneDirectory) + "/" + tz, tz)) return {tz, *d};
  }
  return {"UTC", nullptr};
}

// A function-local static is built once, on the first call, even when threads race for it. TZ is
// thus read a single time, and changing it later in the process has no effect on local times.
const Location& LocalLocation() {
  static const Location loc = [] {
    LocalSetting s = ReadLocalSetting();
    return Location(Location::Kind::Local, std::move(s.name), std::move(s.data));
  }();
  return loc;
}

// Dynamic initialisation runs from top to bottom within a source file, so these two locations have
// to stay above the pointers made from them.
const Location kUTCLocation(Location::Kind::UTC, "UTC", 0);
const Location& kLocalLocation = LocalLocation();

// Shared pointers to the two static locations without a control block, so
// copying a time in them touches no reference count.
const LocationPtr kUTCPtr(LocationPtr(), &kUTCLocation);
const LocationPtr kLocalPtr(LocationPtr(), &kLocalLocation);

// UTC is recognised by a null pointer or by the address of the one static object, not by name or
// offset. A zone from FixedZone("UTC", 0) is therefore not UTC in this sense and is kept as a zone
// of its own.
bool IsUTC(const LocationPtr& loc) { return !loc || loc.get() == &kUTCLocation; }

// Writes at least `width` digits, padded with zeros; the sign is not counted, so -5 with width 4
// gives "-0005".
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    // Negating the unsigned copy gives the right magnitude for the smallest int64 too, whose
    // positive counterpart does not fit a signed 64-bit number.
    u = 0 - u;
  }
  char buf[20];
  int i = sizeof buf;
  while (u >= 10) {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  buf[--i] = static_cast<char>('0' + u);
  for (int w = static_cast<int>(sizeof buf) - i; w < width; w++) b += '0';
  b.append(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

}  // namespace

// ---- Duration ----

double Duration::Seconds() const {
  // Whole seconds and the rest are converted apart. A double holds integers exactly up to 2^53,
  // which in nanoseconds is about 104 days; converting ns_ in one go would lose digits beyond that
  // before the division. Minutes and Hours do the same with their own units.
  int64_t sec = ns_ / Second.ns_;
  int64_t nsec = ns_ % Second.ns_;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  int64_t min = ns_ / Minute.ns_;
  int64_t nsec = ns_ % Minute.ns_;
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t hour = ns_ / Hour.ns_;
  int64_t nsec = ns_ % Hour.ns_;
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

// Rounds toward zero, as the remainder has the sign of ns_: -7 ns with m = 5 ns becomes -5 ns. A
// zero or negative m leaves the value as it is, which also keeps the remainder from dividing by
// zero.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

// Rounds to the nearest multiple of m, halves away from zero. With m = 5 ns, 7 has remainder 2,
// and 4 < 5 takes it down to 5; 8 has remainder 3, and 6 is not below 5, so 2 is added to reach
// 10. A result beyond the range becomes MinDuration or MaxDuration.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    // Doubling in unsigned arithmetic: r is below m, yet twice r may pass the signed range, while
    // it still fits 64 unsigned bits.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = ns_ % m.ns_;
  int64_t out;
  if (ns_ < 0) {
    r = -r;
    if (lessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    if (!__builtin_sub_overflow(ns_, m.ns_ - r, &out)) return Duration(out);
    return MinDuration;
  }
  if (lessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  if (!__builtin_add_overflow(ns_, m.ns_ - r, &out)) return Duration(out);
  return MaxDuration;
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // The smallest value has no positive counterpart in 64 bits, so the nearest one, MaxDuration,
  // stands in and negation cannot overflow.
  if (ns_ == INT64_MIN) return MaxDuration;
  return Duration(-ns_);
}

std::string Duration::String() const {
  // Built from the end: the largest is "-2562047h47m16.854775808s".
  char buf[32];
  // w is the index of the first character written so far and moves down. Because the text grows to
  // the left, the pieces go in reversed: unit, fraction, integer part, then the next larger unit,
  // and the sign last.
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = 0 - u;

  // Writes v / 10^prec's fraction without trailing zeros (and without the
  // point when it is zero); leaves the integer part in v.
  auto frac = [&](uint64_t& v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      auto digit = static_cast<char>(v % 10);
      // The digits come lowest first, so zeros are dropped until the first nonzero digit, and from
      // there on zeros are kept. For 1050000000 ns this leaves "05" behind the point, giving
      // "1.05s".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second a single smaller unit is used, chosen so that the integer part is not zero:
  // 1500 ns has three decimals in microseconds and prints as 1.5 of them, 2000000 ns prints as
  // "2ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes are stored second byte first, since writing runs backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(u, 9);
    // Minutes and hours appear once they are needed, and smaller units then stay even when zero.
    // For 5400 s the seconds give "0s", u becomes 90 and gives "30m", then 1 gives "1h", together
    // "1h30m0s". Hours are the largest unit and are not folded into days.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

// Reads an optional sign and then a run of number and unit pairs, which are added up, so "1h30m"
// is 3600 s + 1800 s. Units may come in any order and may repeat, as nothing remembers which ones
// were seen.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + QuoteTime(orig))); };
  // The limit is 2^63 and not 2^63 - 1, since the magnitude is gathered without its sign and the
  // most negative duration has exactly this magnitude. Positive results are held to one less at
  // the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "+0" and "-0" get here as well, because the
  // sign is already gone.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The integer part; more than 2^63 is an error.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before the multiplication: with v at most kLimit / 10, v * 10 + 9 still fits 64
      // unsigned bits, so the comparison after it sees the true value and not a wrapped one.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Once the fraction is full, further digits are still walked over so that the unit after
        // them is found, but they change neither f nor scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point may lack digits on one side, as in "1.s" or ".5s", but not on both.
    if (!pre && !post) return invalid();
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    // The unit runs up to the next digit or point, so in "1h30m" the first unit is "h". An empty
    // one means that the text ended after the number or a second point followed it.
    if (k == 0) return Fail(NewError("time: missing unit in duration " + QuoteTime(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Fail(NewError("time: unknown unit " + QuoteTime(u) + " in duration " + QuoteTime(orig)));
    }
    // Dividing the limit first tells whether the product would pass 2^63 without computing it.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      // For "1.5h" v is 3600000000000 here, f is 5 and scale 10, so half an hour, 1800000000000,
      // was added. The sum is checked anew, since the fraction may push a whole part that just
      // fitted over the limit.
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negated while unsigned, so a magnitude of exactly 2^63 turns into the smallest int64. The same
  // magnitude without a minus sign fails the next test.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Location ----

Location::Location(Kind kind, std::string name, int offset)
    : kind_(kind), name_(std::move(name)), offset_(offset) {}

Location::Location(Kind kind, std::string name, std::shared_ptr<const tz::ZoneData> data)
    : kind_(kind), name_(std::move(name)), offset_(0), data_(std::move(data)) {}

// Gives the stretch of Unix seconds around `unix` that shares one offset. UTC, fixed zones and a
// zone without data have a single offset, so theirs is the whole range from kAlpha to kOmega.
void Location::Span(int64_t unix, int64_t& start, int64_t& end) const {
  start = tz::kAlpha;
  end = tz::kOmega;
  if (!data_ || (kind_ != Kind::Local && kind_ != Kind::Zone)) return;
  tz::ZoneSpan z = data_->Lookup(unix);
  start = z.start;
  end = z.end;
}

ZoneInfo Location::Lookup(int64_t unix) const {
  switch (kind_) {
    case Kind::UTC:
      return {"UTC", 0};
    case Kind::Fixed:
      return {name_, offset_};
    case Kind::Local:
    case Kind::Zone:
      break;
  }
  // A local zone whose file could not be read has no data; it behaves as UTC, in keeping with
  // ReadLocalSetting.
  if (!data_) return {"UTC", 0};
  tz::ZoneSpan z = data_->Lookup(unix);
  return {z.name, z.offset};
}

// Finds the offset that an abbreviation stands for in this zone; `unix` is passed on to the zone
// data with it. A fixed zone knows its own name alone, and the UTC location knows none, so its
// callers deal with "UTC" before they ask here. `offset` is left untouched by the branches in this
// function that do not match.
bool Location::LookupName(std::string_view abbrev, int64_t unix, int& offset) const {
  if (data_) return data_->LookupName(abbrev, unix, offset);
  if (kind_ == Kind::Fixed && name_ == abbrev) {
    offset = offset_;
    return true;
  }
  return false;
}

LocationPtr UTC() { return kUTCPtr; }
LocationPtr Local() { return kLocalPtr; }

LocationPtr FixedZone(std::string name, int offsetSeconds) {
  // A few zones per thread without a lock, then the shared table. The table
  // is bounded: zones read from untrusted text beyond it are not kept.
  struct Entry {
    std::string name;
    int offset = 0;
    LocationPtr loc;
  };
  constexpr std::size_t kThreadEntries = 8;
  constexpr std::size_t kMaxShared = 4096;
  // A small ring for each thread: a hit takes no lock, and a new zone replaces the oldest slot.
  // Parsing many lines with the same offset mostly stops here.
  thread_local std::array<Entry, kThreadEntries> recent;
  thread_local std::size_t next = 0;
  for (const auto& e : recent) {
    // Testing e.loc first tells a filled slot from a blank one; a blank slot has an empty name and
    // offset 0 and would otherwise answer a request for exactly those with a null pointer.
    if (e.loc && e.offset == offsetSeconds && e.name == name) return e.loc;
  }
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, LocationPtr> shared;
  LocationPtr loc;
  {
    std::lock_guard lock(mu);
    auto key = std::make_pair(name, offsetSeconds);
    auto it = shared.find(key);
    if (it != shared.end()) {
      loc = it->second;
    } else {
      loc = std::make_shared<const Location>(Location::Kind::Fixed, name, offsetSeconds);
      // When the table is full the zone is still made and returned, but a later request that
      // misses the thread's ring builds another object. Equal fixed zones may therefore have
      // different addresses and must not be compared by pointer.
      if (shared.size() < kMaxShared) shared.emplace(std::move(key), loc);
    }
  }
  // The name is moved away here and not earlier, because the key and the new Location above were
  // made from copies of it.
  recent[next] = {std::move(name), offsetSeconds, loc};
  next = (next + 1) % kThreadEntries;
  return loc;
}

std::string_view ZoneDirectory() { return kZoneDirectory; }

Result<LocationPtr> LoadLocationFromTZData(std::string name, std::string_view data) {
  auto z = tz::ParseTZif(data, WallUnixNow());
  if (!z) return Fail(z.error());
  return std::make_shared<const Location>(Location::Kind::Zone, std::move(name),
                                          std::make_shared<const tz::ZoneData>(std::move(*z)));
}

// A zone from the directory is read from its file on each call, with no cache here, so callers
// that need one often should keep the pointer. The fixed names return the shared static locations
// without touching a file.
Result<LocationPtr> LoadLocation(std::string_view name) {
  static const Error errLocation = NewError("time: invalid location name");
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // No zone name of the database has "..", none starts with a separator: a
  // name from configuration cannot reach a file outside the zone directory.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') return Fail(errLocation);
  // The path is handed to open as a C string, which ends at the first NUL. A name with one inside
  // would open the file named by its front part and then be kept under the longer name.
  if (name.find('\0') != std::string_view::npos) return Fail(NewError("unknown time zone " + std::string(name)));
  auto data = LoadZoneFile(std::string(kZoneDirectory) + "/" + std::string(name), name);
  if (!data) return Fail(data.error());
  return std::make_shared<const Location>(Location::Kind::Zone, std::string(name), std::move(*data));
}

// A value outside 1..12 is shown with its number, as "%!Month(13)", instead of indexing past the
// table.
std::string String(Month m) {
  int i = static_cast<int>(m);
  if (i >= 1 && i <= 12) return std::string(kLongMonthNames[static_cast<std::size_t>(i - 1)]);
  return "%!Month(" + std::to_string(i) + ")";
}

std::string String(Weekday d) {
  int i = static_cast<int>(d);
  if (i >= 0 && i <= 6) return std::string(kLongDayNames[static_cast<std::size_t>(i)]);
  return "%!Weekday(" + std::to_string(i) + ")";
}

namespace {
// Text verbs print the name and other verbs the number, so with 'v' the month 3 is "March" and
// with 'd' it is 3. The verb is passed on, so quoting and hexadecimal work on the name.
void FormatNamedNumber(FmtState& st, const std::string& name, int64_t n, char verb) {
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    fmt_detail::FormatOne(st, fmt_detail::MakeArg(name), verb);
  } else {
    fmt_detail::FormatOne(st, fmt_detail::MakeArg(n), verb);
  }
}
}  // namespace

void FormatValue(FmtState& st, const Month& m, char verb) {
  FormatNamedNumber(st, String(m), static_cast<int>(m), verb);
}
void FormatValue(FmtState& st, const Weekday& d, char verb) {
  FormatNamedNumber(st, String(d), static_cast<int>(d), verb);
}
void FormatValue(FmtState& st, const Duration& d, char verb) {
  FormatNamedNumber(st, d.String(), d.Nanoseconds(), verb);
}

// ---- Time ----

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t(static_cast<int64_t>(ts.tv_sec) + kUnixToInternal, static_cast<int32_t>(ts.tv_nsec), kLocalPtr);
  t.hasMono_ = true;
  t.mono_ = SteadyNanos() - kProcessStart;
  return t;
}

// Keeps the wall time and replaces the monotonic reading. Sub, Equal and Before prefer that
// reading when both sides have one, so it must count from the same origin as the times it will be
// compared with.
Time Time::WithMonotonic(int64_t mono) const {
  Time t = *this;
  t.hasMono_ = true;
  t.mono_ = mono;
  return t;
}

// Accepts nanoseconds outside 0..999999999 and carries them into the seconds. For sec 0 and nsec
// -1500000000 the division gives -1 and leaves -500000000, which is lifted to 500000000 with one
// more second taken: -2 s + 0.5 s.
Time Time::Unix(int64_t sec, int64_t nsec, LocationPtr loc) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = nsec / 1000000000;
    sec = WrapAdd(sec, n);
    nsec -= n * 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      sec = WrapAdd(sec, -1);
    }
  }
  // A null zone passed in means local time here, while a null loc_ inside a Time means UTC. The
  // order of these two lines matters: swapped, an explicit UTC would turn into local time.
  if (!loc) loc = kLocalPtr;
  if (IsUTC(loc)) loc = nullptr;
  return Time(WrapAdd(sec, kUnixToInternal), static_cast<int32_t>(nsec), std::move(loc));
}

// Remainders may be negative, and Unix puts them right: -1 ms becomes 0 s and -1000000 ns, then -1
// s and 999000000 ns.
Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }
Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

namespace {
// Carries lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // Rounds the number of borrowed units up, so one step is enough: lo = -1 with base 12 borrows
    // 1 and gives 11, and lo = -12 also borrows 1 and gives 0, not 12.
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}
}  // namespace

// Takes fields outside their usual ranges and carries them upwards, so month 14 is February of the
// next year and 32 October is 1 November. The result carries no monotonic reading.
Time Time::Date(int64_t year, platform::Month month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, LocationPtr loc) {
  if (IsUTC(loc)) loc = nullptr;
  int64_t m = static_cast<int64_t>(month) - 1;
  Norm(year, m, 12);
  // The carries go from the smallest unit upwards, because each one may push the next over its
  // limit: 23:59:59 with 1000000000 ns has to ripple through to the day.
  Norm(sec, nsec, 1000000000);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  // Counts from the first of the month and adds the day as a plain number, so a day beyond the
  // month's end, zero or negative needs no carry of its own.
  int64_t days = DaysFromCivil(year, m + 1, 1) + (day - 1);
  int64_t unix = days * kSecondsPerDay + hour * kSecondsPerHour + min * kSecondsPerMinute + sec;
  if (loc) {
    // The offset of the wall time: look it up at the wall time taken as
    // UTC, then again at the corrected instant if that lies in another zone.
    int offset = loc->Lookup(unix).offset;
    if (offset != 0) {
      int64_t utc = unix - offset;
      int offset2 = loc->Lookup(utc).offset;
      // A wall time skipped by a clock change takes the second offset. In New York on 10 March
      // 2024, 02:30 read as UTC still has -5 h; 07:30 UTC lies after the change and has -4 h, so
      // the result is 06:30 UTC, shown as 01:30. In autumn the earlier of two equal wall times
      // results.
      if (offset2 != offset) offset = offset2;
      unix -= offset;
    }
  }
  return Time(unix + kUnixToInternal, static_cast<int32_t>(nsec), std::move(loc));
}

// Undoes the shift to year 1. The finer forms below wrap when the result does not fit; for
// nanoseconds that happens about 292 years to either side of 1970.
int64_t Time::Unix() const { return WrapAdd(sec_, -kUnixToInternal); }
int64_t Time::UnixMilli() const { return WrapAdd(WrapMul(Unix(), 1000), nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return WrapAdd(WrapMul(Unix(), 1000000), nsec_ / 1000); }
int64_t Time::UnixNano() const { return WrapAdd(WrapMul(Unix(), 1000000000), nsec_); }

// Seconds since year 1 as a clock in the time's zone would show them, the input of SplitDate and
// YearOf. The result is no instant: it must not be stored in sec_ or compared with another zone's.
// `zone` may be null when the caller needs no name or offset.
int64_t Time::LocalSeconds(ZoneInfo* zone) const {
  ZoneInfo z = loc_ ? loc_->Lookup(Unix()) : ZoneInfo{"UTC", 0};
  if (zone) *zone = z;
  return WrapAdd(sec_, z.offset);
}

int Time::Year() const { return static_cast<int>(YearOf(LocalSeconds())); }
platform::Month Time::Month() const { return static_cast<platform::Month>(SplitDate(LocalSeconds()).month); }
int Time::Day() const { return SplitDate(LocalSeconds()).day; }
int Time::Hour() const { return SplitDate(LocalSeconds()).hour; }
int Time::Minute() const { return SplitDate(LocalSeconds()).min; }
int Time::Second() const { return SplitDate(LocalSeconds()).sec; }
// One lookup and one split for three values. The getters for a single field repeat both on each
// call, so code that needs several fields is better served here.
std::tuple<int, int, int> Time::Clock() const {
  Fields f = SplitDate(LocalSeconds());
  return {f.hour, f.min, f.sec};
}
platform::Weekday Time::Weekday() const {
  return static_cast<platform::Weekday>(SplitDate(LocalSeconds()).weekday);
}
int Time::YearDay() const { return SplitDate(LocalSeconds()).yday; }

ZoneInfo Time::ZoneAt() const { return loc_ ? loc_->Lookup(Unix()) : ZoneInfo{"UTC", 0}; }

std::pair<std::string, int> Time::Zone() const {
  ZoneInfo z = ZoneAt();
  return {std::string(z.name), z.offset};
}

// Turns the inner null into the shared UTC pointer, so callers get something they can look into.
LocationPtr Time::Location() const { return loc_ ? loc_ : kUTCPtr; }

Time Time::UTC() const {
  Time t = *this;
  t.loc_ = nullptr;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.loc_ = kLocalPtr;
  return t;
}

// Changes how the time is shown, not the instant, and keeps the monotonic reading. A null zone
// means UTC here, unlike in Unix, where it means local.
Time Time::In(LocationPtr loc) const {
  Time t = *this;
  t.loc_ = IsUTC(loc) ? nullptr : std::move(loc);
  return t;
}

// Moves the wall time and the monotonic reading by the same amount. The summed nanoseconds lie
// between -999999999 and 1999999998, so one carry either way is enough: 0.9 s plus 0.2 s gives
// 1100000000, which is one second more and 100000000.
Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = d.Nanoseconds();
  int64_t dsec = ns / 1000000000;
  int64_t nsec = t.nsec_ + ns % 1000000000;
  if (nsec >= 1000000000) {
    dsec++;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    dsec--;
    nsec += 1000000000;
  }
  t.sec_ = WrapAdd(t.sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  if (t.hasMono_) {
    int64_t te;
    if (__builtin_add_overflow(t.mono_, ns, &te)) {
      // A reading that no longer fits is dropped, not wrapped; comparisons then fall back to the
      // wall time instead of using a false one.
      t.hasMono_ = false;
      t.mono_ = 0;
    } else {
      t.mono_ = te;
    }
  }
  return t;
}

// Works on the calendar and not on lengths of time: the wall clock stays the same across a change
// of offset. Date carries what does not exist, so 31 January 2023 plus one month is 31 February
// and becomes 3 March. The monotonic reading is lost.
Time Time::AddDate(int years, int months, int days) const {
  Fields f = SplitCivil(LocalSeconds());
  return Date(f.year + years, static_cast<platform::Month>(f.month + months), f.day + int64_t{days}, f.hour,
              f.min, f.sec, nsec_, loc_);
}

// With a monotonic reading on both sides the wall times are ignored, so setting the clock between
// two calls of Now does not change the difference. If either side lacks it, the wall times decide.
Duration Time::Sub(const Time& u) const {
  if (hasMono_ && u.hasMono_) {
    int64_t d;
    // The subtraction overflows only when the two readings lie far apart, so comparing them gives
    // the sign and with it the end of the range to return.
    if (__builtin_sub_overflow(mono_, u.mono_, &d)) return mono_ > u.mono_ ? MaxDuration : MinDuration;
    return Duration(d);
  }
  // In 128 bits, then clamped.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return MaxDuration;
  if (d < INT64_MIN) return MinDuration;
  return Duration(static_cast<int64_t>(d));
}

// Leaves the wall time alone and drops the monotonic reading, so that later comparisons go by the
// wall and String adds no "m=" part.
Time Time::Round0() const {
  Time t = *this;
  t.hasMono_ = false;
  t.mono_ = 0;
  return t;
}

// Rounds down to a multiple of d counted from 0001-01-01 in UTC, not from midnight in the time's
// zone. An hour's truncation of a time at +05:30 therefore ends at half past on the local clock. A
// d of zero or less just drops the monotonic reading.
Time Time::Truncate(Duration d) const {
  Time t = Round0();
  if (d.Nanoseconds() <= 0) return t;
  __int128 total = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  __int128 r = total % d.Nanoseconds();
  // For times before year 1 the remainder is negative; lifting it into 0..d-1 makes the result go
  // back in time there too.
  if (r < 0) r += d.Nanoseconds();
  return t.Add(Duration(-static_cast<int64_t>(r)));
}

// Compares instants, so the same moment in two zones is equal. When both sides have a monotonic
// reading it decides alone, even if the wall times differ.
bool Time::Equal(const Time& u) const {
  if (hasMono_ && u.hasMono_) return mono_ == u.mono_;
  return sec_ == u.sec_ && nsec_ == u.nsec_;
}

bool Time::Before(const Time& u) const {
  if (hasMono_ && u.hasMono_) return mono_ < u.mono_;
  return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
}

bool Time::After(const Time& u) const { return u.Before(*this); }

int Time::Compare(const Time& u) const {
  if (Before(u)) return -1;
  if (After(u)) return 1;
  return 0;
}

Duration Since(const Time& t) { return Time::Now().Sub(t); }
Duration Until(const Time& t) { return t.Sub(Time::Now()); }

// ---- layouts ----

namespace {

// The order carries meaning: NeedsDate, NeedsClock, TakeZ, AppendFormat and FieldsOfLayout test
// for runs of these values. A new element must go inside the run it belongs to, or outside them if
// it belongs to none.
enum Std : uint8_t {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

bool NeedsDate(Std s) { return (s >= kLongMonth && s <= kZeroYearDay) || s == kLongYear || s == kYear; }
bool NeedsClock(Std s) { return (s >= kHour && s <= kZeroSecond) || s == kPM || s == kpm; }

// One element of a layout: the literal text before it, the element and
// where the rest begins.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view elem;  // the element's text in the layout
  std::string_view suffix;
  int digits = 0;   // fractional seconds
  char sep = '.';   // fractional seconds
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first element in the layout and cuts it into the text before, the element and the
// rest. The returned views point into the caller's layout, which has to outlive them. Longer
// spellings are tried before the shorter ones they begin with, so "January" is not read as "Jan"
// followed by "uary".
Chunk NextChunk(std::string_view layout) {
  auto make = [&](std::size_t start, Std std, std::size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, start);
    c.std = std;
    c.elem = layout.substr(start, len);
    c.suffix = layout.substr(start + len);
    return c;
  };
  // Near the end substr gives a shorter text, which then compares unequal, so no separate length
  // check is needed.
  auto at = [&](std::size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (std::size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, kLongMonth, 7);
          // A lower-case letter after the three letters means an ordinary word: "Janitor" stays
          // literal text, while "Jan2" holds a month.
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return make(i, kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order of the table is the meaning of "01"
          // to "06"; "05" takes entry 4, kZeroSecond.
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (at(i + 1, "2006")) return make(i + 1, kLongYear, 4);
          return make(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, kpm, 2);
        break;
      case '-':
        // The longest form comes first, as "-070000" also begins with "-0700" and "-07". Tried the
        // other way round, the trailing zeros would be left over as literal text. The 'Z' forms
        // follow the same order.
        if (at(i, "-070000")) return make(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return make(i, kNumTZ, 5);
        if (at(i, "-07:00")) return make(i, kNumColonTZ, 6);
        if (at(i, "-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return make(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // ".000" or ".999" (or with a comma): fractional seconds, when no
        // digit follows the run.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // A digit after the run means that the point is plain text: in ".05" the run is one zero
          // followed by 5, so the point stays in the prefix and "05" is then found as the seconds.
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, ch == '9' ? kFracSecond9 : kFracSecond0, j - i);
            c.digits = static_cast<int>(j - (i + 1));
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element left: the whole remainder is the prefix and std stays kNone, which the loops over
  // chunks take as the end.
  Chunk c;
  c.prefix = layout;
  return c;
}

// The chunks of a layout in order, the last one without element. Recent
// short layouts are kept tokenised per thread: a processor reads and writes
// with the same layout line after line.
class ChunkCursor {
 public:
  explicit ChunkCursor(std::string_view layout) : rest_(layout) {
    // A longer layout leaves chunks_ null, and Next and PeekStd then cut it up as they go. That
    // bounds what the cache may hold for a thread.
    if (layout.size() > kMaxCachedLayout) return;
    for (auto& e : cache_) {
      if (e.used && e.text == layout) {
        chunks_ = &e.chunks;
        return;
      }
    }
    // Slots are refilled in turn. The slot may be one that another cursor on this thread still
    // points into, so a cursor should be used up before the next one is made, and it must not be
    // handed to another thread.
    Entry& e = cache_[next_];
    next_ = (next_ + 1) % cache_.size();
    e.used = true;
    e.text.assign(layout);
    e.chunks.clear();
    // Tokenised from the entry's own copy, not from the argument: the chunks are views, and the
    // caller's text may be gone at the next hit.
    std::string_view l = e.text;
    for (;;) {
      Chunk c = NextChunk(l);
      e.chunks.push_back(c);
      if (c.std == kNone) break;
      l = c.suffix;
    }
    chunks_ = &e.chunks;
  }

  // Valid until the next call.
  const Chunk& Next() {
    // Not bounds-checked: the stored list ends with the kNone chunk, and the caller must stop when
    // it gets that one.
    if (chunks_ != nullptr) return (*chunks_)[i_++];
    own_ = NextChunk(rest_);
    rest_ = own_.suffix;
    return own_;
  }
  // The element of the chunk after the one Next gave last.
  Std PeekStd() const {
    if (chunks_ != nullptr) return i_ < chunks_->size() ? (*chunks_)[i_].std : kNone;
    // Looks ahead without moving rest_ or own_, so the chunk that Next returned last stays valid.
    return NextChunk(rest_).std;
  }

 private:
  static constexpr std::size_t kMaxCachedLayout = 256;
  // An entry should stay where it is: a copied or moved string may have its characters at another
  // address, while the views in chunks would still point at the old ones.
  struct Entry {
    bool used = false;
    std::string text;
    std::vector<Chunk> chunks;  // views into text
  };
  static thread_local std::array<Entry, 4> cache_;
  static thread_local std::size_t next_;
  const std::vector<Chunk>* chunks_ = nullptr;
  std::size_t i_ = 0;
  std::string_view rest_;
  Chunk own_;
};
thread_local std::array<ChunkCursor::Entry, 4> ChunkCursor::cache_;
thread_local std::size_t ChunkCursor::next_ = 0;

// Cuts the nanoseconds to the layout's digits without rounding. 123000000 ns gives ".123" under
// ".000" and also under ".999999999", where trailing zeros go; with 0 ns the second form writes
// nothing, not even the separator. More than nine digits in the layout still give nine.
void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  char buf[9];
  int u = nanosec;
  for (int i = 8; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  int n = std::min(c.digits, 9);
  if (c.std == kFracSecond9) {
    while (n > 0 && buf[n - 1] == '0') n--;
    if (n == 0) return;
  }
  b += c.sep;
  b.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Appends to b without clearing it. Zone and offset are looked up once, so the date, the clock and
// the zone text agree with one another.
void Time::AppendFormat(std::string& b, std::string_view layout) const {
  ZoneInfo zone;
  const int64_t abs = LocalSeconds(&zone);
  const int offset = zone.offset;
  bool haveDate = false, haveClock = false;
  Fields f{};
  ChunkCursor chunks(layout);
  for (;;) {
    Chunk c = chunks.Next();
    b += c.prefix;
    if (c.std == kNone) break;
    // The split is put off until an element needs it, so a layout of literal text, zone or
    // fraction alone does without. SplitDate fills both halves, which is why both flags are set in
    // either branch.
    if (!haveDate && NeedsDate(c.std)) {
      f = SplitDate(abs);
      haveDate = haveClock = true;
    }
    if (!haveClock && NeedsClock(c.std)) {
      f = SplitDate(abs);
      haveDate = haveClock = true;
    }
    switch (c.std) {
      case kYear: {
        // The sign is dropped before the remainder is taken, so year -44 is written as "44".
        int64_t y = f.year < 0 ? -f.year : f.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case kMonth:
        b += kShortMonthNames[static_cast<std::size_t>(f.month - 1)];
        break;
      case kLongMonth:
        b += kLongMonthNames[static_cast<std::size_t>(f.month - 1)];
        break;
      case kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case kWeekDay:
        b += kShortDayNames[static_cast<std::size_t>(f.weekday)];
        break;
      case kLongWeekDay:
        b += kLongDayNames[static_cast<std::size_t>(f.weekday)];
        break;
      case kDay:
        AppendInt(b, f.day, 0);
        break;
      case kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case kUnderYearDay:
        // Pads to three places with blanks: day 7 gets two, day 42 one, day 200 none.
        if (f.yday < 100) {
          b += ' ';
          if (f.yday < 10) b += ' ';
        }
        AppendInt(b, f.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case kHour:
        AppendInt(b, f.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        int hr = f.hour % 12;
        if (hr == 0) hr = 12;  // noon is 12PM, midnight 12AM
        AppendInt(b, hr, c.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, f.min, 0);
        break;
      case kZeroMinute:
        AppendInt(b, f.min, 2);
        break;
      case kSecond:
        AppendInt(b, f.sec, 0);
        break;
      case kZeroSecond:
        AppendInt(b, f.sec, 2);
        break;
      case kPM:
        b += f.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += f.hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = c.std >= kISO8601TZ && c.std <= kISO8601ColonSecondsTZ;
        // The ISO forms write Z for any zero offset, whatever the zone.
        if (offset == 0 && iso) {
          b += 'Z';
          break;
        }
        // Whole minutes, named like the ZoneInfo outside and hiding it within this case. An offset
        // of -12600 gives -210, so a minus is written, then 210 / 60 = 3 as "03" and 210 % 60 = 30
        // as "30".
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
            c.std == kNumColonSecondsTZ) {
          b += ':';
        }
        // The short forms stop after the hours, so for an offset of 5 h 30 min they write "+05".
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ:
        // UTC has a name and is written as "UTC". The unnamed zones that the binary reader and the
        // parser make from a bare offset take the branch below, so an hour east is "+0100".
        if (!zone.name.empty()) {
          b += zone.name;
          break;
        }
        {
          // No abbreviation: the -0700 form.
          int z = offset / 60;
          if (z < 0) {
            b += '-';
            z = -z;
          } else {
            b += '+';
          }
          AppendInt(b, z / 60, 2);
          AppendInt(b, z % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        AppendNano(b, nsec_, c);
        break;
      case kNone:
        break;
    }
  }
}

std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  AppendFormat(b, layout);
  return b;
}

std::string Time::String() const {
  std::string s = Format("2006-01-02 15:04:05.999999999 -0700 MST");
  // Shows the monotonic reading in seconds since the process's origin, so 1500000000 ns appears as
  // "m=+1.500000000". Round0 gets rid of it.
  if (hasMono_) {
    uint64_t m2 = static_cast<uint64_t>(mono_);
    char sign = '+';
    if (mono_ < 0) {
      sign = '-';
      m2 = 0 - m2;
    }
    uint64_t m1 = m2 / 1000000000;
    m2 %= 1000000000;
    uint64_t m0 = m1 / 1000000000;
    m1 %= 1000000000;
    s += " m=";
    s += sign;
    int wid = 0;
    if (m0 != 0) {
      AppendInt(s, static_cast<int64_t>(m0), 0);
      // Seconds beyond nine digits are written in two parts, and the second part then needs its
      // leading zeros.
      wid = 9;
    }
    AppendInt(s, static_cast<int64_t>(m1), wid);
    s += '.';
    AppendInt(s, static_cast<int64_t>(m2), 9);
  }
  return s;
}

// ---- binary form ----

Result<std::string> Time::MarshalBinary() const {
  // The form is one version byte, eight bytes of seconds since year 1, four of nanoseconds and two
  // of offset minutes, highest byte first. Version 2 adds one byte for offset seconds, making 16
  // bytes instead of 15. Neither the zone's name nor the monotonic reading is stored.
  int16_t offsetMin;
  int8_t offsetSec = 0;
  uint8_t version = 1;
  if (!loc_) {
    // Minus one minute is the mark for UTC, which is why a real offset that comes to -1 minute is
    // refused below.
    offsetMin = -1;
  } else {
    int offset = ZoneAt().offset;
    if (offset % 60 != 0) {
      // Quotient and remainder share their sign, so an offset of -17762 s is stored as -296
      // minutes and -2 seconds, and the reader simply adds them up.
      version = 2;
      offsetSec = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return Fail(NewError("Time.MarshalBinary: unexpected zone offset"));
    }
    offsetMin = static_cast<int16_t>(offset);
  }
  std::string enc;
  enc.reserve(16);
  enc += static_cast<char>(version);
  for (int s = 56; s >= 0; s -= 8) enc += static_cast<char>(static_cast<uint64_t>(sec_) >> s);
  for (int s = 24; s >= 0; s -= 8) enc += static_cast<char>(static_cast<uint32_t>(nsec_) >> s);
  enc += static_cast<char>(static_cast<uint16_t>(offsetMin) >> 8);
  enc += static_cast<char>(static_cast<uint16_t>(offsetMin));
  if (version == 2) enc += static_cast<char>(offsetSec);
  return enc;
}

Result<Time> Time::UnmarshalBinary(std::string_view data) {
  if (data.empty()) return Fail(NewError("Time.UnmarshalBinary: no data"));
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(data[i]); };
  uint8_t version = byte(0);
  if (version != 1 && version != 2) return Fail(NewError("Time.UnmarshalBinary: unsupported version"));
  std::size_t want = version == 2 ? 16 : 15;
  if (data.size() != want) return Fail(NewError("Time.UnmarshalBinary: invalid length"));
  uint64_t sec = 0;
  for (std::size_t i = 1; i <= 8; i++) sec = sec << 8 | byte(i);
  uint32_t nsec = 0;
  for (std::size_t i = 9; i <= 12; i++) nsec = nsec << 8 | byte(i);
  // Put together as unsigned bits and then taken as signed 16 bits, so that 0xFFFF becomes -1
  // again.
  auto offMin = static_cast<int16_t>(static_cast<uint16_t>(byte(13) << 8 | byte(14)));
  int offset = offMin * 60;
  // The seconds byte is signed (a negative offset has negative seconds).
  if (version == 2) offset += static_cast<int8_t>(byte(15));
  Time t(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), nullptr);
  // -60 is the UTC mark of -1 minute after the multiplication; t was built with a null zone, which
  // already means UTC.
  if (offset == -60) return t;
  // If the local zone had this very offset at this instant, the time becomes a local one and
  // regains its abbreviations. Otherwise it gets a fixed zone with an empty name.
  if (kLocalLocation.Lookup(t.Unix()).offset == offset) {
    t.loc_ = kLocalPtr;
  } else {
    t.loc_ = FixedZone("", offset);
  }
  return t;
}

// ---- parsing ----

ParseError::ParseError(std::string layout, std::string value, std::string layoutElem, std::string valueElem,
                       std::string message)
    : layout_(std::move(layout)),
      value_(std::move(value)),
      layoutElem_(std::move(layoutElem)),
      valueElem_(std::move(valueElem)),
      message_(std::move(message)) {}

std::string ParseError::Message() const {
  // Without a message of its own the error names the element and the text at which reading
  // stopped. With one, such as ": day out of range", the layout is left out.
  if (message_.empty()) {
    return "parsing time " + QuoteTime(value_) + " as " + QuoteTime(layout_) + ": cannot parse " +
           QuoteTime(valueElem_) + " as " + QuoteTime(layoutElem_);
  }
  return "parsing time " + QuoteTime(value_) + message_;
}

namespace {

// Leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view s, uint64_t& x, std::string_view& rem) {
  // In a local: x may share memory with the text as far as the compiler
  // knows, which would make every digit a store and a load.
  uint64_t v = 0;
  std::size_t i = 0;
  // Eighteen digits cannot pass 2^63.
  for (const std::size_t n = std::min<std::size_t>(s.size(), 18); i < n; i++) {
    // After the subtraction characters below '0' wrap to large unsigned numbers, so the single
    // test d > 9 rejects both sides.
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0');
    if (d > 9) break;
    v = v * 10 + d;
  }
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // From the nineteenth digit on each step is checked before and after, as 2^63 itself has
    // nineteen digits.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  x = v;
  // Text without a leading digit is no failure here: x is 0 and rem is the whole text, so a caller
  // that needs a digit has to compare lengths, as ParseSignedOffset does.
  rem = s.substr(i);
  return true;
}

// A whole signed decimal number.
bool Atoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  std::string_view rem;
  if (!LeadingInt(s, q, rem) || !rem.empty()) return false;
  x = static_cast<int64_t>(q);
  if (neg) x = -x;
  return true;
}

// One or two digits (two when fixed).
bool GetNum(std::string_view& s, bool fixed, int64_t& n) {
  // Takes two digits when there are two, so "12" is 12 and "7:" is 7 with the colon left. When
  // fixed, "7:" fails. A failure leaves both s and n as they were.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int64_t& n) {
  n = 0;
  std::size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); i++) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  s.remove_prefix(i);
  return true;
}

// Case-insensitive ASCII comparison of equal-length texts.
bool MatchFold(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); i++) {
    char c1 = a[i], c2 = b[i];
    if (c1 != c2) {
      // Setting this bit turns an upper-case letter into its lower-case one. It also maps '@' onto
      // the backquote, so the range test is needed to let letters alone match across case.
      c1 = static_cast<char>(c1 | ('a' - 'A'));
      c2 = static_cast<char>(c2 | ('a' - 'A'));
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// Takes the first name that the value begins with, whatever its case, and removes it. The index
// counts from 0, so callers add one for a month. On failure the value is unchanged.
template <std::size_t N>
bool LookupName(const std::array<std::string_view, N>& tab, std::string_view& val, int64_t& idx) {
  for (std::size_t i = 0; i < N; i++) {
    if (val.size() >= tab[i].size() && MatchFold(val.substr(0, tab[i].size()), tab[i])) {
      idx = static_cast<int64_t>(i);
      val.remove_prefix(tab[i].size());
      return true;
    }
  }
  return false;
}

// Removes `prefix` from the front of `value`, a run of blanks in the prefix
// matching any run of blanks (at least one unless the value is used up).
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cutspace = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs a blank in the value, or the value's end; what follows then
      // decides whether an ended value is enough.
      if (!value.empty() && value[0] != ' ') return false;
      cutspace(prefix);
      cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The length of a sign with an hour of at most 23 behind it, or 0 if there is none: "+3" gives 2,
// while "+0300" gives 0 because 300 is too large. The length matters to the callers, not the
// number.
int ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), x, rem) || rem.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return static_cast<int>(value.size() - rem.size());
}

// The length of a zone abbreviation at the front of the value.
bool ParseTimeZone(std::string_view value, std::size_t& length) {
  if (value.size() < 3) return false;
  // These two have a lower-case letter inside and would fail the count of capitals below.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") {
    length = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    // "GMT+3" has length 5. With no usable offset behind it ParseSignedOffset adds 0, and plain
    // "GMT" is taken.
    length = 3 + static_cast<std::size_t>(ParseSignedOffset(value.substr(3)));
    return true;
  }
  // Zones whose abbreviation is a bare number, such as "+03".
  if (value[0] == '+' || value[0] == '-') {
    int n = ParseSignedOffset(value);
    length = static_cast<std::size_t>(n);
    return n > 0;
  }
  std::size_t nUpper = 0;
  // Counting stops at six, which already means too long. Three capitals pass as they are, four
  // must end in T or be "WITA", and five must end in T; "CEST" passes and "ABCD" does not.
  for (; nUpper < 6; nUpper++) {
    if (nUpper >= value.size()) break;
    char c = value[nUpper];
    if (c < 'A' || c > 'Z') break;
  }
  switch (nUpper) {
    case 0:
    case 1:
    case 2:
    case 6:
      return false;
    case 5:
      if (value[4] == 'T') {
        length = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        length = 4;
        return true;
      }
      return false;
    case 3:
      length = 3;
      return true;
    default:
      return false;
  }
}

// A zone abbreviation for "MST": "UTC" sets haveZ, another is the zone's
// name; false when there is none.
bool TakeZoneName(std::string_view& value, bool& haveZ, std::string_view& zoneName) {
  if (value.substr(0, 3) == "UTC") {
    haveZ = true;
    value.remove_prefix(3);
    return true;
  }
  std::size_t n = 0;
  if (!ParseTimeZone(value, n)) return false;
  zoneName = value.substr(0, n);
  value.remove_prefix(n);
  return true;
}

bool CommaOrPeriod(char b) { return b == '.' || b == ','; }

// 1 for "PM" ("pm" under kpm), 0 for "AM" ("am"), else -1.
int Meridiem(std::string_view p, Std std) {
  if (p == (std == kPM ? "PM" : "pm")) return 1;
  if (p == (std == kPM ? "AM" : "am")) return 0;
  return -1;
}

// "Z" is UTC in every ISO zone element, the two with seconds too (which
// Go's time reader refuses, though its writer writes them).
bool TakeZ(std::string_view& value, Std std) {
  if (std < kISO8601TZ || std > kISO8601ColonSecondsTZ || value.empty() || value[0] != 'Z') return false;
  value.remove_prefix(1);
  return true;
}

// value[0] is the separator; nbytes counts it and the digits.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int64_t& ns, std::string& rangeErr) {
  if (!CommaOrPeriod(value[0])) return false;
  // Separator and nine digits make ten bytes; further digits are below a nanosecond and are cut
  // off, not rounded.
  if (nbytes > 10) {
    value = value.substr(0, 10);
    nbytes = 10;
  }
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return false;
  // Atoi accepts a sign, so a text such as ".-12" gets this far. It is reported through rangeErr
  // with a true result, because ParseImpl looks at rangeErr first.
  if (ns < 0) {
    rangeErr = "fractional second";
    return true;
  }
  // Scales up to nanoseconds: ".25" has nbytes 3 and is multiplied by ten seven times, from 25 to
  // 250000000.
  for (std::size_t i = 0; i < 10 - nbytes; i++) ns *= 10;
  return true;
}

// Declared ahead because ParseImpl calls it, while its body needs TimeAccess, which is defined
// between the two.
Time InZone(int64_t year, Month mon, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec, bool haveZ,
            int64_t zoneOffset, std::string_view zoneName, const LocationPtr& defaultLoc, const LocationPtr& local);

// Walks the layout and the value side by side: literal text is matched by Skip, and each element
// takes its part off the front of the value. Fields are gathered first and judged together at the
// end, since AM/PM, the day of the year and the zone may come in any order.
Result<Time> ParseImpl(std::string_view layout, std::string_view value, const LocationPtr& defaultLoc,
                       const LocationPtr& local) {
  const std::string_view alayout = layout, avalue = value;
  std::string rangeErr;
  bool amSet = false, pmSet = false;
  // For month, day and yday, -1 means not given, so that a given value can be told from the
  // default. A missing year stays 0.
  int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool haveZ = false;  // the zone is UTC
  // -1 marks that no numeric offset was read; InZone tests for it.
  int64_t zoneOffset = -1;
  std::string_view zoneName;

  auto fail = [&](std::string_view layoutElem, std::string_view valueElem, std::string message) {
    return Fail(Error(std::make_shared<ParseError>(std::string(alayout), std::string(avalue),
                                                   std::string(layoutElem), std::string(valueElem),
                                                   std::move(message))));
  };

  ChunkCursor chunks(layout);
  for (;;) {
    const Chunk& c = chunks.Next();
    if (!Skip(value, c.prefix)) return fail(c.prefix, value, "");
    if (c.std == kNone) {
      if (!value.empty()) return fail("", value, ": extra text: " + QuoteTime(value));
      break;
    }
    bool ok = true;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        // Kept so that a failed read puts the two characters back and the error shows them.
        std::string_view hold = value;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        ok = Atoi(p, year);
        if (!ok) {
          value = hold;
        } else if (year >= 69) {
          year += 1900;
        } else {
          year += 2000;
        }
        break;
      }
      case kLongYear: {
        // The first character has to be a digit, as Atoi would otherwise take "-123" for a year.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 4);
        value.remove_prefix(4);
        ok = Atoi(p, year);
        break;
      }
      case kMonth:
        ok = LookupName(kShortMonthNames, value, month);
        month = ok ? month + 1 : 0;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonthNames, value, month);
        month = ok ? month + 1 : 0;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (!ok) month = 0;
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case kWeekDay: {
        // The weekday has to be a known name, but it is not compared with the date.
        int64_t ignored;
        ok = LookupName(kShortDayNames, value, ignored);
        break;
      }
      case kLongWeekDay: {
        int64_t ignored;
        ok = LookupName(kLongDayNames, value, ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == kZeroDay, day);
        if (!ok) day = 0;
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; i++) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        if (!ok) yday = 0;
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        // A failed read leaves 0, which lies within the range, so the failure is reported as text
        // that cannot be parsed and not as a value out of range.
        if (!ok) hour = 0;
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (!ok) hour = 0;
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (!ok) min = 0;
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) sec = 0;
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fractional second in the text although the layout has none
        // next: take it here.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          Std next = chunks.PeekStd();
          // The layout has its own fraction next and will read it in the following round.
          // Otherwise it is taken now: under "15:04:05" the value "12:30:45.25" gives 250000000
          // ns.
          if (next == kFracSecond0 || next == kFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) n++;
          ok = ParseNanoseconds(value, n, nsec, rangeErr);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const int m = Meridiem(value.substr(0, 2), c.std);
        value.remove_prefix(2);
        pmSet = pmSet || m == 1;
        amSet = amSet || m == 0;
        ok = m >= 0;
        break;
      }
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        if (TakeZ(value, c.std)) {
          haveZ = true;
          break;
        }
        // The branches below cut sign, hours, minutes and seconds out by position. Forms without
        // seconds keep "00", so a single calculation serves them all.
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int64_t hr = 0, mi = 0, se = 0;
        ok = Atoi(hh, hr) && Atoi(mm, mi) && Atoi(ss, se);
        // For "-03:30" this is (3 * 60 + 30) * 60 = 12600, negated below to -12600.
        zoneOffset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') {
          zoneOffset = -zoneOffset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
      case kTZ:
        ok = TakeZoneName(value, haveZ, zoneName);
        break;
      case kFracSecond0: {
        // Exactly as many digits as the layout shows.
        std::size_t ndigit = 1 + static_cast<std::size_t>(c.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, rangeErr);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // With nines in the layout the fraction is optional: leaving the switch here keeps ok true
        // and takes nothing from the value.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') break;
        // Any number of digits; the first nine count.
        std::size_t i = 0;
        while (i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') i++;
        ok = ParseNanoseconds(value, 1 + i, nsec, rangeErr);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Tested before ok: a field that was read but lies outside its range gets the more exact
    // message.
    if (!rangeErr.empty()) return fail(c.elem, value, ": " + rangeErr + " out of range");
    if (!ok) return fail(c.elem, value, "");
  }
  // 3 PM becomes 15 and 12 AM becomes 0, while 12 PM stays 12. An hour already above 12, from a
  // 24-hour element, is left alone.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int64_t d = 0, m = 0;
    if (IsLeap(year)) {
      // Day 60 of a leap year is 29 February, which the common-year table does not have. Later
      // days are lowered by one so that the table fits them again.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return fail("", value, ": day-of-year out of range");
    if (m == 0) {
      // A first guess that is at most one month too low, since no month is longer than 31 days. In
      // 2024 day 61 was lowered to 60; 59 / 31 + 1 gives 2, entry 2 is 59 and below 60, so the
      // month is 3 and the day 60 - 59 = 1, 1 March.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[static_cast<std::size_t>(m)] < yday) m++;
      d = yday - kDaysBefore[static_cast<std::size_t>(m - 1)];
    }
    if (month >= 0 && month != m) return fail("", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail("", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }

  // The length of the month can be judged only now, when the year is known too. Without a year
  // element the year is 0, which counts as a leap year, so 29 February passes.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return fail("", value, ": day out of range");

  return InZone(year, static_cast<Month>(month), day, hour, min, sec, nsec, haveZ, zoneOffset, zoneName, defaultLoc,
                local);
}

}  // namespace

class TimeAccess {
 public:
  // The instant of a wall time given in range (month 1..12, the day within
  // its month, the clock within its day), taken as UTC minus `offset`: what
  // Date gives, without its carries, moved by -offset seconds.
  static Time Wall(int64_t year, Month mon, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec,
                   int64_t offset, const LocationPtr& loc) {
    // The day can go straight in because it is known to lie in its month; Date has to count from
    // the first instead.
    const int64_t days = DaysFromCivil(year, static_cast<int64_t>(mon), day);
    const int64_t unix = days * kSecondsPerDay + hour * kSecondsPerHour + min * kSecondsPerMinute + sec;
    // The offset is taken away to get from the wall clock to UTC: 12:00 at +3600 is 11:00 UTC.
    return Time(WrapAdd(unix + kUnixToInternal, -offset), static_cast<int32_t>(nsec), IsUTC(loc) ? nullptr : loc);
  }
};

namespace {

// The time of read fields (the day in its month): UTC for "Z" or "UTC", an
// offset or abbreviation matched against `local`, else in `defaultLoc`.
Time InZone(int64_t year, Month mon, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t nsec, bool haveZ,
            int64_t zoneOffset, std::string_view zoneName, const LocationPtr& defaultLoc, const LocationPtr& local) {
  // The order of the tests is the order of precedence: "Z" or "UTC", then a numeric offset, then
  // an abbreviation, and the default zone last.
  if (haveZ) return TimeAccess::Wall(year, mon, day, hour, min, sec, nsec, 0, nullptr);

  if (zoneOffset != -1) {
    const Time t = TimeAccess::Wall(year, mon, day, hour, min, sec, nsec, zoneOffset, nullptr);
    // The local zone, when it used that offset (and name) at that time.
    ZoneInfo z = local ? local->Lookup(t.Unix()) : ZoneInfo{"UTC", 0};
    // A matching offset gives the local zone itself, with its names and clock changes. If local is
    // Paris, "+0200" on a July date is local time; on a January date the zone has +0100, so the
    // result gets a fixed zone of 7200 s.
    if (z.offset == zoneOffset && (zoneName.empty() || z.name == zoneName)) return t.In(local);
    return t.In(FixedZone(std::string(zoneName), static_cast<int>(zoneOffset)));
  }

  if (!zoneName.empty()) {
    Time t = Time::Date(year, mon, day, hour, min, sec, nsec, nullptr);
    int offset = 0;
    const Location& loc = local ? *local : *UTC();
    // t is the wall time read as UTC, so the zone's offset still has to be taken off: an
    // abbreviation at -18000 s moves the instant five hours later.
    if (loc.LookupName(zoneName, t.Unix(), offset)) return t.Add(Second * -offset).In(local);
    // An unknown abbreviation: a zone of that name at offset 0, except
    // "GMT+h", which is h hours east.
    if (zoneName.size() > 3 && zoneName.substr(0, 3) == "GMT") {
      int64_t h = 0;
      // Atoi takes the sign along, so "GMT+3" gives 10800 and "GMT-3" gives -10800.
      Atoi(zoneName.substr(3), h);
      offset = static_cast<int>(h * 3600);
    }
    return t.In(FixedZone(std::string(zoneName), offset));
  }

  // For UTC no offset has to be found, and the fields are in range, so the direct calculation is
  // enough. Another zone needs the lookups in Date.
  if (IsUTC(defaultLoc)) return TimeAccess::Wall(year, mon, day, hour, min, sec, nsec, 0, nullptr);
  return Time::Date(year, mon, day, hour, min, sec, nsec, defaultLoc);
}

}  // namespace

// A layout's chunks with what the common path needs to know of each.
struct LayoutPlan {
  // The fields a numeric element sets.
  enum Field : uint8_t { kNoField, kYearField, kMonthField, kDayField, kHourField, kMinField, kSecField, kFields };
  // What FastParse does for one chunk. A step with a field is read by the shared numeric code, and
  // one with kNoField goes through the switch on the element.
  struct Step {
    Chunk c;
    bool plainPrefix = true;  // no blank: the prefix is compared byte for byte
    bool fracNext = false;    // the next element is a fractional second
    // A numeric element: minDigits to maxDigits digits (after one optional
    // blank for "_2"), at most `hi` (and at least `lo`).
    Field field = kNoField;
    uint8_t minDigits = 0, maxDigits = 0;
    bool blank = false;
    int16_t lo = 0, hi = 0;
    bool fracAfter = false;  // seconds: a fraction the layout does not show follows
  };
  std::string text;
  std::vector<Step> steps;  // views into text; the last step has no element
};

namespace {

// The numeric elements: their field, how many digits (as GetNum and "2006"
// read them) and the range the full reader lets through. The day is judged
// against its month at the end.
struct NumericElement {
  // One row for each numeric element. ParsedLayout copies the row into the step, so FastParse
  // needs no search while reading.
  Std std;
  LayoutPlan::Field field;
  uint8_t minDigits, maxDigits;
  int16_t lo, hi;
};
constexpr NumericElement kNumericElements[] = {
    {kLongYear, LayoutPlan::kYearField, 4, 4, 0, 9999},  {kNumMonth, LayoutPlan::kMonthField, 1, 2, 1, 12},
    {kZeroMonth, LayoutPlan::kMonthField, 2, 2, 1, 12},  {kDay, LayoutPlan::kDayField, 1, 2, 0, 99},
    {kUnderDay, LayoutPlan::kDayField, 1, 2, 0, 99},     {kZeroDay, LayoutPlan::kDayField, 2, 2, 0, 99},
    {kHour, LayoutPlan::kHourField, 1, 2, 0, 23},        {kHour12, LayoutPlan::kHourField, 1, 2, 0, 12},
    {kZeroHour12, LayoutPlan::kHourField, 2, 2, 0, 12},  {kMinute, LayoutPlan::kMinField, 1, 2, 0, 59},
    {kZeroMinute, LayoutPlan::kMinField, 2, 2, 0, 59},   {kSecond, LayoutPlan::kSecField, 1, 2, 0, 59},
    {kZeroSecond, LayoutPlan::kSecField, 2, 2, 0, 59},
};

bool AllDigits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Expects digits and few of them: it checks neither characters nor overflow, so callers test with
// AllDigits first.
int64_t DigitsValue(std::string_view s) {
  int64_t v = 0;
  for (char ch : s) v = v * 10 + (ch - '0');
  return v;
}

// Up to nine digits after the separator as nanoseconds, as ParseNanoseconds
// reads them.
int64_t FractionNanos(std::string_view digits) {
  // A tenth digit is dropped without rounding, and fewer than nine are filled up: "123" gives
  // 123000000.
  if (digits.size() > 9) digits = digits.substr(0, 9);
  int64_t ns = DigitsValue(digits);
  for (std::size_t i = digits.size(); i < 9; i++) ns *= 10;
  return ns;
}

// A numeric zone element ("-0700", "-07:00:00", ...) with its sign and
// digits at their places, as the full reader takes it.
bool NumericZone(std::string_view& value, Std std, int64_t& zoneOffset) {
  // mm and ss are the places of the minute and second digits in the text; 0 means the form has
  // none, as place 0 holds the sign.
  std::size_t len, mm = 0, ss = 0;
  switch (std) {
    case kISO8601ColonTZ:
    case kNumColonTZ:
      len = 6, mm = 4;
      break;
    case kISO8601ShortTZ:
    case kNumShortTZ:
      len = 3;
      break;
    case kISO8601ColonSecondsTZ:
    case kNumColonSecondsTZ:
      len = 9, mm = 4, ss = 7;
      break;
    case kISO8601SecondsTZ:
    case kNumSecondsTz:
      len = 7, mm = 3, ss = 5;
      break;
    default:
      len = 5, mm = 3;
      break;
  }
  if (value.size() < len || (value[0] != '+' && value[0] != '-')) return false;
  if (len == 6 || len == 9) {
    if (value[3] != ':' || (len == 9 && value[6] != ':')) return false;
  }
  int64_t off = 0;
  for (std::size_t at : {std::size_t{1}, mm, ss}) {
    if (at == 0) {
      // A missing part still shifts the sum by 60, so the total ends in seconds: "-07" goes 7,
      // 420, 25200 and becomes -25200.
      off *= 60;
      continue;
    }
    const std::string_view d = value.substr(at, 2);
    if (!AllDigits(d)) return false;
    off = off * 60 + DigitsValue(d);
  }
  // Both results are changed only here, after the last check, so a refusal leaves the value and
  // the offset as they were.
  zoneOffset = value[0] == '-' ? -off : off;
  value.remove_prefix(len);
  return true;
}

// Reads the text on the common path alone: every element read without any
// doubt, no value out of range, the day within its month. It answers only
// when the full reader would give that same time; false sends the text to
// the full reader (for its error, or for the rarer forms).
bool FastParse(const LayoutPlan& plan, std::string_view value, const LocationPtr& defaultLoc, const LocationPtr& local,
               Time& out) {
  bool amSet = false, pmSet = false;
  // Indexed by LayoutPlan::Field, so the order must follow that enum; the first place belongs to
  // kNoField. Month and day start at -1 for not given, as in ParseImpl. The names below are
  // references into this array, so a numeric step that writes f[step.field] sets them.
  int64_t f[LayoutPlan::kFields] = {0, 0, -1, -1, 0, 0, 0};
  int64_t &year = f[LayoutPlan::kYearField], &month = f[LayoutPlan::kMonthField], &day = f[LayoutPlan::kDayField],
          &hour = f[LayoutPlan::kHourField], &min = f[LayoutPlan::kMinField], &sec = f[LayoutPlan::kSecField];
  int64_t nsec = 0;
  bool haveZ = false;
  int64_t zoneOffset = -1;
  std::string_view zoneName;
  for (const LayoutPlan::Step& step : plan.steps) {
    const Chunk& c = step.c;
    if (step.plainPrefix) {
      // Mostly a byte or two: compared in place.
      const std::size_t n = c.prefix.size();
      if (value.size() < n) return false;
      for (std::size_t i = 0; i < n; i++) {
        if (value[i] != c.prefix[i]) return false;
      }
      value.remove_prefix(n);
    } else if (!Skip(value, c.prefix)) {
      return false;
    }
    if (step.field != LayoutPlan::kNoField) {
      // The numeric elements, as GetNum (and "2006") read them.
      if (step.blank && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      const std::size_t n = std::min<std::size_t>(value.size(), step.maxDigits);
      std::size_t k = 0;
      int64_t v = 0;
      for (; k < n; k++) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(value[k]) - '0');
        if (d > 9) break;
        v = v * 10 + d;
      }
      // Too few digits or a value out of range: the full reader goes over the text again and words
      // the error. "2006" asks for exactly four digits, so "24" fails here.
      if (k < step.minDigits || v < step.lo || v > step.hi) return false;
      value.remove_prefix(k);
      f[step.field] = v;
      // A fraction that the layout does not show is legal but rare, and is left to the full
      // reader.
      if (step.fracAfter && value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) return false;
      continue;
    }
    switch (c.std) {
      case kNone:
        if (!value.empty()) return false;
        break;
      case kYear:
        // Digits alone are accepted, since Atoi in the full reader would also take a sign; such a
        // text must get its answer from there.
        if (value.size() < 2 || !AllDigits(value.substr(0, 2))) return false;
        year = DigitsValue(value.substr(0, 2));
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case kMonth:
        // The index counts from 0, hence the increment that follows.
        if (!LookupName(kShortMonthNames, value, month)) return false;
        month++;
        break;
      case kLongMonth:
        if (!LookupName(kLongMonthNames, value, month)) return false;
        month++;
        break;
      case kWeekDay: {
        int64_t ignored;
        if (!LookupName(kShortDayNames, value, ignored)) return false;
        break;
      }
      case kLongWeekDay: {
        int64_t ignored;
        if (!LookupName(kLongDayNames, value, ignored)) return false;
        break;
      }
      case kLongYear:
      case kNumMonth:
      case kZeroMonth:
      case kDay:
      case kUnderDay:
      case kZeroDay:
      case kHour:
      case kHour12:
      case kZeroHour12:
      case kMinute:
      case kZeroMinute:
      case kSecond:
      case kZeroSecond:
        break;  // read above
      case kPM:
      case kpm: {
        if (value.size() < 2) return false;
        const int m = Meridiem(value.substr(0, 2), c.std);
        if (m < 0) return false;
        pmSet = pmSet || m == 1;
        amSet = amSet || m == 0;
        value.remove_prefix(2);
        break;
      }
      case kTZ:
        if (!TakeZoneName(value, haveZ, zoneName)) return false;
        break;
      case kFracSecond0: {
        const auto ndigit = static_cast<std::size_t>(c.digits);
        if (ndigit > 9 || value.size() < 1 + ndigit || !CommaOrPeriod(value[0])) return false;
        const std::string_view d = value.substr(1, ndigit);
        if (!AllDigits(d)) return false;
        nsec = FractionNanos(d);
        value.remove_prefix(1 + ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        // Any number of digits; the first nine count.
        std::size_t i = 1;
        int64_t ns = 0;
        for (; i < value.size(); i++) {
          const auto d = static_cast<unsigned>(static_cast<unsigned char>(value[i]) - '0');
          if (d > 9) break;
          // i also counts the separator, so places 1 to 9 are the nine digits that matter. For
          // ".25" the loop ends with i = 3, and the next one multiplies by ten for k = 3 to 9,
          // giving 250000000.
          if (i <= 9) ns = ns * 10 + d;
        }
        for (std::size_t k = i; k <= 9; k++) ns *= 10;
        nsec = ns;
        value.remove_prefix(i);
        break;
      }
      case kUnderYearDay:
      // The day of the year has to be reconciled with month and day, which only ParseImpl does.
      case kZeroYearDay:
        return false;
      default:  // the numeric zones
        if (TakeZ(value, c.std)) {
          haveZ = true;
        } else if (!NumericZone(value, c.std, zoneOffset)) {
          return false;
        }
        break;
    }
  }
  // From here on the steps mirror the end of ParseImpl. A change to the meridiem rule, the
  // defaults or the day check has to be made in both, or the same text would give different times
  // on the two paths.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return false;
  out = InZone(year, static_cast<Month>(month), day, hour, min, sec, nsec, haveZ, zoneOffset, zoneName, defaultLoc,
               local);
  return true;
}

}  // namespace

// Does once what parsing would otherwise repeat for each value: cuts the layout into chunks and
// notes how each is to be read. The text is stored in the plan first, because the chunks are views
// into that copy and not into the argument.
ParsedLayout::ParsedLayout(std::string_view layout) {
  auto plan = std::make_shared<LayoutPlan>();
  plan->text.assign(layout);
  std::string_view l = plan->text;
  for (;;) {
    LayoutPlan::Step step;
    step.c = NextChunk(l);
    step.plainPrefix = step.c.prefix.find(' ') == std::string_view::npos;
    for (const NumericElement& e : kNumericElements) {
      if (e.std != step.c.std) continue;
      step.field = e.field;
      step.minDigits = e.minDigits;
      step.maxDigits = e.maxDigits;
      step.lo = e.lo;
      step.hi = e.hi;
      step.blank = e.std == kUnderDay;
    }
    if (!plan->steps.empty()) {
      // Whether a fraction follows can be told only after the next chunk is cut, so each round
      // completes the step before it. Seconds at the layout's end are covered too, as the closing
      // kNone chunk is no fraction. The reference has to be used up before push_back, which may
      // move the steps.
      LayoutPlan::Step& last = plan->steps.back();
      last.fracNext = step.c.std == kFracSecond0 || step.c.std == kFracSecond9;
      last.fracAfter = last.field == LayoutPlan::kSecField && !last.fracNext;
    }
    plan->steps.push_back(step);
    if (step.c.std == kNone) break;
    l = step.c.suffix;
  }
  plan_ = std::move(plan);
}

std::string_view ParsedLayout::String() const { return plan_->text; }

// Tells which parts of a date a layout can supply. Weekdays, AM/PM and zones set no flag; hours,
// minutes, seconds and fractions set `any` alone.
LayoutFields FieldsOfLayout(std::string_view layout) {
  LayoutFields f;
  for (;;) {
    const Chunk c = NextChunk(layout);
    const Std s = c.std;
    if (s == kNone) return f;
    if (s == kLongYear || s == kYear) {
      f.year = f.any = true;
    } else if (NeedsDate(s) && s != kLongWeekDay && s != kWeekDay) {
      f.date = f.any = true;  // a month or a day
    } else if ((s >= kHour && s <= kZeroSecond) || s == kFracSecond0 || s == kFracSecond9) {
      f.any = true;
    }
    layout = c.suffix;
  }
}

Result<Time> ParseInLocation(const ParsedLayout& layout, std::string_view value, const LocationPtr& loc) {
  Time t;
  // The quick reader answers or declines without a reason, so its false is no error yet; the full
  // reader then starts over with the untouched value and either gives the time or the error.
  if (FastParse(*layout.plan_, value, loc, loc, t)) return t;
  return ParseImpl(layout.plan_->text, value, loc, loc);
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  // Text without a zone is taken as UTC, because the default zone is null, while offsets and
  // abbreviations are matched against the process's local zone. ParseInLocation uses its one zone
  // for both.
  return ParseImpl(layout, value, nullptr, kLocalPtr);
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, LocationPtr loc) {
  return ParseImpl(layout, value, loc, loc);
}

}  // namespace tarnisol::platform
