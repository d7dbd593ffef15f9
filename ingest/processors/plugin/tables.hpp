// The fixed lists of rows, one function per package (each list in ascending
// byte order of the identifier).
#pragma once

#include <span>

#include "ingest/processors/plugin/plugin.hpp"

namespace tarnisol::plugin::tables {

std::span<const Row> Config();
std::span<const Row> Entry();
std::span<const Row> Ingest();
std::span<const Row> Ipfix();
std::span<const Row> Jsonparser();

}  // namespace tarnisol::plugin::tables
