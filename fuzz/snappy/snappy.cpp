// Fuzz target: the Snappy framing reader fed arbitrary streams, in pieces of
// every size. Bad input must end in an error: no crash, no out-of-bounds
// access, at most one chunk held whatever the input announces. What it
// decodes is compressed again and must read back the same.
#include <cstdint>
#include <string>

#include "platform/codec/snappy.hpp"
#include "tests/support/step_reader.hpp"

namespace io = tarnisol::platform::io;
namespace snappy = tarnisol::platform::snappy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  tarnisol::testing::StepReader src(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  snappy::Reader r(&src);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto [n, err] = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) break;
  }
  io::VectorWriter z;
  snappy::Writer w(&z);
  w.Write(io::AsBytes(out));
  w.Close();
  io::SpanReader zr(z.view());
  snappy::Reader back(&zr);
  std::string again;
  for (;;) {
    auto [n, err] = back.Read(buf);
    again.append(reinterpret_cast<char*>(buf), n);
    if (err) {
      if (err != tarnisol::platform::ErrEOF || again != out) __builtin_trap();
      break;
    }
  }
  return 0;
}
