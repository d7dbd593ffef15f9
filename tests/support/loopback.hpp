// Both ends of one loopback TCP connection, and a raw peer's reads and
// writes on one of them with a bound on every wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/conn.hpp"

namespace tarnisol::testing {

struct LoopbackPair {
  std::shared_ptr<platform::net::TCPConn> client;  // the dialled end
  std::shared_ptr<platform::net::TCPConn> server;  // the accepted end
};

inline LoopbackPair MakeLoopbackPair() {
  namespace net = platform::net;
  LoopbackPair p;
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l) return p;
  auto c = net::DialTCP(platform::Context::Background(), (*l)->Addr(), platform::Second * 5);
  if (!c) return p;
  auto s = (*l)->Accept();
  if (!s) return p;
  p.client = *c;
  p.server = *s;
  return p;
}

// A raw peer: exact reads within a time limit, little-endian helpers.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<platform::net::Conn> c) : c_(std::move(c)) {}

  // n bytes, or fewer when the stream ends, fails or `limit` passes.
  std::string Read(std::size_t n, platform::Duration limit = platform::Second * 10) {
    c_->SetReadDeadline(platform::net::After(limit));
    std::string out(n, '\0');
    auto r = platform::io::ReadFull(*c_, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
    out.resize(r.n);
    last_ = r.err;
    c_->SetReadDeadline(platform::net::kNoDeadline);
    return out;
  }
  uint32_t U32(platform::Duration limit = platform::Second * 10) { return static_cast<uint32_t>(Num(4, limit)); }
  uint64_t U64(platform::Duration limit = platform::Second * 10) { return Num(8, limit); }
  // Whatever arrives within `limit` (up to n bytes).
  std::string Some(std::size_t n, platform::Duration limit) {
    c_->SetReadDeadline(platform::net::After(limit));
    std::string out(n, '\0');
    auto r = c_->Read(std::span(reinterpret_cast<uint8_t*>(out.data()), n));
    out.resize(r.n);
    last_ = r.err;
    c_->SetReadDeadline(platform::net::kNoDeadline);
    return out;
  }
  bool Write(std::string_view b) { return !c_->Write(platform::io::AsBytes(b)).err; }
  const platform::Error& LastError() const { return last_; }
  platform::net::Conn& Conn() { return *c_; }

  static std::string LE32(uint32_t v) { return LE(v, 4); }
  static std::string LE64(uint64_t v) { return LE(v, 8); }
  static std::string LE16(uint16_t v) { return LE(v, 2); }
  // A word alone, or a word and its 64-bit value.
  static std::string Word(uint32_t w) { return LE32(w); }
  static std::string Ack(uint32_t w, uint64_t v) { return LE32(w) + LE64(v); }

 private:
  static std::string LE(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  }
  uint64_t Num(int n, platform::Duration limit) {
    std::string b = Read(static_cast<std::size_t>(n), limit);
    uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); i++) v |= uint64_t(static_cast<uint8_t>(b[i])) << (8 * i);
    return b.size() == static_cast<std::size_t>(n) ? v : ~uint64_t{0};
  }
  std::shared_ptr<platform::net::Conn> c_;
  platform::Error last_;
};

}  // namespace tarnisol::testing
