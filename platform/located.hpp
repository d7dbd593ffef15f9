// A text (a message, a format) together with the source location of the
// call that gave it: the conversion from the text, written as a parameter
// type, captures the caller's location.
//
//   void Info(LocatedText msg);   // Info("ready") records this line
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace tarnisol::platform {

struct LocatedText {
  std::string_view text;
  std::source_location loc;
  LocatedText(const char* s, std::source_location l = std::source_location::current()) noexcept  // NOLINT
      : text(s), loc(l) {}
  LocatedText(std::string_view s, std::source_location l = std::source_location::current()) noexcept  // NOLINT
      : text(s), loc(l) {}
  LocatedText(const std::string& s, std::source_location l = std::source_location::current()) noexcept  // NOLINT
      : text(s), loc(l) {}
};

}  // namespace tarnisol::platform
