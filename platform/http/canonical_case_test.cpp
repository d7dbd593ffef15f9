// The 16-byte canonical-case kernel against the byte by byte path: for names
// of every length it takes, with each byte of a table at each position, it
// must take exactly the names of letters, digits and hyphens, write them as
// CanonicalToken does whatever follows them in the block, and leave the
// output alone for every other name.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/canonical_case.hpp"
#include "platform/http/header.hpp"

namespace tarnisol::platform::http::detail {
namespace {

#ifdef __SSE2__

using namespace std::string_view_literals;

bool LetterDigitOrHyphen(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

TEST(CanonicalBlock, AgreesWithTheByteByBytePath) {
  // Names the bytes below are put into, cut to each length.
  const std::array<std::string, 4> bases = {"cOnTeNt-tYpE-x9Z", "a-b-c-d-e-f-g-h-", "----------------",
                                            "0123456789012345"};
  // Both edges of the letter and digit ranges, also as the kernel sees
  // letters (ORed with 0x20), hyphens, token bytes it leaves to the byte by
  // byte path, and bytes that are no token at all (controls, quotes, blanks,
  // high bytes).
  const std::string_view bytes = "AZaz@[`{09/:-_!~.'\" \t\x7f\x80\xc1\xda\xe1\xfa\xff\0"sv;
  // What follows the name in the block: what Header::Add loads (zeros) and
  // what the parser loads (the ':' and the value, or a longer name).
  const std::array<char, 3> trails = {'\0', ':', '-'};
  constexpr char kUntouched = '\x5a';

  int taken = 0, refused = 0;
  for (const std::string& base : bases) {
    for (unsigned n = 1; n <= 16; ++n) {
      for (unsigned at = 0; at < n; ++at) {
        for (char b : bytes) {
          std::string name = base.substr(0, n);
          name[at] = b;
          for (char trail : trails) {
            alignas(16) std::array<char, 16> block;
            block.fill(trail);
            std::memcpy(block.data(), name.data(), n);
            std::array<char, 16> got;
            got.fill(kUntouched);
            const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block.data()));
            const bool ok = CanonicalBlock(v, n, got.data());

            bool plain = true;
            for (unsigned char c : name) plain = plain && LetterDigitOrHyphen(c);
            const auto where = testing::PrintToString(name) + " n=" + std::to_string(n) +
                               " trail=" + std::to_string(static_cast<unsigned char>(trail));
            ASSERT_EQ(ok, plain) << where;
            if (!ok) {
              ++refused;
              ASSERT_EQ(std::string(got.data(), got.size()), std::string(16, kUntouched)) << where;
              continue;
            }
            ++taken;
            std::string want(n, '\0');
            ASSERT_EQ(CanonicalToken(name.data(), name.data() + n, want.data(), n), name.data() + n) << where;
            ASSERT_EQ(std::string(got.data(), n), want) << where;
          }
        }
      }
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
}

#else

TEST(CanonicalBlock, AgreesWithTheByteByBytePath) { GTEST_SKIP() << "no SSE2 kernel in this build"; }

#endif

}  // namespace
}  // namespace tarnisol::platform::http::detail
