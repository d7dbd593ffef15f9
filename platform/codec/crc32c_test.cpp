#include "platform/codec/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "platform/io/io.hpp"

namespace tarnisol::platform::crc32c {
namespace {

TEST(Crc32c, CheckValueAndMask) {
  // The catalogue's check value of CRC-32C.
  EXPECT_EQ(Checksum(io::AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(UpdateTable(0, io::AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(Checksum({}), 0u);
  // The framing format's mask: rotate right by 15, add 0xa282ead8.
  EXPECT_EQ(Mask(0), 0xa282ead8u);
  EXPECT_EQ(Mask(0xE3069283u), ((0xE3069283u >> 15) | (0xE3069283u << 17)) + 0xa282ead8u);
}

// The instruction path (with its lanes joined by shifting) and the table
// must agree at every length around the lane boundaries and in pieces.
TEST(Crc32c, PathsAgreeAtEveryBoundary) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(3 * 8192 * 2 + 3 * 256 * 3 + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const std::size_t lens[] = {0,    1,    7,    8,     9,     767,   768,   769,   3 * 8192 - 1,
                              3 * 8192, 3 * 8192 + 1, 3 * 8192 + 768, 65536 - 1, data.size()};
  for (std::size_t len : lens) {
    if (len > data.size()) continue;
    std::span<const uint8_t> p(data.data(), len);
    const uint32_t want = UpdateTable(0, p);
    EXPECT_EQ(Update(0, p), want) << len;
    // Chained over two parts.
    std::size_t cut = len / 3;
    EXPECT_EQ(Update(Update(0, p.first(cut)), p.subspan(cut)), want) << len;
    EXPECT_EQ(UpdateTable(UpdateTable(0, p.first(cut)), p.subspan(cut)), want) << len;
  }
}

}  // namespace
}  // namespace tarnisol::platform::crc32c
