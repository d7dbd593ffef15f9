// Fuzz target: acknowledgement records decoded from arbitrary streams
// (waiting and not), then a stream configuration block read from what is
// left. No crash, no out-of-bounds access; an encoded record decodes back.
#include <cstdint>
#include <string>

#include "ingest/link/wire.hpp"
#include "tests/support/step_reader.hpp"

using namespace tarnisol::ingest;
namespace bufio = tarnisol::platform::bufio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tarnisol::testing::StepReader src(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                                    1 + data[0] % 16);
  bufio::Reader r(&src, 16 + data[1] % 64);
  for (int i = 0; i < 64; i++) {
    ackCommand a;
    auto got = a.decode(r, (i + data[1]) % 3 != 0);
    if (!got) break;
    if (!*got) continue;
    uint8_t buf[ACK_SIZE];
    if (a.encodedSize() > 0 && !a.encode(buf)) {
      tarnisol::testing::StepReader again(std::string_view(reinterpret_cast<char*>(buf), a.encodedSize()), 1);
      bufio::Reader rb(&again, 16);
      ackCommand b;
      auto ok = b.decode(rb, true);
      if (!ok || !*ok || b.cmd != a.cmd || b.val != a.val) __builtin_trap();
    }
  }
  StreamConfiguration sc;
  sc.Read(r);
  return 0;
}
