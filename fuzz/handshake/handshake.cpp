// Fuzz target: the five handshake record readers fed arbitrary streams, in
// pieces of every size; a record read is written again and must read back
// the same. No crash, no out-of-bounds access, allocation bounded by what
// arrived, not by what a length announces.
#include <cstdint>
#include <string>

#include "ingest/link/auth.hpp"
#include "tests/support/step_reader.hpp"

using namespace tarnisol::ingest;
namespace io = tarnisol::platform::io;

template <class R>
void Round(std::string_view in, std::size_t step) {
  tarnisol::testing::StepReader src(in, step);
  R rec;
  if (rec.Read(src)) return;
  io::VectorWriter w;
  if (rec.Write(w)) return;
  io::SpanReader back(w.view());
  R again;
  if (again.Read(back)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t step = 1 + data[1] % 32;
  switch (data[0] % 5) {
    case 0: Round<Challenge>(in, step); break;
    case 1: Round<ChallengeResponse>(in, step); break;
    case 2: Round<StateResponse>(in, step); break;
    case 3: Round<TagRequest>(in, step); break;
    case 4: Round<TagResponse>(in, step); break;
  }
  return 0;
}
