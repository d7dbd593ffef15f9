// Plain sockets toward a server on loopback: what a client sends and reads
// byte for byte, with no HTTP library of ours in between.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnisol::testing {

// A TCP connection to 127.0.0.1:port; -1 on failure.
int Dial(int port);
// Sends all of `data`; false when the connection failed.
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes (true) or `limit` passes (false); what came is
// appended to `got`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr);
// Reads until what came (appended to `got`) holds `needle` (true), or the
// peer closes or `limit` passes (false).
bool ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit, std::string& got);
// A plain TCP client: sends `data` in one write, optionally closes at once
// without reading, else reads until the peer closes or `timeout` passes.
std::string RawExchange(int port, const std::string& data, bool closeAfterSend = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// A port that was free a moment ago.
int FreePort();

// One answer read off the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::string Get(std::string_view name) const;
};
// Parses the first answer of `raw` (Content-Length, chunked, or to the end).
RawResponse ParseResponse(const std::string& raw);

// Counts the occurrences of `needle`.
int Count(const std::string& hay, std::string_view needle);

}  // namespace tarnisol::testing
