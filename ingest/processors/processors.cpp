// The component's shared allocator of entry sets and its start-up work.
#include "ingest/processors/processors.hpp"

#include <mutex>

#include "platform/startup.hpp"

namespace tarnisol::processors {

SetAllocator* sharedSetAllocator = nullptr;

SetAllocator::SetAllocator(int64_t allocSize, int64_t reallocSize)
    : set_(static_cast<std::size_t>(allocSize < 0 ? 0 : allocSize)), allocSize_(allocSize), reallocSize_(reallocSize) {}

std::span<entry::Entry*> SetAllocator::Get(std::size_t n) {
  if (n > set_.size()) {
    std::size_t step = reallocSize_ > 0 ? static_cast<std::size_t>(reallocSize_) : 0;
    set_.resize(n + step);
  }
  std::span<entry::Entry*> run(set_.data(), n);
  for (entry::Entry*& slot : run) slot = nullptr;
  return run;
}

SetAllocator* NewSetAllocator() { return new SetAllocator(kSetAllocSize, kSetReallocSize); }

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::StartupStep("processors");
    iseHeaderPattern = mustCompile(kIseHeaderPattern);
    iseMessagePattern = mustCompile(kIseMessagePattern);
    // The corelight unit's package table would be made here; this program
    // does not build it.
    fullIPv4Mask = prefixMask(32, 4);
    fullIPv6Mask = prefixMask(128, 16);
    SetAllocator* a = NewSetAllocator();
    sharedSetAllocator = a;
  });
}

}  // namespace tarnisol::processors
