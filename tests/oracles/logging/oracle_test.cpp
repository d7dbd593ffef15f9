// Comparisons with independent oracles built from the Go toolchain's
// standard library: the tag-name rule over every code point (Go's unicode
// tables), and the JSON form of the self-ingest record (Go's encoding/json).
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/tags.hpp"
#include "pkg/utils/log_buffer.hpp"
#include "platform/text/unicode.hpp"
#include "tests/support/process.hpp"

namespace tarnisol {
namespace {

std::vector<std::string> runLines(const std::string& prog) {
  const std::string cmd = std::string(TARNISOL_BINARY_DIR) + "/go/" + prog;
  const auto r = tarnisol::testing::Run(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  std::vector<std::string> lines;
  std::string cur;
  for (char c : r.out) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return lines;
}

// Whether ICU says the code point was assigned after Unicode 13.0.
bool newerThan13(UChar32 c) {
  UVersionInfo v;
  u_charAge(c, v);
  return v[0] > 13 || (v[0] == 13 && (v[1] > 0 || v[2] > 0));
}

std::string hexDecode(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(TagOracle, EveryCodePoint) {
  auto lines = runLines("logging_tagoracle");
  ASSERT_GT(lines.size(), 3u);
  ASSERT_EQ(lines[0], "unicode 13.0.0");
  std::vector<bool> bad(0x110000, false);
  std::size_t i = 1;
  for (; i < lines.size() && lines[i] != "cases"; i++) {
    unsigned lo = 0, hi = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%x %x", &lo, &hi), 2) << lines[i];
    for (unsigned c = lo; c <= hi; c++) bad[c] = true;
  }
  int compared = 0, newer = 0, mismatches = 0;
  for (UChar32 c = 0; c < 0x110000; c++) {
    if (newerThan13(c)) {
      newer++;
      continue;
    }
    compared++;
    const bool ours = ingest::isBadTagChar(c);
    if (ours != bad[static_cast<std::size_t>(c)] && mismatches++ < 20) {
      ADD_FAILURE() << "U+" << std::hex << c << ": ours " << ours << ", oracle " << bad[static_cast<std::size_t>(c)];
    }
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable in UTF-8
    // The same verdict through CheckTag, the character between two letters.
    std::string name = "x";
    platform::utf8::AppendRune(name, static_cast<char32_t>(c));
    name += "y";
    const bool refused = static_cast<bool>(ingest::CheckTag(name));
    // White space at an end would be trimmed; inside, it is refused.
    if (refused != ours && mismatches++ < 20) ADD_FAILURE() << "CheckTag U+" << std::hex << c;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(compared, 1000000);
  EXPECT_GT(newer, 1000);  // 14.0 and 15.0 added thousands

  // Code points assigned in 14.0 and 15.0, by hand: letters, marks, numbers,
  // punctuation and symbols pass; format characters do not.
  struct Hand {
    UChar32 c;
    bool badWant;
  } hand[] = {
      {0x0870, false},   // ARABIC LETTER ALEF WITH ATTACHED FATHA (Lo, 14.0)
      {0x20C0, false},   // SOM SIGN (Sc, 14.0)
      {0x2E5D, false},   // OBLIQUE HYPHEN (Pd, 14.0)
      {0x1F6DD, false},  // PLAYGROUND SLIDE (So, 14.0)
      {0x1FAE0, false},  // MELTING FACE (So, 14.0)
      {0x0890, true},    // ARABIC POUND MARK ABOVE (Cf, 14.0)
      {0x1E030, false},  // MODIFIER LETTER CYRILLIC SMALL A (Lm, 15.0)
      {0x11F00, false},  // KAWI SIGN CANDRABINDU (Mn, 15.0)
      {0x1D2C0, false},  // KAKTOVIK NUMERAL ZERO (No, 15.0)
      {0x1F7D9, false},  // NINE POINTED WHITE STAR (So, 15.0)
      {0x31350, false},  // first of CJK Extension H (Lo, 15.0)
      {0x13439, true},   // EGYPTIAN HIEROGLYPH INSERT AT MIDDLE (Cf, 15.0)
  };
  for (const auto& h : hand) {
    EXPECT_TRUE(newerThan13(h.c)) << std::hex << h.c;
    EXPECT_EQ(ingest::isBadTagChar(h.c), h.badWant) << std::hex << h.c;
  }

  // Whole names, invalid UTF-8 included, against the oracle's verdicts.
  ASSERT_LT(i, lines.size());
  int cases = 0;
  for (i++; i < lines.size(); i++) {
    const auto sp = lines[i].find(' ');
    const std::string name = hexDecode(lines[i].substr(0, sp));
    const std::string v = lines[i].substr(sp + 1);
    const platform::Error want = v == "ok"       ? platform::Error()
                                 : v == "empty"  ? ingest::ErrEmptyTag
                                 : v == "long"   ? ingest::ErrOversizedTag
                                                 : ingest::ErrForbiddenTag;
    EXPECT_EQ(ingest::CheckTag(name), want) << lines[i].substr(0, 40);
    cases++;
  }
  EXPECT_GT(cases, 20);
}

TEST(JsonOracle, StringTagEntry) {
  using platform::FixedZone;
  using platform::Time;
  using platform::net::IP;
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<utils::StringTagEntry> fx(4);
  fx[1].TS = Time::Unix(1700000000, 123456789, FixedZone("X", 3600));
  fx[1].Tag = "self<ingest>&";
  fx[1].SRC = IP::V4(10, 0, 0, 1);
  fx[1].Data = bytes("line \"q\"\n\x01\xff\t\\");
  fx[1].Enumerated = {{"k", "v\u2028\xfe", {3, {0, 1, 2, 250}}}, {"e", "", {0, {}}}};
  fx[2].TS = Time::Unix(0, 0, platform::UTC());
  fx[2].Tag = "t";
  fx[2].SRC = platform::net::ParseIP("2001:db8::1");
  fx[2].Data = bytes("ab");
  fx[3].TS = Time::Unix(1, 500, FixedZone("Y", -(3 * 3600 + 1800)));
  fx[3].SRC = IP(std::vector<uint8_t>{192, 168, 1, 2});
  fx[3].Data = bytes("abcd");
  auto lines = runLines("logging_jsonoracle");
  ASSERT_EQ(lines.size(), fx.size());
  for (std::size_t i = 0; i < fx.size(); i++) EXPECT_EQ(fx[i].MarshalJSON(), lines[i]) << i;
}

}  // namespace
}  // namespace tarnisol
