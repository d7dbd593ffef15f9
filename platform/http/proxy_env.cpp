/*
 * Decides whether an outgoing request goes through a forward proxy, and which one. The
 * ProxySelector constructor turns the settings into parsed proxy URLs and two matcher lists, one
 * for IP entries and one for domain entries. ProxyFor picks a URL by the target's scheme, then
 * passes the target's host:port to UseProxy, which walks the lists and answers false at the first
 * match. An empty optional means a direct connection.
 */
#include "platform/http/proxy_env.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"

namespace tarnisol::platform::http {

namespace {

// A first variable that is set but empty counts as unset, so the second is still consulted.
std::string GetEnvAny(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// IPv4 comes back in 4 bytes, IPv6 in 16; IPv4-mapped IPv6 folds to 4.
std::optional<std::vector<unsigned char>> ParseIPBytes(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, str.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::vector<unsigned char>(buf + 12, buf + 16);
    return std::vector<unsigned char>(buf, buf + 16);
  }
  return std::nullopt;
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// net::SplitHostPort into two texts; false when the text is no host:port.
bool SplitHostPortText(std::string_view hp, std::string& host, std::string& port) {
  auto r = net::SplitHostPort(hp);
  if (!r) return false;
  host = std::move(r->first);
  port = std::move(r->second);
  return true;
}

Result<std::optional<URL>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<URL>();
  auto u = ParseURL(proxy);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    auto v = ParseURL("http://" + proxy);
    if (v) return std::optional<URL>(*v);
  }
  if (!u) return Fail(Errorf("invalid proxy address %q: %v", proxy, u.error()));
  return std::optional<URL>(*u);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  c.cgi = rm && *rm;
  return c;
}

ProxySelector::ProxySelector(ProxyConfig cfg) : cfg_(std::move(cfg)) {
  // A value that does not parse leaves its optional empty, and requests of that scheme then go
  // direct.
  if (auto p = ParseProxy(cfg_.httpProxy)) http_ = *p;
  if (auto p = ParseProxy(cfg_.httpsProxy)) https_ = *p;
  std::string_view rest = cfg_.noProxy;
  while (true) {
    auto comma = rest.find(',');
    std::string p = Lower(TrimOWS(rest.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        // The wildcard replaces whatever earlier entries added and ends the parse, since later
        // entries could change nothing.
        ipMatchers_ = {Matcher{Matcher::kAll}};
        domainMatchers_ = {Matcher{Matcher::kAll}};
        return;
      }
      bool handled = false;
      if (auto slash = p.find('/'); slash != std::string::npos) {
        auto ip = ParseIPBytes(p.substr(0, slash));
        std::string bits = p.substr(slash + 1);
        char* end = nullptr;
        long n = std::strtol(bits.c_str(), &end, 10);
        // The number must run to the end of the text and fit the address: up to 32 for 4 bytes,
        // 128 for 16. Anything else falls through and is tried as a host entry.
        if (ip && !bits.empty() && *end == 0 && n >= 0 && n <= static_cast<long>(ip->size() * 8)) {
          Matcher m{Matcher::kCIDR};
          m.ip = *ip;
          m.prefix = static_cast<int>(n);
          ipMatchers_.push_back(m);
          handled = true;
        }
      }
      if (!handled) {
        std::string phost, pport;
        if (SplitHostPortText(p, phost, pport)) {
          if (phost.empty()) goto next;
        } else {
          phost = p;
        }
        if (auto ip = ParseIPBytes(phost)) {
          Matcher m{Matcher::kIP};
          m.ip = *ip;
          m.port = pport;
          ipMatchers_.push_back(m);
        } else if (!phost.empty()) {
          // "*.example.com" becomes ".example.com" and matches subdomains alone. Plain
          // "example.com" gets the dot added and matchHost set, so it also matches itself.
          if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
          Matcher m{Matcher::kDomain};
          if (phost[0] != '.') {
            m.matchHost = true;
            phost = "." + phost;
          }
          m.host = phost;
          m.port = pport;
          domainMatchers_.push_back(m);
        }
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool ProxySelector::UseProxy(const std::string& addr) const {
  if (addr.empty()) return true;
  std::string host, port;
  if (!SplitHostPortText(addr, host, port)) return false;
  if (host == "localhost") return false;
  auto ip = ParseIPBytes(host);
  if (ip && IsLoopback(*ip)) return false;
  std::string h = Lower(TrimOWS(host));
  if (ip) {
    for (const auto& m : ipMatchers_) {
      if (m.kind == Matcher::kAll) return false;
      if (m.kind == Matcher::kIP && m.ip == *ip && (m.port.empty() || m.port == port)) return false;
      if (m.kind == Matcher::kCIDR && m.ip.size() == ip->size()) {
        int bits = m.prefix;
        bool match = true;
        // Compares byte by byte while prefix bits remain: a prefix of 20 gives the masks 0xff,
        // 0xff and 0xf0. A prefix of 0 compares nothing and matches each address of the same
        // length.
        for (std::size_t i = 0; i < ip->size() && bits > 0; ++i, bits -= 8) {
          unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
          if (((*ip)[i] & mask) != (m.ip[i] & mask)) {
            match = false;
            break;
          }
        }
        if (match) return false;
      }
    }
  }
  for (const auto& m : domainMatchers_) {
    if (m.kind == Matcher::kAll) return false;
    // The stored leading dot keeps the match on a label boundary: "api.example.com" ends in
    // ".example.com", while "notexample.com" ends in "texample.com" and does not match.
    bool suffix = h.size() >= m.host.size() && h.compare(h.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.matchHost && h == m.host.substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

Result<std::optional<URL>> ProxySelector::ProxyFor(const URL& target) const {
  const std::optional<URL>* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_;
  } else if (target.scheme == "http") {
    proxy = &http_;
    // CGI servers export request headers as HTTP_ variables, so a client's Proxy header would show
    // up here as HTTP_PROXY. The https setting has no such clash.
    if (proxy->has_value() && cfg_.cgi) {
      return Fail(NewError(
          "refusing to use HTTP_PROXY value in CGI environment"));
    }
  }
  if (!proxy || !proxy->has_value()) return std::optional<URL>();
  if (!UseProxy(CanonicalAddr(target))) return std::optional<URL>();
  return *proxy;
}

ProxyFunc ProxyFromEnvironment() {
  static std::once_flag once;
  static std::shared_ptr<ProxySelector> sel;
  std::call_once(once, [] { sel = std::make_shared<ProxySelector>(ProxyConfig::FromEnvironment()); });
  return [s = sel](const URL& u) { return s->ProxyFor(u); };
}

}  // namespace tarnisol::platform::http
