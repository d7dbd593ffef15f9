// What the memory allocators that serve this process say of its heap: the
// service's jemalloc (loadbalancer/allocator.cpp), a sanitizer's allocator,
// or the C library's, whichever the program is linked with; and the C
// library's own figures beside another one (the service hands OpenSSL's
// blocks to it).
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnisol::platform::heap {

// The C library's allocator (its mallinfo2 figures).
struct LibcFigures {
  uint64_t arena = 0;     // bytes of its arenas
  uint64_t inUse = 0;     // bytes in live blocks of the arenas
  uint64_t free = 0;      // free bytes in the arenas
  uint64_t freeChunks = 0;
  uint64_t topFree = 0;   // free bytes at the top, releasable
  uint64_t mappedChunks = 0;
  uint64_t mapped = 0;    // bytes in live blocks mapped on their own

  uint64_t allocated() const { return inUse + mapped; }
  uint64_t obtained() const { return arena + mapped; }
};

struct Figures {
  // "jemalloc", "sanitizer" or "C library".
  std::string_view allocator;
  // Bytes in the blocks the program holds.
  uint64_t allocated = 0;
  // Bytes the allocator holds from the operating system for them, its own
  // records included.
  uint64_t obtained = 0;
  // jemalloc's further figures (its stats.*): pages of live blocks, pages in
  // memory, its records, address space kept without memory.
  uint64_t active = 0, resident = 0, metadata = 0, retained = 0;
  // The C library's allocator: the whole heap when it is the allocator,
  // else what still goes to it (with jemalloc: OpenSSL's blocks).
  LibcFigures libc;

  // Everything the program holds, in either allocator.
  uint64_t totalAllocated() const { return allocated + (allocator == kLibc ? 0 : libc.allocated()); }
  uint64_t totalObtained() const { return obtained + (allocator == kLibc ? 0 : libc.obtained()); }

  static constexpr std::string_view kLibc = "C library";
};

// Reads the figures now (jemalloc's are refreshed first).
Figures Read();

// Gives the blocks that the calling thread keeps for reuse back to the
// allocator, and the free pages of every arena to the system: what Read
// then says is what the program holds.
void GiveBackFreed();

}  // namespace tarnisol::platform::heap
