// Fuzz target: any destination text gives a scheme and an address or one of
// the two destination errors. A result names one of the three schemes and
// splits the text at its only "://".
#include <cstdint>
#include <string>

#include "ingest/link/link_setup.hpp"

using namespace tarnisol::ingest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ConnectionType(in);
  if (!r) {
    if (r.error() != ErrMalformedDestination && r.error() != ErrInvalidConnectionType) __builtin_trap();
    return 0;
  }
  const auto& [scheme, addr] = *r;
  if (scheme != "tcp" && scheme != "tls" && scheme != "pipe") __builtin_trap();
  const std::size_t at = in.find("://");
  if (at == std::string_view::npos || in.substr(at + 3) != addr || addr.find("://") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
