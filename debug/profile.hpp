// CPU and heap profiles of this process in the pprof format.
//
// The CPU profile samples the running threads' stacks 100 times per second
// of CPU time (the process's profiling timer and its signal) and writes the
// profile when it is stopped. One CPU profile can run at a time.
//
// The heap profile shows what the allocators that serve the process say of
// themselves (platform/os/heap.hpp): the bytes allocated through jemalloc or a
// sanitizer's allocator, and those in use in the C library's arenas and
// separately mapped chunks (all of them without another allocator), as
// samples. No call sites are recorded, so the profile has none; its comments
// carry the allocators' other figures and the process's memory lines.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::debug {

// Starts sampling; the profile goes to `fd` when StopCPUProfile is called.
// Fails with "cpu profiling already in use" while a profile runs (ours, or
// another user of the process's profiling timer).
platform::Error StartCPUProfile(int fd);
// Stops sampling and writes the profile; nothing when none runs.
void StopCPUProfile();

// Writes the heap profile to `fd`.
platform::Error WriteHeapProfile(int fd);

// Writes all of `data` to `fd`; false on a failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace tarnisol::debug
