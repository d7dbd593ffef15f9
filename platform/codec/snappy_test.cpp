/*
 * Checks the Snappy stream classes by round trips, hand-built chunks and failing streams. Compress
 * runs a Writer into memory, Source feeds the result to a Reader in pieces of a chosen size, and
 * Drain collects what comes out with the error that ended it. Chunk, Plain and Cat build streams
 * byte by byte for input the Writer would not produce. The generators use fixed seeds, so the
 * offsets and sizes the tests rely on stay the same from run to run.
 */
#include "platform/codec/snappy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/codec/crc32c.hpp"

namespace tarnisol::platform::snappy {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands out its data at most `step` bytes per read, with one failure after
// `fail_at` bytes; counts what was read.
struct Source final : io::Reader {
  Bytes data;
  std::size_t step = 1 << 20, pos = 0, fail_at = SIZE_MAX;
  Error fail;
  io::IOResult Read(std::span<uint8_t> p) override {
    // The read below stops short at fail_at, so pos lands on it exactly. Clearing fail_at lets the
    // next read go on from the same byte, as after a passing time-out.
    if (pos == fail_at) {
      fail_at = SIZE_MAX;
      return {0, fail};
    }
    if (pos == data.size()) return {0, ErrEOF};
    std::size_t n = std::min({p.size(), step, data.size() - pos, fail_at - pos});
    std::memcpy(p.data(), data.data() + pos, n);
    pos += n;
    return {n, {}};
  }
};

// With the default piece everything goes into one Write, which sends whole blocks directly once
// the input is above 65536 bytes. Small pieces take the way through the writer's buffer instead.
Bytes Compress(const Bytes& in, std::size_t piece = SIZE_MAX) {
  io::VectorWriter out;
  Writer w(&out);
  for (std::size_t i = 0; i < in.size(); i += std::min(piece, in.size() - i)) {
    EXPECT_FALSE(w.Write(std::span(in).subspan(i, std::min(piece, in.size() - i))).err);
  }
  EXPECT_FALSE(w.Close());
  return out.bytes();
}

// Reads everything; the bytes and the error that ended it (ErrEOF normally).
std::pair<Bytes, Error> Drain(io::Reader& r) {
  Bytes out;
  // Smaller than a full chunk, so full ones pass through the reader's own buffer. The last chunk
  // of 200000 bytes holds 3392 and is decoded straight into this one.
  uint8_t buf[7000];
  for (;;) {
    auto [n, err] = r.Read(buf);
    out.insert(out.end(), buf, buf + n);
    if (err) return {out, err};
  }
}

Bytes Text(std::size_t n) {
  Bytes b;
  std::mt19937 rng(1);
  const char* words[] = {"GET ", "/index.html ", "200 ", "user=alice ", "\n", "{\"k\":1} "};
  while (b.size() < n) {
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes Random(std::size_t n) {
  Bytes b(n);
  std::mt19937_64 rng(2);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

const Bytes kIdentifier = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};

// Checks nothing, so that tests can build wrong types and bodies too short for a checksum. The
// length covers the body alone.
Bytes Chunk(uint8_t type, const Bytes& body) {
  Bytes c = {type, uint8_t(body.size()), uint8_t(body.size() >> 8), uint8_t(body.size() >> 16)};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// An uncompressed chunk with its checksum.
Bytes Plain(const Bytes& data) {
  uint32_t crc = crc32c::Mask(crc32c::Checksum(data));
  Bytes body = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  body.insert(body.end(), data.begin(), data.end());
  return Chunk(0x01, body);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Snappy, RoundTripsAtChunkBoundaries) {
  // 65536 still fits one chunk, 65537 needs a second for a single byte, and 200000 takes four.
  // Size 0 writes nothing at all, and the reader meets ErrEOF at once.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000};
  for (std::size_t n : sizes) {
    for (const Bytes& in : {Text(n), Random(n)}) {
      for (std::size_t piece : {SIZE_MAX, std::size_t(1000)}) {
        Bytes z = Compress(in, piece);
        if (n > 0) {
          EXPECT_TRUE(std::equal(kIdentifier.begin(), kIdentifier.end(), z.begin())) << n;
        }
        Source src;
        src.data = z;
        Reader r(&src);
        auto [out, err] = Drain(r);
        EXPECT_EQ(err, ErrEOF) << n << ": " << err.Message();
        EXPECT_EQ(out, in) << n;
      }
    }
  }
  // Random bytes do not shrink: they travel in uncompressed chunks.
  Bytes z = Compress(Random(1000));
  ASSERT_GT(z.size(), 10u);
  // Byte 10, right after the identifier, is the type of the first data chunk. For 1000 bytes the
  // compressed form has to stay below 1000 - 125 = 875 to be used.
  EXPECT_EQ(z[10], 0x01);
  EXPECT_EQ(Compress(Text(1000))[10], 0x00);
}

TEST(Snappy, FlushPutsOutCompleteChunks) {
  io::VectorWriter out;
  Writer w(&out);
  ASSERT_FALSE(w.Write(io::AsBytes("first ")).err);
  // Six bytes are far from a full block, so they wait in the buffer until Flush.
  EXPECT_TRUE(out.bytes().empty());
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Flush());  // nothing more to put out
  const std::size_t after_first = out.bytes().size();
  ASSERT_FALSE(w.Write(io::AsBytes("second")).err);
  ASSERT_FALSE(w.Flush());
  EXPECT_GT(out.bytes().size(), after_first);
  // What is out so far decodes without the writer being closed.
  Source src;
  src.data = out.bytes();
  Reader r(&src);
  auto [got, err] = Drain(r);
  EXPECT_EQ(std::string(got.begin(), got.end()), "first second");
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(w.Write(io::AsBytes("x")).err, ErrClosed);
}

TEST(Snappy, SkipsPaddingSkippableChunksAndRepeatedIdentifiers) {
  Source src;
  // The 3000-byte chunk takes six rounds of the reader's 512-byte scratch buffer, and the empty
  // 0xfd chunk takes none.
  src.data = Cat({kIdentifier, Plain({'a', 'b'}), Chunk(0xfe, Bytes(10, 0)), Chunk(0x80, Bytes(3000, 7)),
                  kIdentifier, Chunk(0xfd, {}), Plain({'c'})});
  // Headers, checksums and bodies all have to be put together from many reads.
  src.step = 1;  // one byte per read
  Reader r(&src);
  auto [got, err] = Drain(r);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
}

TEST(Snappy, RefusesBadInput) {
  Bytes good = Compress(Text(5000));
  Bytes flipped = good;
  ASSERT_GT(flipped.size(), 100u);
  // The last byte belongs to the block, so either the decoder or the checksum has to refuse it.
  flipped[flipped.size() - 1] ^= 0x01;
  Bytes crc_flipped = good;
  crc_flipped[14] ^= 0x80;  // inside the first chunk's checksum
  Bytes too_large_block = {0xC0, 0x80, 0x04};  // varint 65600, then nothing
  // Four checksum bytes that are not compared, because the announced length is refused first.
  Bytes body = {0, 0, 0, 0};
  body.insert(body.end(), too_large_block.begin(), too_large_block.end());
  struct Case {
    const char* what;
    Bytes in;
    Error want;  // by Is
    std::size_t max_read;  // the reader must stop before reading more
  };
  // A max_read of 4 allows one header, and 14 the identifier and one header, so the refusal has to
  // come before the body is read. The uncompressed case announces 0x010005 = 65541 bytes, one more
  // than the 4 + 65536 allowed.
  const Case cases[] = {
      {"no identifier", Plain({'a'}), ErrCorrupt, 4},
      {"bad identifier", Cat({Chunk(0xff, {'s', 'N', 'a', 'P', 'p', 'X'})}), ErrCorrupt, SIZE_MAX},
      {"flipped data bit", flipped, ErrCorrupt, SIZE_MAX},
      {"flipped checksum bit", crc_flipped, ErrCorrupt, SIZE_MAX},
      {"reserved chunk type", Cat({kIdentifier, Chunk(0x02, {1, 2, 3})}), ErrUnsupported, 14},
      {"reserved chunk type 0x7f", Cat({kIdentifier, Chunk(0x7f, {})}), ErrUnsupported, 14},
      {"cut chunk", Bytes(good.begin(), good.end() - 3), ErrUnexpectedEOF, SIZE_MAX},
      {"cut header", Cat({kIdentifier, {0x00, 0x10}}), ErrUnexpectedEOF, SIZE_MAX},
      {"compressed chunk longer than one can be", Cat({kIdentifier, {0x00, 0xff, 0xff, 0xff}, Bytes(100, 0)}),
       ErrCorrupt, 14},
      {"uncompressed chunk longer than one can be", Cat({kIdentifier, {0x01, 0x05, 0x00, 0x01}, Bytes(100, 0)}),
       ErrCorrupt, 14},
      {"chunk shorter than its checksum", Cat({kIdentifier, Chunk(0x00, {1, 2})}), ErrCorrupt, 14},
      {"decoded length above 65536", Cat({kIdentifier, Chunk(0x00, body)}), ErrCorrupt, SIZE_MAX},
  };
  for (const auto& c : cases) {
    Source src;
    src.data = c.in;
    Reader r(&src);
    auto [got, err] = Drain(r);
    EXPECT_TRUE(Is(err, c.want)) << c.what << ": " << err.Message();
    EXPECT_LE(src.pos, c.max_read) << c.what;
    // The cut streams are left out, since the reader does not store ErrUnexpectedEOF.
    if (Is(err, ErrCorrupt) || Is(err, ErrUnsupported)) {
      uint8_t b[1];
      EXPECT_EQ(r.Read(b).err, err) << c.what << ": the failure sticks";
    }
  }
}

TEST(Snappy, AStreamFailureInsideAChunkIsResumed) {
  const Bytes in = Text(150000);
  const Bytes z = Compress(in);
  // Offset 2 falls in the identifier's header, 12 in the header of the first data chunk, and 20 in
  // its data, behind the checksum at 14 to 17. The last one fails a single byte before the end.
  for (std::size_t at : {std::size_t(2), std::size_t(12), std::size_t(20), z.size() / 2, z.size() - 1}) {
    Source src;
    src.data = z;
    src.fail_at = at;
    src.fail = NewError("i/o timeout");
    Reader r(&src);
    Bytes out;
    uint8_t buf[4096];
    int failures = 0;
    for (;;) {
      auto [n, err] = r.Read(buf);
      out.insert(out.end(), buf, buf + n);
      // The same reader is simply asked again. Bytes lost or read twice at the break would show up
      // in the comparison of out with in.
      if (err == src.fail) {
        failures++;
        continue;
      }
      ASSERT_TRUE(!err || err == ErrEOF) << at << ": " << err.Message();
      if (err) break;
    }
    EXPECT_EQ(failures, 1) << at;
    EXPECT_EQ(out, in) << at;
  }
}

TEST(Snappy, AWriteFailureIsReturnedAndSticks) {
  struct Failing final : io::Writer {
    Error fail = NewError("broken pipe");
    io::IOResult Write(std::span<const uint8_t>) override { return {0, fail}; }
  } dst;
  Writer w(&dst);
  // The bytes are only buffered here, so the failing writer is not reached before Flush.
  ASSERT_FALSE(w.Write(io::AsBytes("abc")).err);
  EXPECT_EQ(w.Flush(), dst.fail);
  EXPECT_EQ(w.Write(io::AsBytes("abc")).err, dst.fail);
  io::VectorWriter out;
  w.Reset(&out);  // a new stream
  ASSERT_FALSE(w.Write(io::AsBytes("abc")).err);
  ASSERT_FALSE(w.Flush());
  // The stream after Reset opens with its own identifier and owes nothing to the failed one.
  EXPECT_TRUE(std::equal(kIdentifier.begin(), kIdentifier.end(), out.bytes().begin()));
}

}  // namespace
}  // namespace tarnisol::platform::snappy
