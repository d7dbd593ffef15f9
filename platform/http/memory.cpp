// Giving freed memory back to the operating system.
//
// The allocator keeps the memory that finished requests and closed
// connections freed for later use, and can give a page back only when
// nothing on it is in use: after a burst of connections the process would
// stay at its peak size for good. Two things here keep it from that.
//
// - When enough requests ended or connections closed and then none did for
//   a moment (the burst is over: under steady load the memory freed is
//   reused at once, and the allocator's walk would only slow the requests
//   down), a background thread asks the allocator to give back every free
//   page. Each I/O thread first drops the read buffers, header blocks,
//   reading states and answer strings it keeps for reuse and empties its
//   allocator's caches of freed blocks (through the program's
//   AllocatorHooks: the service sets jemalloc's, loadbalancer/allocator.cpp);
//   then the free pages of every arena go back, and those of glibc's
//   allocator (malloc_trim, when a fair amount is free: all blocks without
//   jemalloc, OpenSSL's with it). Nothing here runs on a timer: a process
//   that has nothing to do is not woken.
// - Asio keeps the state of every socket it has registered in a pool of its
//   own, reused by later sockets and never freed. Made one by one on the I/O
//   threads, these small objects would end up scattered among the memory of
//   the requests that ran meanwhile, one on nearly every page, and keep all
//   those pages from ever being given back. The same thread makes them
//   ahead of need instead, in runs, so they sit together: it registers a
//   descriptor that cannot be polled (Asio then allocates a state for it)
//   many times and releases it again, which leaves the states in the pool.
//   Once a burst is over, the states kept for sockets that closed are
//   deleted (socket_states.cpp) and those ahead of need made again.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/internal.hpp"
#include "platform/http/server_conn.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http::detail {

namespace {

// The program's allocator hooks (SetAllocatorHooks). Each is read where a
// release uses it, so hooks set at any time are seen by the next release;
// constant-initialised, so set before any static constructor could run.
struct Hooks {
  std::atomic<void (*)(std::vector<void*>&)> takeThreadCache{nullptr};
  std::atomic<void (*)(const std::vector<void*>&)> freeBlocks{nullptr};
  std::atomic<void (*)()> flushThreadCache{nullptr};
  std::atomic<void (*)()> purge{nullptr};
};
constinit Hooks gHooks;

void FlushThreadCache() {
  if (auto f = gHooks.flushThreadCache.load(std::memory_order_acquire)) f();
}

constexpr std::size_t kReleaseBatch = 128;
// How long no request may end nor connection close before the release.
constexpr std::chrono::milliseconds kQuietBeforeRelease{500};
// How far the time of the last release may lag behind.
constexpr Clock::rep kReleaseTimeStep = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
constexpr std::size_t kMinFreeBytes = 4 << 20;
// Socket states made in one run, and how far ahead of the open sockets.
constexpr std::size_t kSocketRun = 1024;
constexpr std::size_t kSocketsAhead = 1024;

class Keeper {
 public:
  Keeper() {
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::thread([this] { Run(); }).detach();
  }

  // Runs for every request on every I/O thread, so it takes no lock and,
  // under steady load, mostly only reads: the count stops once it reached
  // the batch, and the time moves on in steps of a millisecond.
  void NoteReleased(std::size_t n) {
    const auto now = TurnNow().time_since_epoch().count();
    if (now - lastRelease_.load(std::memory_order_relaxed) >= kReleaseTimeStep) {
      lastRelease_.store(now, std::memory_order_relaxed);
    }
    if (pending_.load(std::memory_order_relaxed) >= kReleaseBatch) return;
    const std::size_t before = pending_.fetch_add(n, std::memory_order_relaxed);
    if (before < kReleaseBatch && before + n >= kReleaseBatch) {
      // Under the lock, so that the thread cannot miss it between its test
      // and its wait.
      std::lock_guard lk(mu_);
      cv_.notify_one();
    }
  }

  void NoteSocket(int delta) {
    std::size_t open = static_cast<std::size_t>(openSockets_.fetch_add(delta) + delta);
    // A closed socket, a client's or a backend's (idle ones close a while
    // after a burst), freed its connection's memory.
    if (delta < 0) NoteReleased(static_cast<std::size_t>(-delta));
    if (delta > 0 && open + kSocketsAhead / 2 > reserved_.load(std::memory_order_relaxed)) {
      std::lock_guard lk(mu_);
      if (!wantSockets_) {
        wantSockets_ = true;
        cv_.notify_one();
      }
    }
  }

 private:
  [[noreturn]] void Run() {
    ReserveSockets();
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_.load(std::memory_order_relaxed) >= kReleaseBatch || wantSockets_; });
      if (wantSockets_) {
        wantSockets_ = false;
        lk.unlock();
        ReserveSockets();
        lk.lock();
        continue;
      }
      // Wait for the burst to end.
      const auto quiet = Clock::time_point(Clock::duration(lastRelease_.load(std::memory_order_relaxed))) +
                         kQuietBeforeRelease;
      if (Clock::now() < quiet) {
        cv_.wait_until(lk, quiet, [&] { return wantSockets_; });
        continue;
      }
      pending_.store(0, std::memory_order_relaxed);
      // Each I/O thread drops the read buffers it keeps for reuse and the
      // socket states that its context keeps for reuse, then empties its
      // allocator cache; the last one to do so wakes this thread.
      flushesLeft_ = IoThreads();
      liveStates_ = 0;
      statesKnown_ = true;
      for (std::size_t i = 0, n = flushesLeft_; i < n; ++i) {
        auto& ctx = IoContextAt(i);
        asio::post(ctx, [this, &ctx] {
          DropCachedReadBlocks();
          DropCachedHeaderBlocks();
          DropCachedReadings();
          DropCachedAnswerStrings();
          TrimSocketStates(ctx, [this](SocketStateCount left) {
            FlushThreadCache();
            std::vector<void*> cached;
            if (auto take = gHooks.takeThreadCache.load(std::memory_order_acquire)) take(cached);
            std::lock_guard g(mu_);
            libcCached_.insert(libcCached_.end(), cached.begin(), cached.end());
            liveStates_ += left.live;
            statesKnown_ = statesKnown_ && left.known;
            if (--flushesLeft_ == 0) cv_.notify_one();
          });
        });
      }
      cv_.wait(lk, [&] { return flushesLeft_ == 0; });
      // The pools hold only the states in use now: make those ahead of
      // need again, together, before the free pages go back.
      if (statesKnown_) reserved_ = liveStates_;
      std::vector<void*> libcCached;
      libcCached.swap(libcCached_);
      lk.unlock();
      if (auto free = gHooks.freeBlocks.load(std::memory_order_acquire); free != nullptr && !libcCached.empty()) {
        free(libcCached);
      }
      ReserveSockets();
      FlushThreadCache();
      if (auto purge = gHooks.purge.load(std::memory_order_acquire)) purge();
      // The C library's allocator: every block without jemalloc, OpenSSL's
      // with it.
      struct mallinfo2 mi = mallinfo2();
      if (mi.fordblks >= kMinFreeBytes) malloc_trim(0);
      lk.lock();
    }
  }

  void ReserveSockets() {
    if (reserveFd_ < 0) return;
    // Each I/O thread's context has its own socket states, and accepted
    // connections go to each in turn: every run puts its share on each.
    const std::size_t n = IoThreads();
    const std::size_t share = std::max<std::size_t>(kSocketRun / n, 1);
    std::vector<asio::posix::stream_descriptor> run;
    run.reserve(share);
    while (static_cast<std::size_t>(openSockets_.load()) + kSocketsAhead > reserved_.load()) {
      for (std::size_t c = 0; c < n; ++c) {
        auto& ctx = IoContextAt(c);
        for (std::size_t i = 0; i < share; ++i) {
          boost::system::error_code ec;
          run.emplace_back(ctx);
          run.back().assign(reserveFd_, ec);
          if (ec) break;
        }
        std::size_t made = 0;
        for (auto& d : run) {
          if (d.is_open()) {
            (void)d.release();
            ++made;
          }
        }
        run.clear();
        reserved_ += made;
        if (made < share) return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<Clock::rep> lastRelease_{0};  // Clock's count
  bool wantSockets_ = false;
  std::size_t flushesLeft_ = 0;
  std::size_t liveStates_ = 0;  // states in use, summed over the contexts
  bool statesKnown_ = false;
  std::vector<void*> libcCached_;  // taken from the I/O threads' glibc caches
  std::atomic<long> openSockets_{0};
  std::atomic<std::size_t> reserved_{0};
  int reserveFd_ = -1;
};

Keeper& TheKeeper() {
  // Never destroyed: its thread runs until the process ends.
  static Keeper* k = new Keeper();
  return *k;
}

}  // namespace

void NoteReleased(std::size_t n) { TheKeeper().NoteReleased(n); }
void NoteSocket(int delta) { TheKeeper().NoteSocket(delta); }

}  // namespace tarnisol::platform::http::detail

namespace tarnisol::platform::http {

void SetAllocatorHooks(const AllocatorHooks& hooks) {
  auto& h = detail::gHooks;
  h.takeThreadCache.store(hooks.takeThreadCache, std::memory_order_release);
  h.freeBlocks.store(hooks.freeBlocks, std::memory_order_release);
  h.flushThreadCache.store(hooks.flushThreadCache, std::memory_order_release);
  h.purge.store(hooks.purge, std::memory_order_release);
}

}  // namespace tarnisol::platform::http
