/*
 * Holds one linkTimings object, built on first call and shared afterwards.
 */
#include "ingest/link/timings.hpp"

namespace tarnisol::ingest {

linkTimings& timings() {
  static linkTimings t;
  return t;
}

}  // namespace tarnisol::ingest
