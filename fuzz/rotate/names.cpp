// Fuzz target over the reading of file names as history files: for any
// name, the name built from what was read reads back as the same base name,
// number and extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/log/rotate/rotate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  (void)tarnisol::rotate::getExt(name);
  const auto h = tarnisol::rotate::resolveHistory("d/", name);
  if (!h) return 0;
  const auto again = tarnisol::rotate::resolveHistory("d/", h->Name());
  if (!again || again->baseName != h->baseName || again->historyID != h->historyID || again->ext != h->ext) {
    std::abort();
  }
  // A roll-over target: one number up, with or without ".gz".
  if (h->historyID + 1 < UINT64_MAX) {
    auto next = *h;
    next.historyID++;
    const auto back = tarnisol::rotate::resolveHistory("d/", next.Name());
    if (!back || back->historyID != next.historyID || back->baseName != h->baseName) std::abort();
  }
  return 0;
}
