#include "ingesters/utils/caps/caps.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarnisol::caps {

platform::Result<uint64_t> GetCaps() {
  if (::getuid() == 0 || ::geteuid() == 0) return ~uint64_t{0};
  // Version 3 of the interface: two 32-bit data words per set; pid 0 is the
  // calling process.
  struct __user_cap_header_struct hdr{};
  hdr.version = 0x20080522;
  hdr.pid = 0;
  struct __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) {
    return platform::Fail(platform::SysErr("", "", errno));
  }
  return static_cast<uint64_t>(data[0].effective) | (static_cast<uint64_t>(data[1].effective) << 32);
}

bool Has(uint64_t capability) {
  if (capability >= 64) return false;
  auto mask = GetCaps();
  return mask && ((*mask >> capability) & 1) != 0;
}

}  // namespace tarnisol::caps
