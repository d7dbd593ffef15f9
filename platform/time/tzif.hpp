// Zone rules read from the time zone database: a reader of the binary zone
// information files (TZif versions 1 to 3) and the look-ups a Location makes
// in them.
//
// A file lists zone types (offset east of UTC, daylight flag, abbreviation)
// and the instants at which the zone switches from one type to another.
// Before the first transition the first zone rule applies (the type that is
// the zone's original local mean time in the database's files); after the
// last transition the file's footer, a POSIX TZ rule such as
// "EST5EDT,M3.2.0,M11.1.0", gives the zone, when it can be read.
//
// The reader takes untrusted bytes: every count is checked against the bytes
// that remain before anything is allocated, and files above kMaxZoneFileSize
// are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::platform::tz {

// Zone files of the database are a few kilobytes; this bounds what one read
// may hold in memory.
inline constexpr std::size_t kMaxZoneFileSize = 1 << 20;

// Instants before every transition and after every rule.
inline constexpr int64_t kAlpha = INT64_MIN;
inline constexpr int64_t kOmega = INT64_MAX;

struct ZoneType {
  std::string name;
  int offset = 0;  // seconds east of UTC
  bool isDST = false;
};

struct Transition {
  int64_t when = 0;  // Unix seconds
  uint8_t index = 0;
};

// One rule of a POSIX TZ text: when daylight saving time starts or ends.
struct TZRule {
  enum Kind : uint8_t { Julian, DayOfYear, MonthWeekDay } kind = Julian;
  int day = 0, week = 0, mon = 0;
  int time = 0;  // seconds after local midnight
};

// A parsed POSIX TZ text ("CET-1CEST,M3.5.0,M10.5.0/3").
struct TZString {
  std::string stdName, dstName;
  int stdOffset = 0, dstOffset = 0;  // east of UTC
  bool hasDST = false;
  TZRule start, end;
};
// False when the text is not one we can apply.
bool ParseTZString(std::string_view s, TZString& out);

// The zone in effect at an instant and the range [start, end) of instants
// that it covers (or a part of it, away from transitions).
struct ZoneSpan {
  std::string_view name;
  int offset = 0;
  int64_t start = kAlpha, end = kOmega;
  bool isDST = false;
};

struct ZoneData {
  std::vector<ZoneType> zones;
  std::vector<Transition> tx;  // at least one when there are zones
  std::string extend;          // the footer text, empty if none
  bool haveRule = false;       // the footer could be read
  TZString rule;
  // The zone in effect when the data was read, the most common look-up:
  // a zone type's index, or -1 / -2 for the rule's standard / daylight zone.
  int64_t cacheStart = 0, cacheEnd = 0;
  int cacheWhich = 0;
  int cacheOffset = 0;
  bool cacheDST = false;
  bool haveCache = false;

  ZoneSpan Lookup(int64_t unix) const;
  // The offset of the zone named `abbrev` around `unix`: a zone of that name
  // in effect there first, any zone of that name otherwise.
  bool LookupName(std::string_view abbrev, int64_t unix, int& offset) const;
  // The zone type in effect before the first transition.
  std::size_t FirstZone() const;
};

// The error of unreadable zone data: "malformed time zone information".
const Error& ErrBadData();

// Reads TZif bytes; `now` (Unix seconds) fills the look-up cache.
Result<ZoneData> ParseTZif(std::string_view data, int64_t now);

// The zone in effect at `unix` by a POSIX TZ text, given the instant of the
// last transition before it; false when the text cannot be applied.
bool TZStringLookup(const TZString& r, int64_t lastTx, int64_t unix, ZoneSpan& out);

}  // namespace tarnisol::platform::tz
