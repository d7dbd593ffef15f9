#pragma once

// Standard Base64 (the alphabet with '+' and '/', '=' padding), for JSON byte
// lists, the plugin standard library and HTTP Basic credentials.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::platform {

// Appends the encoding of `b`, unquoted.
void AppendBase64(std::string& out, std::span<const uint8_t> b);
std::string EncodeBase64(std::span<const uint8_t> b);
// Line feeds and carriage returns are skipped.
// Fails with "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s);

}  // namespace tarnisol::platform
