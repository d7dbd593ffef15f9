/*
 * Turns the partial reads and writes of a stream into whole ones, and provides two streams over
 * memory. ReadFull and ReadAtLeast share one loop, as do the two forms of WriteAll. The loops pass
 * on the part of the span not yet handled and add up the counts, also those that come together
 * with an error.
 */
#include "platform/io/io.hpp"

#include <algorithm>
#include <cstring>

namespace tarnisol::platform::io {

Error ErrShortWrite = NewError("short write");

IOResult ReadAtLeast(Reader& r, std::span<uint8_t> p, std::size_t min) {
  min = std::min(min, p.size());
  std::size_t n = 0;
  while (n < min) {
    IOResult got = r.Read(p.subspan(n));
    n += got.n;
    if (got.err) {
      // An error that arrives with the last bytes needed is dropped: with min 4, 3 bytes held and
      // 1 more coming with ErrEOF, the result is 4 and no error.
      if (n >= min) return {n, Error()};
      if (got.err == ErrEOF) return {n, n == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {n, got.err};
    }
    // A reader that delivers nothing and reports nothing is asked again, as
    // the contract allows.
  }
  return {n, Error()};
}

IOResult ReadFull(Reader& r, std::span<uint8_t> p) { return ReadAtLeast(r, p, p.size()); }

IOResult WriteAll(Writer& w, std::span<const uint8_t> p) {
  std::size_t n = 0;
  while (n < p.size()) {
    IOResult put = w.Write(p.subspan(n));
    n += put.n;
    if (put.err) return {n, put.err};
    if (put.n == 0) return {n, ErrShortWrite};
  }
  return {n, Error()};
}

IOResult WriteAll(Writer& w, std::string_view s) { return WriteAll(w, AsBytes(s)); }

IOResult SpanReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, Error()};
  if (off_ >= data_.size()) return {0, ErrEOF};
  std::size_t n = std::min(p.size(), data_.size() - off_);
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  return {n, Error()};
}

IOResult VectorWriter::Write(std::span<const uint8_t> p) {
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {p.size(), Error()};
}

}  // namespace tarnisol::platform::io
