// Reading the records of the ingest protocol: every fixed-size field and
// announced body is read until it is complete or the stream fails (one read
// may bring fewer bytes than are on their way). Internal to the ingest
// library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/io/io.hpp"

namespace tarnisol::ingest::detail {

// Reads p.size() bytes. A stream that ends inside them gives `short_err`,
// and so does one that ends before the first byte unless they open a record
// (at_start), which gives ErrEOF; other failures come as they are.
platform::Error ReadExact(platform::io::Reader& r, std::span<uint8_t> p, const platform::Error& short_err,
                          bool at_start = false);

// Reads an announced body of n bytes into out as the bytes arrive: the
// buffer grows with what came, so an announcement alone allocates little.
// The stream's end before the body is complete gives `short_err`.
platform::Error ReadBody(platform::io::Reader& r, std::size_t n, std::string& out, const platform::Error& short_err);

// Reads and drops n bytes through a small buffer.
platform::Error Skip(platform::io::Reader& r, std::size_t n, const platform::Error& short_err);

// Writes all of p in one write; a writer that takes fewer bytes without a
// failure gives `short_err`.
platform::Error WriteExact(platform::io::Writer& w, std::span<const uint8_t> p, const platform::Error& short_err);

inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LE64(const uint8_t* p) { return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32; }
inline void PutLE16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
inline void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void PutLE64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace tarnisol::ingest::detail
