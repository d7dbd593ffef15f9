/*
 * Turns counts and rates into short texts in two steps: a tier is chosen by size, then the value
 * is divided by that tier's unit and printed with two decimals. The binary texts choose the tier
 * from a whole number and print from a double, while the decimal ones use one double for both. The
 * rate functions turn away a duration of zero or less before they divide.
 */
#include "ingest/human.hpp"

#include <cmath>
#include <cstdio>

namespace tarnisol::ingest {

namespace {

// Doubles scale the printed value; the integers below choose the tier, so a boundary is compared
// exactly.
constexpr double kKi = 1024.0, kMi = kKi * 1024, kGi = kMi * 1024, kTi = kGi * 1024, kPi = kTi * 1024,
                 kEi = kPi * 1024;
constexpr uint64_t kKiU = KB, kMiU = MB, kGiU = GB, kTiU = TB, kPiU = PB, kEiU = YB;

// An empty unit also drops the space before it, so a bare count has no trailing blank.
std::string Fixed(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, unit[0] ? "%.02f %s" : "%.02f", v, unit);
  return buf;
}

std::string Whole(uint64_t v, const char* unit) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(v), unit);
  return buf;
}

// The duration in seconds, as Go's time.Duration.Seconds converts it.
double Seconds(platform::Duration d) {
  // Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 + 0.5.
  const int64_t ns = d.Nanoseconds();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// A non-negative, finite rate truncated to a whole number; rates of 2^64 and
// above saturate (they land in the last tier either way).
uint64_t Truncate(double r) {
  // Written as a negation so that NaN ends here too.
  if (!(r >= 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, hence the check before the cast.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

// Tiers of 1024 chosen by t, printing r scaled; units[0] is the first tier's.
std::string Binary(uint64_t t, double r, const char* const units[7]) {
  // The upper bounds are inclusive: 1048576 still prints as "1024.00 KB", and 1048577 is the first
  // value in the MB tier.
  if (t <= kMiU) return Fixed(r / kKi, units[1]);
  if (t <= kGiU) return Fixed(r / kMi, units[2]);
  if (t <= kTiU) return Fixed(r / kGi, units[3]);
  if (t <= kPiU) return Fixed(r / kTi, units[4]);
  if (t <= kEiU) return Fixed(r / kPi, units[5]);
  return Fixed(r / kEi, units[6]);
}

// Tiers of 1000 chosen by v itself.
std::string Decimal(double v, const char* const units[6]) {
  // Only this bound is exclusive: 1000 moves on to "1.00 K", while 1000000 stays at "1000.00 K".
  if (v < 1e3) return Fixed(v, units[0]);
  if (v <= 1e6) return Fixed(v / 1e3, units[1]);
  if (v <= 1e9) return Fixed(v / 1e6, units[2]);
  if (v <= 1e12) return Fixed(v / 1e9, units[3]);
  if (v <= 1e15) return Fixed(v / 1e12, units[4]);
  return Fixed(v / 1e15, units[5]);
}

}  // namespace

std::string HumanSize(uint64_t b) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "YB"};
  if (b < kKiU) return Whole(b, units[0]);
  return Binary(b, static_cast<double>(b), units);
}

std::string HumanRate(uint64_t b, platform::Duration dur) {
  static const char* const units[] = {"Bps", "KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "YB/s"};
  if (dur <= platform::Duration()) return std::string(kNoRate);
  const double r = static_cast<double>(b) / Seconds(dur);
  const uint64_t t = Truncate(r);
  // The tier follows the truncated rate but the text keeps the fraction: 1023.9 has t = 1023 and
  // prints "1023.90 Bps".
  if (t < kKiU) return Fixed(r, units[0]);
  return Binary(t, r, units);
}

std::string HumanLineRate(uint64_t b, platform::Duration dur) {
  static const char* const units[] = {"bps", "Kb/s", "Mb/s", "Gb/s", "Tb/s", "Pb/s", "Yb/s"};
  if (dur <= platform::Duration()) return std::string(kNoRate);
  const uint64_t bits = b * 8;  // modulo 2^64
  const double r = static_cast<double>(bits) / Seconds(dur);
  const uint64_t t = Truncate(r);
  // Below 1024 the fraction is dropped: 100 bytes in 3 seconds is 266.67 bits per second and
  // prints "266 bps".
  if (t < kKiU) return Whole(t, units[0]);
  return Binary(t, r, units);
}

std::string HumanEntryRate(uint64_t b, platform::Duration dur) {
  static const char* const units[] = {"E/s", "KE/s", "ME/s", "BE/s", "QE/s", "YE/s"};
  if (dur <= platform::Duration()) return std::string(kNoRate);
  // The product is formed in double, so a large count cannot wrap as an integer would.
  const double r = static_cast<double>(b) * 1e9 / static_cast<double>(dur.Nanoseconds());
  return Decimal(r, units);
}

std::string HumanCount(uint64_t b) {
  static const char* const units[] = {"", "K", "M", "B", "Q", "Y"};
  return Decimal(static_cast<double>(b), units);
}

}  // namespace tarnisol::ingest
