// Line editing of a configuration file held as lines (the text split at
// "\n"), used to rewrite one value of the [global] section in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::config {

// Both trimmed and lower-cased: true when both are non-empty and the line
// begins with the name (a longer key that begins with it matches too).
bool lineParameter(std::string_view line, std::string_view name);

struct LineBoundary {
  int start = -1;
  int end = -1;
  bool found = false;
};
// The first line that is "[global]" (any case) and the first later line
// beginning with "[" (or the number of lines).
LineBoundary globalLineBoundary(const std::vector<std::string>& lines);
// The first line of the [global] section beginning with the name, or -1.
int argInGlobalLines(const std::vector<std::string>& lines, std::string_view name);
// What precedes the first occurrence of the name (any case); "" when none.
std::string getLeadingString(std::string_view line, std::string_view name);
// From the first occurrence of the marker to the end; "" when none.
std::string getCommentString(std::string_view line, std::string_view marker);
// The line at index rewritten as "%s%s=%s %s" (indentation, name, value,
// comment). ErrInvalidLineLocation for an index outside the lines,
// ErrInvalidUpdateLineParameter when that line is not the name's.
platform::Result<std::vector<std::string>> updateLine(std::vector<std::string> lines, std::string_view name,
                                                       std::string_view value, int index);

}  // namespace tarnisol::config
