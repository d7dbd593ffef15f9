#include "platform/http/buffer_pool.hpp"

namespace tarnisol::platform::http {

namespace {

// One buffer per thread kept outside the pool's lock: a forwarding takes a
// buffer and gives it back on the same I/O thread, for every request.
// The slot knows its buffer's pool by the pool's number, which no later
// pool has.
struct Slot {
  uint64_t owner = 0;
  Buffer b;
};
thread_local Slot tSlot;
std::atomic<uint64_t> gPools{0};

}  // namespace

BufferPool::BufferPool(std::size_t maxIdle) : maxIdle_(maxIdle), id_(gPools.fetch_add(1) + 1) {}

Buffer BufferPool::Get() {
  if (tSlot.owner == id_ && tSlot.b.data) {
    idle_count_.fetch_sub(1, std::memory_order_relaxed);
    return std::move(tSlot.b);
  }
  {
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      idle_count_.fetch_sub(1, std::memory_order_relaxed);
      if (b.data && b.size > 0) return b;
    }
  }
  // Left uninitialised on purpose: only the bytes a copy uses are touched.
  return Buffer{std::unique_ptr<char[]>(new char[kBufferSize]), kBufferSize};
}

void BufferPool::Put(Buffer b) {
  if (b.size == 0 || !b.data) return;
  if (idle_count_.load(std::memory_order_relaxed) >= maxIdle_) return;
  if (!tSlot.b.data) {
    tSlot.owner = id_;
    tSlot.b = std::move(b);
    idle_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lk(mu_);
  if (idle_count_.load(std::memory_order_relaxed) >= maxIdle_) return;
  idle_.push_back(std::move(b));
  idle_count_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t BufferPool::Idle() const { return idle_count_.load(std::memory_order_relaxed); }

std::shared_ptr<BufferPool> NewBufferPool() { return std::make_shared<BufferPool>(); }

}  // namespace tarnisol::platform::http
