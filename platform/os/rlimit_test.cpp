#include "platform/os/rlimit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tarnisol::platform {
namespace {

// The soft limit goes up to the hard one; the hard one stays.
TEST(RaiseOpenFileLimit, SoftUpToHard) {
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  // Lowered no further than half the hard limit: this process's other
  // threads keep room for their descriptors meanwhile.
  if (orig.rlim_max / 2 < 256) GTEST_SKIP() << "hard limit " << orig.rlim_max;
  for (rlim_t soft : {orig.rlim_max / 2, orig.rlim_max}) {
    SCOPED_TRACE(soft);
    rlimit lowered{soft, orig.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RaiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, orig.rlim_max);
    EXPECT_EQ(now.rlim_max, orig.rlim_max);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &orig), 0);
}

}  // namespace
}  // namespace tarnisol::platform
