// The fixed durations of the load balancer. The tick interval and the session
// lifetime come from the configuration; these are their defaults and the
// limits that no setting changes.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/time/time.hpp"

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

// The phases of a client connection in which no request is in progress:
// the TLS handshake from the connection's start, a request head from its
// first byte, and the wait for a request on a kept-alive connection.
inline constexpr platform::Duration kTLSHandshakeTimeout = platform::Duration(std::chrono::seconds(10));
inline constexpr platform::Duration kRequestHeadTimeout = platform::Duration(std::chrono::seconds(60));
inline constexpr platform::Duration kIdleTimeout = platform::Duration(std::chrono::seconds(120));
// The wait for a backend's answer head once the request went out.
inline constexpr platform::Duration kBackendResponseHeadTimeout = platform::Duration(std::chrono::seconds(300));
// The longest wait for the next bytes of a request body: a client that
// stops sending its body holds its connection, the backend's and its
// session's count no longer than this.
inline constexpr platform::Duration kRequestBodyTimeout = platform::Duration(std::chrono::seconds(60));
// The longest wait for room to send more of an answer: a client that stops
// reading its answer holds its connection, the backend's and its session's
// count no longer than this.
inline constexpr platform::Duration kResponseWriteTimeout = platform::Duration(std::chrono::seconds(60));

// A condition that every request meets while it lasts (no backend alive) is
// written at most once per this, with the number of requests it stood for.
inline constexpr platform::Duration kConditionRecordInterval = platform::Duration(std::chrono::seconds(1));

// The most sessions the table holds: some 80 bytes each, about 330 MB in
// all, room for an hour of a large site's new visitors (1,000 a second).
// Clients that never send their cookie back (health checkers, scripts)
// would otherwise fill it at their request rate; when it is full, a new
// session ends an idle one (loadbalancer/session.hpp).
inline constexpr std::size_t kMaxSessions = 4'000'000;

// The durations that the web server, its endpoints and its sessions wait by,
// in one record that tests scale (down to run fast, or up to ride out a
// loaded machine), and the session table's bound, which tests make small.
// The defaults are the values above. The tick and the session lifetime
// apply when the configuration gives 0 for them. A request in progress (a
// body that keeps coming, a long answer, an event stream) and a hijacked
// connection (a websocket) are never cut by the client-side limits; only a
// body that stops coming is (requestBody), and an answer that the client
// stops reading (responseWrite).
struct timings {
  platform::Duration tick = kDefaultUpdateInterval;
  platform::Duration sessionLifetime = kDefaultSessionTimeout;
  platform::Duration healthTest = kTestTimeout;
  platform::Duration shutdown = kShutdownTimeout;
  platform::Duration tlsHandshake = kTLSHandshakeTimeout;
  platform::Duration requestHead = kRequestHeadTimeout;
  platform::Duration idle = kIdleTimeout;
  platform::Duration backendResponseHead = kBackendResponseHeadTimeout;
  platform::Duration requestBody = kRequestBodyTimeout;
  platform::Duration responseWrite = kResponseWriteTimeout;
  std::size_t maxSessions = kMaxSessions;
};

}  // namespace tarnisol::loadbalancer
