// Makers of the built-in kinds that live in their own files.
#pragma once

#include "timegrinder/timegrinder.hpp"

namespace tarnisol::timegrinder::detail {

// The epoch kinds (unixProcessor ... ldapProcessor).
ProcessorPtr NewNumeric(const BuiltinSpec& s);

}  // namespace tarnisol::timegrinder::detail
