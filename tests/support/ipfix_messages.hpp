// Builders of hand-made IPFIX and NetFlow v9 messages for the flow record
// codec's unit tests, and the codec's start-up before any test runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "ipfix/internal.hpp"
#include "ipfix/ipfix.hpp"

namespace tarnisol::ipfix::testing {

class StartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Startup(); }
};
inline ::testing::Environment* const kStartup = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

// The debug lines `fn` writes, with the debug switch on while it runs.
template <class F>
std::string captureDebug(F fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const int savedFD = debugFD;
  const bool saved = debugEnabled;
  debugFD = fds[1];
  debugEnabled = true;
  fn();
  debugEnabled = saved;
  debugFD = savedFD;
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return got;
}

// Bytes written big-endian, one call per wire field.
class wire {
 public:
  wire() = default;
  wire(std::initializer_list<int> bytes) {
    for (int b : bytes) u8(b);
  }
  wire& u8(unsigned v) {
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  wire& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  wire& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  wire& add(const wire& w) {
    b_.insert(b_.end(), w.b_.begin(), w.b_.end());
    return *this;
  }
  wire& add(std::span<const uint8_t> s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  wire& zeros(std::size_t n) {
    b_.resize(b_.size() + n);
    return *this;
  }
  // A variable-length value with its prefix.
  wire& var(std::span<const uint8_t> s) {
    if (s.size() < 255) {
      u8(static_cast<unsigned>(s.size()));
    } else {
      u8(255).u16(static_cast<unsigned>(s.size()));
    }
    return add(s);
  }
  std::size_t size() const { return b_.size(); }
  std::span<const uint8_t> span() const { return b_; }
  const std::vector<uint8_t>& bytes() const { return b_; }
  std::vector<uint8_t>& bytes() { return b_; }
  wire prefix(std::size_t n) const {
    wire w;
    w.b_.assign(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(std::min(n, b_.size())));
    return w;
  }

 private:
  std::vector<uint8_t> b_;
};

inline std::vector<uint8_t> repeat(uint8_t v, std::size_t n) { return std::vector<uint8_t>(n, v); }

// A set: its header (the length counts `body` and `pad` zero bytes) and body.
inline wire set(uint16_t id, const wire& body, std::size_t pad = 0) {
  wire w;
  w.u16(id).u16(static_cast<unsigned>(4 + body.size() + pad)).add(body).zeros(pad);
  return w;
}

// A template record; specifiers with an enterprise number take 8 bytes
// (with nfv9 the id is written as it is and no enterprise number follows).
inline wire templ(uint16_t id, std::initializer_list<TemplateFieldSpecifier> fields, bool nfv9 = false) {
  wire w;
  w.u16(id).u16(static_cast<unsigned>(fields.size()));
  for (const TemplateFieldSpecifier& f : fields) {
    if (f.EnterpriseID != 0 && !nfv9) {
      w.u16(f.FieldID | 0x8000u).u16(f.Length).u32(f.EnterpriseID);
    } else {
      w.u16(f.FieldID).u16(f.Length);
    }
  }
  return w;
}

struct headerFields {
  uint32_t exportTime = 1700000000;
  uint32_t sequence = 1;
  uint32_t domain = 0;
  uint32_t uptime = 5000;
};

// An IPFIX message of these sets, its length filled in.
inline wire ipfixMessage(std::initializer_list<wire> sets, headerFields h = {}) {
  wire body;
  for (const wire& s : sets) body.add(s);
  wire w;
  w.u16(10).u16(static_cast<unsigned>(16 + body.size())).u32(h.exportTime).u32(h.sequence).u32(h.domain).add(body);
  return w;
}

// A NetFlow v9 message of these sets with the given record count.
inline wire nfv9Message(std::initializer_list<wire> sets, uint16_t count, headerFields h = {}) {
  wire w;
  w.u16(9).u16(count).u32(h.uptime).u32(h.exportTime).u32(h.sequence).u32(h.domain);
  for (const wire& s : sets) w.add(s);
  return w;
}

inline std::vector<TemplateFieldSpecifier> specs(const TemplateRecord& t) {
  return t.FieldSpecifiers ? *t.FieldSpecifiers : std::vector<TemplateFieldSpecifier>{};
}

inline std::vector<std::vector<uint8_t>> values(const DataRecord& r) {
  std::vector<std::vector<uint8_t>> out;
  for (auto v : r.Fields) out.emplace_back(v.begin(), v.end());
  return out;
}

}  // namespace tarnisol::ipfix::testing
