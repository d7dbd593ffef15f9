// Fuzz target: the ingester state block read from arbitrary streams (the
// length word first), then its JSON written and read again. No crash, no
// out-of-bounds access, no allocation beyond what arrived; deep nesting is
// refused before anything recursive runs.
#include <cstdint>
#include <string>

#include "ingest/link/wire.hpp"
#include "tests/support/step_reader.hpp"

using namespace tarnisol::ingest;
namespace io = tarnisol::platform::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  IngesterState s;
  if (data[0] & 1) {
    // The body as a block with its own length word.
    std::string in;
    for (int i = 0; i < 4; i++) in.push_back(static_cast<char>(body.size() >> (8 * i)));
    in += body;
    tarnisol::testing::StepReader src(in, 1 + data[0] % 64);
    if (s.Read(src)) return 0;
  } else {
    tarnisol::testing::StepReader src(body, 1 + data[0] % 64);
    if (s.Read(src)) return 0;
  }
  io::VectorWriter w;
  if (s.Write(w)) return 0;
  io::SpanReader back(w.view());
  IngesterState again;
  if (again.Read(back)) __builtin_trap();
  return 0;
}
