// The pace of repeated failure reports: the first at once, then one per
// interval at most, each with the count of those left untold before it.
#include <gtest/gtest.h>

#include "platform/http/pacer.hpp"

namespace tarnisol::platform::http::detail {
namespace {

using namespace std::chrono_literals;

TEST(ReportPacer, OnePerIntervalWithTheUntoldCount) {
  // Failures at these times (ms) with a pace of one per second, as the
  // accept loop's back-off brings them (5, 10, 20, ... 1000 ms apart).
  struct Step {
    int at;
    bool told;
    uint64_t untold;  // when told
  } steps[] = {
      {0, true, 0},     {5, false, 0},    {15, false, 0},  {35, false, 0},   {75, false, 0},
      {155, false, 0},  {315, false, 0},  {635, false, 0}, {999, false, 0},  {1000, true, 8},
      {1275, false, 0}, {2000, true, 1},  {3000, true, 0}, {60000, true, 0}, {60001, false, 0},
  };
  ReportPacer p(1s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    uint64_t untold = 12345;
    const bool told = p.Take(t0 + std::chrono::milliseconds(s.at), untold);
    EXPECT_EQ(told, s.told);
    EXPECT_EQ(untold, s.told ? s.untold : 12345u) << "left alone when not told";
  }
}

}  // namespace
}  // namespace tarnisol::platform::http::detail
