// Fuzz target over time layouts. The first byte picks the test:
//   even: the rest is "layout\ntext"; ParseInLocation must not crash, a
//         time it reads writes back within a bound set by the layout, and
//         the layout cut into its elements beforehand reads alike;
//   odd:  the rest gives an instant and a zone; a full layout written and
//         read back in that zone must give the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/time/time.hpp"

using namespace tarnisol::platform;

namespace {

const LocationPtr& Zone(uint8_t k) {
  static const LocationPtr zones[] = {
      UTC(),
      Local(),
      *LoadLocation("America/New_York"),
      *LoadLocation("Europe/Berlin"),
      *LoadLocation("Australia/Lord_Howe"),
      *LoadLocation("Asia/Kolkata"),
      FixedZone("", -3661),
      FixedZone("XYZ", 45296),
  };
  return zones[k % (sizeof zones / sizeof zones[0])];
}

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const std::size_t nl = in.find('\n');
    const std::string_view layout = in.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto t = ParseInLocation(layout, text, Zone(data[0] / 2));
    // The layout cut into its elements beforehand: the same time or error.
    auto p = ParseInLocation(ParsedLayout(layout), text, Zone(data[0] / 2));
    if (t.has_value() != p.has_value() ||
        (t ? !(t->Equal(*p) && t->Location()->String() == p->Location()->String() && t->Zone() == p->Zone())
           : t.error().Message() != p.error().Message())) {
      fprintf(stderr, "parsed layout differs: L=[%.*s] T=[%.*s]\n", (int)layout.size(), layout.data(),
              (int)text.size(), text.data());
      std::abort();
    }
    if (t) {
      // No element writes more than a year of 20 characters or a zone name.
      const std::string out = t->Format(layout);
      if (out.size() > layout.size() * 24 + 64) {
        fprintf(stderr, "L=[%.*s] T=[%.*s] out=%zu\n", (int)layout.size(), layout.data(), (int)text.size(), text.data(), out.size());
        std::abort();
      }
    } else if (t.error().Message().empty()) {
      std::abort();
    }
    return 0;
  }
  if (size < 18) return 0;
  // From 0000-01-02 (so the year is not negative in any zone) to 9999, any
  // nanosecond: "2006" reads four digits without a sign.
  const int64_t first = -62167132800LL, span = 315569433600LL;
  const int64_t sec = static_cast<int64_t>(Read64(data + 1) % static_cast<uint64_t>(span)) + first;
  const int64_t nsec = static_cast<int64_t>(Read64(data + 9) % 1000000000);
  const Time t = Time::Unix(sec, nsec, Zone(data[17]));
  static constexpr std::string_view layouts[] = {
      "2006-01-02T15:04:05.999999999Z07:00:00",
      "Mon Jan _2 2006 15:04:05.000000000 -070000",
      "January 02 2006 03:04:05.000000000 PM -07:00:00",
      "002 2006 15:04:05,999999999 Z070000",
  };
  for (std::string_view layout : layouts) {
    const std::string text = t.Format(layout);
    auto back = ParseInLocation(layout, text, t.Location());
    if (!back || !back->Equal(t)) {
      fprintf(stderr, "sec=%lld nsec=%lld zone=%s layout=[%.*s] text=[%s] err=[%s]\n", (long long)sec, (long long)nsec,
              t.Location()->String().c_str(), (int)layout.size(), layout.data(), text.c_str(),
              back ? back->Format(layout).c_str() : back.error().Message().c_str());
      std::abort();
    }
  }
  return 0;
}
