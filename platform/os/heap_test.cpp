#include "platform/os/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tarnisol::platform::heap {
namespace {

#ifndef TARNISOL_HEAP_ALLOCATOR
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNISOL_HEAP_ALLOCATOR "sanitizer"
#else
#define TARNISOL_HEAP_ALLOCATOR "C library"
#endif
#endif

// The figures follow what the program holds: up by (at least) the bytes of
// 16,384 blocks of 4 KiB while they live, and back down once they are freed,
// in the allocator that serves this program.
TEST(Heap, AllocatedFollowsTheBlocksHeld) {
  constexpr std::size_t kBlocks = 16384, kBlock = 4096, kHeld = kBlocks * kBlock;
  // Blocks this thread freed before and keeps for reuse count as allocated
  // until they go back; the next blocks would be taken from them.
  GiveBackFreed();
  const Figures before = Read();
  EXPECT_EQ(before.allocator, TARNISOL_HEAP_ALLOCATOR);
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    blocks.back()[0] = static_cast<char>(i);
  }
  const Figures during = Read();
  EXPECT_GE(during.totalAllocated(), before.totalAllocated() + kHeld);
  EXPECT_GE(during.totalObtained(), during.totalAllocated());
  blocks.clear();
  blocks.shrink_to_fit();
  const Figures after = Read();
  EXPECT_LT(after.totalAllocated(), before.totalAllocated() + kHeld / 4);
}

}  // namespace
}  // namespace tarnisol::platform::heap
