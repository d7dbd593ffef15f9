// Fuzz target: the record walker on arbitrary bytes, without a filter, with
// one (its masks and header filter drawn from the input's first bytes) and in
// header-only mode. Every value handed out must lie inside the input, and
// every walk must end.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ipfix/ipfix.hpp"

namespace ipfix = tarnisol::ipfix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ipfix::Startup(), true);
  (void)started;
  std::span<const uint8_t> in(data, size);
  auto filter = std::make_shared<ipfix::Filter>();
  if (size >= 4) {
    filter->Set(data[0] & 1 ? 29305 : 0, static_cast<uint16_t>(data[1] | data[2] << 8));
    if (data[3] & 1) filter->SetVersion(10);
    if (data[3] & 2) filter->SetDomainID(0);
  }
  auto check = [&](ipfix::Record& r, uint32_t, uint16_t, std::span<const uint8_t> v) -> ipfix::Error {
    if (!v.empty() && (v.data() < data || v.data() + v.size() > data + size)) std::abort();
    if (r.EndOfRecord && !v.empty()) std::abort();
    return ipfix::Error();
  };
  ipfix::Walker plain = *ipfix::NewWalker(nullptr, 0, 0);
  (void)plain.WalkBuffer(in, check);
  ipfix::Walker filtered = *ipfix::NewWalker(filter, 1, 1);
  (void)filtered.WalkBuffer(in, check);
  filtered.SetHeaderOnly(true);
  (void)filtered.WalkBuffer(in, check);
  return 0;
}
