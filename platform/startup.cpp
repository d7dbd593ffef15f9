/*
 * Builds the whole line first, then writes it straight to the standard error descriptor, without
 * stdio.
 */
#include "platform/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnisol::platform {

void StartupStep(std::string_view component) {
  const char* on = std::getenv(kStartupTraceVariable);
  if (on == nullptr || *on == '\0') return;
  std::string line = "startup: ";
  line += component;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line; the loop sends the rest.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarnisol::platform
