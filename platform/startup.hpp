// A trace of the components' start-up work. Each component calls StartupStep
// once, when its start-up work runs; with the environment variable
// TARNISOL_STARTUP_TRACE set to a non-empty text, each call writes the line
// "startup: <component>" to standard error, so the order the process ran them
// in can be seen from outside.
#pragma once

#include <string_view>

namespace tarnisol::platform {

inline constexpr const char* kStartupTraceVariable = "TARNISOL_STARTUP_TRACE";

void StartupStep(std::string_view component);

}  // namespace tarnisol::platform
