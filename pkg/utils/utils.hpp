// Small shared operations of the service processes: the build's version
// record, directory checks, address helpers (an IP address for a host text,
// this host's unicast address, a host text without its port, the client
// address of an HTTP request) and the process-wide pseudo-random generator.
//
// Addresses come back in the 16-byte form also for IPv4 (ten zero bytes, two
// 0xFF bytes, the four address bytes); their text is the dotted quad.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/rand.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::utils {

// ---- build version ----

struct Version {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Point = 0;
  platform::Time BuildDate;  // 00:00:00 UTC of the build day
  std::string BuildID;       // 8 hexadecimal digits fixed when the build was configured
};

// The layout the build date is written in ("2026-Sep-30").
inline constexpr std::string_view kBuildDateLayout = "2006-Jan-02";

// Version 5.10.2 with the build date and identifier.
const Version& BuildVersion();

// ---- directory checks ----

extern const platform::Error ErrPathNotExist;      // "Path does not exist"
extern const platform::Error ErrPathNotDirectory;  // "Path is not a directory"
extern const platform::Error ErrNoReadPermission;  // "No Read permission"
extern const platform::Error ErrNoWritePermission; // "No Write permission"

// The path exists, is a directory and the process's real user and group may
// read it. A lookup failure other than a missing path is returned as it is.
platform::Error ReadableDir(std::string_view path);
// ReadableDir, then the same test for writing.
platform::Error DirIsWritable(std::string_view path);

// ---- addresses ----

// The lookups the address helpers make of this host; tests supply their own.
struct HostLookups {
  // Addresses of a host name in the resolver's order.
  std::function<platform::Result<std::vector<platform::net::IP>>(std::string_view)> lookupIP;
  // This host's interface addresses as "address/prefix" texts in the order
  // the operating system lists them.
  std::function<platform::Result<std::vector<std::string>>()> interfaceAddrs;
};
// The system's resolver and interface list.
const HostLookups& SystemLookups();

// 127.0.0.1 in the 16-byte form.
const platform::net::IP& Loopback();

// The address of `host` ("host", "host:port", "[v6]:port", or a literal):
// the literal itself, else the first address the resolver gives, else
// 0.0.0.0. Never fails.
platform::net::IP GetIP(std::string_view host);
platform::net::IP GetIP(std::string_view host, const HostLookups& lookups);

// GetIP(host) when host is not empty and that is a global unicast address;
// else the first global unicast interface address; else 127.0.0.1.
platform::net::IP GetUnicastIP(std::string_view host);
platform::net::IP GetUnicastIP(std::string_view host, const HostLookups& lookups);

// The host part (without brackets) when the text splits as host:port and the
// host is not empty; else the text unchanged.
std::string RemovePort(std::string_view addr);

// What GetRemoteHost needs of an HTTP request; the HTTP layer fills it.
struct RemoteHostRequest {
  // The first value of the request's X-Forwarded-For header (header names
  // compared without regard to case); empty when there is none.
  std::string_view forwardedFor;
  // The connection's remote address, "host:port".
  std::string_view remoteAddr;
};

// The client address for log records and forwarded headers: the first
// X-Forwarded-For element (cut at ", ", port removed) when it is an IP
// address, as written; else the host of the connection's remote address (or
// the whole remote address when it does not split). "" without a request.
std::string GetRemoteHost(const RemoteHostRequest* req);

// ---- pseudo-random numbers ----

// A pseudo-random generator that many threads may share: every draw and
// every reseed holds its mutex. Not for secrets.
class Rand {
 public:
  explicit Rand(int64_t seed);
  void Seed(int64_t seed);

  uint64_t Uint64();
  // Successive draws of Uint64 into `out`, under one hold of the mutex.
  void Fill(std::span<uint64_t> out);
  int64_t Int63();           // [0, 2^63)
  int32_t Int31();           // [0, 2^31)
  int64_t Int63n(int64_t n); // [0, n); 0 when n <= 0
  int Intn(int n);           // [0, n); 0 when n <= 0

 private:
  uint64_t NextLocked();
  std::mutex mu_;
  platform::Xoshiro256 g_;
};

// The signed 64-bit number that 8 bytes make when read little-endian.
int64_t SeedFromBytes(std::span<const uint8_t, 8> b);
// 8 bytes from the cryptographic random source as a little-endian signed
// number.
platform::Result<int64_t> CryptoSeed();

// The process-wide generator, seeded once from CryptoSeed when first used
// (after the loopback constant and the build date are made).
Rand& GlobalRand();

}  // namespace tarnisol::utils
#include "pkg/utils/log_buffer.hpp"
