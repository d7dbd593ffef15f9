#include "platform/http/buffer_pool.hpp"

namespace tarnisol::platform::http {

Buffer BufferPool::Get() {
  {
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      if (b.data && b.size > 0) return b;
    }
  }
  // Left uninitialised on purpose: only the bytes a copy uses are touched.
  return Buffer{std::unique_ptr<char[]>(new char[kBufferSize]), kBufferSize};
}

void BufferPool::Put(Buffer b) {
  if (b.size == 0 || !b.data) return;
  std::lock_guard lk(mu_);
  if (idle_.size() >= maxIdle_) return;
  idle_.push_back(std::move(b));
}

std::size_t BufferPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::shared_ptr<BufferPool> NewBufferPool() { return std::make_shared<BufferPool>(); }

}  // namespace tarnisol::platform::http
