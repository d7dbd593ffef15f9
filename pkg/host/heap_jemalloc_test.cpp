// Built with jemalloc serving the program, as the service is: the report's
// heap figures are jemalloc's, and follow what the program holds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/host/source.hpp"
#include "platform/os/heap.hpp"

namespace tarnisol::host {
namespace {

TEST(HeapWithJemalloc, FiguresFollowTheBlocksHeld) {
  EXPECT_EQ(platform::heap::Read().allocator, "jemalloc");
  constexpr std::size_t kBlocks = 16384, kBlock = 4096, kHeld = kBlocks * kBlock;
  // Blocks this thread freed before and keeps for reuse count as allocated
  // until they go back; the next blocks would be taken from them.
  platform::heap::GiveBackFreed();
  const HeapFigures before = DefaultSource().Heap();
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    blocks.back()[0] = static_cast<char>(i);
  }
  const HeapFigures during = DefaultSource().Heap();
  EXPECT_GE(during.Alloc, before.Alloc + kHeld);
  EXPECT_GE(during.Sys, during.Alloc);
  blocks.clear();
  blocks.shrink_to_fit();
  EXPECT_LT(DefaultSource().Heap().Alloc, before.Alloc + kHeld / 4);
}

}  // namespace
}  // namespace tarnisol::host
