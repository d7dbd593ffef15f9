/*
 * Calls the operations of the logger that NoLogger returns and expects empty names and no error.
 */
#include "ingest/logger.hpp"

#include <gtest/gtest.h>

namespace tarnisol::ingest {
namespace {

TEST(NoLogger, DropsEverything) {
  auto nl = NoLogger();
  EXPECT_EQ(nl->Appname(), "");
  EXPECT_EQ(nl->Hostname(), "");
  EXPECT_FALSE(nl->Error("e", {log::KV("a", 1)}));
  EXPECT_FALSE(nl->ErrorWithDepth(4, "e"));
  EXPECT_FALSE(nl->Errorf("%d", 1));
  EXPECT_FALSE(nl->ErrorfWithDepth(4, "%d", 1));
  EXPECT_FALSE(nl->Info("i"));
  EXPECT_FALSE(nl->InfoWithDepth(4, "i", {log::KV("b", "x")}));
  EXPECT_FALSE(nl->Infof("%s", "x"));
  EXPECT_FALSE(nl->InfofWithDepth(4, "%s", "x"));
  EXPECT_FALSE(nl->Warn("w"));
  EXPECT_FALSE(nl->WarnWithDepth(4, "w"));
  // With no operands the call still goes through the Logger template, whose array has one spare
  // element so its size is never zero.
  EXPECT_FALSE(nl->Warnf("w"));
  EXPECT_FALSE(nl->WarnfWithDepth(4, "w %v", 2.5));
}

}  // namespace
}  // namespace tarnisol::ingest
