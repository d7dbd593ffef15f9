// The service's allocators (allocator.cpp, linked only where no sanitizer
// brings its own: TARNISOL_SERVICE_ALLOCATOR is defined then).
#pragma once

#include "platform/http/http.hpp"

namespace tarnisol::loadbalancer {

// jemalloc's and the C library's caches and pages, for the HTTP layer's
// release of freed memory after a burst (platform::http::SetAllocatorHooks).
platform::http::AllocatorHooks ServiceAllocatorHooks();

}  // namespace tarnisol::loadbalancer
