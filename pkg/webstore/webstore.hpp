// The web store's bucket names, and the open container types that values of
// any type travel in (registered with the object encoding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::webstore {

// "templates", "manifests", "pivots", "kits", "kitbuilds", "files",
// "searchlib", "tokens", "secrets", "alerts", in this order.
const std::vector<std::string>& BucketNames();
// The same names as byte lists.
const std::vector<std::vector<uint8_t>>& BucketKeys();

// Registers "[]interface {}" (std::vector<gob::Any>) and
// "map[string]interface {}" (std::map<std::string, gob::Any>). Runs when the
// library is loaded; calling it again is harmless. Returns the failure of a
// conflicting registration.
platform::Error RegisterOpenTypes();

}  // namespace tarnisol::webstore
