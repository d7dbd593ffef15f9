// Fuzz target over UUID parsing as the ingest options use it: an accepted
// text gives a UUID whose 36-character lower-case form parses back to the
// same bytes, and the options' accessor agrees with the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace platform = tarnisol::platform;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = platform::UUID::Parse(in);
  tarnisol::config::IngestConfig g;
  g.Ingester_UUID = std::string(in);
  const auto [id, ok] = g.IngesterUUID();
  if (!u) {
    if (ok || !id.IsNil()) std::abort();
    return 0;
  }
  if (id != *u || ok == u->IsNil()) std::abort();
  const std::string text = u->String();
  if (text.size() != 36) std::abort();
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  auto back = platform::UUID::Parse(text);
  if (!back || *back != *u) std::abort();
  return 0;
}
