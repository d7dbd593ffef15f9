// The table of pattern cases (ingest/processors/testdata/ise_cases.txt) as
// Go's regexp reads it: the expectations there are checked against an
// engine of its own, with the pattern texts the processors component
// compiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/processors/processors.hpp"

namespace {

constexpr char kCases[] = TARNISOL_SOURCE_DIR "/ingest/processors/testdata/ise_cases.txt";
constexpr char kOracle[] = TARNISOL_BINARY_DIR "/go/oracle_processors";

std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(ProcessorsOracle, GoRegexpAgreesWithTheTable) {
  using tarnisol::processors::kIseHeaderPattern;
  using tarnisol::processors::kIseMessagePattern;
  std::string cmd = std::string("timeout 60 ") + kOracle + " " + kCases + " " + shellQuote(kIseHeaderPattern) + " " +
                    shellQuote(kIseMessagePattern);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);

  // The expected result of every case, as written in the table.
  std::ifstream in(kCases);
  std::istringstream results(got);
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
    std::string want = line.substr(second + 1);
    std::string have;
    ASSERT_TRUE(std::getline(results, have)) << "no result for " << line;
    EXPECT_EQ(have, want) << line;
    cases++;
  }
  EXPECT_GE(cases, 25);
  std::string rest;
  EXPECT_FALSE(std::getline(results, rest)) << rest;
}

}  // namespace
