/*
 * Finds a parameter's line within the [global] section of a split file and rebuilds that one line
 * around a new value. globalLineBoundary sets the range, argInGlobalLines searches it, and the
 * index found goes to updateLine, which checks it again. No state is kept between calls, so an
 * index holds only while the lines stay as they were.
 */
#include "ingest/config/lines.hpp"

#include "ingest/config/config.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::config {

namespace strings = platform::strings;

bool lineParameter(std::string_view line, std::string_view name) {
  std::string l = strings::ToLower(strings::TrimSpace(line));
  std::string n = strings::ToLower(strings::TrimSpace(name));
  return !l.empty() && !n.empty() && l.starts_with(n);
}

LineBoundary globalLineBoundary(const std::vector<std::string>& lines) {
  LineBoundary b;
  const int n = static_cast<int>(lines.size());
  for (int i = 0; i < n; i++) {
    if (lineParameter(lines[i], "[global]")) {
      b.start = i;
      b.found = true;
      break;
    }
  }
  if (!b.found) return b;
  // The end is exclusive, and a last section runs to the end of the file: "[global]", "a=1", "[x]"
  // give start 0 and end 2.
  b.end = n;
  for (int i = b.start + 1; i < n; i++) {
    if (lineParameter(lines[i], "[")) {
      b.end = i;
      break;
    }
  }
  return b;
}

int argInGlobalLines(const std::vector<std::string>& lines, std::string_view name) {
  LineBoundary b = globalLineBoundary(lines);
  if (!b.found) return -1;
  for (int i = b.start; i < b.end; i++) {
    if (lineParameter(lines[i], name)) return i;
  }
  return -1;
}

std::string getLeadingString(std::string_view line, std::string_view name) {
  if (name.empty()) return {};
  // Counted in characters, not bytes, because the other case of a letter may take a different
  // number of bytes.
  const std::size_t runes = platform::utf8::RuneCount(name);
  for (std::size_t i = 0; i < line.size();) {
    // The text of the same number of characters starting here.
    std::size_t end = i;
    for (std::size_t k = 0; k < runes && end < line.size(); k++) {
      end += static_cast<std::size_t>(platform::utf8::DecodeRune(line.substr(end)).size);
    }
    if (strings::EqualFold(line.substr(i, end - i), name)) return std::string(line.substr(0, i));
    i += static_cast<std::size_t>(platform::utf8::DecodeRune(line.substr(i)).size);
  }
  return {};
}

std::string getCommentString(std::string_view line, std::string_view marker) {
  auto i = line.find(marker);
  if (i == std::string_view::npos) return {};
  return std::string(line.substr(i));
}

platform::Result<std::vector<std::string>> updateLine(std::vector<std::string> lines, std::string_view name,
                                                       std::string_view value, int index) {
  if (index < 0 || index >= static_cast<int>(lines.size())) return platform::Fail(ErrInvalidLineLocation);
  std::string& line = lines[static_cast<std::size_t>(index)];
  if (!lineParameter(line, name)) return platform::Fail(ErrInvalidUpdateLineParameter);
  // The name is written in the caller's spelling: `  ingester-uuid="a" # id` with the value `"b"`
  // becomes `  Ingester-UUID="b" # id`.
  line = platform::Sprintf("%s%s=%s %s", getLeadingString(line, name), name, value, getCommentString(line, "#"));
  return lines;
}

}  // namespace tarnisol::config
