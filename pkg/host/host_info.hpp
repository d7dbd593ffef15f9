// Host information: the platform (distribution) name, family and version and
// the virtualization system and role the host runs under.
#pragma once

#include <string>

#include "pkg/host/source.hpp"
#include "platform/error.hpp"

namespace tarnisol::host {

struct HostInfo {
  std::string Platform;         // "debian", "ubuntu", "alpine", ... ("" when unknown)
  std::string PlatformFamily;   // "debian", "rhel", ... ("" when unknown)
  std::string PlatformVersion;  // "12.11", "22.04", ... ("" when unknown)
  std::string VirtualizationSystem;  // "docker", "kvm", ... or ""
  std::string VirtualizationRole;    // "guest", "host" or ""
};

// Reads the host information. A release file that is missing leaves the
// platform fields empty; one that exists but cannot be read is a failure.
// The virtualization probes never fail: nothing recognised leaves them empty.
platform::Result<HostInfo> GetHostInfo(const Source& src = DefaultSource());

}  // namespace tarnisol::host
