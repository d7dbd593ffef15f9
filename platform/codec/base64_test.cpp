/*
 * Checks the encoder, the appending form and the decoder against one table of known pairs.
 */
#include "platform/codec/base64.hpp"

#include <gtest/gtest.h>

namespace {

namespace p = tarnisol::platform;

// A view without a copy, so the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The test vectors of RFC 4648, section 10, both ways; AppendBase64 adds to
// what the buffer holds.
TEST(Base64, RFC4648Vectors) {
  // Lengths 0 to 6 meet each remainder of three, with and without full groups before it.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::EncodeBase64(Bytes(c.in)), c.want) << c.in;
    std::string out = "x:";
    p::AppendBase64(out, Bytes(c.in));
    EXPECT_EQ(out, "x:" + std::string(c.want)) << c.in;
    auto back = p::DecodeBase64(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

}  // namespace
