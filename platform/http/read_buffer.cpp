// The read buffer of a connection and its fills from the stream.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

namespace {

// Read buffers of the common size freed on this thread, for reuse: at most
// kCachedBlocks of kHeadReadSize bytes per thread.
constexpr std::size_t kCachedBlocks = 64;

// A stack of free blocks: the first n entries are owned here, and the destructor frees them when
// the thread ends.
struct BlockCache {
  std::array<char*, kCachedBlocks> blocks{};
  std::size_t n = 0;
  ~BlockCache() { Clear(); }
  void Clear() {
    for (std::size_t i = 0; i < n; ++i) delete[] blocks[i];
    n = 0;
  }
};

thread_local BlockCache tBlocks;

std::unique_ptr<char[]> NewBlock(std::size_t size) {
  if (size == kHeadReadSize && tBlocks.n > 0) return std::unique_ptr<char[]>(tBlocks.blocks[--tBlocks.n]);
  return std::unique_ptr<char[]>(new char[size]);
}

}  // namespace

void DropCachedReadBlocks() { tBlocks.Clear(); }

// The block goes to the cache of the thread that drops it, whichever thread allocated it. cap_
// stays as it was, so the caller must set it anew.
void ReadBuffer::Drop() {
  if (d_ && cap_ == kHeadReadSize && tBlocks.n < kCachedBlocks) {
    tBlocks.blocks[tBlocks.n++] = d_.release();
    return;
  }
  d_.reset();
}

std::pair<char*, std::size_t> ReadBuffer::Prepare(std::size_t want, std::size_t max) {
  if (cap_ - e_ >= want) return {d_.get() + e_, cap_ - e_};
  std::size_t used = e_ - b_;
  // Sliding the unread bytes to the front avoids an allocation. With cap_ 8192, b_ 5000, e_ 6000
  // and want 4096, the tail has 2192 bytes, but 7192 are free after the move.
  if (b_ > 0 && cap_ - used >= want) {
    std::memmove(d_.get(), d_.get() + b_, used);
    b_ = 0;
    e_ = used;
    return {d_.get() + e_, cap_ - e_};
  }
  std::size_t ncap = std::max<std::size_t>(cap_ * 2, used + want);
  if (ncap < 4096) ncap = 4096;
  // The limit can leave less room than want, but at least one byte beyond the unread ones, so a
  // read can still advance.
  if (ncap > max) ncap = std::max(max, used + 1);
  std::unique_ptr<char[]> nd = NewBlock(ncap);
  if (used) std::memcpy(nd.get(), d_.get() + b_, used);
  // Drop must follow the copy and precede the cap_ update, because it judges the old block by
  // cap_.
  Drop();
  d_ = std::move(nd);
  cap_ = ncap;
  b_ = 0;
  e_ = used;
  return {d_.get() + e_, cap_ - e_};
}

// Returns false when the read would have to wait. True means it is settled: either bytes were
// committed or err is set, with the end of the stream reported as ErrEOF.
bool FillNow(Stream& s, ReadBuffer& buf, std::size_t max, Error& err) {
  if ((err = s.Unusable())) return true;
  auto [p, n] = buf.Prepare(kHeadReadSize, max);
  if (s.IsTLS()) {
    std::size_t got = 0;
    if (!s.TLSReadNow(p, n, got, err)) return false;
    if (!err) buf.Commit(got);
    return true;
  }
  boost::system::error_code ec;
  std::size_t got = s.Socket().read_some(asio::buffer(p, n), ec);
  if (got > 0) {
    NoteRead(s.Socket(), got, n);
    buf.Commit(got);
    return true;
  }
  if (ec == asio::error::would_block) {
    NoteRead(s.Socket(), 0, n);
    return false;
  }
  err = ec ? FromAsio(ec, s.TimedOut()) : ErrEOF;
  return true;
}

Task<Error> Fill(Stream& s, ReadBuffer& buf, std::size_t max, std::size_t want) {
  if (!s.IsTLS()) {
    // A plain socket is read here, without a coroutine of ReadSome's.
    if (Error e = s.Unusable()) co_return e;
    co_return co_await FillPlain(s, buf, max, want);
  }
  auto [p, n] = buf.Prepare(want, max);
  // p points into the buffer across the suspension, so nothing else may call Prepare or Drop on it
  // until the read completes.
  auto r = co_await s.ReadSome(p, n);
  if (!r) co_return r.error();
  buf.Commit(*r);
  co_return Error{};
}

}  // namespace tarnisol::platform::http::detail
