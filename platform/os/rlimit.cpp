/*
 * Reads the descriptor limits, copies the hard value over the soft one and writes both back.
 */
#include "platform/os/rlimit.hpp"

#include <sys/resource.h>

namespace tarnisol::platform {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarnisol::platform
