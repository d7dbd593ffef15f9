#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {
namespace {

// Bounds the wait for the release (which starts half a second after the
// last release noted); a failure, not a timing.
constexpr std::chrono::seconds kReleaseWait{30};

// What the hooks saw. A release runs each I/O thread's part, then the
// release thread's; the marker block comes from the threads' caches.
struct Seen {
  std::size_t taken = 0, flushed = 0;
  bool markerFreed = false;
  std::promise<void> purged;
  bool purgedSet = false;
};
std::mutex gMu;
Seen* gSeen = nullptr;  // under gMu; null once the test is over
int gMarker;

// The release after a burst goes through the hooks that the program set:
// every I/O thread empties its caches into the blocks freed after, then the
// free pages go back.
TEST(AllocatorHooks, TheReleaseAfterABurstCallsThem) {
  Seen seen;
  {
    std::lock_guard g(gMu);
    gSeen = &seen;
  }
  auto done = seen.purged.get_future();
  AllocatorHooks hooks;
  hooks.takeThreadCache = [](std::vector<void*>& out) {
    std::lock_guard g(gMu);
    if (gSeen == nullptr) return;
    ++gSeen->taken;
    out.push_back(&gMarker);
  };
  hooks.freeBlocks = [](const std::vector<void*>& blocks) {
    std::lock_guard g(gMu);
    if (gSeen == nullptr) return;
    for (void* b : blocks) gSeen->markerFreed = gSeen->markerFreed || b == &gMarker;
  };
  hooks.flushThreadCache = [] {
    std::lock_guard g(gMu);
    if (gSeen != nullptr) ++gSeen->flushed;
  };
  hooks.purge = [] {
    std::lock_guard g(gMu);
    if (gSeen == nullptr) return;
    if (!gSeen->purgedSet) gSeen->purged.set_value();
    gSeen->purgedSet = true;
  };
  SetAllocatorHooks(hooks);
  // A burst's worth of ended requests.
  NoteReleased(1024);
  const bool released = done.wait_for(kReleaseWait) == std::future_status::ready;
  SetAllocatorHooks({});
  std::lock_guard g(gMu);
  gSeen = nullptr;
  ASSERT_TRUE(released);
  EXPECT_GE(seen.taken, IoThreads());
  EXPECT_TRUE(seen.markerFreed);
  // Each I/O thread's cache, then the release thread's.
  EXPECT_GE(seen.flushed, IoThreads() + 1);
}

}  // namespace
}  // namespace tarnisol::platform::http::detail
