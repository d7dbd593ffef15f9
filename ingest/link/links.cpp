/*
 * Cuts outgoing bytes into blocks and hands each to the wrapped connection under its own write
 * deadline. Both writers share one loop, writeBlocks; the throttled one hooks its token payment
 * into it, while the full-speed one bypasses it when it sits directly on a raw socket. Writers can
 * be stacked, so a throttled block may pass through a second writer's Write before it reaches the
 * socket.
 */
#include "ingest/link/links.hpp"

#include <algorithm>

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::io::IOResult;
namespace net = platform::net;

namespace {

Duration OrDefault(Duration d) { return d <= Duration() ? defaultWriteTimeout : d; }
int OrDefault(int bs) { return bs <= 0 ? defaultBlockSize : bs; }

// Passes the flush time-out on to a wrapped link writer.
void PassDown(net::Conn* c, Duration d) {
  // A connection that is no limiter is left alone, which ends the chain at the bottom of a stack.
  if (auto* l = dynamic_cast<limiter*>(c)) l->SetFlushTimeout(d);
}

// Clears the write deadline when the write is over, whichever way.
struct ClearWrite {
  net::Conn& c;
  ~ClearWrite() { c.SetWriteDeadline(net::kNoDeadline); }
};

}  // namespace

// ---- linkWriter ----

linkWriter::linkWriter(std::shared_ptr<net::Conn> c, Duration writeTimeout, int blockSize)
    : nc_(std::move(c)), write_timeout_(OrDefault(writeTimeout).Nanoseconds()), block_size_(OrDefault(blockSize)) {}

Error linkWriter::ClearReadTimeout() { return nc_->SetReadDeadline(net::kNoDeadline); }
Error linkWriter::ClearWriteTimeout() { return nc_->SetWriteDeadline(net::kNoDeadline); }
Error linkWriter::Close() { return nc_->Close(); }
std::string linkWriter::LocalAddr() const { return nc_->LocalAddr(); }
IOResult linkWriter::Read(std::span<uint8_t> b) { return nc_->Read(b); }
std::string linkWriter::RemoteAddr() const { return nc_->RemoteAddr(); }
Error linkWriter::SetDeadline(net::Deadline t) { return nc_->SetDeadline(t); }
Error linkWriter::SetReadDeadline(net::Deadline t) { return nc_->SetReadDeadline(t); }
Error linkWriter::SetReadTimeout(Duration d) { return nc_->SetReadDeadline(net::After(d)); }
Error linkWriter::SetWriteDeadline(net::Deadline t) { return nc_->SetWriteDeadline(t); }
Error linkWriter::SetWriteTimeout(Duration d) { return nc_->SetWriteDeadline(net::After(d)); }

void linkWriter::SetFlushTimeout(Duration d) {
  // Stored as given, zero or less included, so the write paths apply OrDefault again. A Write
  // reads the value once at its start; a change made meanwhile counts from the next Write on this
  // writer.
  write_timeout_ = d.Nanoseconds();
  PassDown(nc_.get(), d);
}

IOResult linkWriter::writeBlocks(std::span<const uint8_t> b, std::size_t block,
                                 const std::function<Error(std::size_t)>& after) {
  // Declared ahead of the loop so that an empty b also clears a deadline the caller had set.
  ClearWrite clear{*nc_};
  const Duration wt = OrDefault(writeTimeout());
  std::size_t n = 0;
  while (n < b.size()) {
    // Renewed after any wait in after(), so time spent waiting for tokens is not taken from the
    // next block's write time.
    if (Error err = nc_->SetWriteDeadline(net::After(wt))) return {n, err};
    auto r = nc_->Write(b.subspan(n, std::min(block, b.size() - n)));
    // Added before the error check, so a block that breaks off still counts the bytes taken.
    n += r.n;
    if (r.err) return {n, r.err};
    if (after) {
      if (Error err = after(r.n)) return {n, err};
    }
  }
  return {n, {}};
}

// ---- fullSpeed ----

fullSpeed::fullSpeed(std::shared_ptr<net::Conn> c, Duration writeTimeout, int blockSize)
    : linkWriter(std::move(c), writeTimeout, blockSize) {}

IOResult fullSpeed::Write(std::span<const uint8_t> b) {
  // A raw socket renews the deadline per block itself and takes the rest
  // in as few calls as it has room for.
  if (auto* s = dynamic_cast<net::SocketConn*>(nc_.get())) {
    return s->WriteRenewing(b, static_cast<std::size_t>(blockSize()), OrDefault(writeTimeout()));
  }
  return writeBlocks(b, static_cast<std::size_t>(blockSize()), nullptr);
}

// ---- throttleConn ----

throttleConn::throttleConn(std::shared_ptr<net::Conn> c, int burst, std::shared_ptr<platform::rate::Limiter> lm,
                           Duration writeTimeout, int blockSize)
    : linkWriter(std::move(c), writeTimeout, blockSize), burst_(burst), lm_(std::move(lm)) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Error throttleConn::Close() {
  // Cancelled before the close, to wake a Write waiting for tokens. The context is not renewed.
  cancel_();
  return nc_->Close();
}

IOResult throttleConn::Write(std::span<const uint8_t> b) {
  // This also keeps a burst of 0 from giving empty blocks, with which the loop would never
  // advance.
  if (!lm_ || burst_ <= 0) return writeBlocks(b, static_cast<std::size_t>(blockSize()), nullptr);
  const Duration wt = OrDefault(writeTimeout());
  // Keeps each payment within the burst: with blockSize 65536 and burst 1000, 2500 bytes go out as
  // 1000, 1000 and 500.
  const std::size_t block = std::min(static_cast<std::size_t>(blockSize()), static_cast<std::size_t>(burst_));
  // Written first, paid for afterwards.
  return writeBlocks(b, block, [&](std::size_t n) -> Error {
    return n > 0 ? lm_->WaitNFor(ctx_, static_cast<int>(n), wt) : Error();
  });
}

std::shared_ptr<throttleConn> parent::newThrottleConn(std::shared_ptr<net::Conn> c, Duration flushTimeout,
                                                      int blockSize) const {
  return std::make_shared<throttleConn>(std::move(c), burst, lm, flushTimeout, blockSize);
}

}  // namespace tarnisol::ingest
