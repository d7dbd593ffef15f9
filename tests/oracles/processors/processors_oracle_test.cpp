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
#include "tests/support/process.hpp"

namespace {

constexpr char kCases[] = TARNISOL_SOURCE_DIR "/ingest/processors/testdata/ise_cases.txt";
constexpr char kOracle[] = TARNISOL_BINARY_DIR "/go/oracle_processors";

TEST(ProcessorsOracle, GoRegexpAgreesWithTheTable) {
  using tarnisol::processors::kIseHeaderPattern;
  using tarnisol::processors::kIseMessagePattern;
  std::string cmd = std::string("timeout 60 ") + kOracle + " " + kCases + " " + tarnisol::testing::ShellQuote(kIseHeaderPattern) + " " +
                    tarnisol::testing::ShellQuote(kIseMessagePattern);
  const auto r = tarnisol::testing::Run(cmd);
  ASSERT_EQ(r.status, 0);
  const std::string& got = r.out;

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
