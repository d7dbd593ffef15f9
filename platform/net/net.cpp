/*
 * Parses, formats and classifies IP addresses, splits and joins host:port text, looks up host
 * names and lists interface addresses. LookupIP tries its input as a literal through ParseIP and
 * asks the system resolver only when that yields nothing. An IPv4 address may be held in 4 bytes
 * or in its 16-byte IPv6 form; the classifying methods reduce it through To4 first, so both forms
 * get the same answers. Failures are error values that keep their cause, which IsErrno searches
 * for a system error number.
 */
#include "platform/net/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnisol::platform::net {

namespace {

class TimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  // Compares by identity with the shared deadline error, so code that tests for an exceeded
  // deadline also recognises an i/o timeout.
  bool Is(const ErrorValue* target) const override { return target == ErrDeadlineExceeded.get(); }
};

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// Takes the address first and the reason second, while AddrError's constructor wants them the
// other way round.
std::unexpected<Error> AddrFail(std::string_view addr, std::string_view why) {
  return Fail(Error(std::make_shared<AddrError>(std::string(why), std::string(addr))));
}

// The twelve bytes in front of an IPv4 address in its 16-byte form, ::ffff:a.b.c.d. V4 writes them
// and To4 looks for them.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parsed numbers stop growing at this bound, so that a long run of digits
// cannot overflow; any field value that reaches it is out of range anyway.
constexpr int kBig = 0xFFFFFF;

// Decimal digits at the start of s: value, digits used, whether any.
bool DecimalPrefix(std::string_view s, int& n, std::size_t& used) {
  // On failure used may be left unset, so callers test the result before they look at it.
  n = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n >= kBig) return false;
  }
  used = i;
  return i > 0;
}

// Hexadecimal digits at the start of s, any number of them (leading zeros
// included): value, digits used, whether any.
bool HexPrefix(std::string_view s, int& n, std::size_t& used) {
  n = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    n = n * 16 + d;
    // Before each step n is below 0xFFFFFF, so n * 16 + 15 still fits in a 32-bit int.
    if (n >= kBig) return false;
  }
  used = i;
  return i > 0;
}

// Dotted quad, four decimal fields of at most 255 without leading zeros.
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (s.empty()) return false;
    if (i > 0) {
      if (s[0] != '.') return false;
      s.remove_prefix(1);
    }
    int n;
    std::size_t used;
    // The digit bound and the 255 limit are separate checks: "999" parses as a number and is
    // refused here.
    if (!DecimalPrefix(s, n, used) || n > 0xFF) return false;
    if (used > 1 && s[0] == '0') return false;  // "04", "00"
    out[i] = static_cast<uint8_t>(n);
    s.remove_prefix(used);
  }
  // Text left after the fourth field is an error: "1.2.3.4.5" gets here with ".5".
  return s.empty();
}

// RFC 4291 text with at most one "::" and an optional trailing dotted quad.
bool ParseIPv6(std::string_view s, uint8_t ip[16]) {
  std::memset(ip, 0, 16);
  int ellipsis = -1;  // byte position of the "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address, which the memset has already written.
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    int n;
    std::size_t used;
    if (!HexPrefix(s, n, used) || n > 0xFFFF) return false;
    if (used < s.size() && s[used] == '.') {
      // A dotted quad may only take the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      uint8_t v4[4];
      if (!ParseIPv4(s, v4)) return false;
      std::memcpy(ip + i, v4, 4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(n >> 8);
    ip[i + 1] = static_cast<uint8_t>(n);
    i += 2;
    s.remove_prefix(used);
    if (s.empty()) break;
    // A group must be followed by a colon with something after it, so "1:2:" fails here.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text remains when all 16 bytes are filled and more groups follow.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Move the groups after the "::" to the end, zeros in between.
    int gap = 16 - i;
    // For "2001:db8::1" the groups fill bytes 0 to 5, with the "::" at 4 and i = 6. The gap is 10,
    // so bytes 4 and 5 move to 14 and 15 and bytes 4 to 13 become zero. The ranges may overlap,
    // hence memmove.
    std::memmove(ip + ellipsis + gap, ip + ellipsis, static_cast<std::size_t>(i - ellipsis));
    std::memset(ip + ellipsis, 0, static_cast<std::size_t>(gap));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

void AppendDecimal(std::string& out, uint8_t v) {
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  // The tens digit is tested against the whole value, so the zero in 105 is kept.
  if (v >= 10) out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Drops leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

}  // namespace

// ErrDeadlineExceeded is read only when Is is called, so constructing this value does not depend
// on the order in which the files' globals are set up.
const Error ErrIOTimeout = Error(std::make_shared<TimeoutError>());

// Searches depth first. A SysError with another number does not end the search: its causes are
// still looked at.
bool IsErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (auto* s = dynamic_cast<const SysError*>(err.get()); s && s->Errno() == errnum) return true;
  for (const Error& c : err.get()->Causes()) {
    if (IsErrno(c, errnum)) return true;
  }
  return false;
}

// With a source the addresses are joined by an arrow, as in "read tcp A->B: i/o timeout"; without
// one it reads "dial tcp B: i/o timeout". Empty parts are left out along with their space.
std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.empty()) s += " " + source_;
  if (!addr_.empty()) {
    s += source_.empty() ? " " : "->";
    s += addr_;
  }
  s += ": " + err_.Message();
  return s;
}

// Leaves the source empty, so the message has a single address and no arrow.
Error NewOpError(std::string op, std::string net, std::string addr, Error cause) {
  return Error(std::make_shared<OpError>(std::move(op), std::move(net), "", std::move(addr), std::move(cause)));
}

std::string AddrError::Message() const {
  if (addr_.empty()) return err_;
  return "address " + addr_ + ": " + err_;
}

// Copies both parts, so the result may outlive the text passed in.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto hp = SplitHostPortView(hostport);
  if (!hp) return Fail(hp.error());
  return std::pair<std::string, std::string>(std::string(hp->first), std::string(hp->second));
}

// The parts returned point into hostport and are valid only as long as its text. "[::1]:80" has
// its bracket end at 4 and its last colon at 5, giving "::1" and "80". The port is not checked: it
// may be empty or not a number.
Result<std::pair<std::string_view, std::string_view>> SplitHostPortView(std::string_view hostport) {
  std::size_t j = 0, k = 0;
  // The port starts after the last colon.
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrFail(hostport, kMissingPort);
  std::string_view host;
  // Indexing is in bounds: a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrFail(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrFail(hostport, kMissingPort);
    if (end + 1 != i) {
      // "[::1]:80:90" lands here, since a colon follows the bracket but is not the last one.
      // "[::1]x:80" has something else after the bracket and counts as lacking a port.
      if (hostport[end + 1] == ':') return AddrFail(hostport, kTooManyColons);
      return AddrFail(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address without brackets, such as "::1:80", cannot be told apart from its port and
    // is refused.
    if (host.find(':') != std::string_view::npos) return AddrFail(hostport, kTooManyColons);
  }
  // j and k start the searches past the brackets already accepted, so only stray ones are found.
  // Without brackets both are 0 and the whole text is searched.
  if (hostport.find('[', j) != std::string_view::npos) return AddrFail(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrFail(hostport, "unexpected ']' in address");
  return std::pair<std::string_view, std::string_view>(host, hostport.substr(i + 1));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The 3 extra bytes are for the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  // A colon in the host would be confused with the one before the port, so such hosts get the
  // brackets that SplitHostPort removes.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

// ---- IP ----

IP::IP(std::span<const uint8_t> bytes) {
  // Any other size is ignored without an error, and the object keeps its initial state.
  if (bytes.size() == 4 || bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), b_.begin());
    len_ = static_cast<uint8_t>(bytes.size());
  }
}

// Builds the 16-byte form, not the 4-byte one; To4 turns it into four bytes.
IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), ip.b_.begin());
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  ip.len_ = 16;
  return ip;
}

// Returns an empty IP for an address that is not IPv4, and callers use empty() as that test.
IP IP::To4() const {
  if (len_ == 4) return *this;
  if (len_ == 16 && std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), b_.begin())) {
    return IP(std::span<const uint8_t>(b_.data() + 12, 4));
  }
  return IP();
}

IP IP::To16() const {
  if (len_ == 4) return V4(b_[0], b_[1], b_[2], b_[3]);
  if (len_ == 16) return *this;
  return IP();
}

bool IP::Equal(const IP& o) const {
  // Two empty addresses count as equal, as there are no bytes to compare.
  if (len_ == o.len_) return std::equal(b_.begin(), b_.begin() + len_, o.b_.begin());
  IP a = To4(), b = o.To4();
  // Only a 4-byte address and its 16-byte IPv4 form differ in length yet match.
  if ((len_ == 4 && o.len_ == 16) || (len_ == 16 && o.len_ == 4)) {
    return !a.empty() && !b.empty() && std::equal(a.b_.begin(), a.b_.begin() + 4, b.b_.begin());
  }
  return false;
}

bool IP::IsUnspecified() const {
  if (len_ == 0) return false;
  IP v4 = To4();
  if (!v4.empty()) return v4.b_[0] == 0 && v4.b_[1] == 0 && v4.b_[2] == 0 && v4.b_[3] == 0;
  return len_ == 16 && std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

bool IP::IsLoopback() const {
  IP v4 = To4();
  if (!v4.empty()) return v4.b_[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsPrivate() const {
  IP v4 = To4();
  if (!v4.empty()) {
    // The mask picks 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does not.
    return v4.b_[0] == 10 || (v4.b_[0] == 172 && (v4.b_[1] & 0xf0) == 16) ||
           (v4.b_[0] == 192 && v4.b_[1] == 168);
  }
  // Ignoring the lowest bit accepts both fc and fd as the first byte, the range fc00::/7.
  return len_ == 16 && (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsMulticast() const {
  IP v4 = To4();
  // The high four bits select first bytes 224 to 239.
  if (!v4.empty()) return (v4.b_[0] & 0xf0) == 0xe0;
  return len_ == 16 && b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  IP v4 = To4();
  if (!v4.empty()) return v4.b_[0] == 169 && v4.b_[1] == 254;
  // Ten fixed bits, fe80::/10, so the second byte may run from 0x80 to 0xbf.
  return len_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const {
  IP v4 = To4();
  if (!v4.empty()) return v4.b_[0] == 224 && v4.b_[1] == 0 && v4.b_[2] == 0;
  // Only the low half of the second byte, the scope, is compared; the flag bits above it may have
  // any value.
  return len_ == 16 && b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool IP::IsGlobalUnicast() const {
  if (len_ != 4 && len_ != 16) return false;
  if (Equal(V4(255, 255, 255, 255))) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  std::string out;
  IP v4 = To4();
  if (!v4.empty()) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      AppendDecimal(out, v4.b_[i]);
    }
    return out;
  }
  // The longest run of zero groups (the first of equal runs) becomes "::",
  // but never a single group.
  int best0 = -1, best1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b_[j] == 0 && b_[j + 1] == 0) j += 2;
    // The strict comparison keeps the first of equally long runs.
    if (j > i && j - i > best1 - best0) {
      best0 = i;
      best1 = j;
      // Resumes at the end of the run. The loop's own step then passes over the group there, which
      // is known not to be zero.
      i = j;
    }
  }
  // Lengths are in bytes, so 2 is one group; with no run at all the difference is 0.
  if (best1 - best0 <= 2) best0 = best1 = -1;
  for (int i = 0; i < 16; i += 2) {
    if (i == best0) {
      out += "::";
      // Jumps to the first group after the run, which is printed in this same pass without another
      // colon. For 2001:db8::1 the run covers bytes 4 to 13, so "::" is followed by the group at
      // 14.
      i = best1;
      if (i >= 16) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    AppendHex16(out, (unsigned(b_[i]) << 8) | b_[i + 1]);
  }
  return out;
}

IP ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      uint8_t v4[4];
      if (!ParseIPv4(s, v4)) return IP();
      return IP::V4(v4[0], v4[1], v4[2], v4[3]);
    }
    if (c == ':') {
      uint8_t v6[16];
      if (!ParseIPv6(s, v6)) return IP();
      return IP(std::span<const uint8_t>(v6, 16));
    }
  }
  return IP();
}

// ---- lookups ----

namespace {

// A failed lookup, in the form of Go's net package "lookup <name>: <reason>".
class DNSError final : public ErrorValue {
 public:
  DNSError(std::string name, std::string err, bool notFound)
      : name_(std::move(name)), err_(std::move(err)), notFound_(notFound) {}
  std::string Message() const override { return "lookup " + name_ + ": " + err_; }
  bool IsNotFound() const { return notFound_; }

 private:
  std::string name_, err_;
  bool notFound_;
};

std::unexpected<Error> DNSFail(std::string_view host, std::string err, bool notFound) {
  return Fail(Error(std::make_shared<DNSError>(std::string(host), std::move(err), notFound)));
}

int PrefixLength(const sockaddr* mask, int bytes) {
  if (mask == nullptr) return 0;
  const uint8_t* p = mask->sa_family == AF_INET
                         ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                         : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = 0;
  for (int i = 0; i < bytes; ++i) {
    uint8_t b = p[i];
    while (b & 0x80) {
      ++n;
      b = static_cast<uint8_t>(b << 1);
    }
    if (p[i] != 0xff) break;
  }
  return n;
}

}  // namespace

Result<std::vector<IP>> LookupIP(std::string_view host) {
  if (host.empty()) return DNSFail(host, "no such host", true);
  // A literal needs no resolver (an IPv6 zone is allowed and dropped here).
  {
    std::string_view lit = host;
    if (lit.find(':') != std::string_view::npos) {
      // "fe80::1%eth0" is parsed as "fe80::1", and the zone does not appear in the result.
      std::size_t pct = lit.rfind('%');
      if (pct != std::string_view::npos && pct > 0) lit = lit.substr(0, pct);
    }
    IP ip = ParseIP(lit);
    if (!ip.empty()) return std::vector<IP>{ip};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  hints.ai_flags = AI_CANONNAME | AI_V4MAPPED | AI_ALL;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string name(host);
  // Cleared so that a value left by an earlier call is not reported when the resolver fails with
  // EAI_SYSTEM without setting errno; EMFILE is used in that case.
  errno = 0;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      // Not every platform defines this code, hence the guard. Like EAI_NONAME it is reported as a
      // name that was not found, unlike the failures below.
      case EAI_NODATA:
#endif
        return DNSFail(host, "no such host", true);
      case EAI_SYSTEM:
        return DNSFail(host, ErrnoText(errno != 0 ? errno : EMFILE), false);
      default:
        return DNSFail(host, gai_strerror(rc), false);
    }
  }
  std::vector<IP> out;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    if (r->ai_socktype != SOCK_STREAM) continue;
    IP ip;
    if (r->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      // Stored in 16 bytes, the same form ParseIP gives for a dotted literal.
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (r->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
      ip = IP(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
    } else {
      continue;
    }
    // Drops duplicates but keeps the resolver's order, with the first occurrence staying in place.
    if (std::none_of(out.begin(), out.end(), [&](const IP& o) { return o.Equal(ip); })) out.push_back(ip);
  }
  // The addresses in out are copies, so the list can go before they are returned.
  freeaddrinfo(res);
  if (out.empty()) return DNSFail(host, "no such host", true);
  return out;
}

Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysErr("getifaddrs", "", errno));
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, and its family must not be read then.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      IP ip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4));
      out.push_back(ip.String() + "/" + std::to_string(PrefixLength(it->ifa_netmask, 4)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      IP ip(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
      out.push_back(ip.String() + "/" + std::to_string(PrefixLength(it->ifa_netmask, 16)));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarnisol::platform::net
