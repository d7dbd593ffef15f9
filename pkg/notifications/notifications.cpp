/*
 * Each lookup reads a function-local static set whose initialisation the language makes
 * thread-safe and which is not changed afterwards, so concurrent callers need no lock.
 */
#include "pkg/notifications/notifications.hpp"

#include <unordered_set>

namespace tarnisol::notifications {

bool InIdSet32(uint32_t id) {
  static const std::unordered_set<uint32_t> s = {0x6EED0000, 0x6EED0042, 0x6A000001, 0x6D000006};
  return s.contains(id);
}

bool InIdSetA16(uint16_t id) {
  static const std::unordered_set<uint16_t> s = {0xF439, 0xFF70, 0x4401, 0xFF40, 0xFF50, 0xFF20};
  return s.contains(id);
}

bool InIdSetB16(uint16_t id) {
  static const std::unordered_set<uint16_t> s = {0x0900, 0x0A00, 0x0800, 0x0B00};
  return s.contains(id);
}

}  // namespace tarnisol::notifications
