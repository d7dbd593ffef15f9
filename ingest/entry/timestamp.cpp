/*
 * Converts between the platform's time type and a pair of integers, seconds since year 1 and
 * nanoseconds, and gives the pair arithmetic, a binary form and text forms. Text and JSON pass
 * through StandardTime and FromStandard, which leaves calendar and zone work to the platform,
 * while Add, Sub and the binary form use the integers directly. UnixTime and Decode store
 * nanoseconds as given, so a value can hold more than one second of them.
 */
#include "ingest/entry/timestamp.hpp"

#include "ingest/entry/le.hpp"

#include <cstring>
#include <limits>

namespace tarnisol::entry {

using platform::Duration;
using platform::Error;
using platform::Time;

Error ErrTSDataSizeInvalid = platform::NewError("byte slice size invalid");

namespace {

// Seconds from 0001-01-01 to 1970-01-01: 719,162 days of 86,400 seconds.
constexpr int64_t kUnixToInternal = 62135596800LL;
constexpr int64_t kNano = 1000000000LL;

int64_t WrapSub(int64_t a, int64_t b) {
  // Unsigned arithmetic wraps, where signed overflow would be undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Go's time package's reading of a JSON time: RFC 3339 between quotes, parsed by
// layout (so fractional seconds are accepted).
constexpr std::string_view kQuotedRFC3339 = "\"2006-01-02T15:04:05Z07:00\"";

}  // namespace

Timestamp Now() { return FromStandard(Time::Now()); }

Timestamp FromStandard(const Time& t) {
  if (t.IsZero()) return {};
  return Timestamp{t.AbsSeconds(), t.Nanosecond()};
}

Timestamp UnixTime(int64_t sec, int64_t nsec) {
  // The sum wraps for extreme seconds, and nsec is not carried into them.
  return Timestamp{static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(kUnixToInternal)), nsec};
}

Duration Since(const Timestamp& t) { return Now().Sub(t); }

Time Timestamp::StandardTime() const {
  // Returning early keeps the zero value out of the local zone, so its JSON ends in Z on every
  // host.
  if (IsZero()) return Time();
  // Time::Unix carries any nanosecond count into the seconds by floor
  // division and wraps like Go's time package.
  return Time::Unix(WrapSub(Sec, kUnixToInternal), Nsec, platform::Local());
}

std::string Timestamp::Format(std::string_view layout) const { return StandardTime().Format(layout); }

std::string Timestamp::String() const { return StandardTime().UTC().Format(platform::RFC3339Nano); }

Timestamp Timestamp::Add(Duration d) const {
  int64_t dn = d.Nanoseconds();
  // Division truncates toward zero, so r has the sign of d. Adding -2,500,000,000 to {10, 0} gives
  // q = -2 and r = -500,000,000, then the borrow below turns {8, -500000000} into {7, 500000000}.
  int64_t q = dn / kNano;
  int64_t r = dn - q * kNano;
  __int128 sec = static_cast<__int128>(Sec) + q;
  __int128 n = static_cast<__int128>(Nsec) + r;
  // One carry is enough when Nsec starts within 0..999,999,999, because r is less than a second
  // either way.
  if (n >= kNano) {
    sec += 1;
    n -= kNano;
  } else if (n < 0) {
    sec -= 1;
    n += kNano;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec > kMax) return Timestamp{kMax, kNano - 1};
  if (sec < kMin) return Timestamp{kMin, 0};
  return Timestamp{static_cast<int64_t>(sec), static_cast<int64_t>(n)};
}

Duration Timestamp::Sub(const Timestamp& o) const {
  // 128 bits hold the product even for seconds at opposite ends of their range, so the clamping
  // below sees the true difference.
  __int128 v = (static_cast<__int128>(Sec) - o.Sec) * kNano + (static_cast<__int128>(Nsec) - o.Nsec);
  if (v > std::numeric_limits<int64_t>::max()) return platform::MaxDuration;
  if (v < std::numeric_limits<int64_t>::min()) return platform::MinDuration;
  return Duration(static_cast<int64_t>(v));
}

void Timestamp::Encode(std::span<uint8_t> buf) const {
  // A short buffer is skipped silently; MarshalBinary therefore sizes its vector before calling
  // this.
  if (buf.size() < static_cast<std::size_t>(TS_SIZE)) return;  // nothing past the span
  le::Put64(buf.data(), static_cast<uint64_t>(Sec));
  le::Put32(buf.data() + 8, static_cast<uint32_t>(Nsec));
}

std::vector<uint8_t> Timestamp::MarshalBinary() const {
  std::vector<uint8_t> b(TS_SIZE);
  Encode(b);
  return b;
}

void Timestamp::Decode(std::span<const uint8_t> buf) {
  if (buf.size() < static_cast<std::size_t>(TS_SIZE)) return;  // nothing past the span
  Sec = static_cast<int64_t>(le::Get64(buf.data()));
  Nsec = static_cast<int64_t>(le::Get32(buf.data() + 8));
}

Error Timestamp::UnmarshalBinary(std::span<const uint8_t> buf) {
  // Checked here because Decode reports nothing for a short buffer. Bytes after the twelfth are
  // ignored.
  if (buf.size() < TS_SIZE) return ErrTSDataSizeInvalid;
  Decode(buf);
  return {};
}

platform::Result<std::string> Timestamp::MarshalJSON() const {
  Time t = StandardTime();
  int y = t.Year();
  // The year is that of the local zone, so a moment close to either limit can pass on one host and
  // fail on another.
  if (y < 0 || y >= 10000) return platform::Fail(platform::NewError("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = "\"";
  t.AppendFormat(out, platform::RFC3339Nano);
  out += '"';
  return out;
}

platform::Result<std::string> Timestamp::MarshalText() const {
  Time t = StandardTime();
  int y = t.Year();
  if (y < 0 || y >= 10000) return platform::Fail(platform::NewError("Time.MarshalText: year outside of range [0,9999]"));
  return t.Format(platform::RFC3339Nano);
}

Error Timestamp::UnmarshalJSON(std::string_view b) {
  if (b == "null") {
    *this = Timestamp{};
    return {};
  }
  // The quotes are part of the layout, so a bare number or unquoted time fails to parse.
  auto t = platform::Parse(kQuotedRFC3339, b);
  if (!t) return t.error();
  *this = FromStandard(*t);
  return {};
}

Error Timestamp::UnmarshalText(std::string_view b) {
  auto t = platform::Parse(platform::RFC3339, b);
  if (!t) return t.error();
  *this = FromStandard(*t);
  return {};
}

}  // namespace tarnisol::entry
