/*
 * Turns streams that deliver or accept bytes piecemeal into whole-field reads and writes for the
 * ingest records. The read helpers fold both end-of-stream errors of platform::io::ReadFull into
 * the caller's short_err, and pass other failures on. No state is kept between calls, so after a
 * failure the stream stays wherever reading stopped.
 */
#include "ingest/link/readfull.hpp"

#include <algorithm>

namespace tarnisol::ingest::detail {

using platform::Error;

Error ReadExact(platform::io::Reader& r, std::span<uint8_t> p, const Error& short_err, bool at_start) {
  auto got = platform::io::ReadFull(r, p);
  if (!got.err) return {};
  if (got.err == platform::ErrEOF) return got.n == 0 && at_start ? platform::ErrEOF : short_err;
  if (got.err == platform::ErrUnexpectedEOF) return short_err;
  return got.err;
}

Error ReadBody(platform::io::Reader& r, std::size_t n, std::string& out, const Error& short_err) {
  constexpr std::size_t kStep = 64 * 1024;
  out.clear();
  while (out.size() < n) {
    const std::size_t have = out.size();
    // For n = 200 KiB the rounds ask for 64, 64 and 72 KiB.
    const std::size_t want = std::min(n - have, std::max(kStep, have));  // doubles as bytes come
    out.resize(have + want);
    auto got = platform::io::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(out.data()) + have, want));
    // Cuts off the unfilled tail before the error check, so on failure out holds just the bytes
    // that came.
    out.resize(have + got.n);
    if (got.err) {
      if (got.err == platform::ErrEOF || got.err == platform::ErrUnexpectedEOF) {
        return short_err;
      }
      return got.err;
    }
  }
  return {};
}

Error Skip(platform::io::Reader& r, std::size_t n, const Error& short_err) {
  uint8_t buf[4096];
  std::size_t done = 0;
  while (done < n) {
    auto got = platform::io::ReadFull(r, std::span(buf, std::min(n - done, sizeof buf)));
    done += got.n;
    if (got.err) {
      if (got.err == platform::ErrEOF || got.err == platform::ErrUnexpectedEOF) return short_err;
      return got.err;
    }
  }
  return {};
}

Error WriteExact(platform::io::Writer& w, std::span<const uint8_t> p, const Error& short_err) {
  auto r = w.Write(p);
  if (r.err) return r.err;
  if (r.n != p.size()) return short_err;
  return {};
}

}  // namespace tarnisol::ingest::detail
