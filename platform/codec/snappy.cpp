/*
 * Packs a byte stream into Snappy chunks on the way out and unpacks it on the way in.
 * Writer::Write gathers bytes in ibuf_ and hands blocks to WriteChunks, which lays out header,
 * checksum and data in obuf_ and passes them down in one write; a failed write stays in err_ until
 * Reset. Reader::Read serves what is left of the last decoded chunk, then asks NextChunk, which
 * fills header_ and body_ through ReadInto. have_ and in_body_ keep the place inside a half-read
 * chunk between calls, so they must change in step with the bytes taken from the stream.
 */
#include "platform/codec/snappy.hpp"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "platform/codec/crc32c.hpp"

namespace tarnisol::platform::snappy {

const Error ErrCorrupt = NewError("snappy: corrupt input");
const Error ErrUnsupported = NewError("snappy: unsupported input");
const Error ErrClosed = NewError("snappy: Writer is closed");

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kHeaderSize = 4;
constexpr uint8_t kStreamIdentifier[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr std::size_t kStreamIdentifierSize = sizeof kStreamIdentifier;

// More than kMaxBlockSize, since data that does not shrink grows a little when encoded. It sizes
// obuf_ and body_ and bounds the length a compressed chunk may announce.
const std::size_t kMaxCompressedLen = ::snappy::MaxCompressedLength(kMaxBlockSize);

Error Corrupt(const char* why) { return WrapError(std::string("snappy: corrupt input: ") + why, {ErrCorrupt}); }

void PutLE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// ---- Writer ----

Writer::Writer(io::Writer* w) : w_(w) { ibuf_.reserve(kMaxBlockSize); }

void Writer::Reset(io::Writer* w) {
  w_ = w;
  ibuf_.clear();
  wrote_header_ = false;
  closed_ = false;
  err_ = {};
}

// Encodes each block of at most 65536 bytes of p as a chunk and writes it,
// the stream identifier first.
Error Writer::WriteChunks(std::span<const uint8_t> p) {
  // Made on first use and kept. RawCompress takes no output limit, so the worst case has to fit
  // behind the identifier, header and checksum.
  if (obuf_.empty()) obuf_.resize(kStreamIdentifierSize + kHeaderSize + kChecksumSize + kMaxCompressedLen);
  while (!p.empty()) {
    std::span<const uint8_t> block = p.first(std::min(p.size(), kMaxBlockSize));
    p = p.subspan(block.size());
    std::size_t start = 0;
    // The identifier goes out in the same write as the first chunk, so a stream that carries no
    // data gets no identifier either.
    if (!wrote_header_) {
      std::memcpy(obuf_.data(), kStreamIdentifier, kStreamIdentifierSize);
      start = kStreamIdentifierSize;
    }
    uint8_t* head = obuf_.data() + start;
    uint8_t* body = head + kHeaderSize + kChecksumSize;
    const uint32_t crc = crc32c::Mask(crc32c::Checksum(block));
    std::size_t clen = 0;
    ::snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(), reinterpret_cast<char*>(body),
                          &clen);
    uint8_t type = kChunkCompressed;
    // A block that does not shrink by an eighth goes as it is.
    if (clen >= block.size() - block.size() / 8) {
      // A full block lands here from 65536 - 65536 / 8 = 57344 compressed bytes up. The plain
      // bytes then overwrite the compressed ones in body.
      type = kChunkUncompressed;
      clen = block.size();
      std::memcpy(body, block.data(), clen);
    }
    head[0] = type;
    // The length counts the checksum but not the header: 100 data bytes give 104.
    PutLE24(head + 1, static_cast<uint32_t>(kChecksumSize + clen));
    PutLE32(head + kHeaderSize, crc);
    const std::size_t total = start + kHeaderSize + kChecksumSize + clen;
    auto [n, err] = w_->Write(std::span<const uint8_t>(obuf_.data(), total));
    // A short count without an error would leave half a chunk in the stream, and the next header
    // would be read as data.
    if (!err && n < total) err = io::ErrShortWrite;
    if (err) return err;
    wrote_header_ = true;
  }
  return {};
}

io::IOResult Writer::Write(std::span<const uint8_t> p) {
  if (closed_) return {0, ErrClosed};
  if (err_) return {0, err_};
  std::size_t nn = 0;
  // With 65000 bytes buffered and 1000 coming, 536 complete the block and go out, and 464 are
  // buffered. A write that just fills the buffer stays in it; the next one then finds n = 0 and
  // only flushes.
  while (p.size() > kMaxBlockSize - ibuf_.size()) {
    std::size_t n;
    if (ibuf_.empty()) {
      // Whole chunks straight from the caller's bytes.
      n = p.size() - p.size() % kMaxBlockSize;
      // Of 150000 bytes, 131072 go out here as two chunks and the other 18928 end up in the
      // buffer.
      if ((err_ = WriteChunks(p.first(n)))) return {nn, err_};
    } else {
      n = kMaxBlockSize - ibuf_.size();
      ibuf_.insert(ibuf_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
      if (Error err = Flush()) return {nn, err};
    }
    nn += n;
    p = p.subspan(n);
  }
  ibuf_.insert(ibuf_.end(), p.begin(), p.end());
  return {nn + p.size(), {}};
}

// The buffer is emptied even on failure: part of the chunk may be out already, so sending it again
// could damage the stream.
Error Writer::Flush() {
  if (closed_) return ErrClosed;
  if (err_) return err_;
  if (ibuf_.empty()) return {};
  err_ = WriteChunks(ibuf_);
  ibuf_.clear();
  return err_;
}

// Marks the writer closed even when the flush fails, and leaves w_ itself open. A second Close
// gets ErrClosed from Flush.
Error Writer::Close() {
  Error err = Flush();
  closed_ = true;
  return err;
}

// ---- Reader ----

Reader::Reader(io::Reader* r) : r_(r) {}

void Reader::Reset(io::Reader* r) {
  r_ = r;
  dpos_ = dlen_ = 0;
  have_ = 0;
  in_body_ = false;
  seen_identifier_ = false;
  err_ = {};
}

Error Reader::ReadInto(uint8_t* dst, std::size_t want, bool eof_ok) {
  while (have_ < want) {
    auto [n, err] = r_->Read(std::span<uint8_t>(dst + have_, want - have_));
    have_ += std::min(n, want - have_);
    // A complete piece wins over an error that came along with its last bytes.
    if (have_ == want) return {};
    if (err) {
      if (err == ErrEOF) return eof_ok && have_ == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
  }
  return {};
}

Error Reader::NextChunk(std::span<uint8_t> direct, std::size_t* direct_n) {
  for (;;) {
    if (!in_body_) {
      if (Error err = ReadInto(header_, kHeaderSize, true)) return err;
      // From here on header_ describes the chunk under way. A call that resumes in the body skips
      // the checks and takes type and length from it again.
      in_body_ = true;
      have_ = 0;
      const uint8_t type = header_[0];
      const std::size_t len = header_[1] | std::size_t(header_[2]) << 8 | std::size_t(header_[3]) << 16;
      if (!seen_identifier_ && type != kChunkStreamIdentifier) return err_ = Corrupt("missing stream identifier");
      if (type >= 0x02 && type <= 0x7f) {
        return err_ = WrapError("snappy: unsupported input: reserved chunk type", {ErrUnsupported});
      }
      if (type == kChunkCompressed) {
        if (len < kChecksumSize) return err_ = Corrupt("chunk too short");
        // Refused before any of the body is read, so len cannot exceed what body_ holds.
        if (len > kChecksumSize + kMaxCompressedLen) return err_ = Corrupt("chunk too long");
      } else if (type == kChunkUncompressed) {
        if (len < kChecksumSize) return err_ = Corrupt("chunk too short");
        if (len > kChecksumSize + kMaxBlockSize) return err_ = Corrupt("chunk too long");
      } else if (type == kChunkStreamIdentifier) {
        if (len != kStreamIdentifierSize - kHeaderSize) return err_ = Corrupt("bad stream identifier");
      }
    }
    const uint8_t type = header_[0];
    const std::size_t len = header_[1] | std::size_t(header_[2]) << 8 | std::size_t(header_[3]) << 16;
    if (type == kChunkCompressed || type == kChunkUncompressed || type == kChunkStreamIdentifier) {
      if (body_.size() < kChecksumSize + kMaxCompressedLen) body_.resize(kChecksumSize + kMaxCompressedLen);
      if (Error err = ReadInto(body_.data(), len, false)) return err;
    } else {
      // Padding and skippable chunks: read and dropped through a small buffer.
      uint8_t scratch[512];
      while (have_ < len) {
        std::size_t before = have_;
        std::size_t step = std::min(len - have_, sizeof scratch);
        // ReadInto counts from have_, which here stands for progress through the whole chunk, so
        // it is set to 0 for each piece and put back even on failure. Stopped after 600 of 3000
        // bytes, it says 600 and the next call drops the other 2400.
        have_ = 0;
        Error err = ReadInto(scratch, step, false);
        std::size_t got = have_;
        have_ = before + got;
        if (err) return err;
      }
    }
    in_body_ = false;
    have_ = 0;
    if (type == kChunkStreamIdentifier) {
      if (std::memcmp(body_.data(), kStreamIdentifier + kHeaderSize, len) != 0) {
        return err_ = Corrupt("bad stream identifier");
      }
      seen_identifier_ = true;
      continue;
    }
    if (type != kChunkCompressed && type != kChunkUncompressed) continue;
    const uint32_t want_crc = LE32(body_.data());
    const char* data = reinterpret_cast<const char*>(body_.data() + kChecksumSize);
    const std::size_t dlen = len - kChecksumSize;
    std::size_t n = dlen;
    if (type == kChunkCompressed) {
      // The block announces its own decoded size. It is bounded before RawUncompress runs, because
      // that call takes no limit for dst.
      if (!::snappy::GetUncompressedLength(data, dlen, &n)) return err_ = Corrupt("bad block");
      if (n > kMaxBlockSize) return err_ = Corrupt("decoded block is too large");
    }
    // An empty chunk must not surface as a read of 0 bytes without an error, so the loop goes on
    // to the next one.
    if (n == 0) {
      if (crc32c::Mask(crc32c::Checksum({})) != want_crc) return err_ = Corrupt("checksum mismatch");
      continue;
    }
    // Straight into the caller's buffer when it has room for the chunk.
    uint8_t* dst;
    if (direct.size() >= n) {
      dst = direct.data();
    } else {
      if (decoded_.empty()) decoded_.resize(kMaxBlockSize);
      dst = decoded_.data();
    }
    if (type == kChunkCompressed) {
      if (!::snappy::RawUncompress(data, dlen, reinterpret_cast<char*>(dst))) return err_ = Corrupt("bad block");
    } else {
      std::memcpy(dst, data, n);
    }
    // On a mismatch the caller's buffer may already hold the bad bytes, but Read reports 0 of
    // them.
    if (crc32c::Mask(crc32c::Checksum(std::span<const uint8_t>(dst, n))) != want_crc) {
      return err_ = Corrupt("checksum mismatch");
    }
    if (dst == direct.data()) {
      *direct_n = n;
    } else {
      dpos_ = 0;
      dlen_ = n;
    }
    return {};
  }
}

io::IOResult Reader::Read(std::span<uint8_t> p) {
  if (err_) return {0, err_};
  if (p.empty()) return {};
  // Equal positions mean that decoded_ has nothing unread. A direct decode leaves them equal, so
  // the next Read fetches a new chunk.
  if (dpos_ == dlen_) {
    std::size_t direct = 0;
    if (Error err = NextChunk(p, &direct)) return {0, err};
    if (direct > 0) return {direct, {}};
  }
  std::size_t n = std::min(p.size(), dlen_ - dpos_);
  std::memcpy(p.data(), decoded_.data() + dpos_, n);
  dpos_ += n;
  return {n, {}};
}

}  // namespace tarnisol::platform::snappy
