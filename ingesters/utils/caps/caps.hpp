// The process's effective Linux capability set.
//
// Root (a real or effective user id of 0) holds every capability without the
// kernel being asked. Nothing is cached: every call asks again.
#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace tarnisol::caps {

// Capability numbers the programs ask about.
inline constexpr uint64_t NET_BIND_SERVICE = 10;

// The effective set as a mask, bit N for capability N. Root gets all 64
// bits; a failing query gives 0 and the system error.
platform::Result<uint64_t> GetCaps();

// Whether the effective set holds `capability`; numbers of 64 or more are
// never held, not even by root.
bool Has(uint64_t capability);

}  // namespace tarnisol::caps
