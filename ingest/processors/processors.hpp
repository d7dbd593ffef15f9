// The processors component's package values, made once per process by its
// start-up work: the two compiled header patterns of the Cisco ISE unit, the
// full-length IPv4 and IPv6 prefix masks of the forwarder unit and one shared
// allocator of entry sets. Nothing in this program reads them after start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarnisol::entry {
struct Entry;
}

namespace tarnisol::processors {

// ---- cisco_ise ----

// A syslog header: time stamp (with an optional offset outside `ts`), host,
// category, message id, total, sequence number and body.
inline constexpr std::string_view kIseHeaderPattern =
    R"(^(?P<ts>\S+\s{1,2}\d+\s\d+\:\d+\:\d+)(\s[-+]?\d+:\d+)?\s(?P<host>\S+)\s(?P<cat>\S+)\s(?P<msgid>\d+)\s(?P<total>\d+)\s(?P<seq>\d+)\s(?P<body>.+)$)";
// A message: date and time with optional fraction and offset (both inside
// `ts`), sequence number, code, severity, class up to the first colon, body.
inline constexpr std::string_view kIseMessagePattern =
    R"(^(?P<ts>\d+\-\d+\-\d+\s\d+\:\d+\:\d+(\.\d+)?(\s[-+]?\d+:\d+)?)\s(?P<seq>\d+)\s(?P<ode>\S+)\s(?P<sev>\S+)\s(?P<class>[^\:]+)\:\s(?P<body>.+)$)";

// Null until start-up; then compiled, shared and never released.
extern const re2::RE2* iseHeaderPattern;
extern const re2::RE2* iseMessagePattern;

// Compiles a pattern (leftmost-first, greedy, UTF-8) or stops the process:
// the engine's message on standard error and exit code 2.
const re2::RE2* mustCompile(std::string_view pattern);

// ---- forwarder ----

// A mask of `ones` leading one bits over `width` bytes, byte by byte from the
// first: FF while 8 or more bits are left, then the top bits only (0 gives
// 00, 1 gives 80, 7 gives FE), then 00. Length and capacity are `width`.
std::vector<uint8_t> prefixMask(int ones, std::size_t width);

// Empty until start-up; then 4 and 16 bytes of FF.
extern std::vector<uint8_t> fullIPv4Mask;
extern std::vector<uint8_t> fullIPv6Mask;

// ---- processors ----

// A shared scratch set of entry slots. It embeds a mutex whose operations are
// its own; the holder of the lock may take runs of empty slots with Get and
// use them until it calls Get again or unlocks.
class SetAllocator {
 public:
  SetAllocator(int64_t allocSize, int64_t reallocSize);

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // With the lock held: the first n slots of the set, all empty. A set
  // shorter than n grows to n plus reallocSize slots first.
  std::span<entry::Entry*> Get(std::size_t n);

  std::span<entry::Entry* const> set() const { return set_; }
  int64_t allocSize() const { return allocSize_; }
  int64_t reallocSize() const { return reallocSize_; }

 private:
  std::mutex mu_;
  std::vector<entry::Entry*> set_;
  int64_t allocSize_;
  int64_t reallocSize_;
};

inline constexpr int64_t kSetAllocSize = 1024;
inline constexpr int64_t kSetReallocSize = 16;

// A new allocator: a set of kSetAllocSize empty slots, unlocked.
SetAllocator* NewSetAllocator();

// Null until start-up; then the process's allocator, never released.
extern SetAllocator* sharedSetAllocator;

// The component's start-up work, once per process: the two patterns, the
// two masks, then the allocator (stored last, so the value only ever refers
// to a complete allocator).
void Startup();

}  // namespace tarnisol::processors
