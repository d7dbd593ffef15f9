// The fixed durations of the load balancer. The tick interval and the session
// lifetime come from the configuration; these are their defaults and the
// limits that no setting changes.
#pragma once

#include <chrono>

#include "platform/time.hpp"

namespace tarnisol::loadbalancer {

// Period of the web server's periodic routine when the setting is 0.
inline constexpr platform::Duration kDefaultUpdateInterval = platform::Duration(std::chrono::seconds(30));
// Session lifetime when the setting is 0.
inline constexpr platform::Duration kDefaultSessionTimeout = platform::Duration(std::chrono::minutes(60));
// Whole limit of one health test request.
inline constexpr platform::Duration kTestTimeout = platform::Duration(std::chrono::milliseconds(500));
// Graceful shutdown of the front server (and the redirector).
inline constexpr platform::Duration kShutdownTimeout = platform::Duration(std::chrono::seconds(1));
// Read, read-header, write and idle limits of the redirector.
inline constexpr platform::Duration kRedirectorTimeout = platform::Duration(std::chrono::milliseconds(50));
// Limit of one datastore call.
inline constexpr platform::Duration kRPCTimeout = platform::Duration(std::chrono::seconds(5));

}  // namespace tarnisol::loadbalancer
