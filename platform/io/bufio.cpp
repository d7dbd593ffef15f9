/*
 * Buffers reads and writes over an underlying stream, so that small calls are served from memory.
 * The reader's unread bytes lie between r_ and w_; an error that arrives with data waits in err_
 * until those bytes are used up, and is then reported once. The writer gathers n_ bytes until they
 * no longer fit or Flush is called, and its first error sticks until Reset.
 */
#include "platform/io/bufio.hpp"

#include <algorithm>
#include <cstring>

namespace tarnisol::platform::bufio {

Error ErrBufferFull = NewError("bufio: buffer full");
Error ErrInvalidUnreadByte = NewError("bufio: invalid use of UnreadByte");
Error ErrNoProgress = NewError("multiple Read calls return no data or error");

namespace {
// A stream that keeps returning nothing is given up on after this many reads.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

// ---- Reader ----

Reader::Reader(io::Reader* rd, std::size_t size) : buf_(std::max(size, kMinReadBufferSize)), rd_(rd) {}

void Reader::Reset(io::Reader* rd) {
  rd_ = rd;
  r_ = w_ = 0;
  err_ = {};
  last_byte_ = -1;
}

Error Reader::ReadErr() {
  Error e = err_;
  err_ = {};
  return e;
}

// Moves the unread bytes to the front to make room, then reads until something arrives. It returns
// with new data, an error in err_, or a buffer that was already full.
void Reader::Fill() {
  if (r_ > 0) {
    if (w_ > r_) std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size()) return;
  for (int i = 0; i < kMaxConsecutiveEmptyReads; i++) {
    auto [n, err] = rd_->Read(std::span<uint8_t>(buf_).subspan(w_));
    w_ += std::min(n, buf_.size() - w_);
    if (err) {
      err_ = err;
      return;
    }
    if (n > 0) return;
  }
  err_ = ErrNoProgress;
}

io::IOResult Reader::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    if (Buffered() > 0) return {};
    return {0, ReadErr()};
  }
  if (r_ == w_) {
    if (err_) return {0, ReadErr()};
    if (p.size() >= buf_.size()) {
      // Straight into the caller's buffer.
      auto [n, err] = rd_->Read(p);
      n = std::min(n, p.size());
      if (n > 0) last_byte_ = p[n - 1];
      return {n, err};
    }
    r_ = w_ = 0;
    auto [n, err] = rd_->Read(buf_);
    n = std::min(n, buf_.size());
    // Bytes and an error may come together: the bytes go out now and the error with a later call.
    err_ = err;
    if (n == 0) return {0, ReadErr()};
    w_ = n;
  }
  std::size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = buf_[r_ - 1];
  return {n, {}};
}

Result<uint8_t> Reader::ReadByte() {
  while (r_ == w_) {
    if (err_) return Fail(ReadErr());
    Fill();
  }
  uint8_t c = buf_[r_++];
  last_byte_ = c;
  return c;
}

Error Reader::UnreadByte() {
  // No byte can be put back after Peek, Reset, a non-empty Discard or another UnreadByte, nor when
  // unread data starts at the very front.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
  if (r_ > 0) r_--;
  else w_ = 1;  // the buffer was empty
  // The byte has to be stored anew, as a large Read bypasses the buffer.
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

// The span points into the buffer, so a later call that refills it changes what the span shows.
std::pair<std::span<const uint8_t>, Error> Reader::Peek(std::size_t n) {
  last_byte_ = -1;
  while (w_ - r_ < n && w_ - r_ < buf_.size() && !err_) Fill();
  std::span<const uint8_t> have(buf_.data() + r_, w_ - r_);
  if (n > buf_.size()) return {have, ErrBufferFull};
  if (have.size() < n) {
    Error err = ReadErr();
    return {have, err ? err : ErrBufferFull};
  }
  return {have.first(n), {}};
}

std::pair<std::size_t, Error> Reader::Discard(std::size_t n) {
  if (n == 0) return {0, {}};
  last_byte_ = -1;
  std::size_t remain = n;
  for (;;) {
    std::size_t skip = Buffered();
    if (skip == 0) {
      Fill();
      skip = Buffered();
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) return {n, {}};
    // With bytes still to skip the buffer is empty here, so the error is due.
    if (err_) return {n - remain, ReadErr()};
  }
}

// ---- Writer ----

Writer::Writer(io::Writer* wr, std::size_t size) : buf_(size == 0 ? kDefaultBufSize : size), wr_(wr) {}

void Writer::Reset(io::Writer* wr) {
  wr_ = wr;
  n_ = 0;
  err_ = {};
}

Error Writer::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  auto [n, err] = wr_->Write(std::span<const uint8_t>(buf_.data(), n_));
  n = std::min(n, n_);
  if (n < n_ && !err) err = io::ErrShortWrite;
  if (err) {
    // Keeps the unsent tail at the front.
    if (n > 0 && n < n_) std::memmove(buf_.data(), buf_.data() + n, n_ - n);
    n_ -= n;
    err_ = err;
    return err;
  }
  n_ = 0;
  return {};
}

io::IOResult Writer::Write(std::span<const uint8_t> p) {
  std::size_t nn = 0;
  // With 8 bytes of buffer and 3 pending, a write of 10 copies 5, flushes 8 and buffers the last
  // 5. Data that exactly fills the buffer waits.
  while (p.size() > Available() && !err_) {
    std::size_t n;
    if (Buffered() == 0) {
      // Large write, empty buffer: no copy.
      auto r = wr_->Write(p);
      n = std::min(r.n, p.size());
      err_ = r.err;
      // A partial write goes round again; one without progress would loop forever.
      if (!err_ && n < p.size() && n == 0) err_ = io::ErrShortWrite;
    } else {
      n = Available();
      std::memcpy(buf_.data() + n_, p.data(), n);
      n_ += n;
      Flush();
    }
    nn += n;
    p = p.subspan(n);
  }
  if (err_) return {nn, err_};
  if (!p.empty()) std::memcpy(buf_.data() + n_, p.data(), p.size());
  n_ += p.size();
  return {nn + p.size(), {}};
}

Error Writer::WriteByte(uint8_t c) {
  if (err_) return err_;
  if (Available() == 0 && Flush()) return err_;
  buf_[n_++] = c;
  return {};
}

}  // namespace tarnisol::platform::bufio
