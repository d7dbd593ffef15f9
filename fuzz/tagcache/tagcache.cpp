// Fuzz target: the tag cache reader fed arbitrary files. A stream that
// decodes gives a map that encodes and reads back the same; anything else
// is an error: no crash, no allocation beyond the bound of the input's size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/muxer/muxer.hpp"
#include "platform/gob/gob.hpp"

namespace gob = tarnisol::platform::gob;
namespace ingest = tarnisol::ingest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ingest::decodeTagCache(gob::BytesReader(in));
  if (!m) return 0;
  auto again = gob::Marshal(*m);
  if (!again) std::abort();
  auto back = ingest::decodeTagCache(gob::BytesReader(*again));
  if (!back || *back != *m) std::abort();
  return 0;
}
