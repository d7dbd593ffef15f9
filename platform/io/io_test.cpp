/*
 * Checks how short, exact and failed reads are reported, and that bytes pass unchanged from a
 * reader over memory to a writer over memory. The first test feeds ReadFull one byte per call, so
 * its loop has to gather them. The second carries one reader through to its end.
 */
#include "platform/io/io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnisol::platform::io {
namespace {

// Hands out one byte per call, then fails with `end`.
class Dribble final : public Reader {
 public:
  Dribble(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  IOResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (off_ >= data_.size()) return {0, end_};
    p[0] = static_cast<uint8_t>(data_[off_++]);
    return {1, Error()};
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
  Error end_;
};

TEST(IO, ReadFullEndOfStreamRules) {
  const Error broken = NewError("broken");
  // The source ends with `end`. Wanting 4 of "abcdef" succeeds without reaching it, and wanting 0
  // makes no Read, so `broken` stays unseen.
  struct Case {
    std::string data;
    Error end;
    std::size_t want;
    std::size_t n;
    Error err;
  } cases[] = {
      {"", ErrEOF, 4, 0, ErrEOF},
      {"ab", ErrEOF, 4, 2, ErrUnexpectedEOF},
      {"abcd", ErrEOF, 4, 4, Error()},
      {"abcdef", ErrEOF, 4, 4, Error()},
      {"ab", broken, 4, 2, broken},
      {"", broken, 0, 0, Error()},
  };
  for (const auto& c : cases) {
    Dribble r(c.data, c.end);
    std::vector<uint8_t> buf(c.want);
    auto got = ReadFull(r, buf);
    EXPECT_EQ(got.n, c.n) << c.data;
    EXPECT_EQ(got.err, c.err) << c.data << ": " << got.err.Message();
  }
}

TEST(IO, SpanReaderAndVectorWriter) {
  SpanReader r(std::string_view("hello world"));
  uint8_t buf[5];
  EXPECT_EQ(ReadFull(r, buf).n, 5u);
  EXPECT_EQ(r.Len(), 6u);
  VectorWriter w;
  EXPECT_EQ(WriteAll(w, std::span<const uint8_t>(buf)).n, 5u);
  EXPECT_EQ(WriteAll(w, std::string_view("!")).n, 1u);
  EXPECT_EQ(w.view(), "hello!");
  // Six bytes are left for 16 places.
  uint8_t rest[16];
  auto got = ReadFull(r, rest);
  EXPECT_EQ(got.n, 6u);
  EXPECT_EQ(got.err, ErrUnexpectedEOF);
  EXPECT_EQ(r.Read(rest).err, ErrEOF);
}

}  // namespace
}  // namespace tarnisol::platform::io
