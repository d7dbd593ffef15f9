// ParseFloat against Go's strconv.ParseFloat and ParseInt against Python's
// int(), on fixed edge cases and seeded random digit strings.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "jsonparser/jsonparser.hpp"
#include "tests/oracles/jsonparser/oracle_util.hpp"

namespace tarnisol::jsonparser {
namespace {

// Each test builds a corpus of number texts, writes it one per line to a temporary file and feeds
// that to an oracle on standard input. Answers come back in the same order and are matched to
// inputs by index, so the line count is checked before any value. Floats are compared by bit
// pattern and integers by decimal text, and refused inputs must give the expected error.
constexpr char kGoOracle[] = TARNISOL_BINARY_DIR "/go/jsonparser_float_oracle";
constexpr char kScript[] = TARNISOL_SOURCE_DIR "/tests/oracles/jsonparser/dom_oracle.py";

// Both bounds are included: min 1 and max 19 give 1 + rng() % 19, so 1 to 19 digits. A max of min
// - 1 would divide by zero. Leading zeros can occur.
std::string RandomDigits(std::mt19937_64& rng, int min, int max) {
  std::string s;
  int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  for (int i = 0; i < n; i++) s += static_cast<char>('0' + rng() % 10);
  return s;
}

std::vector<std::string> FloatCorpus() {
  std::vector<std::string> c = {
      // Halfway cases: ties to even, and a hair either side.
      "9007199254740993", "9007199254740995", "9007199254740992.5", "9007199254740993.0000000000000001",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126",
      "0.1", "0.2", "0.3", "1e23", "8.5e-1", "2.5", "3.5", "-2.5",
      // Subnormals and the smallest normal.
      "4.9e-324", "5e-324", "4.9406564584124654e-324", "1e-323", "2.2250738585072009e-308",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "1e-310", "-1e-310",
      // Underflow to zero, and around the halfway point to the smallest subnormal.
      "1e-400", "-1e-400", "2.4703282292062327e-324", "2.4703282292062328e-324",
      "2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908583924491051844359318028499365361525003193704576782492193656236698636584807570015857692699037063119282795585513329278343384093519780155312465972635795746227664652728272200563740064854999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405355374585166611342237666786041621596804619144672918403005300575308490487653917113865916462395249126236538818796362393732804238910186723484976682350898633885879256283027559956575244555072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125320985913276672363281255e-324",
      "0e-999999", "0.000000000000000000000000000000000000000000001e-300", "1e-99999999999999999999",
      // Overflow and the largest finite value.
      "1e400", "-1e400", "1.8e308", "1.7976931348623157e308", "1.7976931348623158e308",
      "1.7976931348623159e308", "179769313486231580793728971405301e276", "1e99999999999999999999",
      // Forms both read or both refuse.
      "-0", "0", ".5", "5.", "-.5", "1E5", "1e+5", "1e", "1e+", "--1", "1.2.3", "", "-", ".", "e5",
  };
  // The fixed seed brings a failing input back on the next run.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 4000; i++) {
    std::string s;
    if (rng() % 4 == 0) s += "-";
    // Up to 19 digits always fit an unsigned 64-bit integer, while 40 don't. One draw in eight
    // allows the longer form, so digits beyond such an integer are covered too.
    s += RandomDigits(rng, 1, rng() % 8 == 0 ? 40 : 19);
    if (rng() % 2) s += "." + RandomDigits(rng, 1, 20);
    if (rng() % 3) {
      // The first band is ordinary, and the other two surround the limits of a double, near
      // 4.9e-324 and 1.8e308. Both ends are included: -345 to -290 spans 56 values, so the
      // remainder 0 to 55 is added to -345.
      static const int ranges[][2] = {{-30, 30}, {-345, -290}, {290, 320}};
      const auto& r = ranges[rng() % 3];
      int e = r[0] + static_cast<int>(rng() % static_cast<unsigned>(r[1] - r[0] + 1));
      s += (rng() % 2 ? "e" : "E") + std::to_string(e);
    }
    c.push_back(s);
  }
  return c;
}

TEST(NumberOracleTest, ParseFloatAgreesWithGo) {
  std::vector<std::string> corpus = FloatCorpus();
  std::string in;
  // The empty string becomes an empty line and still needs an answer, or all later answers would
  // shift by one.
  for (const std::string& s : corpus) in += s + "\n";
  const std::string file = oracle::TempPath("floats.txt");
  oracle::WriteFile(file, in);
  std::string out;
  ASSERT_EQ(oracle::Run(std::string(kGoOracle) + " < " + file, &out), 0);
  std::remove(file.c_str());
  auto lines = oracle::Split(out, '\n');
  // One more than the corpus, because splitting after the final newline leaves an empty last
  // piece.
  ASSERT_EQ(lines.size(), corpus.size() + 1);
  for (std::size_t i = 0; i < corpus.size(); i++) {
    Parsed<double> r = ParseFloat(StringToBytes(corpus[i]));
    const std::string& go = lines[i];
    // An accepted input is answered by "ok " and the bits in hex, so "ok 3ff0000000000000" stands
    // for 1.0.
    if (go.rfind("ok ", 0) == 0) {
      std::uint64_t bits = std::stoull(go.substr(3), nullptr, 16);
      EXPECT_FALSE(r.err) << corpus[i];
      // Comparing doubles with == would accept 0 for -0, but an input such as "-1e-400" has to
      // keep its sign when it underflows.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value), bits) << corpus[i];
    } else {
      // Every answer without "ok " expects this one error, whatever reason the oracle gives. The
      // reason appears only in the failure text.
      EXPECT_EQ(r.err, MalformedValueError) << corpus[i] << " (" << go << ")";
    }
  }
  std::printf("%zu inputs compared with strconv.ParseFloat\n", corpus.size());
}

TEST(NumberOracleTest, ParseIntAgreesWithPython) {
  // The values sit on both sides of the signed and unsigned 64-bit limits. 18446744073709551616 is
  // 2^64, which wraps to 0 in a 64-bit accumulator, so a check of the final sign alone would miss
  // it. The long run of zeros ending in 1 shows that length by itself is no overflow.
  std::vector<std::string> corpus = {"0", "-0", "007", "-007", "9223372036854775807", "9223372036854775808",
                                     "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                     "18446744073709551616", "99999999999999999999", "000000000000000000000000001"};
  std::mt19937_64 rng(99);
  // Up to 18 digits always fit a signed 64-bit integer and 20 or more fit only with leading zeros,
  // so lengths of 1 to 25 reach both outcomes.
  for (int i = 0; i < 3000; i++) corpus.push_back((rng() % 2 ? "-" : "") + RandomDigits(rng, 1, 25));
  std::string in;
  for (const std::string& s : corpus) in += s + "\n";
  const std::string file = oracle::TempPath("ints.txt");
  oracle::WriteFile(file, in);
  std::string out;
  ASSERT_EQ(oracle::Run(std::string("/usr/bin/python3 ") + kScript + " ints < " + file, &out), 0);
  std::remove(file.c_str());
  auto lines = oracle::Split(out, '\n');
  ASSERT_EQ(lines.size(), corpus.size() + 1);
  for (std::size_t i = 0; i < corpus.size(); i++) {
    Parsed<std::int64_t> r = ParseInt(StringToBytes(corpus[i]));
    if (lines[i] == "overflow") {
      EXPECT_EQ(r.err, OverflowIntegerError) << corpus[i];
    } else {
      EXPECT_FALSE(r.err) << corpus[i];
      // The text compared is that of the parsed value, not the input, so "007" has to match "7".
      EXPECT_EQ(std::to_string(r.value), lines[i]) << corpus[i];
    }
  }
}

}  // namespace
}  // namespace tarnisol::jsonparser
