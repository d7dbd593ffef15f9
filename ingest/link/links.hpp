// Link writers: what an entry writer writes its connection through. Every
// write is cut into blocks, each under a write deadline of its own; the
// throttled writer also pays for each block, after it is written, from a
// token bucket that all links of a multiplexer share.
//
//   auto fs = std::make_shared<fullSpeed>(tcp, flushTimeout, blockSize);
//   parent p{.burst = rate, .lm = std::make_shared<rate::Limiter>(rate, rate)};
//   auto tc = p.newThrottleConn(fs, flushTimeout, blockSize);  // over fs
//   tc->Write(bytes);        // blocks of min(rest, blockSize, burst)
//   tc->SetFlushTimeout(d);  // reaches fs through `limiter`
//   tc->Close();             // ends a token wait at once, closes the stack
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/net/conn.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/time/rate.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::ingest {

// What a link writer offers the writer above it that passes its flush
// time-out down.
class limiter {
 public:
  virtual ~limiter() = default;
  virtual void SetFlushTimeout(platform::Duration d) = 0;
};

// The link-writer interface under every entry writer. Its operations, in
// slot order: ClearReadTimeout, ClearWriteTimeout, Close, LocalAddr, Read,
// RemoteAddr, SetDeadline, SetFlushTimeout, SetReadDeadline, SetReadTimeout,
// SetWriteDeadline, SetWriteTimeout, Write. A link writer is a connection
// itself, so one can sit on another.
class conn : public platform::net::Conn, public limiter {
 public:
  virtual platform::Error ClearReadTimeout() = 0;
  virtual platform::Error ClearWriteTimeout() = 0;
  // Read deadline now + d.
  virtual platform::Error SetReadTimeout(platform::Duration d) = 0;
  // Write deadline now + d.
  virtual platform::Error SetWriteTimeout(platform::Duration d) = 0;
};

// A write time-out of zero or less means this; a block size of zero or less
// means 64 KiB.
inline constexpr platform::Duration defaultWriteTimeout = platform::Second * 30;
inline constexpr int defaultBlockSize = 65536;

// What both link writers share: the wrapped connection, the per-block write
// time-out and block size, and the operations that pass through or set
// deadlines on it.
class linkWriter : public conn {
 public:
  platform::Error ClearReadTimeout() override;
  platform::Error ClearWriteTimeout() override;
  platform::Error Close() override;
  std::string LocalAddr() const override;
  platform::io::IOResult Read(std::span<uint8_t> b) override;
  std::string RemoteAddr() const override;
  platform::Error SetDeadline(platform::net::Deadline t) override;
  // The time-out each block may take (the default when zero or less); the
  // wrapped connection gets it too when it is a link writer itself.
  void SetFlushTimeout(platform::Duration d) override;
  platform::Error SetReadDeadline(platform::net::Deadline t) override;
  platform::Error SetReadTimeout(platform::Duration d) override;
  platform::Error SetWriteDeadline(platform::net::Deadline t) override;
  platform::Error SetWriteTimeout(platform::Duration d) override;

  const std::shared_ptr<platform::net::Conn>& Conn() const { return nc_; }
  platform::Duration writeTimeout() const { return platform::Duration(write_timeout_.load()); }
  int blockSize() const { return block_size_; }

 protected:
  linkWriter(std::shared_ptr<platform::net::Conn> c, platform::Duration writeTimeout, int blockSize);
  // Writes b in blocks of at most `block` bytes, each under a fresh write
  // deadline, calling after(n) once a block of n bytes is written; the
  // deadline is cleared on every way out.
  platform::io::IOResult writeBlocks(std::span<const uint8_t> b, std::size_t block,
                                     const std::function<platform::Error(std::size_t)>& after);

  std::shared_ptr<platform::net::Conn> nc_;

 private:
  std::atomic<int64_t> write_timeout_;
  int block_size_;
};

// The full-speed link: blocks of blockSize, each under a fresh write
// deadline of now + writeTimeout, the deadline cleared on every way out.
class fullSpeed final : public linkWriter {
 public:
  fullSpeed(std::shared_ptr<platform::net::Conn> c, platform::Duration writeTimeout, int blockSize);
  // The count includes the part of a failing block the connection took.
  platform::io::IOResult Write(std::span<const uint8_t> b) override;
};

// The rate-limited link: blocks of at most min(blockSize, burst), each paid
// for after it is written by taking its bytes from the shared bucket (a wait
// bounded by writeTimeout and by the writer's own context, which Close
// cancels). Without a bucket or with burst 0 it writes at full speed.
class throttleConn final : public linkWriter {
 public:
  throttleConn(std::shared_ptr<platform::net::Conn> c, int burst, std::shared_ptr<platform::rate::Limiter> lm,
               platform::Duration writeTimeout, int blockSize);
  // Cancels a token wait, then closes the connection under it.
  platform::Error Close() override;
  // A failed token wait returns the count with the block already written.
  platform::io::IOResult Write(std::span<const uint8_t> b) override;
  int burst() const { return burst_; }

 private:
  int burst_;
  std::shared_ptr<platform::rate::Limiter> lm_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
};

// The multiplexer's share of rate limiting: one bucket (rate and capacity
// both the configured bytes per second, full at the start) and its burst.
struct parent {
  int burst = 0;
  std::shared_ptr<platform::rate::Limiter> lm;

  // A throttled writer over c on this bucket, with a context of its own.
  std::shared_ptr<throttleConn> newThrottleConn(std::shared_ptr<platform::net::Conn> c,
                                                platform::Duration flushTimeout, int blockSize) const;
};

}  // namespace tarnisol::ingest
