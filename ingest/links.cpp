/*
 * Wraps a connection so that long writes go out in blocks, each under a fresh deadline, with or
 * without a rate limit. Reads, addresses and deadlines pass straight through to the wrapped
 * connection. Because Write sets a deadline per block and clears it at the end, the time-out
 * bounds one block rather than the whole call, and a write deadline set beforehand does not
 * survive it. A parent creates limited connections that draw on its one limiter.
 */
#include "ingest/links.hpp"

#include <algorithm>

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::io::IOResult;
namespace net = platform::net;

namespace {

Duration OrDefault(Duration d) { return d <= Duration() ? defaultWriteTimeout : d; }
// A block size of zero would keep the write loops from advancing, and a negative one would turn
// into a huge unsigned size.
int OrDefault(int bs) { return bs <= 0 ? defaultBlockSize : bs; }

// Passes the flush time-out on to a wrapped link writer.
void PassDown(net::Conn* c, Duration d) {
  if (auto* l = dynamic_cast<limiter*>(c)) l->SetFlushTimeout(d);
}

// Clears the write deadline when the write is over, whichever way.
struct ClearWrite {
  net::Conn& c;
  // Runs on each return path of Write, and the result of clearing is dropped so it cannot replace
  // the write's own error.
  ~ClearWrite() { c.SetWriteDeadline(net::kNoDeadline); }
};

}  // namespace

// ---- fullSpeed ----

fullSpeed::fullSpeed(std::shared_ptr<net::Conn> c, Duration writeTimeout, int blockSize)
    : nc_(std::move(c)), write_timeout_(OrDefault(writeTimeout).Nanoseconds()), block_size_(OrDefault(blockSize)) {}

Error fullSpeed::ClearReadTimeout() { return nc_->SetReadDeadline(net::kNoDeadline); }
Error fullSpeed::ClearWriteTimeout() { return nc_->SetWriteDeadline(net::kNoDeadline); }
Error fullSpeed::Close() { return nc_->Close(); }
std::string fullSpeed::LocalAddr() const { return nc_->LocalAddr(); }
IOResult fullSpeed::Read(std::span<uint8_t> b) { return nc_->Read(b); }
std::string fullSpeed::RemoteAddr() const { return nc_->RemoteAddr(); }
Error fullSpeed::SetDeadline(net::Deadline t) { return nc_->SetDeadline(t); }
Error fullSpeed::SetReadDeadline(net::Deadline t) { return nc_->SetReadDeadline(t); }
// The duration is turned into a fixed point in time at this call, so it covers all later reads
// together until it is set again or cleared.
Error fullSpeed::SetReadTimeout(Duration d) { return nc_->SetReadDeadline(net::After(d)); }
Error fullSpeed::SetWriteDeadline(net::Deadline t) { return nc_->SetWriteDeadline(t); }
Error fullSpeed::SetWriteTimeout(Duration d) { return nc_->SetWriteDeadline(net::After(d)); }

void fullSpeed::SetFlushTimeout(Duration d) {
  // Stored unchecked; Write replaces zero or negative values by the default. Write reads the value
  // once at its start, so a change made during a write applies from the next one.
  write_timeout_ = d.Nanoseconds();
  PassDown(nc_.get(), d);
}

IOResult fullSpeed::Write(std::span<const uint8_t> b) {
  ClearWrite clear{*nc_};
  const Duration wt = OrDefault(writeTimeout());
  const std::size_t bs = static_cast<std::size_t>(OrDefault(block_size_));
  std::size_t n = 0;
  // With a block size of 4, ten bytes go out as 4, 4 and 2. Empty input makes no write call at
  // all.
  while (n < b.size()) {
    if (Error err = nc_->SetWriteDeadline(net::After(wt))) return {n, err};
    auto r = nc_->Write(b.subspan(n, std::min(bs, b.size() - n)));
    // Counted before the error check, so a partly written block is included in the total returned.
    n += r.n;
    if (r.err) return {n, r.err};
  }
  return {n, {}};
}

// ---- throttleConn ----

throttleConn::throttleConn(std::shared_ptr<net::Conn> c, int burst, std::shared_ptr<platform::rate::Limiter> lm,
                           Duration writeTimeout, int blockSize)
    : nc_(std::move(c)),
      burst_(burst),
      lm_(std::move(lm)),
      write_timeout_(OrDefault(writeTimeout).Nanoseconds()),
      block_size_(OrDefault(blockSize)) {
  // This context lives as long as the connection and lets Close end a Write that is waiting on the
  // limiter.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Error throttleConn::ClearReadTimeout() { return nc_->SetReadDeadline(net::kNoDeadline); }
Error throttleConn::ClearWriteTimeout() { return nc_->SetWriteDeadline(net::kNoDeadline); }
std::string throttleConn::LocalAddr() const { return nc_->LocalAddr(); }
IOResult throttleConn::Read(std::span<uint8_t> b) { return nc_->Read(b); }
std::string throttleConn::RemoteAddr() const { return nc_->RemoteAddr(); }
Error throttleConn::SetDeadline(net::Deadline t) { return nc_->SetDeadline(t); }
Error throttleConn::SetReadDeadline(net::Deadline t) { return nc_->SetReadDeadline(t); }
Error throttleConn::SetReadTimeout(Duration d) { return nc_->SetReadDeadline(net::After(d)); }
Error throttleConn::SetWriteDeadline(net::Deadline t) { return nc_->SetWriteDeadline(t); }
Error throttleConn::SetWriteTimeout(Duration d) { return nc_->SetWriteDeadline(net::After(d)); }

void throttleConn::SetFlushTimeout(Duration d) {
  write_timeout_ = d.Nanoseconds();
  PassDown(nc_.get(), d);
}

Error throttleConn::Close() {
  cancel_();
  return nc_->Close();
}

IOResult throttleConn::Write(std::span<const uint8_t> b) {
  ClearWrite clear{*nc_};
  // Without a limiter or a positive burst, the loop behaves like that of fullSpeed.
  const bool throttled = lm_ && burst_ > 0;
  const Duration wt = OrDefault(writeTimeout());
  std::size_t bs = static_cast<std::size_t>(OrDefault(block_size_));
  // Keeps one payment from exceeding the burst: with blocks of 4096 and a burst of 1000, each
  // write and each wait covers at most 1000 bytes.
  if (throttled) bs = std::min(bs, static_cast<std::size_t>(burst_));
  std::size_t n = 0;
  while (n < b.size()) {
    if (Error err = nc_->SetWriteDeadline(net::After(wt))) return {n, err};
    auto r = nc_->Write(b.subspan(n, std::min(bs, b.size() - n)));
    n += r.n;
    if (r.err) return {n, r.err};
    // Written first, paid for afterwards.
    if (throttled && r.n > 0) {
      // On failure n includes the block just sent, because its bytes have already left. The wait
      // has its own limit of wt, apart from the write deadline.
      if (Error err = lm_->WaitNFor(ctx_, static_cast<int>(r.n), wt)) return {n, err};
    }
  }
  return {n, {}};
}

std::shared_ptr<throttleConn> parent::newThrottleConn(std::shared_ptr<net::Conn> c, Duration flushTimeout,
                                                      int blockSize) const {
  return std::make_shared<throttleConn>(std::move(c), burst, lm, flushTimeout, blockSize);
}

}  // namespace tarnisol::ingest
