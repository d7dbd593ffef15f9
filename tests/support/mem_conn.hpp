// An in-memory connection for tests and fuzz targets: reads hand out a fixed
// input (at most `step` bytes per read), then the end of the stream; writes
// are kept (or only counted) with their sizes, and can be held. Deadlines are accepted and ignored: nothing
// here ever waits. Safe for one reading and one writing thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.hpp"

namespace tarnisol::testing {

class MemConn final : public platform::net::Conn {
 public:
  explicit MemConn(std::string_view input, std::size_t step = SIZE_MAX, bool keep = true)
      : in_(input), step_(std::max<std::size_t>(step, 1)), keep_(keep) {}

  platform::io::IOResult Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, platform::ErrClosed};
    if (buf.empty()) return {};
    if (pos_ >= in_.size()) return {0, platform::ErrEOF};
    const std::size_t n = std::min({buf.size(), in_.size() - pos_, step_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  platform::io::IOResult Write(std::span<const uint8_t> buf) override {
    std::unique_lock lock(mu_);
    held_cv_.wait(lock, [&] { return !held_ || closed_; });
    if (closed_) return {0, platform::ErrClosed};
    writes_.push_back(buf.size());
    written_ += buf.size();
    if (keep_) out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  platform::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return platform::ErrClosed;
    closed_ = true;
    held_cv_.notify_all();
    return {};
  }
  // Writes wait while held.
  void HoldWrites(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    held_cv_.notify_all();
  }
  // The size of every write, in order.
  std::vector<std::size_t> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  platform::Error SetDeadline(platform::net::Deadline) override { return {}; }
  platform::Error SetReadDeadline(platform::net::Deadline) override { return {}; }
  platform::Error SetWriteDeadline(platform::net::Deadline) override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }

  std::string Written() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::size_t WrittenBytes() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t step_;
  bool keep_;
  bool closed_ = false;
  bool held_ = false;
  std::condition_variable held_cv_;
  std::vector<std::size_t> writes_;
  std::string out_;
  std::size_t written_ = 0;
};

}  // namespace tarnisol::testing
