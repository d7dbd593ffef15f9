/*
 * Version data, directory checks, address lookup and random numbers share this code, with one
 * lazily built record behind them. BuildVersion, Loopback and GlobalRand return references into
 * that record, so whichever is called first builds all of it. The address helpers come in pairs:
 * the short form passes the system lookups to the form that does the work, and GetUnicastIP builds
 * on GetIP and ends at Loopback. Random draws funnel through one generator step made under the
 * object's mutex.
 */
#include "pkg/utils/utils.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tarnisol_build_id.h"

namespace tarnisol::utils {

namespace net = platform::net;
using platform::Error;

const Error ErrPathNotExist = platform::NewError("Path does not exist");
const Error ErrPathNotDirectory = platform::NewError("Path is not a directory");
const Error ErrNoReadPermission = platform::NewError("No Read permission");
const Error ErrNoWritePermission = platform::NewError("No Write permission");

namespace {

constexpr std::string_view kBuildDate = "2026-Sep-30";

Version MakeVersion() {
  Version v;
  v.Major = 5;
  v.Minor = 10;
  v.Point = 2;
  // Parsing yields a result that must be tested before it is dereferenced; on failure the process
  // ends here instead of running with a wrong date.
  auto date = platform::Parse(kBuildDateLayout, kBuildDate);
  if (!date) {
    // The text and layout are fixed in this file; this is a fault of the build.
    std::fprintf(stderr, "utils: cannot read the build date %s: %s\n", std::string(kBuildDate).c_str(),
                 date.error().Message().c_str());
    std::abort();
  }
  v.BuildDate = *date;
  v.BuildID = TARNISOL_BUILD_ID;
  return v;
}

int64_t FirstSeed() {
  if (auto s = CryptoSeed()) return *s;
  // Without the cryptographic source the generator still must not start
  // the same way in every process.
  auto t = std::chrono::steady_clock::now().time_since_epoch().count() ^
           std::chrono::system_clock::now().time_since_epoch().count();
  // The process id goes into the upper 32 bits, so two processes that read equal clock values
  // still get different seeds.
  return static_cast<int64_t>(static_cast<uint64_t>(t) ^ (static_cast<uint64_t>(getpid()) << 32));
}

// The component's start-up work, done once on first use, in this order: the
// loopback constant, the build date (with the version record), the seed of
// the process-wide generator.
struct Startup {
  // Members are initialised in the order they are declared, so this order is what produces the
  // sequence described above.
  net::IP loopback = net::IP::V4(127, 0, 0, 1);
  Version version = MakeVersion();
  Rand rand{FirstSeed()};
};

Startup& State() {
  // The language runs this construction once, even when several threads arrive together.
  // MakeVersion and FirstSeed must not call State, since re-entering it during construction is
  // undefined.
  static Startup s;
  return s;
}

// Any failure of the call becomes `refused`; errno is not examined.
Error AccessTest(const std::string& path, int mode, const Error& refused) {
  // Flags 0: the real user and group ids count, not the effective ones.
  if (faccessat(AT_FDCWD, path.c_str(), mode, 0) != 0) return refused;
  return {};
}

}  // namespace

const Version& BuildVersion() { return State().version; }

// ---- directory checks ----

Error ReadableDir(std::string_view path) {
  std::string p(path);
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) {
    // errno is copied at once because later calls may overwrite it.
    int e = errno;
    if (e == ENOENT) return ErrPathNotExist;
    return platform::SysErr("stat", p, e);
  }
  if (!S_ISDIR(st.st_mode)) return ErrPathNotDirectory;
  return AccessTest(p, R_OK, ErrNoReadPermission);
}

Error DirIsWritable(std::string_view path) {
  // The read test decides first, so a directory that is neither readable nor writable reports the
  // read error.
  if (Error err = ReadableDir(path)) return err;
  return AccessTest(std::string(path), W_OK, ErrNoWritePermission);
}

// ---- addresses ----

const HostLookups& SystemLookups() {
  static const HostLookups lookups{
      [](std::string_view host) { return net::LookupIP(host); },
      [] { return net::InterfaceAddrs(); },
  };
  return lookups;
}

const net::IP& Loopback() { return State().loopback; }

net::IP GetIP(std::string_view host) { return GetIP(host, SystemLookups()); }

net::IP GetIP(std::string_view host, const HostLookups& lookups) {
  std::string name(host);
  // A text that does not split stays whole: "[::1]:80" becomes "::1", while a bare "::1" is kept
  // as it is.
  if (auto hp = net::SplitHostPort(host)) name = hp->first;
  if (net::IP ip = net::ParseIP(name); !ip.empty()) return ip;
  if (lookups.lookupIP) {
    auto addrs = lookups.lookupIP(name);
    if (addrs && !addrs->empty()) {
      // Only the first address is considered, widened to 16 bytes; if that gives nothing, the
      // result is 0.0.0.0.
      net::IP ip = addrs->front().To16();
      if (!ip.empty()) return ip;
    }
  }
  return net::IP::V4(0, 0, 0, 0);
}

net::IP GetUnicastIP(std::string_view host) { return GetUnicastIP(host, SystemLookups()); }

net::IP GetUnicastIP(std::string_view host, const HostLookups& lookups) {
  if (!host.empty()) {
    net::IP ip = GetIP(host, lookups);
    if (ip.IsGlobalUnicast()) return ip;
  }
  if (lookups.interfaceAddrs) {
    if (auto addrs = lookups.interfaceAddrs()) {
      for (const std::string& a : *addrs) {
        net::IP ip = net::ParseIP(std::string_view(a).substr(0, a.find('/')));
        if (ip.IsGlobalUnicast()) return ip.To16();
      }
    }
  }
  return Loopback();
}

std::string RemovePort(std::string_view addr) {
  // ":9405" splits into an empty host and is therefore returned unchanged.
  if (auto hp = net::SplitHostPort(addr); hp && !hp->first.empty()) return hp->first;
  return std::string(addr);
}

std::string GetRemoteHost(const RemoteHostRequest* req) {
  if (req == nullptr) return "";
  if (!req->forwardedFor.empty()) {
    // Only ", " separates the elements; "a,b" is one element.
    std::string_view candidate = req->forwardedFor.substr(0, req->forwardedFor.find(", "));
    if (auto hp = net::SplitHostPortView(candidate)) candidate = hp->first;
    // Parsing only validates here; the text itself is returned, so its spelling survives.
    if (!net::ParseIP(candidate).empty()) return std::string(candidate);
  }
  if (auto hp = net::SplitHostPortView(req->remoteAddr)) return std::string(hp->first);
  return std::string(req->remoteAddr);
}

// ---- pseudo-random numbers ----

Rand::Rand(int64_t seed) { Seed(seed); }

void Rand::Seed(int64_t seed) {
  std::lock_guard l(mu_);
  g_.Seed(seed);
}

// The caller must already hold mu_. The mutex is not recursive, so code holding it has to draw
// through this method and not through Uint64.
uint64_t Rand::NextLocked() { return g_.Next(); }

uint64_t Rand::Uint64() {
  std::lock_guard l(mu_);
  return NextLocked();
}

void Rand::Fill(std::span<uint64_t> out) {
  std::lock_guard l(mu_);
  for (auto& v : out) v = NextLocked();
}

int64_t Rand::Int63() { return static_cast<int64_t>(Uint64() >> 1); }

// Shifting by 33 leaves the upper 31 bits, so the result cannot be negative.
int32_t Rand::Int31() { return static_cast<int32_t>(Uint64() >> 33); }

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) return 0;
  // For a power of two the mask is exact: n = 8 keeps the low three bits. Int63 locks for itself,
  // so this must stay ahead of the lock below.
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  // Draws above the largest multiple of n are refused, so every result is
  // equally likely.
  const uint64_t limit = (uint64_t(1) << 63) - (uint64_t(1) << 63) % uint64_t(n);
  std::lock_guard l(mu_);
  while (true) {
    // For n = 10, 2^63 leaves remainder 8, so the 8 highest of the 2^63 possible values are
    // redrawn.
    uint64_t v = NextLocked() >> 1;
    if (v < limit) return static_cast<int64_t>(v % uint64_t(n));
  }
}

int Rand::Intn(int n) { return static_cast<int>(Int63n(n)); }

int64_t SeedFromBytes(std::span<const uint8_t, 8> b) {
  uint64_t v = 0;
  // Starting at b[7] leaves b[0] in the lowest byte. The work is done unsigned so that shifting
  // into the top bit is well defined.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return static_cast<int64_t>(v);
}

platform::Result<int64_t> CryptoSeed() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    return platform::Fail(platform::NewError("cryptographic random source failed"));
  }
  return SeedFromBytes(std::span<const uint8_t, 8>(b, 8));
}

Rand& GlobalRand() { return State().rand; }

}  // namespace tarnisol::utils
