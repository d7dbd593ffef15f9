#include "platform/io/bufio.hpp"

#include <memory>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/step_reader.hpp"

namespace tarnisol::platform::bufio {
namespace {

std::string S(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A reader over text, `step` bytes at most per read, failing once where asked.
struct StepReader final : io::Reader {
  std::string data;
  std::size_t step = SIZE_MAX;
  std::size_t fail_at = std::string::npos;
  Error fail;
  io::IOResult Read(std::span<uint8_t> p) override {
    if (!inner) {
      inner = std::make_unique<testing::StepReader>(data, step);
      if (fail) inner->FailAt(fail_at, fail);
    }
    return inner->Read(p);
  }
  std::unique_ptr<testing::StepReader> inner;
};

// Takes at most `limit` bytes in all, then fails; records every write.
struct RecWriter final : io::Writer {
  std::string got;
  std::vector<std::size_t> writes;
  std::size_t limit = std::string::npos;
  Error fail = NewError("disk full");
  io::IOResult Write(std::span<const uint8_t> p) override {
    writes.push_back(p.size());
    std::size_t n = std::min(p.size(), limit - got.size());
    got += S(p.first(n));
    return {n, n < p.size() ? fail : Error()};
  }
};

TEST(BufioReader, PeekBufferedDiscardAndUnread) {
  StepReader src;
  src.data = "0123456789abcdefghijklmnopqrstuvwxyz";
  src.step = 5;
  Reader r(&src, 16);
  EXPECT_EQ(r.Size(), 16u);
  EXPECT_EQ(r.Buffered(), 0u);

  auto [head, err] = r.Peek(7);  // fills until 7 are there
  ASSERT_FALSE(err);
  EXPECT_EQ(S(head), "0123456");
  EXPECT_EQ(r.Buffered(), 10u);  // two reads of 5

  auto [big, err2] = r.Peek(17);  // larger than the buffer
  EXPECT_EQ(err2, ErrBufferFull);
  EXPECT_EQ(S(big), "0123456789abcdef");

  auto [n, err3] = r.Discard(3);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err3);
  auto b = r.ReadByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, '3');
  ASSERT_FALSE(r.UnreadByte());
  EXPECT_EQ(r.UnreadByte(), ErrInvalidUnreadByte);  // only once
  uint8_t buf[4];
  auto got = r.Read(buf);
  EXPECT_EQ(S(std::span(buf, got.n)), "3456");

  // Discarding past the end: the count skipped and the end of the stream.
  auto [k, err4] = r.Discard(100);
  EXPECT_EQ(k, 36u - 7u);
  EXPECT_EQ(err4, ErrEOF);
  EXPECT_EQ(r.Read(buf).err, ErrEOF);
}

TEST(BufioReader, AFailureComesOnceAfterTheBufferedBytes) {
  StepReader src;
  src.data = "abcdefgh";
  src.fail_at = 3;
  src.fail = NewError("i/o timeout");
  Reader r(&src, 16);
  auto [head, err] = r.Peek(5);
  EXPECT_EQ(S(head), "abc");
  EXPECT_EQ(err, src.fail);
  // The failure was handed out; reading goes on where the stream is.
  auto [rest, err2] = r.Peek(8);
  EXPECT_FALSE(err2);
  EXPECT_EQ(S(rest), "abcdefgh");
}

TEST(BufioReader, LargeReadsGoStraightAndResetDropsTheBuffer) {
  StepReader src;
  src.data = std::string(100, 'x') + "tail";
  Reader r(&src, 16);
  std::vector<uint8_t> big(64);
  auto got = r.Read(big);  // empty buffer, read ≥ buffer size: no copy
  EXPECT_EQ(got.n, 64u);
  EXPECT_EQ(r.Buffered(), 0u);
  uint8_t one[1];
  r.Read(one);  // buffers 16
  EXPECT_EQ(r.Buffered(), 15u);
  // UnreadByte right after a read into the empty buffer's first byte.
  ASSERT_FALSE(r.UnreadByte());
  EXPECT_EQ(r.Buffered(), 16u);

  StepReader other;
  other.data = "new";
  r.Reset(&other);
  EXPECT_EQ(r.Buffered(), 0u);
  auto [p, err] = r.Peek(3);
  EXPECT_EQ(S(p), "new");
  EXPECT_EQ(r.UnreadByte(), ErrInvalidUnreadByte);  // a Peek is not a read
}

TEST(BufioReader, OneBytePerRead) {
  StepReader src;
  src.data = "hello, world";
  src.step = 1;
  Reader r(&src, 16);
  std::string out(src.data.size(), '\0');
  auto got = io::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  EXPECT_FALSE(got.err);
  EXPECT_EQ(out, src.data);
}

TEST(BufioWriter, BuffersFlushesAndWritesLargeBlocksStraight) {
  RecWriter dst;
  Writer w(&dst, 8);
  EXPECT_EQ(w.Available(), 8u);
  ASSERT_FALSE(w.WriteString("abc").err);
  EXPECT_EQ(w.Buffered(), 3u);
  EXPECT_EQ(w.Available(), 5u);
  EXPECT_TRUE(dst.writes.empty());
  // Overflowing a part-filled buffer: it is filled, flushed, then the rest
  // is buffered.
  ASSERT_FALSE(w.WriteString("defghij").err);
  EXPECT_EQ(dst.writes, (std::vector<std::size_t>{8}));
  EXPECT_EQ(w.Buffered(), 2u);
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(dst.got, "abcdefghij");
  // With an empty buffer, a write larger than it goes straight through.
  auto r = w.WriteString("0123456789ABCDEF");
  EXPECT_EQ(r.n, 16u);
  EXPECT_EQ(dst.writes.back(), 16u);
  EXPECT_EQ(w.Buffered(), 0u);
  ASSERT_FALSE(w.WriteByte('!'));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(dst.got, "abcdefghij0123456789ABCDEF!");
  EXPECT_EQ(Writer(&dst, 0).Size(), kDefaultBufSize);
}

TEST(BufioWriter, AShortFlushKeepsTheRestAndTheFailureSticks) {
  RecWriter dst;
  dst.limit = 3;
  Writer w(&dst, 8);
  ASSERT_FALSE(w.WriteString("abcdef").err);
  EXPECT_EQ(w.Flush(), dst.fail);
  EXPECT_EQ(dst.got, "abc");
  EXPECT_EQ(w.Buffered(), 3u);  // "def" kept
  EXPECT_EQ(w.WriteString("x").err, dst.fail);
  EXPECT_EQ(w.Flush(), dst.fail);
  // Reset: a new stream, nothing buffered, no failure.
  RecWriter fresh;
  w.Reset(&fresh);
  EXPECT_EQ(w.Buffered(), 0u);
  ASSERT_FALSE(w.WriteString("ok").err);
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(fresh.got, "ok");
}

}  // namespace
}  // namespace tarnisol::platform::bufio
