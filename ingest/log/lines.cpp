/*
 * Turns one log record into text, either as a raw line or as an RFC 5424 line. The append
 * functions do the work on a caller's string, and the functions that return a string wrap them
 * around a fresh one. Both line forms take their time text from appendStamp, which remembers the
 * last second per thread, and expect a location that was already rendered by one of the location
 * functions. The RFC form cuts and cleans its header fields and pair names, while the raw form
 * copies its texts and quotes just the pair values.
 */
#include "ingest/log/lines.hpp"

#include <charconv>

#include "platform/text/fmt.hpp"
#include "platform/text/syslog.hpp"

namespace tarnisol::log {

const platform::Error ErrInvalidLevel = platform::NewError("Log level is invalid");

namespace {

// Indexed by Level::v, so the order must follow the numeric levels. LevelFromString's loop bound
// and Level::Valid both count on the last index being 6.
constexpr std::string_view kLevelNames[] = {"OFF", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "FATAL"};

// RFC 3339 in two parts: the date and time of day, then the zone ("Z" for
// a zero offset); the fraction goes between them.
constexpr std::string_view kDateTime = "2006-01-02T15:04:05";
constexpr std::string_view kZone = "Z07:00";

// The longest fields of the header, in bytes.
constexpr std::size_t kMaxHostname = 255;
constexpr std::size_t kMaxAppname = 48;
constexpr std::size_t kMaxMsgID = 32;
constexpr std::size_t kMaxSDName = 32;

constexpr std::string_view kSDID = "tn@1";

void appendDec(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 decimal digits, so 24 bytes hold any value and the result's error
  // code needs no check. to_chars writes no terminator, hence r.ptr as the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The fields of a line: per character a '_' for what a field may not hold,
// one '_' for each run of bad bytes in a value, names cut at 32 bytes.
void appendHeaderField(std::string& out, std::string_view v, std::size_t max) {
  platform::syslog::AppendHeaderField(out, v, max, platform::syslog::Unkept::kUnderscorePerChar);
}

constexpr platform::syslog::SDNameRule kSDName{platform::syslog::ByteSet::Printable("=/]\""),
                                               platform::syslog::Unkept::kUnderscorePerChar, kMaxSDName, "_"};

bool stripChar(char c) { return c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string Level::String() const {
  // A Level can be built from any int32_t, so this check is what keeps the index below inside
  // kLevelNames.
  if (!Valid()) return "UNKNOWN";
  return std::string(kLevelNames[v]);
}

platform::Result<Level> LevelFromString(std::string_view text) {
  const std::string up = platform::strings::ToUpper(text);
  for (int32_t i = 0; i <= 6; i++) {
    if (up == kLevelNames[i]) return Level{i};
  }
  return platform::Fail(ErrInvalidLevel);
}

// PRI is facility times 8 plus severity, with facility 1: WARN has severity 4, so 8 + 4 = 12.
// Severities 5 (notice) and 1 (alert) have no level here, which is why 13 and 9 do not occur.
int levelPRI(Level l) {
  switch (l.v) {
    case 1: return 15;
    case 2: return 14;
    case 3: return 12;
    case 4: return 11;
    case 5: return 10;
    case 6: return 8;
    default: return 15;
  }
}

// ---- locations ----

void appendCallLoc(std::string& out, std::string_view path, uint32_t line) {
  if (path.empty()) return;
  // For "a/b/c.x" last is 3 and prev is 1, so "b/c.x" remains. Without last > 0, "/x" would wrap
  // last - 1 around to npos, find the same slash again and lose it.
  if (auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = path.rfind('/', last - 1); prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  out.append(path);
  out += ':';
  appendDec(out, line);
}

std::string CallLoc(std::string_view file, uint32_t line) {
  std::string s;
  appendCallLoc(s, file, line);
  return s;
}

void appendCallLoc(std::string& out, int depth, const std::source_location& loc) {
  // The depth decides just whether a location is written. No stack is walked, so 3 and 4 give the
  // same text.
  if (depth < kCallerDepth) return;
  const char* file = loc.file_name();
  if (file == nullptr) return;
  appendCallLoc(out, std::string_view(file), loc.line());
}

std::string CallLoc(int depth, const std::source_location& loc) {
  std::string s;
  appendCallLoc(s, depth, loc);
  return s;
}

void appendCallLocFromPointer(std::string& out, const std::source_location& loc) {
  const char* file = loc.file_name();
  if (file == nullptr || *file == 0 || loc.line() == 0) return;
  out.append(file);
  out += ':';
  appendDec(out, loc.line());
}

std::string CallLocFromPointer(const std::source_location& loc) {
  std::string s;
  appendCallLocFromPointer(s, loc);
  return s;
}

// Cuts from the front, so the line number at the end survives. The result is a view into loc's
// bytes, which must outlive it.
std::string_view trimPathLength(std::string_view loc) {
  if (loc.size() <= kMaxMsgID) return loc;
  if (auto slash = loc.rfind('/'); slash != std::string_view::npos) loc.remove_prefix(slash + 1);
  if (loc.size() > kMaxMsgID) loc.remove_prefix(loc.size() - kMaxMsgID);
  return loc;
}

// ---- rendered message and raw line ----

void appendRenderedMsg(std::string& out, std::string_view msg, Params pairs) {
  out.append(msg);
  bool first = msg.empty();
  for (const StructuredParam& p : pairs) {
    if (!first) out += ' ';
    first = false;
    out.append(p.Name);
    out += '=';
    // The value alone is quoted. A name is copied as it stands, so "dest ip" keeps its blank.
    out += platform::Quote(p.Value);
  }
}

std::string renderMsgRaw(std::string_view msg, Params pairs) {
  std::string s;
  appendRenderedMsg(s, msg, pairs);
  return s;
}

void appendStamp(std::string& out, const platform::Time& ts, int digits) {
  // The date, time and zone of one second hold for all its fractions, so
  // each thread keeps the last second's texts.
  struct Cache {
    int64_t sec = 0;
    platform::LocationPtr loc;  // held, so its address names only it
    bool valid = false;
    std::string date, zone;
  };
  thread_local Cache c;
  platform::LocationPtr loc = ts.Location();
  // The zone is compared as well as the second, because one Unix second reads differently in two
  // zones.
  if (!c.valid || c.sec != ts.Unix() || c.loc.get() != loc.get()) {
    c.date.clear();
    c.zone.clear();
    ts.AppendFormat(c.date, kDateTime);
    ts.AppendFormat(c.zone, kZone);
    c.sec = ts.Unix();
    c.loc = std::move(loc);
    c.valid = true;
  }
  out += c.date;
  if (digits > 0) {
    // Microseconds, truncated, trailing zeros dropped, no point for zero.
    unsigned us = static_cast<unsigned>(ts.Nanosecond()) / 1000;
    if (us != 0) {
      // A point and six digits, filled from the right so that leading zeros stay: 123400
      // microseconds give ".123400", and n drops from 7 to 5 for ".1234". A nonzero us guarantees
      // a digit that stops the trimming before the point.
      char buf[7];
      buf[0] = '.';
      for (int i = 6; i >= 1; i--) {
        buf[i] = static_cast<char>('0' + us % 10);
        us /= 10;
      }
      std::size_t n = 7;
      while (buf[n - 1] == '0') n--;
      out.append(buf, n);
    }
  }
  out += c.zone;
}

void appendRawOutput(std::string& out, const platform::Time& ts, std::string_view loc, Level lvl,
                     std::string_view msg, Params pairs) {
  appendStamp(out, ts, 0);
  out += ' ';
  out.append(loc);
  out += ' ';
  out += lvl.Valid() ? kLevelNames[lvl.v] : std::string_view("UNKNOWN");
  out += ' ';
  appendRenderedMsg(out, msg, pairs);
}

std::string genRawOutput(const platform::Time& ts, std::string_view loc, Level lvl, std::string_view msg,
                         Params pairs) {
  std::string s;
  appendRawOutput(s, ts, loc, lvl, msg, pairs);
  return s;
}

// ---- RFC 5424 ----

void genRfcOutput(std::string& out, const platform::Time& ts, Level lvl, const LineNames& names,
                  std::string_view loc, std::string_view msg, Params pairs) {
  // The caller's string may already hold text, and the stripping at the end must not reach back
  // into it.
  const std::size_t start = out.size();
  out += '<';
  appendDec(out, static_cast<uint64_t>(levelPRI(lvl)));
  out += ">1 ";
  appendStamp(out, ts, 6);
  out += ' ';
  appendHeaderField(out, names.hostname, kMaxHostname);
  out += ' ';
  appendHeaderField(out, names.appname, kMaxAppname);
  out += " - ";
  appendHeaderField(out, trimPathLength(loc), kMaxMsgID);
  out += ' ';
  if (pairs.empty()) {
    out += '-';
  } else {
    out += '[';
    out += kSDID;
    for (const StructuredParam& p : pairs) {
      out += ' ';
      platform::syslog::AppendSDName(out, p.Name, kSDName);
      out += "=\"";
      platform::syslog::AppendSDValue(out, p.Value, platform::syslog::BadUTF8::kUnderscoreRun);
      out += '"';
    }
    out += ']';
  }
  if (!msg.empty()) {
    out += ' ';
    out.append(msg);
  }
  // The line starts with '<', so only its end can hold what is stripped.
  std::size_t end = out.size();
  while (end > start && stripChar(out[end - 1])) end--;
  // The message "a\nb\r\n\t" loses its last three bytes and keeps the inner line feed. Blanks are
  // not stripped, so a message of just "\n" leaves the line ending in "- ".
  out.resize(end);
}

std::string GenRFCMessage(const platform::Time& ts, Level lvl, const LineNames& names, std::string_view loc,
                          std::string_view msg, Params pairs) {
  std::string s;
  genRfcOutput(s, ts, lvl, names, loc, msg, pairs);
  return s;
}

}  // namespace tarnisol::log
