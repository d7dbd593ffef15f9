// Fuzz target over the rewrite of the Ingester-UUID line of a configuration
// text: any text either fails with one of the two failures the rewrite
// knows, or comes back differing from the input in exactly the one line
// replaced or inserted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/config/config.hpp"
#include "platform/text/unicode.hpp"

namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

bool IsKeyLine(std::string_view line, std::string_view id) {
  const std::string want = "Ingester-UUID=\"" + std::string(id) + "\"";
  return line.find(want) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tarnisol::config;
  static const auto id = *tarnisol::platform::UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  static const std::string idText = id.String();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = config::rewriteIngesterUUID(in, id);
  if (!r) {
    if (r.error() != config::ErrGlobalSectionNotFound && r.error() != config::ErrInvalidLineLocation) std::abort();
    return 0;
  }
  const auto a = Split(in);
  const auto b = Split(*r);
  if (b.size() == a.size()) {
    // One line replaced (or none changed, when it already read so).
    int changed = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
      if (a[i] == b[i]) continue;
      changed++;
      if (!IsKeyLine(b[i], idText)) std::abort();
      if (!tarnisol::platform::strings::ToLower(a[i]).contains("ingester-uuid")) std::abort();
    }
    if (changed > 1) std::abort();
  } else if (b.size() == a.size() + 1) {
    // One line inserted: the bare form, right after a header line.
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) i++;
    if (b[i] != "Ingester-UUID=\"" + idText + "\"" || i == 0) std::abort();
    for (std::size_t k = i; k < a.size(); k++) {
      if (a[k] != b[k + 1]) std::abort();
    }
  } else {
    std::abort();
  }
  return 0;
}
