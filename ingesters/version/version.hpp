// The version of the ingest library, as ingesters report it.
#pragma once

#include <string>

namespace tarnisol::version {

inline constexpr int MajorVersion = 5;
inline constexpr int MinorVersion = 10;
inline constexpr int PointVersion = 2;

// "5.10.2".
std::string GetVersion();

}  // namespace tarnisol::version
