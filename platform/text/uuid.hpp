// UUIDs in the 36-character text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::platform {

class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& b) : b_(b) {}

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case), also with "urn:uuid:"
  // or braces; failures as "invalid UUID length: %d" / "invalid UUID format".
  static Result<UUID> Parse(std::string_view s);
  // A random (version 4) UUID from the cryptographic source.
  static UUID New();

  std::string String() const;  // lower case, 36 characters
  bool IsNil() const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  auto operator<=>(const UUID&) const = default;

  static constexpr std::string_view kTypeName = "uuid.UUID";

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace tarnisol::platform
