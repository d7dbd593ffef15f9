/*
 * Checks the texts against literal strings, mostly at values where the unit or the number format
 * changes, and then the durations that have no rate. The functions keep no state, so the cases can
 * stand in any order.
 */
#include "ingest/human.hpp"

#include <gtest/gtest.h>

namespace tarnisol::ingest {
namespace {

using platform::Duration;
using platform::Second;

// The documented table; the tier boundaries are compared with
// Go's own formatting in the oracle test.
TEST(Human, DocumentedTable) {
  struct Case {
    std::string got, want;
  };
  // The largest count shows the top tiers: 2^64 / 2^60 is 16.00, and 2^64 / 10^15 is 18446.74. For
  // the line rate, 128 bytes are 1024 bits, the first value to leave the whole-number form.
  const Case cases[] = {
      {HumanSize(0), "0 B"},
      {HumanSize(1023), "1023 B"},
      {HumanSize(1024), "1.00 KB"},
      {HumanSize(1048576), "1024.00 KB"},
      {HumanSize(1ull << 60), "1024.00 PB"},
      {HumanSize(UINT64_MAX), "16.00 YB"},
      {HumanRate(1536, Second), "1.50 KB/s"},
      {HumanRate(1000, Second), "1000.00 Bps"},
      {HumanLineRate(100, Second * 10), "80 bps"},
      {HumanLineRate(128, Second), "1.00 Kb/s"},
      {HumanEntryRate(999, Second), "999.00 E/s"},
      {HumanEntryRate(1000, Second), "1.00 KE/s"},
      {HumanEntryRate(1500, Second), "1.50 KE/s"},
      {HumanCount(1000000), "1000.00 K"},
      {HumanCount(UINT64_MAX), "18446.74 Y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Human, DurationsWithoutARate) {
  for (Duration d : {Duration(), Duration(-1), platform::MinDuration}) {
    // A count of zero gives no rate either, since the duration is looked at first.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
      EXPECT_EQ(HumanRate(n, d), kNoRate);
      EXPECT_EQ(HumanLineRate(n, d), kNoRate);
      EXPECT_EQ(HumanEntryRate(n, d), kNoRate);
    }
  }
}

}  // namespace
}  // namespace tarnisol::ingest
