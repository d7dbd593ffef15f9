// Addresses and the failures of network operations: host:port texts, IP
// addresses, host lookups, interface addresses, and the one error family that
// the blocking connections (conn.hpp) and the HTTP layer (platform/http) both
// return: OpError wrapping a cause, ErrIOTimeout for a passed deadline.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::platform::net {

// "i/o timeout": a deadline passed during a network operation. IsTimeout is
// true, and it counts as ErrDeadlineExceeded (Is).
extern const Error ErrIOTimeout;

// Whether err or an error it wraps is an operating-system failure with errno
// `errnum`.
bool IsErrno(const Error& err, int errnum);

// A failed network operation: "<op> <net> [<source>->]<addr>: <cause>", for
// example "dial tcp 10.0.0.1:80: connect: connection refused", "read tcp
// 127.0.0.1:5555->127.0.0.1:9405: i/o timeout", "close tcp 127.0.0.1:443: use
// of closed network connection". Empty parts are left out.
class OpError final : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : op_(std::move(op)), net_(std::move(net)), source_(std::move(source)), addr_(std::move(addr)),
        err_(std::move(err)) {}
  std::string Message() const override;
  std::span<const Error> Causes() const override { return {&err_, 1}; }
  bool Timeout() const override { return IsTimeout(err_); }
  const std::string& Op() const { return op_; }
  const std::string& Net() const { return net_; }
  const std::string& Source() const { return source_; }
  const std::string& Addr() const { return addr_; }
  const Error& Err() const { return err_; }

 private:
  std::string op_, net_, source_, addr_;
  Error err_;
};

// An OpError as an Error.
Error NewOpError(std::string op, std::string net, std::string addr, Error cause);

// A host:port split failure: "address <addr>: <reason>" with the reasons
// "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address".
class AddrError final : public ErrorValue {
 public:
  AddrError(std::string err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  std::string Message() const override;
  const std::string& Err() const { return err_; }
  const std::string& Addr() const { return addr_; }

 private:
  std::string err_, addr_;
};

// "host:port" or "[host]:port" into host (brackets removed) and port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The same as views into `hostport`.
Result<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view hostport);
// Brackets the host when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address: 4 or 16 bytes, or none (the empty address).
class IP {
 public:
  IP() = default;
  explicit IP(std::span<const uint8_t> bytes);  // only 4 or 16 bytes are kept
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // 16-byte form

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return b_.data(); }
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }

  // The 4-byte form of an IPv4 address (also of its 16-byte form), else none.
  IP To4() const;
  // The 16-byte form, else none.
  IP To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsGlobalUnicast() const;
  // The same address, 4-byte and 16-byte IPv4 forms counting as equal.
  bool Equal(const IP& o) const;

  // Dotted quad for IPv4 (also in the 16-byte form, but not for the
  // IPv4-compatible ::a.b.c.d), RFC 5952 for IPv6 (lower case, the longest
  // run of two or more zero groups as "::"), "<nil>" for none.
  std::string String() const;

  static constexpr std::string_view kTypeName = "net.IP";

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// An IPv4 (dotted quad, no leading zeros) or IPv6 literal (no zone); IPv4
// comes in the 16-byte form. None when the text is not an address.
IP ParseIP(std::string_view s);

// Resolves a host name through the system resolver (hosts file, DNS, as the
// system is configured); addresses in the resolver's order without repeats,
// IPv4 in the 16-byte form. A literal (also IPv6 with a zone) is returned
// without a lookup. Failures read "lookup <host>: no such host" and the like.
Result<std::vector<IP>> LookupIP(std::string_view host);

// This host's interface addresses as "address/prefix" texts, in the order the
// operating system lists them.
Result<std::vector<std::string>> InterfaceAddrs();

}  // namespace tarnisol::platform::net
