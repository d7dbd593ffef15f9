// The structured logger's texts against Go's own (the Go program in
// oracle/): quoted values of rendered messages, timestamps of both line forms
// in the local zone, default printed forms of pair values, the name rule's
// message and the upper-casing of level names. Runs under several zones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "ingest/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "tests/support/process.hpp"

namespace tarnisol::log {
namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct Case {
  std::string section, input, want;
};

std::vector<Case> runOracle() {
  const std::string cmd =
      TARNISOL_BINARY_DIR "/go/log_oracle " TARNISOL_SOURCE_DIR "/tests/oracles/ingest_log/cases.txt";
  const auto r = tarnisol::testing::Run(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  const std::string& out = r.out;
  std::vector<Case> cases;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' '), tab = line.find('\t');
    cases.push_back({line.substr(0, sp), unhex(line.substr(sp + 1, tab - sp - 1)), unhex(line.substr(tab + 1))});
  }
  EXPECT_GT(cases.size(), 40u);
  return cases;
}

std::string ours(const Case& c) {
  if (c.section == "quote") {
    // The value part of a rendered message.
    return renderMsgRaw("", {{"v", c.input}}).substr(2);
  }
  if (c.section == "upper") return platform::strings::ToUpper(c.input);
  if (c.section == "namechar") {
    const auto err = checkName(c.input);
    return err ? err.Message() : "";
  }
  if (c.section == "float") return KV("f", std::strtod(c.input.c_str(), nullptr)).Value;
  if (c.section == "int") {
    if (c.input == "18446744073709551615") return KV("i", std::strtoull(c.input.c_str(), nullptr, 10)).Value;
    return KV("i", std::strtoll(c.input.c_str(), nullptr, 10)).Value;
  }
  if (c.section == "time") {
    int64_t sec = 0, nsec = 0;
    std::istringstream(c.input) >> sec >> nsec;
    const platform::Time t = platform::Time::Unix(sec, nsec);
    std::string s;
    appendStamp(s, t, 6);
    s += ' ';
    appendStamp(s, t, 0);
    return s;
  }
  ADD_FAILURE() << "section " << c.section;
  return {};
}

TEST(LogOracle, TextsMatchThePlatform) {
  for (const Case& c : runOracle()) {
    EXPECT_EQ(ours(c), c.want) << c.section << " " << platform::Quote(c.input);
    if (c.section == "upper") {
      // A level name only when the upper-cased text is one exactly.
      const std::vector<std::string> names{"OFF", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "FATAL"};
      const bool isName = std::find(names.begin(), names.end(), c.want) != names.end();
      EXPECT_EQ(LevelFromString(c.input).has_value(), isName) << c.input;
    }
  }
}

}  // namespace
}  // namespace tarnisol::log
