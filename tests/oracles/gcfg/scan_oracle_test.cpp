// ScanFully against Go's own formatted input (fmt): a Go program reads
// the same generated texts with fmt.Sscanf("%<verb>%s") and both results must
// agree, message texts included.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "gcfg/types/types.hpp"
#include "platform/text/fmt.hpp"
#include "tests/support/process.hpp"

namespace scanoracle {
// Error messages are compared word for word, so a message that names the type must use Go's
// spelling, package first.
struct WordTag {
  static constexpr std::string_view kTypeName = "main.word";
};
using Word = tarnisol::gcfg::Named<WordTag, std::string>;
}  // namespace scanoracle

namespace tarnisol {
namespace {

// Gives our result in the form of an oracle line: "ok " and the value, or "err " and the quoted
// message. Quoting keeps a newline in a message from splitting the line.
std::string ours(const std::string& type, char verb, const std::string& text) {
  auto run = [&](auto v) {
    auto err = gcfg::types::ScanFully(v, text, verb);
    if (err) return "err " + platform::Quote(err.Message());
    // The branches must be if constexpr, since .value and .str() do not exist for the other types.
    // The integers that reach the last branch all fit in long long.
    if constexpr (std::is_same_v<decltype(v), scanoracle::Word>) return "ok " + v.value;
    else if constexpr (std::is_same_v<decltype(v), boost::multiprecision::cpp_int>) return "ok " + v.str();
    else if constexpr (std::is_same_v<decltype(v), double>) return platform::Sprintf("ok %v", v);
    else return "ok " + std::to_string(static_cast<long long>(v));
  };
  if (type == "int8") return run(int8_t{});
  if (type == "int16") return run(int16_t{});
  if (type == "int64") return run((long long){});
  if (type == "uint8") return run(uint8_t{});
  if (type == "uint32") return run(uint32_t{});
  if (type == "float64") return run(double{});
  if (type == "bigint") return run(boost::multiprecision::cpp_int{});
  // "word" and any name not listed above end up here.
  return run(scanoracle::Word{});
}

std::vector<std::string> cases() {
  // Some literals are split, as in "\xc2\xa0" "1", because a hex escape takes in every hex digit
  // that follows and would swallow the 1.
  static const char* fixed[] = {"", " ", "0", "-0", "+1", "-", "+", "12abc", "0X10", "0x10", "-0x10", "0x", "0b101",
                                "0B2", "0o17", "010", "08", "1_000", "_1", "1__0", "0x_1f", "300", "-129", "255",
                                "256", "99999999999999999999", "1\n", "\n1", "1\r\n", "1 2", "1\t", "\t1", "ff", "FF",
                                "1e3", "1.5", ".5", "1p3", "0x1p-2", "inf", "-Inf", "nan", "1e", "1e+", "1.5x",
                                "\xc2\xa0" "1", "1\xc2\x85", "5\xff", "\xe3\x80\x80" "7", "a b", "U+41", "1.", "0x1.8p1",
                                // where a character of several bytes meets a number of unbounded size
                                "\xc3\xa9", "-\xc3\xa9", "+\xc3\xa9", "0\xc3\xa9", "0x\xc3\xa9", "0_\xc3\xa9",
                                "1_\xc3\xa9", "12\xc3\xa9", "0b\xc3\xa9", "\xff", "-\xff", "0_", "0_8", "0__1",
                                "+0x_F", "0o_7", "1_2_3", "0B", "0O"};
  std::vector<std::string> out(std::begin(fixed), std::end(fixed));
  // Numbers far beyond 64 bits, in each notation and with either sign.
  std::mt19937 big(11);
  const std::string prefixes[] = {"", "-", "+", "0x", "-0x", "0X", "0b", "0o", "0", "-0"};
  for (const std::string& pre : prefixes) {
    for (int len : {20, 40, 300, 3000}) {
      std::string s = pre;
      // The order of these tests matters: "0x" and "0b" also contain a 0, so they must be caught
      // before the octal case. "-0" therefore gets octal digits and "-" decimal ones.
      const std::string_view digits = pre.find_first_of("xX") != std::string::npos ? "0123456789abcdefABCDEF"
                                      : pre.find('b') != std::string::npos         ? "01"
                                      : pre.find_first_of("o0") != std::string::npos ? "01234567"
                                                                                     : "0123456789";
      for (int k = 0; k < len; k++) s += digits[std::uniform_int_distribution<std::size_t>(0, digits.size() - 1)(big)];
      // One length per prefix gets an underscore in the middle: "0x" with 40 digits has 42
      // characters, so it goes in at position 21.
      if (len == 40) s.insert(s.size() / 2, "_");
      out.push_back(s);
    }
  }
  // The engine's numbers are fixed by the standard but those of uniform_int_distribution are not,
  // so texts can differ between standard libraries. Nothing depends on that, as the oracle reads
  // the texts generated in the same run.
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789abcdefxXoObBpPeE+-_. \t\n\r";
  for (int i = 0; i < 1500; i++) {
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int k = 0; k < n; k++) s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    out.push_back(s);
  }
  return out;
}

TEST(ScanOracle, AgreesWithFormattedInput) {
  const std::string types[] = {"int8", "int16", "int64", "uint8", "uint32", "float64", "word", "bigint"};
  const char verbs[] = {'d', 'x', 'o', 'v', 'b', 'X', 's', 'q'};
  std::vector<std::string> lines, want;
  for (const auto& text : cases()) {
    for (const auto& t : types) {
      for (char v : verbs) {
        // Together with the next line this leaves 42 lines for each text: six verbs for each of
        // five integer types, two each for float64 and word, and all eight for bigint.
        if ((t == "float64" || t == "word") && v != 'v' && v != 'x') continue;
        if ((v == 's' || v == 'q') && t != "bigint") continue;
        // Quoted because texts such as "1\n" would otherwise break the input into extra lines.
        // lines and want grow together, so an index means the same case in both.
        lines.push_back(t + " " + std::string(1, v) + " " + platform::Quote(text));
        want.push_back(ours(t, v, text));
      }
    }
  }
  const std::string in = ::testing::TempDir() + "scan_oracle_in.txt";
  {
    // The block closes the stream, and so flushes it, before the oracle is started on the file.
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  std::string cmd = std::string(TARNISOL_BINARY_DIR) + "/go/config_scan_oracle < " + in;
  const auto r = tarnisol::testing::Run(cmd);
  ASSERT_EQ(r.status, 0);
  const std::string& out = r.out;
  std::remove(in.c_str());
  std::istringstream got(out);
  std::string line;
  std::size_t i = 0, mismatches = 0;
  while (std::getline(got, line) && i < lines.size()) {
    // The counter moves only when the lines differ. It counts every mismatch but reports just the
    // first 20, so one broken rule does not flood the log.
    if (line != want[i] && mismatches++ < 20) ADD_FAILURE() << lines[i] << "\n  oracle: " << line << "\n  ours:   " << want[i];
    i++;
  }
  // Catches an oracle that stopped early, which the loop alone would pass over.
  EXPECT_EQ(i, lines.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace tarnisol
