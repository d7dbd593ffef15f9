// Helpers of the codec's end-to-end tests: fixture files, packet captures of
// UDP datagrams, and running the oracle script.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ipfix/ipfix.hpp"
#include "tests/ipfix/pcap.hpp"
#include "platform/fmt.hpp"

namespace tarnisol::ipfix::e2e {

inline const std::string kHere = std::string(TARNISOL_SOURCE_DIR) + "/tests/ipfix";
inline const std::string kFixtures = kHere + "/fixtures";
inline const std::string kPython = "/usr/bin/python3";
inline constexpr int kToolSeconds = 120;  // any one oracle run

class StartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Startup(); }
};
inline ::testing::Environment* const kStartup = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

inline void writeFile(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command (bounded in time) and returns its standard output; a
// failure of the command fails the test.
inline std::string run(const std::string& cmd) {
  std::string full = "timeout " + std::to_string(kToolSeconds) + " " + cmd;
  FILE* p = ::popen(full.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (!p) return "";
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " exited with " << status;
  return out;
}

inline std::string oracle(const std::string& args) { return run(kPython + " " + kHere + "/oracle.py " + args); }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline std::string ipText(std::span<const uint8_t> b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (b.size() == 4) ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  if (b.size() == 16) ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

inline uint64_t number(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ipfix-e2e.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + shellQuote(path_)).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnisol::ipfix::e2e
