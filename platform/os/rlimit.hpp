// Process resource limits.
#pragma once

namespace tarnisol::platform {

// Raises the soft limit on open files to the hard limit, as Go programs do
// at start: the soft limit that systemd and most shells give (1024) is far
// below what a server with many connections needs, and the hard limit is
// what the administrator allows. A failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace tarnisol::platform
