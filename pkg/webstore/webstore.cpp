/*
 * Supplies the store's bucket names as text and as bytes, and registers two open container types
 * while the library loads.
 */
#include "pkg/webstore/webstore.hpp"

#include <map>

#include "platform/gob/gob.hpp"

namespace tarnisol::webstore {

const std::vector<std::string>& BucketNames() {
  static const std::vector<std::string> v = {"templates", "manifests", "pivots",  "kits",    "kitbuilds",
                                             "files",     "searchlib", "tokens",  "secrets", "alerts"};
  return v;
}

const std::vector<std::vector<uint8_t>>& BucketKeys() {
  static const std::vector<std::vector<uint8_t>> v = [] {
    std::vector<std::vector<uint8_t>> k;
    // Keys follow the order of the names and carry no terminating zero.
    for (const auto& n : BucketNames()) k.emplace_back(n.begin(), n.end());
    return k;
  }();
  return v;
}

platform::Error RegisterOpenTypes() {
  namespace gob = platform::gob;
  // A failure here returns before the map type is registered.
  if (platform::Error err = gob::Register<std::vector<gob::Any>>("[]interface {}")) return err;
  return gob::Register<std::map<std::string, gob::Any>>("map[string]interface {}");
}

namespace {
// Initialising this constant is what makes the call at load time.
[[maybe_unused]] const platform::Error kRegistered = RegisterOpenTypes();
}  // namespace

}  // namespace tarnisol::webstore
