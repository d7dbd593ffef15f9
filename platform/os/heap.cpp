#include "platform/os/heap.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control call, when the program is linked with it.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
// A sanitizer's allocator, when the program is built with one.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" std::size_t __sanitizer_get_heap_size() __attribute__((weak));

namespace tarnisol::platform::heap {

namespace {

uint64_t jeStat(const char* name) {
  std::size_t v = 0, len = sizeof v;
  if (mallctl(name, &v, &len, nullptr, 0) != 0) return 0;
  return v;
}

LibcFigures libcFigures() {
  const struct mallinfo2 mi = ::mallinfo2();
  LibcFigures f;
  f.arena = mi.arena;
  f.inUse = mi.uordblks;
  f.free = mi.fordblks;
  f.freeChunks = mi.ordblks;
  f.topFree = mi.keepcost;
  f.mappedChunks = mi.hblks;
  f.mapped = mi.hblkhd;
  return f;
}

}  // namespace

Figures Read() {
  Figures f;
  if (mallctl != nullptr) {
    // The statistics are a snapshot that a write of the epoch renews.
    uint64_t epoch = 1;
    std::size_t len = sizeof epoch;
    (void)mallctl("epoch", &epoch, &len, &epoch, len);
    f.allocator = "jemalloc";
    f.allocated = jeStat("stats.allocated");
    f.active = jeStat("stats.active");
    f.resident = jeStat("stats.resident");
    f.metadata = jeStat("stats.metadata");
    f.retained = jeStat("stats.retained");
    f.obtained = jeStat("stats.mapped") + f.metadata;
    f.libc = libcFigures();
  } else if (__sanitizer_get_current_allocated_bytes != nullptr) {
    // Its mallinfo2 says nothing.
    f.allocator = "sanitizer";
    f.allocated = __sanitizer_get_current_allocated_bytes();
    f.obtained = __sanitizer_get_heap_size != nullptr ? __sanitizer_get_heap_size() : 0;
  } else {
    f.allocator = Figures::kLibc;
    f.libc = libcFigures();
    f.allocated = f.libc.allocated();
    f.obtained = f.libc.obtained();
  }
  return f;
}

void GiveBackFreed() {
  if (mallctl != nullptr) {
    (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    // 4096 stands for every arena.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  }
  ::malloc_trim(0);
}

}  // namespace tarnisol::platform::heap
