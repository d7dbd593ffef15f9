// How many idle keep-alive connections a backend transport keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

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
  // The tracker outlives its marks (a connection keeps its transport's):
  // a mark holds no share of it, whose count every thread would write with
  // every request.
  class InUse {
   public:
    InUse() = default;
    InUse(InUse&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    InUse& operator=(InUse&& o) noexcept {
      if (this != &o) {
        Reset();
        d_ = std::exchange(o.d_, nullptr);
      }
      return *this;
    }
    ~InUse() { Reset(); }
    void Reset() {
      if (d_) d_->Release();
      d_ = nullptr;
    }

   private:
    friend class IdleDemand;
    explicit InUse(IdleDemand* d) : d_(d) {}
    IdleDemand* d_ = nullptr;
  };

  IdleDemand(std::size_t floor, Clock::duration window, Clock::time_point now)
      : floor_(floor), window_(window), start_(now.time_since_epoch().count()) {}

  // A connection goes into use at `now`.
  static InUse Use(IdleDemand& d, Clock::time_point now);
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
  std::atomic<std::size_t> lastPeak_{0};  // in the window before it
  // Written by every request: on a cache line of their own, away from those
  // that are only read between two windows.
  alignas(64) std::atomic<std::size_t> inUse_{0};
  std::atomic<std::size_t> peak_{0};  // in the current window
};

}  // namespace tarnisol::platform::http
