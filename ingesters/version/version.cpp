/*
 * Joins the header's three numbers with dots, anew on each call.
 */
#include "ingesters/version/version.hpp"

namespace tarnisol::version {

std::string GetVersion() {
  return std::to_string(MajorVersion) + "." + std::to_string(MinorVersion) + "." + std::to_string(PointVersion);
}

}  // namespace tarnisol::version
