// The operating-system information line:
//   "OS:\t\tlinux amd64 [<kernel release>] (<platform> <version>)\n"
// It needs no logger; the host debug report writes it as one of its lines.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "pkg/host/host_info.hpp"
#include "pkg/host/source.hpp"
#include "platform/error.hpp"

namespace tarnisol::log {

// Writes the line for the running system. The kernel release is the one read
// when the process started; a failure of the writer is ignored.
void PrintOSInfo(std::ostream& w);

// The same from another source, reading its kernel release now.
void PrintOSInfo(std::ostream& w, const host::Source& src);

// The kernel release in "/proc/sys/kernel/osrelease" without blanks, line
// feeds and carriage returns at either end; empty when it cannot be read.
std::string ReadKernelRelease(const host::Source& src);

// The line for a kernel release and the outcome of the host-information query.
std::string OSInfoLine(std::string_view kernelRelease, const platform::Result<host::HostInfo>& info);

}  // namespace tarnisol::log
