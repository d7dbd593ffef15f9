// One fuzz target per entry point of the JSON path parser: the build names
// the entry in JSONPARSER_FUZZ_ENTRY.
#include <cstddef>
#include <cstdint>

#include "jsonparser/jsonparser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnisol::jsonparser::JSONPARSER_FUZZ_ENTRY(tarnisol::jsonparser::Bytes(data, size));
  return 0;
}
