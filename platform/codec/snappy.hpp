// The Snappy framing format as a stream: a stream identifier chunk, then
// compressed (0x00) and uncompressed (0x01) chunks of at most 65536 bytes of
// data each, every one with the masked CRC-32C of its uncompressed bytes.
// The blocks inside are libsnappy's.
//
//   snappy::Writer zw(&conn);
//   zw.Write(bytes);        // buffered; full chunks leave as they fill
//   zw.Flush();             // everything written so far leaves as chunks
//   zw.Close();             // flushes; later writes fail
//
//   snappy::Reader zr(&conn);
//   auto [n, err] = zr.Read(buf);   // ErrEOF at a chunk boundary
//
// The reader wants the stream identifier first (and accepts it again
// later), checks every checksum, skips padding (0xfe) and skippable chunks
// (0x80-0xfd) and refuses the reserved types (0x02-0x7f). Bad input fails
// with an error that Is ErrCorrupt or ErrUnsupported and sticks; the reader
// holds at most one chunk in memory whatever the input announces. A failure
// of the stream under it (a time-out) is returned as it came, and the next
// Read goes on where that one stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/io/io.hpp"

namespace tarnisol::platform::snappy {

extern const Error ErrCorrupt;      // "snappy: corrupt input"
extern const Error ErrUnsupported;  // "snappy: unsupported input"
extern const Error ErrClosed;       // "snappy: Writer is closed"

// The most data one chunk carries.
inline constexpr std::size_t kMaxBlockSize = 65536;

class Writer final : public io::Writer {
 public:
  explicit Writer(io::Writer* w);

  // Buffers p; every 65536 bytes gathered leave as one chunk. With an empty
  // buffer, whole chunks of a large write leave at once.
  io::IOResult Write(std::span<const uint8_t> p) override;
  // Writes what is buffered as a chunk; nothing when nothing is.
  Error Flush();
  // Flush, then refuse further writes.
  Error Close();
  // Writes to w from now on, as a new stream; buffered bytes and a failure
  // are dropped.
  void Reset(io::Writer* w);

 private:
  Error WriteChunks(std::span<const uint8_t> p);

  io::Writer* w_;
  std::vector<uint8_t> ibuf_;  // data not yet in a chunk
  std::vector<uint8_t> obuf_;  // one encoded chunk
  bool wrote_header_ = false;
  bool closed_ = false;
  Error err_;
};

class Reader final : public io::Reader {
 public:
  explicit Reader(io::Reader* r);

  io::IOResult Read(std::span<uint8_t> p) override;
  // Reads from r from now on, as a new stream.
  void Reset(io::Reader* r);

 private:
  // Reads until `want` bytes of the current piece are in dst (counting
  // have_); a failure leaves the progress for the next call.
  Error ReadInto(uint8_t* dst, std::size_t want, bool eof_ok);
  // Reads chunks until one carries data, and decodes it into `direct` when
  // that has room for it (its size in *direct_n), else into the reader's
  // own buffer.
  Error NextChunk(std::span<uint8_t> direct, std::size_t* direct_n);

  io::Reader* r_;
  std::vector<uint8_t> decoded_;  // the current chunk's data
  std::size_t dpos_ = 0, dlen_ = 0;
  std::vector<uint8_t> body_;  // the current chunk's body
  uint8_t header_[4] = {};
  std::size_t have_ = 0;        // bytes of the current piece read so far
  bool in_body_ = false;        // the header is complete
  bool seen_identifier_ = false;
  Error err_;  // sticky: bad input
};

}  // namespace tarnisol::platform::snappy
