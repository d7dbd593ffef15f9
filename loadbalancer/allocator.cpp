// The service's memory allocator: jemalloc, linked into the program (see
// CMakeLists.txt), with these settings read when it starts.
//
// - Two arenas: every arena keeps free memory of its own, and pages that a
//   live block pins; the I/O threads' caches keep them off the arenas'
//   locks.
// - Under load, pages freed and not reused go back to the system within
//   about five seconds (dirty decay), without a second, lazy stage (muzzy
//   decay 0). After a burst of closed connections the server asks for every
//   free page back at once (platform/http/memory.cpp).
// - No background thread: a process with nothing to do is not woken.
// - Blocks of 4, 8 and 12 KiB (TLS handshake buffers, read buffers) carved
//   from runs of 64 KiB (48 for the 12 KiB ones) rather than one run each. The allocator keeps a
//   record of every run it has carved, for good: with one run per block,
//   10,000 TLS handshakes at once left some 4 MB of records behind them.
//
// MALLOC_CONF in the environment still overrides these, for measurements.
extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf =
    "narenas:2,dirty_decay_ms:5000,muzzy_decay_ms:0,background_thread:false,"
    "slab_sizes:4096-4096:16|8192-8192:16|12288-12288:12";
}
