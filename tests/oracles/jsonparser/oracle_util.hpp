// Small helpers of the parser's oracle tests: hexadecimal fields, files and
// running an oracle program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/split.hpp"

namespace tarnisol::jsonparser::oracle {

// Text fields travel between the tests and the oracle programs as lowercase hex, through files
// named per process and commands run by the shell. Hex and Unhex undo each other for any bytes,
// including tabs and newlines, which would otherwise break the line-based formats.
inline std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// A last odd digit is ignored, and a pair that doesn't start with a hex digit makes stoi throw.
inline std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

using testing::Split;

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a shell command; returns its exit status and appends its standard
// output to `out`.
inline int Run(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  int status = pclose(p);
  // A command ended by a signal gives -1, which no normal exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same file.
inline std::string TempPath(std::string_view name) {
  return ::testing::TempDir() + "jsonparser_" + std::to_string(getpid()) + "_" + std::string(name);
}

}  // namespace tarnisol::jsonparser::oracle
