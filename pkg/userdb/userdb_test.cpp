/*
 * Checks that both error names share one identity, while a new error with the same text stays
 * different.
 */
#include "pkg/userdb/userdb.hpp"

#include <gtest/gtest.h>

namespace tarnisol::userdb {
namespace {

TEST(UserDB, BothNamesHoldOneIdentity) {
  EXPECT_EQ(ErrNoRecord.Message(), "No record");
  EXPECT_EQ(ErrNotFound, ErrNoRecord);
  EXPECT_TRUE(platform::Is(ErrNotFound, ErrNoRecord));
  EXPECT_NE(platform::NewError("No record"), ErrNoRecord);
}

}  // namespace
}  // namespace tarnisol::userdb
