// The service's memory allocator: jemalloc, linked into the program (see
// CMakeLists.txt), with these settings read when it starts.
//
// - Few arenas: every arena keeps free memory of its own and pages that
//   one live block pins; the I/O threads share two, their per-thread caches
//   keep them off the arenas' locks.
// - Free pages go back to the system after a while under load (dirty
//   decay), at once when they would only be kept for later reuse (no muzzy
//   stage); after a burst of closed connections the server asks for every
//   free page back at once (platform/http/memory.cpp).
// - No background thread: a process with nothing to do is not woken.
//
// MALLOC_CONF in the environment still overrides these, for measurements.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for.
const char* malloc_conf = "narenas:2,dirty_decay_ms:5000,muzzy_decay_ms:0,background_thread:false";
}
