/*
 * Checks GetCaps and Has as root and, in a forked child, as an ordinary user whose effective set
 * is changed step by step. SetEffective makes each change and StatusCapEff gives the kernel's own
 * account to compare with. The tests skip themselves without root.
 */
#include "ingesters/utils/caps/caps.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tarnisol::caps {
namespace {

// The effective set as the kernel shows it in /proc/self/status.
uint64_t StatusCapEff() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The seven characters of the label are cut off; stoull skips the white space before the hex
    // digits.
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~uint64_t{0} - 1;  // never a valid answer here
}

bool SetEffective(uint64_t mask) {
  struct __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2]{};
  // Reading first keeps the permitted and inheritable sets as they are when the structure is
  // written back. The kernel refuses effective bits that are not permitted.
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective = static_cast<uint32_t>(mask);
  data[1].effective = static_cast<uint32_t>(mask >> 32);
  return syscall(SYS_capset, &hdr, data) == 0;
}

TEST(Caps, RootHoldsEverythingBelow64) {
  if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "needs root";
  auto m = GetCaps();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ~uint64_t{0});
  EXPECT_TRUE(Has(NET_BIND_SERVICE));
  EXPECT_TRUE(Has(0));
  EXPECT_TRUE(Has(63));
  EXPECT_FALSE(Has(64));
  EXPECT_FALSE(Has(~uint64_t{0}));
}

// An unprivileged child that keeps its permitted set across the change of
// user, then raises and drops capability 10 in its effective set.
TEST(Caps, UnprivilegedFollowsEffectiveSet) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without this the change of user would clear the permitted set, and raising capability 10
    // later would fail.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(10);
    // The group goes first: leaving user 0 clears the effective set, and with it the right to
    // change groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(11);
    if (!SetEffective(0)) _exit(12);
    auto none = GetCaps();
    if (!none || *none != StatusCapEff() || *none != 0) _exit(13);
    if (Has(NET_BIND_SERVICE)) _exit(14);
    if (!SetEffective(uint64_t{1} << NET_BIND_SERVICE)) _exit(15);
    auto one = GetCaps();
    if (!one || *one != StatusCapEff() || *one != (uint64_t{1} << NET_BIND_SERVICE)) _exit(16);
    if (!Has(NET_BIND_SERVICE) || Has(0) || Has(64)) _exit(17);
    // The child reports by exit code, one per step, and leaves without running the test
    // framework's own shutdown.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step " << WEXITSTATUS(status) << " failed";
}

}  // namespace
}  // namespace tarnisol::caps
