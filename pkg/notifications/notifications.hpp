// Notification id sets shared with the deployment's web interface. Each set
// answers membership only; they are built once, on first use.
#pragma once

#include <cstdint>

namespace tarnisol::notifications {

// {0x6EED0000, 0x6EED0042, 0x6A000001, 0x6D000006}.
bool InIdSet32(uint32_t id);
// {0xF439, 0xFF70, 0x4401, 0xFF40, 0xFF50, 0xFF20}.
bool InIdSetA16(uint16_t id);
// {0x0900, 0x0A00, 0x0800, 0x0B00}.
bool InIdSetB16(uint16_t id);

}  // namespace tarnisol::notifications
