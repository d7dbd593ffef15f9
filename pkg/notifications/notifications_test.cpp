/*
 * Checks every member of the three sets, then a few ids that must be refused, zero among them.
 */
#include "pkg/notifications/notifications.hpp"

#include <gtest/gtest.h>

namespace tarnisol::notifications {
namespace {

TEST(Notifications, MembershipOfTheThreeSets) {
  for (uint32_t id : {0x6EED0000u, 0x6EED0042u, 0x6A000001u, 0x6D000006u}) EXPECT_TRUE(InIdSet32(id)) << id;
  for (uint32_t id : {0u, 0x6EED0001u, 0x6D000007u}) EXPECT_FALSE(InIdSet32(id)) << id;
  for (uint16_t id : {0xF439, 0xFF70, 0x4401, 0xFF40, 0xFF50, 0xFF20}) EXPECT_TRUE(InIdSetA16(id)) << id;
  // 0x0900 belongs to the B set, so this also shows that the two 16-bit sets stay separate.
  for (uint16_t id : {0x0900, 0xFF30, 0}) EXPECT_FALSE(InIdSetA16(id)) << id;
  for (uint16_t id : {0x0900, 0x0A00, 0x0800, 0x0B00}) EXPECT_TRUE(InIdSetB16(id)) << id;
  for (uint16_t id : {0x0C00, 0xF439}) EXPECT_FALSE(InIdSetB16(id)) << id;
}

}  // namespace
}  // namespace tarnisol::notifications
