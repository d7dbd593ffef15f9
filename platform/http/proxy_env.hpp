// Choosing a forward proxy for an outgoing request from the environment's
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables (or their lower-case forms).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/header.hpp"

namespace tarnisol::platform::http {

// The proxy settings, as read from the environment.
struct ProxyConfig {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy (the upper case wins when non-empty)
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: HTTP_PROXY is refused

  static ProxyConfig FromEnvironment();
};

// Picks the proxy for a request URL, or none. Requests for "localhost" and
// loopback addresses never go through a proxy; NO_PROXY "*" disables
// proxying; NO_PROXY entries are IP addresses, CIDR ranges and domain names
// (matching the domain and its subdomains; ".d" only subdomains), each with
// an optional port. A proxy value without a usable scheme is read as
// "http://" plus the value.
class ProxySelector {
 public:
  explicit ProxySelector(ProxyConfig cfg);
  Result<std::optional<URL>> ProxyFor(const URL& target) const;

 private:
  struct Matcher {
    enum Kind { kAll, kIP, kCIDR, kDomain } kind;
    std::vector<unsigned char> ip;  // 4 or 16 bytes
    int prefix = 0;
    std::string host;  // ".domain"
    std::string port;
    bool matchHost = false;
  };
  bool UseProxy(const std::string& addr) const;

  ProxyConfig cfg_;
  std::optional<URL> http_, https_;
  std::vector<Matcher> ipMatchers_, domainMatchers_;
};

// A function choosing the proxy of each outgoing request.
using ProxyFunc = std::function<Result<std::optional<URL>>(const URL&)>;

// The environment's proxy settings, read once per process at the first call.
ProxyFunc ProxyFromEnvironment();

}  // namespace tarnisol::platform::http
