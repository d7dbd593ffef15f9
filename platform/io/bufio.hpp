// Buffered reading and writing over a byte stream, with the semantics
// of Go's bufio package:
//
//   bufio::Reader r(&conn, 49152);
//   auto [head, err] = r.Peek(4);      // look without consuming
//   if (r.Buffered() >= 4) ...         // what is there without reading
//   r.Discard(n);
//   auto b = r.ReadByte(); r.UnreadByte();
//
//   bufio::Writer w(&conn, 1 << 20);
//   w.Write(bytes);                    // a write larger than an empty buffer
//   w.Flush();                         //   goes straight through
//
// Neither owns the stream under it; Reset points one at another stream and
// drops what it buffered. A Reader hands a failure of the stream out once,
// after the bytes buffered before it, and reads on at the next call (so a
// time-out does not end the stream). A Writer's failure sticks until Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/io/io.hpp"

namespace tarnisol::platform::bufio {

extern Error ErrBufferFull;         // "bufio: buffer full"
extern Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"
extern Error ErrNoProgress;         // "multiple Read calls return no data or error"

inline constexpr std::size_t kDefaultBufSize = 4096;
inline constexpr std::size_t kMinReadBufferSize = 16;

class Reader final : public io::Reader {
 public:
  // A buffer of `size` bytes, at least 16.
  explicit Reader(io::Reader* rd, std::size_t size = kDefaultBufSize);

  // Buffered bytes first; with an empty buffer a read at least as large as
  // the buffer goes straight to the stream.
  io::IOResult Read(std::span<uint8_t> p) override;
  Result<uint8_t> ReadByte();
  // Puts the last byte read back; only right after a read.
  Error UnreadByte();
  // The next n bytes without consuming them, valid until the next call.
  // Fewer with the reason: the stream's failure, or ErrBufferFull when n is
  // larger than the buffer.
  std::pair<std::span<const uint8_t>, Error> Peek(std::size_t n);
  // Skips n bytes: the count skipped, and the failure when fewer.
  std::pair<std::size_t, Error> Discard(std::size_t n);
  // Bytes that can be read without touching the stream.
  std::size_t Buffered() const { return w_ - r_; }
  std::size_t Size() const { return buf_.size(); }
  // Reads from rd from now on; buffered bytes are dropped.
  void Reset(io::Reader* rd);

 private:
  void Fill();
  Error ReadErr();

  std::vector<uint8_t> buf_;
  io::Reader* rd_;
  std::size_t r_ = 0, w_ = 0;
  Error err_;
  int last_byte_ = -1;
};

class Writer final : public io::Writer {
 public:
  // A buffer of `size` bytes; 4096 when 0.
  explicit Writer(io::Writer* wr, std::size_t size = kDefaultBufSize);

  io::IOResult Write(std::span<const uint8_t> p) override;
  io::IOResult WriteString(std::string_view s) { return Write(io::AsBytes(s)); }
  Error WriteByte(uint8_t c);
  // Writes the buffered bytes to the stream. A short write keeps the rest.
  Error Flush();
  std::size_t Available() const { return buf_.size() - n_; }
  std::size_t Buffered() const { return n_; }
  std::size_t Size() const { return buf_.size(); }
  // Writes to wr from now on; buffered bytes and a failure are dropped.
  void Reset(io::Writer* wr);

 private:
  std::vector<uint8_t> buf_;
  io::Writer* wr_;
  std::size_t n_ = 0;
  Error err_;
};

}  // namespace tarnisol::platform::bufio
