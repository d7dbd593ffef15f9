// How many idle keep-alive connections a backend transport keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarnisol::platform::http {

// A quiet transport keeps `floor` idle connections. A busy one keeps as many
// as it had in use at once lately (the peak over the last one to two
// windows), so that the connections coming back after a burst are still
// there for the next one instead of being closed and dialed again. Idle
// connections still close once idle for the transport's idle time-out.
class IdleDemand {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks one connection in use for its lifetime; moving it moves the mark.
  class InUse {
   public:
    InUse() = default;
    InUse(InUse&& o) noexcept : d_(std::move(o.d_)) {}
    InUse& operator=(InUse&& o) noexcept {
      if (this != &o) {
        Reset();
        d_ = std::move(o.d_);
      }
      return *this;
    }
    ~InUse() { Reset(); }
    void Reset() {
      if (d_) d_->Release();
      d_.reset();
    }

   private:
    friend class IdleDemand;
    explicit InUse(std::shared_ptr<IdleDemand> d) : d_(std::move(d)) {}
    std::shared_ptr<IdleDemand> d_;
  };

  IdleDemand(std::size_t floor, Clock::duration window, Clock::time_point now)
      : floor_(floor), window_(window), start_(now.time_since_epoch().count()) {}

  // A connection goes into use at `now`.
  static InUse Use(const std::shared_ptr<IdleDemand>& d, Clock::time_point now);
  // The number of idle connections worth keeping at `now`.
  std::size_t Keep(Clock::time_point now);
  // Connections in use now.
  std::size_t InUseNow() const;

 private:
  void Release();
  // Starts a new window when the current one is over.
  void Roll(Clock::time_point now);

  // Every request of the transport's connections counts itself here: the
  // counts are atomics and the mutex is taken only to start a new window.
  const std::size_t floor_;
  const Clock::duration window_;
  std::mutex mu_;
  std::atomic<Clock::rep> start_;  // of the current window
  std::atomic<std::size_t> inUse_{0};
  std::atomic<std::size_t> peak_{0};      // in the current window
  std::atomic<std::size_t> lastPeak_{0};  // in the window before it
};

}  // namespace tarnisol::platform::http
