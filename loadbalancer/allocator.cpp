// The service's memory allocators: jemalloc, linked into the program (see
// CMakeLists.txt), with these settings read when it starts, and the C
// library's own allocator for OpenSSL.
//
// - Two arenas: every arena keeps free memory of its own, and pages that a
//   live block pins; the I/O threads' caches keep them off the arenas'
//   locks.
// - Under load, pages freed and not reused go back to the system within
//   about five seconds (dirty decay), without a second, lazy stage (muzzy
//   decay 0). After a burst of closed connections the server asks for every
//   free page back at once (platform/http/memory.cpp).
// - No background thread: a process with nothing to do is not woken.
// - Room for 256 to 512 freed blocks of each small size in an I/O thread's
//   cache (20 to 200 by default). A request in flight holds some twenty
//   blocks (coroutine frames, header blocks, buffers) of a dozen sizes;
//   with tens of requests in flight the smaller caches filled and emptied
//   over and over, each time through the arena's lock (some 2,000 of a
//   request's 31,000 instructions at 50 connections). What a cache holds is
//   what the last peak of requests freed; the release after a burst
//   flushes it.
// - Blocks of 4, 8 and 12 KiB (read buffers) carved from runs of 64 KiB (48
//   for the 12 KiB ones) rather than one run each. The allocator keeps a
//   record of every run it has carved, for good.
// - OpenSSL's blocks (a TLS connection's handshake buffers and state, some
//   40 KiB while the handshake lasts) come from the C library's allocator
//   instead: jemalloc's records of the runs and extents alive at a peak of
//   handshakes (one for each 24 KiB buffer among them) stay with the
//   process for good, some 0.7 KiB per handshake, where the C library keeps
//   its block headers inline and gives back the free pages of a burst when
//   asked (malloc_trim, memory.cpp). Nothing outside OpenSSL frees its
//   blocks: it allocates and frees them through these functions only.
// - The C library keeps up to seven freed blocks of each small size per
//   thread, each on a page of its own after a burst; those pages could not
//   go back (1.5 MB per I/O thread after 10,000 handshakes). At the release
//   each I/O thread that has used it since the last one takes them out of
//   its cache (TakeLibcCache), and a thread made for the purpose frees them
//   and ends, which gives its own cache back to the allocator
//   (FreeLibcBlocks).
// - OpenSSL takes a record buffer (some 16 KiB) to read a record and another
//   to write one, and gives each back once its record is done, so that an
//   idle connection holds none (SSL_MODE_RELEASE_BUFFERS): two large blocks
//   taken and given back for every request, each a walk through the C
//   library's bins and a merge with the top of its heap. Each thread keeps
//   the last few it freed for the next records instead (RecordCache); the
//   release empties these caches with the others.
//
// MALLOC_CONF in the environment still overrides these, for measurements.
#include "loadbalancer/allocator.hpp"

#include <dlfcn.h>
#include <jemalloc/jemalloc.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf =
    "narenas:2,dirty_decay_ms:5000,muzzy_decay_ms:0,background_thread:false,"
    "slab_sizes:4096-4096:16|8192-8192:16|12288-12288:12,"
    "tcache_nslots_small_min:256,tcache_nslots_small_max:512,lg_tcache_nslots_mul:3";

// The C library's allocator under its own names (exported by glibc).
void* __libc_malloc(std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);
}

namespace {

// Buffers that OpenSSL grows (a handshake's message buffer, 21 KiB of which
// it writes 16), from this size on, start on a page: the pages it never
// writes then stay out of memory, one a handshake, as they would not if the
// next block began on them. Such a buffer is made by a reallocation of
// nothing; the record buffers (17 KiB, taken and given back for every
// record) come from plain allocations and stay packed, without the cost of
// an aligned one.
constexpr std::size_t kPageAlignedFrom = 16 << 10;
constexpr std::size_t kPage = 4096;

// Whether this thread has allocated or freed OpenSSL's blocks since its
// cache was last emptied: only then can the cache hold any.
thread_local bool usedLibc = false;

// Record buffers: OpenSSL asks for 16,712 bytes to read and 16,584 to write
// (its sizes for TLS without compression). Any request from kRecordFrom to
// kRecordBlock bytes gets a block of kRecordBlock, and a block whose usable
// size shows it was made so is kept on free, up to kCachedRecords a thread:
// one at a time for each direction is the steady state of a thread, however
// many connections it serves.
constexpr std::size_t kRecordFrom = 16 << 10;
constexpr std::size_t kRecordBlock = 17 << 10;
constexpr std::size_t kCachedRecords = 4;

// The C library's malloc_usable_size (jemalloc's takes the name), found as
// the program starts; without it no record block is kept.
using UsableSizeFn = std::size_t (*)(void*);
UsableSizeFn libcUsableSize = nullptr;

bool IsRecordBlock(void* p) {
  // The C library rounds a block up to a multiple of 16 bytes.
  std::size_t usable = libcUsableSize(p);
  return usable >= kRecordBlock && usable < kRecordBlock + 16;
}

// Trivially destructible, so that it can still be used while the thread
// ends; Releaser frees its blocks at that point and closes it.
struct RecordCache {
  void* blocks[kCachedRecords];
  std::size_t n;
  bool registered;  // Releaser made for this thread
  bool closed;      // the thread is ending: nothing more is kept
};
thread_local RecordCache tRecords{};

struct Releaser {
  ~Releaser() {
    for (std::size_t i = 0; i < tRecords.n; ++i) __libc_free(tRecords.blocks[i]);
    tRecords.n = 0;
    tRecords.closed = true;
  }
};

bool KeepRecord(void* p) {
  RecordCache& c = tRecords;
  if (c.n == kCachedRecords || c.closed || libcUsableSize == nullptr || !IsRecordBlock(p)) return false;
  if (!c.registered) {
    c.registered = true;
    static thread_local Releaser releaser;
    (void)releaser;
  }
  c.blocks[c.n++] = p;
  return true;
}

void* SslMalloc(std::size_t n, const char*, int) {
  usedLibc = true;
  if (n >= kRecordFrom && n <= kRecordBlock) {
    if (tRecords.n > 0) return tRecords.blocks[--tRecords.n];
    return __libc_malloc(kRecordBlock);
  }
  return __libc_malloc(n);
}
void* SslRealloc(void* p, std::size_t n, const char*, int) {
  usedLibc = true;
  if (p == nullptr && n >= kPageAlignedFrom) return __libc_memalign(kPage, n);
  return __libc_realloc(p, n);
}
void SslFree(void* p, const char*, int) {
  // OpenSSL frees many null pointers.
  if (p == nullptr) return;
  usedLibc = true;
  if (KeepRecord(p)) return;
  __libc_free(p);
}

// OpenSSL takes other functions only before its first allocation: this runs
// ahead of the program's other static initialisers (and so of main).
__attribute__((constructor(101))) void RouteOpenSslAllocations() {
  libcUsableSize = reinterpret_cast<UsableSizeFn>(dlvsym(RTLD_NEXT, "malloc_usable_size", "GLIBC_2.2.5"));
  (void)CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree);
}

// glibc's per-thread cache: 64 sizes of block, 24 to 1,032 bytes asked for,
// seven blocks each (its defaults).
constexpr std::size_t kLibcCacheSizes = 64;
constexpr std::size_t kLibcCacheCount = 7;

// The hooks of the release after a burst (platform/http/memory.cpp).

void TakeLibcCache(std::vector<void*>& out) {
  if (!usedLibc) return;
  usedLibc = false;
  for (std::size_t i = 0; i < tRecords.n; ++i) out.push_back(tRecords.blocks[i]);
  tRecords.n = 0;
  for (std::size_t i = 0; i < kLibcCacheSizes; ++i) {
    for (std::size_t k = 0; k < kLibcCacheCount; ++k) {
      if (void* p = __libc_malloc(24 + 16 * i)) out.push_back(p);
    }
  }
}

void FreeLibcBlocks(const std::vector<void*>& blocks) {
  auto freeAll = [&blocks] {
    for (void* p : blocks) __libc_free(p);
  };
  try {
    std::thread(freeAll).join();
  } catch (const std::system_error&) {
    freeAll();  // no thread to spare: they stay in this thread's cache
  }
}

void FlushJemallocCache() { (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

// 4096 stands for every arena.
void PurgeJemallocArenas() { (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0); }

}  // namespace

namespace tarnisol::loadbalancer {

platform::http::AllocatorHooks ServiceAllocatorHooks() {
  platform::http::AllocatorHooks h;
  h.takeThreadCache = TakeLibcCache;
  h.freeBlocks = FreeLibcBlocks;
  h.flushThreadCache = FlushJemallocCache;
  h.purge = PurgeJemallocArenas;
  return h;
}

}  // namespace tarnisol::loadbalancer
