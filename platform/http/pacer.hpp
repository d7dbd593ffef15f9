// Internal to platform/http: a pace for the reports of a failure that repeats
// (accepting while the process is out of descriptors retries every second
// or sooner): the first report at once, then at most one per interval while
// the failures last, each with the number of failures left untold since the
// one before.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnisol::platform::http::detail {

class ReportPacer {
 public:
  explicit ReportPacer(std::chrono::nanoseconds every) : every_(every) {}

  // A failure at `now`: true when it is to be reported, `untold` then
  // being the number of failures since the last report that were not.
  bool Take(std::chrono::steady_clock::time_point now, uint64_t& untold) {
    if (told_ && now - last_ < every_) {
      ++untold_;
      return false;
    }
    untold = untold_;
    untold_ = 0;
    last_ = now;
    told_ = true;
    return true;
  }

 private:
  std::chrono::nanoseconds every_;
  bool told_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t untold_ = 0;
};

}  // namespace tarnisol::platform::http::detail
