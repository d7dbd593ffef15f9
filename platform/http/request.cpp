// What a request says of itself beyond its fields.
#include <string>

#include "platform/http/http.hpp"

namespace tarnisol::platform::http {

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(protoMajor) + "." + std::to_string(protoMinor);
}

bool Request::IsUpgrade() const {
  return header.AnyValue("Connection", [](std::string_view v) { return HasToken(v, "upgrade"); });
}

}  // namespace tarnisol::platform::http
