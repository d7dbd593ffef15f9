// Fuzz target over timestamp extraction. The first byte picks the test:
//   even: the rest is a record for a seeding extractor: no crash, the current
//         index in range, offsets within the record, and DebugExtract agreeing
//         with the processor it names;
//   odd:  the rest is "Regex\0Format\0Extraction_Regex\0record" for a custom
//         format: Validate and NewCustomProcessor, then Extract and Match,
//         each input within a time limit (a search that does not end is a
//         fault, reported by the alarm's signal).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "timegrinder/timegrinder.hpp"

using namespace tarnisol;
using namespace tarnisol::timegrinder;

namespace {

// Seconds one input may take, generous for the sanitizer build.
constexpr unsigned kInputSeconds = 20;

void CheckRecord(std::string_view rec) {
  // A fresh copy per record, so each one is seeded; copies share the
  // compiled processors.
  static const TimeGrinder proto = New(Config{true, "", {}}).first;
  TimeGrinder g = proto;
  GrindResult r = g.Extract(rec);
  if (g.Current() >= g.Count() || r.err) std::abort();
  DebugExtractResult d = g.DebugExtract(rec);
  if (d.offset < -1 || d.offset >= static_cast<int64_t>(rec.size()) + 1) std::abort();
  if (d.offset >= 0) {
    if (rec.empty() || d.name.empty()) std::abort();
    auto [p, ok] = g.GetProcessor(d.name);
    if (!ok) std::abort();
    ExtractResult e = p->Extract(rec, g.Location());
    if (!e.ok || e.offset != d.offset || !e.time.Equal(d.time)) std::abort();
  }
  MatchResult m = g.Match(rec);
  if (m.ok && (m.start < 0 || m.start > m.end || m.end > static_cast<int64_t>(rec.size()))) std::abort();
  DebugMatchResult dm = g.DebugMatch(rec);
  if (dm.ok && (dm.start < 0 || dm.start > dm.end || dm.end > static_cast<int64_t>(rec.size()))) std::abort();
}

void CheckCustom(std::string_view in) {
  std::vector<std::string> f;
  for (int i = 0; i < 3; i++) {
    std::size_t z = in.find('\0');
    f.emplace_back(in.substr(0, z));
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  }
  CustomFormat cf{"fuzz", f[0], f[1], f[2]};
  (void)cf.Validate();
  auto [p, err] = NewCustomProcessor(cf);
  if (err) return;
  if (!p) std::abort();
  p->SetWindow({platform::Hour, platform::Hour});
  ExtractResult r = p->Extract(in, platform::UTC());
  if (r.ok ? (r.offset < 0 || r.offset > static_cast<int64_t>(in.size())) : r.offset != -1) std::abort();
  MatchResult m = p->Match(in);
  if (m.ok && (m.start < 0 || m.start > m.end || m.end > static_cast<int64_t>(in.size()))) std::abort();
  (void)p->ToString(platform::Time::Now());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  alarm(kInputSeconds);
  if (data[0] % 2 == 0) {
    CheckRecord(in);
  } else {
    CheckCustom(in);
  }
  alarm(0);
  return 0;
}
