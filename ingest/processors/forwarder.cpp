// The forwarder unit's prefix masks.
#include "ingest/processors/processors.hpp"

namespace tarnisol::processors {

std::vector<uint8_t> fullIPv4Mask;
std::vector<uint8_t> fullIPv6Mask;

// The leading bits are set, the rest clear: 20 ones over 4 bytes give FF FF F0 00. A negative
// count gives all zeros, one above 8 * width all FF.
std::vector<uint8_t> prefixMask(int ones, std::size_t width) {
  std::vector<uint8_t> m(width);
  int n = ones < 0 ? 0 : ones;
  for (uint8_t& b : m) {
    if (n >= 8) {
      b = 0xFF;
      n -= 8;
      continue;
    }
    b = static_cast<uint8_t>(~(0xFFu >> n));
    n = 0;
  }
  return m;
}

}  // namespace tarnisol::processors
