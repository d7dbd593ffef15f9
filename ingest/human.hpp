// Short texts with a unit for byte counts, entry counts and rates: byte
// sizes and byte and bit rates step in powers of 1024, entry rates and counts
// in powers of 1000; "%.02f" rounds to the nearest hundredth.
//
//   HumanSize(1536)                 "1.50 KB"
//   HumanRate(1536, Second)         "1.50 KB/s"
//   HumanLineRate(100, 10 * Second) "80 bps"
//   HumanEntryRate(1500, Second)    "1.50 KE/s"
//   HumanCount(1000000)             "1000.00 K"
//
// A duration of zero or less has no rate: the three rate texts are then
// kNoRate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/time.hpp"

namespace tarnisol::ingest {

inline constexpr std::string_view kNoRate = "n/a";

// The binary units of the byte texts and the nanoseconds of one second.
inline constexpr uint64_t KB = 1ull << 10;
inline constexpr uint64_t MB = 1ull << 20;
inline constexpr uint64_t GB = 1ull << 30;
inline constexpr uint64_t TB = 1ull << 40;
inline constexpr uint64_t PB = 1ull << 50;
inline constexpr uint64_t YB = 1ull << 60;
inline constexpr double NsPerSec = 1000000000.0;

std::string HumanSize(uint64_t b);
std::string HumanRate(uint64_t b, platform::Duration dur);
std::string HumanLineRate(uint64_t b, platform::Duration dur);
std::string HumanEntryRate(uint64_t b, platform::Duration dur);
std::string HumanCount(uint64_t b);

}  // namespace tarnisol::ingest
