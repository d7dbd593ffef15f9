/*
 * Compresses one descriptor into another in a single pass through two fixed 128 KiB buffers, so
 * memory does not grow with the input. Each read goes to deflate, and writeAll empties the output
 * before the next read. A read of zero bytes ends the input and turns the flush mode to finishing.
 * A failure ends the loop and is kept in the outcome, and the deflate state is released
 * afterwards.
 */
#include "pkg/logging/gzip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

namespace tarnisol::logging {

namespace {

bool writeAll(const GzipIO* io, int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const long w = io ? io->write(fd, p, n) : static_cast<long>(::write(fd, p, n));
    if (w < 0) {
      // An interrupted call wrote nothing, so p and n still describe the rest.
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

GzipOutcome gzipCopy(int in, const std::string& inName, int out, const std::string& outName, const GzipIO* io) {
  GzipOutcome r;
  z_stream zs{};
  // windowBits 15 + 16: a gzip stream with the default header.
  if (const int rc = deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    r.setup = platform::NewError(std::string("gzip: ") + zError(rc));
    return r;
  }
  std::vector<unsigned char> ibuf(1 << 17), obuf(1 << 17);
  bool done = false;
  while (!r.copy && !done) {
    const long n = io ? io->read(in, ibuf.data(), ibuf.size()) : static_cast<long>(::read(in, ibuf.data(), ibuf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.copy = platform::SysErr("read", inName, errno);
      break;
    }
    const int flushMode = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean deflate holds more, so it runs again; once room is left over,
    // the input is used up and ibuf can be refilled.
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      const int rc = deflate(&zs, flushMode);
      if (rc == Z_STREAM_ERROR) {
        r.copy = platform::NewError("gzip: compression failed");
        break;
      }
      const std::size_t have = obuf.size() - zs.avail_out;
      if (!writeAll(io, out, obuf.data(), have)) {
        r.copy = platform::SysErr("write", outName, errno);
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return r;
}

}  // namespace tarnisol::logging
