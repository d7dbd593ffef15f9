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
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ipfix/ipfix.hpp"
#include "tests/ipfix/pcap.hpp"
#include "platform/text/fmt.hpp"
#include <nlohmann/json.hpp>

namespace tarnisol::ipfix::e2e {

inline const std::string kHere = std::string(TARNISOL_SOURCE_DIR) + "/tests/ipfix";
inline const std::string kFixtures = kHere + "/fixtures";
inline const std::string kPython = "/usr/bin/python3";
inline constexpr int kToolSeconds = 120;  // any one oracle run

class StartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Startup(); }
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it, and `inline` keeps it to one
// registration however many sources include the header.
inline ::testing::Environment* const kStartup = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

inline void writeFile(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Inside single quotes the shell leaves the other characters alone, so a quote has to close the
// string, add an escaped quote and open it again: a'b becomes 'a'\''b'.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command (bounded in time) and returns its standard output; a
// failure of the command fails the test.
inline std::string run(const std::string& cmd) {
  // The command goes through the shell, so callers quote their own arguments. When the time runs
  // out, timeout exits with 124, which fails the status check below.
  std::string full = "timeout " + std::to_string(kToolSeconds) + " " + cmd;
  FILE* p = ::popen(full.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (!p) return "";
  std::string out;
  char buf[65536];
  // Reads to the end of the output before pclose, so a command that writes more than a pipe holds
  // can't block on it while we wait for its exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " exited with " << status;
  return out;
}

inline std::string oracle(const std::string& args) { return run(kPython + " " + kHere + "/oracle.py " + args); }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line, but blank lines in between are kept.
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

// The length picks the family: 4 bytes are IPv4 and 16 are IPv6. Other lengths, empty included,
// leave the zeroed buffer alone and give an empty string.
inline std::string ipText(std::span<const uint8_t> b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (b.size() == 4) ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  if (b.size() == 16) ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

// Network byte order: 01 BB gives 1 * 256 + 187 = 443. An empty span gives 0, and beyond 8 bytes
// the leading ones are shifted out.
inline uint64_t number(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array. The
    // result points into it and is copied into path_ before the array goes away.
    char tmpl[] = "/tmp/ipfix-e2e.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + shellQuote(path_)).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- the decoders' records in plain lines ----

struct Decoded {
  std::vector<std::string> templates;          // "T id e/f/l ..."
  std::vector<std::string> records;            // "D id hex ..."
  std::vector<std::vector<std::string>> values;  // per record: the value tshark shows for each field
};

inline std::string templateLine(const TemplateRecord& t) {
  std::string s = "T " + std::to_string(t.TemplateID);
  if (t.FieldSpecifiers) {
    for (const auto& f : *t.FieldSpecifiers) s += platform::Sprintf(" %d/%d/%d", f.EnterpriseID, f.FieldID, f.Length);
  }
  return s;
}

inline std::string recordLine(const DataRecord& r) {
  std::string s = "D " + std::to_string(r.TemplateID);
  // An empty value prints as "-", so the number of words still equals the number of fields and
  // positions stay comparable.
  for (auto v : r.Fields) s += " " + (v.empty() ? std::string("-") : hex(v));
  return s;
}

// Appends to what `d` already holds, so calling it for successive messages gathers them in order.
// It leaves `values` untouched.
inline void add(Decoded& d, const Message& m) {
  for (const auto& t : m.TemplateRecords) d.templates.push_back(templateLine(t));
  for (const auto& r : m.DataRecords) d.records.push_back(recordLine(r));
}

// tshark's decode, one entry per frame.
inline std::vector<Decoded> tsharkFrames(const std::string& pcap) {
  std::vector<Decoded> out;
  for (const std::string& l : lines(oracle("tshark " + shellQuote(pcap)))) {
    // An "M " line opens a frame, and the T, D and V lines after it belong to that frame. Lines
    // before the first one have nowhere to go and are skipped.
    if (l.rfind("M ", 0) == 0) out.emplace_back();
    if (out.empty()) continue;
    if (l.rfind("T ", 0) == 0) out.back().templates.push_back(l);
    if (l.rfind("D ", 0) == 0) out.back().records.push_back(l);
    if (l.rfind("V\t", 0) == 0) {
      std::vector<std::string> v;
      std::size_t at = 2;
      at = l.find('\t', at);  // past the template id
      while (at != std::string::npos) {
        std::size_t next = l.find('\t', at + 1);
        v.push_back(l.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
      }
      out.back().values.push_back(std::move(v));
    }
  }
  return out;
}

// Replaces the second word and keeps the rest: "T 256 0/8/4" with 300 becomes "T 300 0/8/4". A
// line that ends after its id works too.
inline std::string withID(const std::string& line, uint16_t id) {
  std::size_t a = line.find(' ') + 1, b = line.find(' ', a);
  return line.substr(0, a) + std::to_string(id) + (b == std::string::npos ? "" : line.substr(b));
}

// Skips the letter and its space; stoi then stops at the first character that is no digit, so "D
// 256 0a" gives 256.
inline uint16_t idOf(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(2))); }

// The key fields of one flow: addresses, ports, protocol, octets, packets and,
// when present, the reverse octets and packets.
inline std::string flowKey(const TemplateRecord& t, const DataRecord& r) {
  auto field = [&](uint32_t e, uint16_t id) -> std::span<const uint8_t> {
    // Specifiers and values are paired by position, up to the shorter list, and the first match
    // wins. A field not found gives an empty span, which number() turns into 0. The template must
    // have its specifiers set.
    for (std::size_t i = 0; i < t.FieldSpecifiers->size() && i < r.Fields.size(); i++) {
      const auto& f = (*t.FieldSpecifiers)[i];
      if (f.EnterpriseID == e && f.FieldID == id) return r.Fields[i];
    }
    return {};
  };
  // The IPv4 address elements (8 and 12) are tried first, and the IPv6 ones (27 and 28) stand in
  // when they are missing.
  auto src = field(0, 8).empty() ? field(0, 27) : field(0, 8);
  auto dst = field(0, 12).empty() ? field(0, 28) : field(0, 12);
  std::string key = platform::Sprintf("%s %s %d %d %d %d %d", ipText(src), ipText(dst), number(field(0, 7)),
                                      number(field(0, 11)), number(field(0, 4)), number(field(0, 1)),
                                      number(field(0, 2)));
  // The octets alone decide whether the reverse pair is printed; missing reverse packets would
  // show as 0.
  if (!field(29305, 1).empty()) key += platform::Sprintf(" %d %d", number(field(29305, 1)), number(field(29305, 2)));
  return key;
}

inline std::vector<std::string> ourFlows(const std::string& pcap) {
  // One session serves the whole capture, so a record can be matched with a template that came in
  // an earlier datagram.
  auto s = NewSession();
  std::vector<std::string> out;
  for (const auto& d : udpPayloads(pcap)) {
    auto [m, err] = s->ParseBuffer(d);
    EXPECT_FALSE(err) << err.Message();
    for (const auto& r : m.DataRecords) {
      TemplateRecord t{r.TemplateID, s->lookupTemplateFieldSpecifiers(r.TemplateID)};
      out.push_back(flowKey(t, r));
    }
  }
  // Sorted as in nfdumpFlows, so the two lists compare without regard to the order of flows.
  // Duplicates stay and must match in number.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> nfdumpFlows(const std::string& pcap) {
  std::vector<std::string> out;
  for (const std::string& l : lines(oracle("nfdump " + shellQuote(pcap)))) {
    auto j = nlohmann::json::parse(l);
    std::string src = j.contains("src4_addr") ? j["src4_addr"].get<std::string>() : j["src6_addr"].get<std::string>();
    std::string dst = j.contains("dst4_addr") ? j["dst4_addr"].get<std::string>() : j["dst6_addr"].get<std::string>();
    // This layout must stay the same as flowKey's, down to the order and the spaces, because the
    // keys are compared as text.
    std::string key = platform::Sprintf("%s %s %d %d %d %d %d", src, dst, j["src_port"].get<int>(),
                                        j["dst_port"].get<int>(), j["proto"].get<int>(), j["in_bytes"].get<uint64_t>(),
                                        j["in_packets"].get<uint64_t>());
    if (j.contains("out_bytes")) {
      key += platform::Sprintf(" %d %d", j["out_bytes"].get<uint64_t>(), j["out_packets"].get<uint64_t>());
    }
    out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnisol::ipfix::e2e
