/*
 * Checks the block's own limits first, then each value, stopping at the first failure.
 */
#include "ingest/entry/encodable.hpp"

namespace tarnisol::entry {

Error CheckEncodable(const EVBlock& b) {
  if (Error err = b.Valid()) return err;
  for (const auto& ev : b.Values()) {
    if (!ev.Valid()) return ErrInvalid;
  }
  return {};
}

}  // namespace tarnisol::entry
