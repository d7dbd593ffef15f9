// Fuzz target over the zone file reader and the footer rules: arbitrary
// bytes as a zone file, then look-ups across the range of instants; and the
// same bytes as a POSIX TZ text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/time/tzif.hpp"

using namespace tarnisol::platform::tz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static constexpr int64_t instants[] = {INT64_MIN, -62167219200LL, -2208988800LL, 0, 1700000000LL,
                                         2147483648LL, 4102444800LL, INT64_MAX / 2};
  auto z = ParseTZif(in, 1700000000);
  if (z) {
    if (z->zones.empty() || z->tx.empty()) std::abort();
    for (int64_t t : instants) {
      ZoneSpan s = z->Lookup(t);
      if (s.name.size() > size) std::abort();
      int off;
      (void)z->LookupName(s.name, t, off);
    }
  }
  TZString r;
  if (ParseTZString(in, r)) {
    for (int64_t t : instants) {
      ZoneSpan s;
      (void)TZStringLookup(r, kAlpha, t / 4, s);
    }
  }
  return 0;
}
