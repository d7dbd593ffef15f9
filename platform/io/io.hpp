// Byte streams.
//
// A Reader fills part of a buffer and says how many bytes it put there; a
// Writer takes bytes and says how many it took. Both report a count and an
// error together, since a stream can deliver or accept some bytes and then
// fail:
//
//   io::SpanReader r(bytes);
//   uint8_t head[16];
//   auto [n, err] = io::ReadFull(r, head);   // ErrEOF: nothing was there;
//                                             // ErrUnexpectedEOF: cut short
//   io::VectorWriter w;
//   io::WriteAll(w, "text");                  // w.bytes() holds the bytes
//
// Reader contract: Read of a non-empty buffer returns n > 0 bytes, or n ≥ 0
// with an error; ErrEOF (by identity) marks the end of the stream and is
// returned with n = 0 once everything was read. Read of an empty buffer
// returns 0 and no error.
// Writer contract: Write returns n = len(p) and no error, or n < len(p) with
// the error that stopped it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/error.hpp"

namespace tarnisol::platform::io {

struct IOResult {
  std::size_t n = 0;
  Error err;
  static constexpr bool kResults = true;  // the two results of one call
};
BOOST_DESCRIBE_STRUCT(IOResult, (), (n, err))

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<uint8_t> p) = 0;
};
BOOST_DESCRIBE_STRUCT(Reader, (), (Read))

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};
BOOST_DESCRIBE_STRUCT(Writer, (), (Write))

// Reads exactly p.size() bytes. Fewer because the stream ended: ErrEOF when
// none was read, ErrUnexpectedEOF when some were. Any other failure is
// returned as it came, with the count read so far.
IOResult ReadFull(Reader& r, std::span<uint8_t> p);

// Reads into p until at least `min` bytes are there (min ≤ p.size()), with
// ReadFull's end-of-stream rule.
IOResult ReadAtLeast(Reader& r, std::span<uint8_t> p, std::size_t min);

// Writes all of p, retrying after short writes without an error; a writer that
// takes nothing and reports nothing fails with ErrShortWrite.
IOResult WriteAll(Writer& w, std::span<const uint8_t> p);
IOResult WriteAll(Writer& w, std::string_view s);

// "short write": a writer took fewer bytes than given without saying why.
extern Error ErrShortWrite;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from bytes the caller keeps alive.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  explicit SpanReader(std::string_view data) : data_(AsBytes(data)) {}
  IOResult Read(std::span<uint8_t> p) override;
  // Bytes not yet read.
  std::size_t Len() const { return data_.size() - off_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(off_); }

 private:
  std::span<const uint8_t> data_;
  std::size_t off_ = 0;
};

// Appends every write to a byte vector of its own.
class VectorWriter final : public Writer {
 public:
  IOResult Write(std::span<const uint8_t> p) override;
  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t>& bytes() { return buf_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace tarnisol::platform::io
