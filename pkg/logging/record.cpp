/*
 * Turns logging calls into RFC 5424 lines. The arguments of a call are first split into format
 * operands and key/value parameters, and the message is formatted from the operands. Later
 * encodeLine writes a queued record field by field, with StampFormatter for the time and
 * appendLocation for the source position. The formatter keeps the date and zone of the last second
 * it wrote, so it holds state between lines. The name check, the level texts and the shared error
 * values are here too.
 */
#include "pkg/logging/record.hpp"

#include <time.h>

#include <cstring>

#include "platform/text/syslog.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::logging {

const platform::Error ErrInvalidRelay = platform::NewError("invalid log relay");
const platform::Error ErrUnknownLevel = platform::NewError("Unknown level");
const platform::Error ErrInvalidLevel = platform::NewError("invalid log level");
const platform::Error ErrInvalidMaxFiles = platform::NewError("Max files must be greater than or equal to 0");
const platform::Error ErrLoggerClosed = platform::NewError("Logger is closed");
const platform::Error ErrNotRunning = platform::NewError("Logger not running");
const platform::Error ErrStopTimeout = platform::NewError("Logger timed out while waiting to stop");
const platform::Error ErrNewLoggerFailed = platform::NewError("New Logger failed");
const platform::Error ErrFailedToStart = platform::NewError("Logger failed to start");

std::string LogLevelId::String() const {
  switch (v) {
    case 0: return "OFF";
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    default: return "Unknown";
  }
}

KV KVErr(const platform::Error& err) { return NewKV("error", err); }

// PRI is facility times 8 plus severity. With facility 1 (user), info is 8 + 6 = 14, warning 8 + 4
// = 12 and error 8 + 3 = 11; access records and other classes get debug, 8 + 7 = 15.
int classPRI(int cls) {
  switch (cls) {
    case kClassInfo: return 14;
    case kClassWarn: return 12;
    case kClassError: return 11;
    default: return 15;
  }
}

// ---- time ----

Stamp Stamp::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Stamp{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), false};
}

Stamp Stamp::From(const platform::Time& t) {
  if (t.IsZero()) return Stamp{};
  return Stamp{t.Unix(), static_cast<int32_t>(t.Nanosecond()), false};
}

platform::Time Stamp::ToTime() const {
  if (zero) return platform::Time();
  return platform::Time::Unix(sec, nsec, platform::Local());
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of a
  // year and needs no special case. Traced for 1970-01-01: z is 719468, era 4, doe 135080, yoe
  // 369, doy 306 and mp 10, which gives day 1, month 1 and, after the last step, year 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; doe then
  // stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) y++;
}

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "2006-01-02T15:04:05" of local seconds; returns the length.
std::size_t formatDate(char* buf, int64_t local) {
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // The remainder takes the sign of the dividend. For -1 second, days 0 and rem -1 become days -1
  // and rem 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char* p = buf;
  // The year: at least four digits, a sign for negative years.
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  char ybuf[24];
  int n = 0;
  // Digits come out lowest first, are padded with zeros to four and then copied backwards: 987 is
  // stored as 7, 8, 9, 0 and written as 0987.
  do {
    ybuf[n++] = static_cast<char>('0' + y % 10);
    y /= 10;
  } while (y > 0);
  while (n < 4) ybuf[n++] = '0';
  while (n > 0) *p++ = ybuf[--n];
  *p++ = '-';
  p = put2(p, m);
  *p++ = '-';
  p = put2(p, d);
  *p++ = 'T';
  const auto r = static_cast<unsigned>(rem);
  p = put2(p, r / 3600);
  *p++ = ':';
  p = put2(p, r / 60 % 60);
  *p++ = ':';
  p = put2(p, r % 60);
  return static_cast<std::size_t>(p - buf);
}

// "Z" for offset 0, else the sign and hh:mm of the offset in minutes.
std::size_t formatZone(char* buf, int offset) {
  if (offset == 0) {
    buf[0] = 'Z';
    return 1;
  }
  // Seconds of the offset are dropped: 20700 gives 345 minutes and "+05:45", -12600 gives -210 and
  // "-03:30".
  int zone = offset / 60;
  char* p = buf;
  if (zone < 0) {
    *p++ = '-';
    zone = -zone;
  } else {
    *p++ = '+';
  }
  p = put2(p, static_cast<unsigned>(zone / 60 % 100));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(zone % 60));
  return static_cast<std::size_t>(p - buf);
}

void appendFraction(std::string& out, int32_t nsec) {
  unsigned us = static_cast<unsigned>(nsec) / 1000;  // truncated, never rounded
  if (us == 0) return;
  char buf[7];
  buf[0] = '.';
  // Fills six digits from the right, then trailing zeros are cut: 1500000 ns is 1500 us,
  // ".001500", written as ".0015". The early return for zero guarantees a nonzero digit that stops
  // the cut before the point.
  for (int i = 6; i >= 1; i--) {
    buf[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  int n = 7;
  while (buf[n - 1] == '0') n--;
  out.append(buf, static_cast<std::size_t>(n));
}

int zoneOffset(const platform::LocationPtr& loc, int64_t sec) { return loc->Lookup(sec).offset; }

}  // namespace

void appendRFC3339(std::string& out, int64_t unixSec, int32_t nsec, int offset) {
  char buf[48];
  // Adding the offset gives local seconds, which formatDate splits as if they were UTC. The buffer
  // is reused for the zone once the date is copied out.
  std::size_t n = formatDate(buf, unixSec + offset);
  out.append(buf, n);
  appendFraction(out, nsec);
  n = formatZone(buf, offset);
  out.append(buf, n);
}

StampFormatter::StampFormatter(platform::LocationPtr loc) : loc_(loc ? std::move(loc) : platform::Local()) {}

void StampFormatter::Append(std::string& out, const Stamp& ts) {
  // The zero time has a fixed text and leaves the cached second untouched.
  if (ts.zero) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  if (!cached_ || ts.sec != cachedSec_) {
    // Zone transitions fall on whole seconds, so the date and the zone
    // of one second hold for all of its fractions.
    const int offset = zoneOffset(loc_, ts.sec);
    dateLen_ = formatDate(date_, ts.sec + offset);
    zoneLen_ = formatZone(zone_, offset);
    cachedSec_ = ts.sec;
    cached_ = true;
  }
  // The fraction stands between date and zone and changes within a second, so the two cached parts
  // are kept apart.
  out.append(date_, dateLen_);
  appendFraction(out, ts.nsec);
  out.append(zone_, zoneLen_);
}

// ---- location ----

void appendLocation(std::string& out, const char* file, uint32_t line) {
  if (file == nullptr || *file == 0) return;
  std::string_view path(file);
  std::string_view base = path, dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    base = path.substr(slash + 1);
    // Only the last directory is kept, after trailing slashes are removed: "/a/b/c.cpp" at 42
    // becomes "b/c.cpp:42".
    std::string_view d = path.substr(0, slash);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    if (d.empty()) {
      dir = "/";
    } else {
      auto s2 = d.rfind('/');
      dir = s2 == std::string_view::npos ? d : d.substr(s2 + 1);
    }
  }
  char num[16];
  int n = 0;
  do {
    num[n++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line > 0);
  const std::size_t numLen = static_cast<std::size_t>(n);
  auto appendNum = [&](std::string& o) {
    for (int i = n - 1; i >= 0; i--) o += num[i];
  };
  // The length is known before anything is appended, so out never holds a form that proves too
  // long. "logging/record.cpp:42" needs 7 + 1 + 10 + 1 + 2 = 21 bytes.
  const std::size_t full = dir.size() + 1 + base.size() + 1 + numLen;
  if (full <= 32) {
    out.append(dir);
    out += '/';
    out.append(base);
    out += ':';
    appendNum(out);
    return;
  }
  const std::size_t shorter = base.size() + 1 + numLen;
  if (shorter <= 32) {
    out.append(base);
    out += ':';
    appendNum(out);
    return;
  }
  std::string tmp;
  tmp.reserve(shorter);
  tmp.append(base);
  tmp += ':';
  appendNum(tmp);
  // Cutting from the front keeps the line number and the end of the file name.
  out.append(tmp, tmp.size() - 32, 32);
}

std::string findLocation(const char* file, uint32_t line) {
  std::string s;
  appendLocation(s, file, line);
  return s;
}

// ---- the line ----

namespace {

bool printUSASCII(unsigned char c) { return c >= '!' && c <= '~'; }

// The fields of a line: per byte a '_' for what a field may not hold,
// U+FFFD for each bad byte in a value, names uncut.
void appendHeaderField(std::string& out, std::string_view v, std::size_t max) {
  platform::syslog::AppendHeaderField(out, v, max, platform::syslog::Unkept::kUnderscorePerByte);
}

constexpr platform::syslog::SDNameRule kSDName{platform::syslog::ByteSet::Printable("\"=]"),
                                               platform::syslog::Unkept::kUnderscorePerByte, 0, ""};

void appendHex(std::string& out, uint32_t v) {
  char buf[8];
  int n = 0;
  // The loop runs at least once, so id 0 is written as "0". Leading zeros are not written: 0x2a
  // gives "2a".
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// Expects a value that is not negative; its caller passes classPRI results, 11 to 15.
void appendDec(std::string& out, int v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

void encodeLine(std::string& out, const logEntry& e, const LineNames& names, StampFormatter& ts) {
  out += '<';
  appendDec(out, classPRI(e.Class));
  out += ">1 ";
  ts.Append(out, e.TS);
  out += ' ';
  appendHeaderField(out, names.hostname, 255);
  out += ' ';
  appendHeaderField(out, names.appname, 48);
  out += ' ';
  appendHex(out, e.ID);
  out += ' ';
  // An explicit location wins over the caller's position, and "-" stands for neither.
  if (!e.Loc.empty()) {
    appendHeaderField(out, e.Loc, 32);
  } else if (e.hasCaller && e.callerFile != nullptr && *e.callerFile != 0) {
    const std::size_t start = out.size();
    appendLocation(out, e.callerFile, e.callerLine);
    // Only the bytes just appended are masked, one for one, so the length limit still holds. A
    // space left in a path would end the field early and shift those after it.
    for (std::size_t i = start; i < out.size(); i++) {
      if (!printUSASCII(static_cast<unsigned char>(out[i]))) out[i] = '_';
    }
  } else {
    out += '-';
  }
  out += ' ';
  if (!e.Structured) {
    out += '-';
  } else {
    const SDElement& el = *e.Structured;
    out += '[';
    platform::syslog::AppendSDName(out, el.ID, kSDName);
    for (const auto& p : el.Params) {
      out += ' ';
      platform::syslog::AppendSDName(out, p.Name, kSDName);
      out += "=\"";
      platform::syslog::AppendSDValue(out, p.Value, platform::syslog::BadUTF8::kReplacementPerByte);
      out += '"';
    }
    out += ']';
  }
  // The message is appended unchanged, and an empty one leaves out its separating space as well.
  if (!e.Entry.empty()) {
    out += ' ';
    out += e.Entry;
  }
}

// ---- arguments ----

SplitArgs popStructured(std::span<const LogArg> args) {
  SplitArgs r;
  // Without a pair or list, first stays at the end and every argument is an operand. For the
  // arguments 3, a pair, 7, the operands are {3} and the parameters are the pair and unknown="7".
  std::size_t first = args.size();
  for (std::size_t i = 0; i < args.size(); i++) {
    if (args[i].kind() != LogArg::Kind::Value) {
      first = i;
      break;
    }
  }
  // The operands are a view into the caller's arguments and must not outlive them; the parameters
  // are copies.
  r.operands = args.subspan(0, first);
  for (std::size_t i = first; i < args.size(); i++) {
    const LogArg& a = args[i];
    switch (a.kind()) {
      case LogArg::Kind::Pair:
      case LogArg::Kind::Pairs:
        for (const KV& kv : a.pairs()) r.params.push_back(kv);
        break;
      case LogArg::Kind::Value: {
        KV kv{"unknown", {}};
        platform::FmtState st{kv.Value, {}};
        platform::fmt_detail::FormatOne(st, a.value(), 'v');
        r.params.push_back(std::move(kv));
        break;
      }
    }
  }
  return r;
}

std::string formatMessage(std::string_view msg, std::span<const LogArg> operands) {
  if (msg.empty()) return {};
  // Text with no operands and no '%' is copied without the formatter. A '%' still goes through it,
  // even without operands.
  if (operands.empty() && std::memchr(msg.data(), '%', msg.size()) == nullptr) return std::string(msg);
  std::vector<platform::fmt_detail::Arg> list;
  list.reserve(operands.size());
  for (const LogArg& a : operands) list.push_back(a.value());
  return platform::fmt_detail::Format(msg, list);
}

StructuredCall formatStructured(std::string_view msg, std::span<const LogArg> args) {
  SplitArgs split = popStructured(args);
  return {formatMessage(msg, split.operands), std::move(split.params)};
}

// ---- names and levels ----

platform::Error checkName(std::string_view name) {
  // Decoding whole characters lets the error show the character instead of one of its bytes.
  // Digits are refused too, so "web-1" fails at '1'. An empty name passes.
  std::size_t i = 0;
  while (i < name.size()) {
    const auto d = platform::utf8::DecodeRune(name.substr(i));
    const char32_t r = d.rune;
    const bool ok = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '-' || r == '.' || r == ':' || r == '_';
    if (!ok) return platform::Errorf("name character %c is invalid", r);
    i += static_cast<std::size_t>(d.size);
  }
  return nullptr;
}

namespace {
// This order, not the numeric one, is what availableLevels returns.
const LogLevelId kLevelList[] = {OFF, INFO, WARN, ERROR};
}

platform::Result<LogLevelId> levelText(std::string_view text) {
  for (LogLevelId l : kLevelList) {
    if (platform::strings::EqualFold(l.String(), text)) return l;
  }
  return platform::Fail(ErrUnknownLevel);
}

std::vector<std::string> availableLevels() {
  std::vector<std::string> r;
  for (LogLevelId l : kLevelList) r.push_back(l.String());
  return r;
}

}  // namespace tarnisol::logging
