#include "platform/time/tzif.hpp"

#include <algorithm>
#include <array>

namespace tarnisol::platform::tz {

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerDay = 86400;
constexpr std::array<int, 13> kDaysBefore = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days since 1970-01-01 of 1 January of year y.
int64_t DaysToYear(int64_t y) {
  int64_t x = y - 1;
  return x * 365 + FloorDiv(x, 4) - FloorDiv(x, 100) + FloorDiv(x, 400) - 719162;
}

int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[static_cast<std::size_t>(month)] - kDaysBefore[static_cast<std::size_t>(month - 1)];
}

// The UTC year of a Unix second and the day within it (0-based).
void YearOf(int64_t unix, int64_t& year, int64_t& yday) {
  int64_t days = FloorDiv(unix, kSecondsPerDay);
  // An estimate from the mean year, then corrected.
  year = 1970 + FloorDiv(days * 400, 146097);
  while (DaysToYear(year) > days) year--;
  while (DaysToYear(year + 1) <= days) year++;
  yday = days - DaysToYear(year);
}

// Big-endian reads over the remaining bytes; a short read marks the reader
// failed and gives nothing.
struct Reader {
  std::string_view rest;
  bool failed = false;

  std::string_view Read(uint64_t n) {
    if (n > rest.size()) {
      failed = true;
      rest = {};
      return {};
    }
    std::string_view p = rest.substr(0, static_cast<std::size_t>(n));
    rest.remove_prefix(static_cast<std::size_t>(n));
    return p;
  }
  bool Big4(uint32_t& v) {
    std::string_view p = Read(4);
    if (p.size() != 4) return false;
    v = 0;
    for (char c : p) v = v << 8 | static_cast<uint8_t>(c);
    return true;
  }
  bool Big8(uint64_t& v) {
    std::string_view p = Read(8);
    if (p.size() != 8) return false;
    v = 0;
    for (char c : p) v = v << 8 | static_cast<uint8_t>(c);
    return true;
  }
};

// The number at the front of s within [min, max].
bool TZNum(std::string_view& s, int min, int max, int& num) {
  num = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    num = num * 10 + (s[i] - '0');
    if (num > max) return false;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  return true;
}

// A zone name: three or more characters up to a digit, a comma or a sign,
// or anything within angle brackets.
bool TZName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    std::size_t end = s.find('>');
    if (end == std::string_view::npos) return false;
    name = std::string(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
    return true;
  }
  std::size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') break;
  }
  if (i < 3) return false;
  name = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

// [+-]hh[:mm[:ss]], hours up to a week as the database's tools allow.
bool TZOffset(std::string_view& s, int& off) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    s.remove_prefix(1);
    neg = true;
  }
  int hours, mins, secs;
  if (!TZNum(s, 0, 24 * 7, hours)) return false;
  off = hours * kSecondsPerHour;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!TZNum(s, 0, 59, mins)) return false;
    off += mins * kSecondsPerMinute;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!TZNum(s, 0, 59, secs)) return false;
      off += secs;
    }
  }
  if (neg) off = -off;
  return true;
}

bool TZRuleText(std::string_view& s, TZRule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = TZRule::Julian;
    if (!TZNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = TZRule::MonthWeekDay;
    if (!TZNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TZNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TZNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = TZRule::DayOfYear;
    if (!TZNum(s, 0, 365, r.day)) return false;
  }
  if (s.empty() || s[0] != '/') {
    r.time = 2 * kSecondsPerHour;
    return true;
  }
  s.remove_prefix(1);
  return TZOffset(s, r.time);
}

// Seconds after 1 January 00:00 UTC of `year` at which the rule fires, for
// a zone at offset `off` before the change.
int64_t RuleTime(int64_t year, const TZRule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case TZRule::Julian:
      s = int64_t{r.day - 1} * kSecondsPerDay;
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case TZRule::DayOfYear:
      s = int64_t{r.day} * kSecondsPerDay;
      break;
    case TZRule::MonthWeekDay: {
      // Zeller's congruence: the weekday of the first day of the month.
      int64_t m1 = (r.mon + 9) % 12 + 1;
      int64_t yy0 = year;
      if (r.mon <= 2) yy0--;
      int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
      int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      int64_t d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; i++) {
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[static_cast<std::size_t>(r.mon - 1)];
      if (IsLeap(year) && r.mon > 2) d++;
      s = d * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

}  // namespace

bool ParseTZString(std::string_view s, TZString& out) {
  TZString r;
  if (!TZName(s, r.stdName) || !TZOffset(s, r.stdOffset)) return false;
  // The text gives the offset to add to local time for UTC; ours is east.
  r.stdOffset = -r.stdOffset;
  if (s.empty() || s[0] == ',') {
    out = std::move(r);
    return true;
  }
  if (!TZName(s, r.dstName)) return false;
  if (s.empty() || s[0] == ',') {
    r.dstOffset = r.stdOffset + kSecondsPerHour;
  } else {
    if (!TZOffset(s, r.dstOffset)) return false;
    r.dstOffset = -r.dstOffset;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";  // the database tools' default rules
  if (s[0] != ',' && s[0] != ';') return false;
  s.remove_prefix(1);
  if (!TZRuleText(s, r.start) || s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  if (!TZRuleText(s, r.end) || !s.empty()) return false;
  r.hasDST = true;
  out = std::move(r);
  return true;
}

bool TZStringLookup(const TZString& r, int64_t lastTx, int64_t unix, ZoneSpan& out) {
  if (!r.hasDST) {
    out = {r.stdName, r.stdOffset, lastTx, kOmega, false};
    return true;
  }
  // Instants billions of years away are taken at that bound, which keeps
  // the calendar arithmetic below within 64 bits.
  constexpr int64_t kBound = int64_t{1} << 55;
  unix = std::clamp(unix, -kBound, kBound);
  int64_t year, yday;
  YearOf(unix, year, yday);
  const int64_t ysec = yday * kSecondsPerDay + unix % kSecondsPerDay;
  const int64_t abs = DaysToYear(year) * kSecondsPerDay;
  int64_t startSec = RuleTime(year, r.start, r.stdOffset);
  int64_t endSec = RuleTime(year, r.end, r.dstOffset);
  std::string_view stdName = r.stdName, dstName = r.dstName;
  int stdOffset = r.stdOffset, dstOffset = r.dstOffset;
  bool stdIsDST = false, dstIsDST = true;
  // Southern zones: the daylight period spans the new year.
  if (endSec < startSec) {
    std::swap(startSec, endSec);
    std::swap(stdName, dstName);
    std::swap(stdOffset, dstOffset);
    std::swap(stdIsDST, dstIsDST);
  }
  // Ranges are exact next to a change and the year's bounds elsewhere.
  if (ysec < startSec) {
    out = {stdName, stdOffset, abs, startSec + abs, stdIsDST};
  } else if (ysec >= endSec) {
    out = {stdName, stdOffset, endSec + abs, abs + 365 * int64_t{kSecondsPerDay}, stdIsDST};
  } else {
    out = {dstName, dstOffset, startSec + abs, endSec + abs, dstIsDST};
  }
  return true;
}

const Error& ErrBadData() {
  static const Error err = NewError("malformed time zone information");
  return err;
}

std::size_t ZoneData::FirstZone() const {
  // The first type, unless a transition uses it: then the standard type
  // before the first transition's (daylight) type, or the first standard
  // type of all.
  bool firstUsed = false;
  for (const auto& t : tx) firstUsed = firstUsed || t.index == 0;
  if (!firstUsed) return 0;
  if (!tx.empty() && zones[tx[0].index].isDST) {
    for (int zi = int{tx[0].index} - 1; zi >= 0; zi--) {
      if (!zones[static_cast<std::size_t>(zi)].isDST) return static_cast<std::size_t>(zi);
    }
  }
  for (std::size_t zi = 0; zi < zones.size(); zi++) {
    if (!zones[zi].isDST) return zi;
  }
  return 0;
}

ZoneSpan ZoneData::Lookup(int64_t unix) const {
  if (zones.empty()) return {"UTC", 0, kAlpha, kOmega, false};
  if (haveCache && cacheStart <= unix && unix < cacheEnd) {
    ZoneSpan z{{}, cacheOffset, cacheStart, cacheEnd, cacheDST};
    z.name = cacheWhich >= 0 ? std::string_view(zones[static_cast<std::size_t>(cacheWhich)].name)
             : cacheWhich == -1 ? std::string_view(rule.stdName)
                                : std::string_view(rule.dstName);
    return z;
  }
  if (tx.empty() || unix < tx[0].when) {
    const ZoneType& z = zones[FirstZone()];
    return {z.name, z.offset, kAlpha, tx.empty() ? kOmega : tx[0].when, z.isDST};
  }
  // The last transition at or before unix.
  std::size_t lo = 0, hi = tx.size();
  int64_t end = kOmega;
  while (hi - lo > 1) {
    std::size_t m = lo + (hi - lo) / 2;
    if (unix < tx[m].when) {
      end = tx[m].when;
      hi = m;
    } else {
      lo = m;
    }
  }
  const ZoneType& z = zones[tx[lo].index];
  ZoneSpan out{z.name, z.offset, tx[lo].when, end, z.isDST};
  if (lo == tx.size() - 1 && haveRule) {
    ZoneSpan e;
    if (TZStringLookup(rule, out.start, unix, e)) return e;
  }
  return out;
}

bool ZoneData::LookupName(std::string_view abbrev, int64_t unix, int& offset) const {
  for (const auto& z : zones) {
    if (z.name != abbrev) continue;
    int64_t local;
    if (__builtin_sub_overflow(unix, int64_t{z.offset}, &local)) local = z.offset > 0 ? kAlpha : kOmega;
    ZoneSpan at = Lookup(local);
    if (at.name == z.name) {
      offset = at.offset;
      return true;
    }
  }
  for (const auto& z : zones) {
    if (z.name == abbrev) {
      offset = z.offset;
      return true;
    }
  }
  return false;
}

Result<ZoneData> ParseTZif(std::string_view data, int64_t now) {
  auto bad = [] { return Fail(ErrBadData()); };
  if (data.size() > kMaxZoneFileSize) return bad();
  Reader d{data};
  if (d.Read(4) != "TZif") return bad();
  std::string_view p = d.Read(16);
  if (p.size() != 16) return bad();
  int version;
  switch (p[0]) {
    case 0:
      version = 1;
      break;
    case '2':
      version = 2;
      break;
    case '3':
      version = 3;
      break;
    default:
      return bad();
  }
  // Counts: UTC/local indicators, standard/wall indicators, leap seconds,
  // transition times, zone types, abbreviation bytes.
  enum { kUTCLocal, kStdWall, kLeap, kTime, kZone, kChar };
  std::array<uint64_t, 6> n{};
  auto counts = [&] {
    for (auto& c : n) {
      uint32_t v;
      if (!d.Big4(v)) return false;
      c = v;
    }
    return true;
  };
  if (!counts()) return bad();
  bool is64 = false;
  if (version > 1) {
    // Version 2 and later repeat the data with 64-bit times after the
    // 32-bit block and a second header: skip to those.
    uint64_t skip = n[kTime] * 4 + n[kTime] + n[kZone] * 6 + n[kChar] + n[kLeap] * 8 + n[kStdWall] +
                    n[kUTCLocal] + 4 + 16;
    d.Read(skip);
    if (d.failed || !counts()) return bad();
    is64 = true;
  }
  const uint64_t size = is64 ? 8 : 4;
  Reader txtimes{d.Read(n[kTime] * size)};
  std::string_view txzones = d.Read(n[kTime]);
  Reader zonedata{d.Read(n[kZone] * 6)};
  std::string_view abbrev = d.Read(n[kChar]);
  d.Read(n[kLeap] * (size + 4));
  d.Read(n[kStdWall]);
  d.Read(n[kUTCLocal]);
  if (d.failed) return bad();
  if (n[kZone] == 0) return bad();

  ZoneData z;
  if (d.rest.size() > 2 && d.rest.front() == '\n' && d.rest.back() == '\n') {
    z.extend = std::string(d.rest.substr(1, d.rest.size() - 2));
  }
  // Every count has been checked against the bytes it needs, so what is
  // reserved below is bounded by the input's size.
  z.zones.resize(static_cast<std::size_t>(n[kZone]));
  for (auto& zt : z.zones) {
    uint32_t off;
    if (!zonedata.Big4(off)) return bad();
    zt.offset = static_cast<int32_t>(off);
    std::string_view b = zonedata.Read(2);
    if (b.size() != 2) return bad();
    zt.isDST = b[0] != 0;
    auto idx = static_cast<uint8_t>(b[1]);
    if (idx >= abbrev.size()) return bad();
    std::string_view name = abbrev.substr(idx);
    zt.name = std::string(name.substr(0, name.find('\0')));
  }
  z.tx.resize(static_cast<std::size_t>(n[kTime]));
  for (std::size_t i = 0; i < z.tx.size(); i++) {
    int64_t when;
    if (is64) {
      uint64_t v;
      if (!txtimes.Big8(v)) return bad();
      when = static_cast<int64_t>(v);
    } else {
      uint32_t v;
      if (!txtimes.Big4(v)) return bad();
      when = static_cast<int32_t>(v);
    }
    auto idx = static_cast<uint8_t>(txzones[i]);
    if (idx >= z.zones.size()) return bad();
    z.tx[i] = {when, idx};
  }
  // A zone without transitions ("Etc/GMT+5") has one at the start of time.
  if (z.tx.empty()) z.tx.push_back({kAlpha, 0});
  z.haveRule = !z.extend.empty() && ParseTZString(z.extend, z.rule);

  // The zone in effect now.
  for (std::size_t i = 0; i < z.tx.size(); i++) {
    if (z.tx[i].when <= now && (i + 1 == z.tx.size() || now < z.tx[i + 1].when)) {
      const ZoneType& zt = z.zones[z.tx[i].index];
      z.cacheStart = z.tx[i].when;
      z.cacheEnd = kOmega;
      z.cacheWhich = z.tx[i].index;
      z.cacheOffset = zt.offset;
      z.cacheDST = zt.isDST;
      if (i + 1 < z.tx.size()) {
        z.cacheEnd = z.tx[i + 1].when;
      } else if (z.haveRule) {
        ZoneSpan e;
        if (TZStringLookup(z.rule, z.cacheStart, now, e)) {
          z.cacheStart = e.start;
          z.cacheEnd = e.end;
          z.cacheWhich = e.name.data() == z.rule.stdName.data() ? -1 : -2;
          z.cacheOffset = e.offset;
          z.cacheDST = e.isDST;
        }
      }
      z.haveCache = true;
      break;
    }
  }
  return z;
}

}  // namespace tarnisol::platform::tz
