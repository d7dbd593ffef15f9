#include "loadbalancer/clock.hpp"

namespace tarnisol::loadbalancer {

namespace {

class systemClockImpl final : public clock {
 public:
  platform::Time now() override { return platform::Time::Now(); }
  platform::MonoClock::time_point mono() override { return platform::MonoClock::now(); }
  bool sleepUntil(platform::MonoClock::time_point t, const platform::Signal& stop) override {
    // A select picks at random among ready cases; a fired stop wins over a
    // deadline already past.
    if (stop.Fired()) return false;
    return platform::Select(platform::Recv(stop), platform::Until(t)) == 1;
  }
};

}  // namespace

std::shared_ptr<clock> systemClock() {
  static const std::shared_ptr<clock> c = std::make_shared<systemClockImpl>();
  return c;
}

}  // namespace tarnisol::loadbalancer
