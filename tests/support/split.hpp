// Splits test data and oracle output at a separator: every field, empty ones
// included, so that column positions stay put ("a,,b" gives three).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnisol::testing {

inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

}  // namespace tarnisol::testing
