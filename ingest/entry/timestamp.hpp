// Timestamp: whole seconds since 0001-01-01T00:00:00 UTC plus nanoseconds,
// with no zone and no monotonic reading. Its binary form is 12 bytes,
// little-endian: Sec (signed 64) and the low 32 bits of Nsec (read back
// unsigned).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::entry {

inline constexpr int64_t TS_SIZE = 12;

// "byte slice size invalid"
extern platform::Error ErrTSDataSizeInvalid;

struct Timestamp {
  int64_t Sec = 0;
  int64_t Nsec = 0;

  // The standard time value in the local zone; the zero timestamp gives the
  // zero time in UTC. Nsec outside 0..999,999,999 carries into the seconds.
  platform::Time StandardTime() const;
  std::string Format(std::string_view layout) const;
  // RFC 3339 in UTC with up to nine fraction digits.
  std::string String() const;

  bool Before(const Timestamp& o) const { return Sec < o.Sec || (Sec == o.Sec && Nsec < o.Nsec); }
  bool After(const Timestamp& o) const { return Sec > o.Sec || (Sec == o.Sec && Nsec > o.Nsec); }
  bool Equal(const Timestamp& o) const { return Sec == o.Sec && Nsec == o.Nsec; }
  bool IsZero() const { return Sec == 0 && Nsec == 0; }

  // Moved by d. Seconds that would pass the 64-bit range stop at its end
  // (with Nsec 999,999,999 at the top, 0 at the bottom).
  Timestamp Add(platform::Duration d) const;
  // Nanoseconds from o to this value, held at the smallest or largest
  // duration when the difference does not fit (about ±292 years).
  platform::Duration Sub(const Timestamp& o) const;

  // The 12-byte form into buf[0:12]; a shorter buf is left alone.
  void Encode(std::span<uint8_t> buf) const;
  std::vector<uint8_t> MarshalBinary() const;
  // A string with the local zone's offset; fails for a year outside 0..9999.
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<std::string> MarshalText() const;

  // From buf[0:12]; a shorter buf leaves the value alone.
  void Decode(std::span<const uint8_t> buf);
  platform::Error UnmarshalBinary(std::span<const uint8_t> buf);
  // A failure leaves the value unchanged; JSON null gives the zero timestamp.
  platform::Error UnmarshalJSON(std::string_view b);
  platform::Error UnmarshalText(std::string_view b);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  static constexpr std::string_view kTypeName = "entry.Timestamp";
};
BOOST_DESCRIBE_STRUCT(Timestamp, (), (Sec, Nsec, StandardTime, Format, String, Before, After, Equal, IsZero, Add, Sub,
                                      MarshalBinary, MarshalJSON, MarshalText, UnmarshalBinary, UnmarshalJSON,
                                      UnmarshalText))

// The wall clock's time; code that takes a TimeSource stamps
// FromStandard(source.Now()) instead.
Timestamp Now();
Timestamp FromStandard(const platform::Time& t);
Timestamp UnixTime(int64_t sec, int64_t nsec);
// Now().Sub(t).
platform::Duration Since(const Timestamp& t);

}  // namespace tarnisol::entry
