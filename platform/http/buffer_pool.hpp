// Reusable copy buffers for the reverse proxy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnisol::platform::http {

// One copy buffer: `size` usable bytes at `data`. A buffer of size 0 is empty.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The interface through which a reverse proxy borrows its copy buffers.
class ProxyBufferPool {
 public:
  virtual ~ProxyBufferPool() = default;
  virtual Buffer Get() = 0;
  virtual void Put(Buffer b) = 0;
};

// The pool of 524,288-byte buffers shared by all reverse proxies. `Get` hands
// out a pooled buffer or makes a new one; `Put` keeps a buffer for reuse and
// drops one of size 0. The pool keeps at most `maxIdle` buffers and may drop
// idle buffers at any time. Safe for concurrent use.
class BufferPool final : public ProxyBufferPool {
 public:
  static constexpr std::size_t kBufferSize = 524288;
  static constexpr std::size_t kDefaultMaxIdle = 64;

  explicit BufferPool(std::size_t maxIdle = kDefaultMaxIdle);
  Buffer Get() override;
  void Put(Buffer b) override;
  // The number of idle buffers held.
  std::size_t Idle() const;

 private:
  std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Buffer> idle_;
  // Idle buffers, in idle_ and in the threads' slots (buffer_pool.cpp).
  std::atomic<std::size_t> idle_count_{0};
  const uint64_t id_;
};

std::shared_ptr<BufferPool> NewBufferPool();

}  // namespace tarnisol::platform::http
