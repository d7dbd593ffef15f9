/*
 * The SIGPROF handler copies raw stacks into a fixed buffer without locking, and stopping turns
 * them into a pprof profile; names are looked up only then, since that allocates. StartCPUProfile
 * maps the buffer, sets g_active and arms the timer. StopCPUProfile goes the other way: timer,
 * flag, wait for running handlers, and only then read and unmap the buffer. g_mu keeps the two
 * apart, while the handler relies on atomics alone. WriteHeapProfile shares just the builder and
 * small helpers with that path and uses none of its state.
 */
#include "debug/profile.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "debug/pprof.hpp"
#include "debug/stacks.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/heap.hpp"

namespace tarnisol::debug {

namespace {

constexpr int kHz = 100;
// 10,000,000 ns, so a recorded sample stands for 10 ms of CPU time.
constexpr int64_t kPeriodNanos = 1000000000 / kHz;
// Room for the samples of one profile: records of [depth, pc...] words.
constexpr size_t kBufferWords = size_t{1} << 20;  // 8 MiB

std::mutex g_mu;  // serialises start and stop
std::atomic<bool> g_active{false};
// Handlers between entry and exit. A handler counts itself before it reads g_active, so once the
// flag is false and this is 0, none can still touch g_buf.
std::atomic<int> g_inflight{0};
// First unclaimed word of g_buf. It can run past kBufferWords, because a record claims its words
// before the check that it fits.
std::atomic<size_t> g_next{0};
std::atomic<uint64_t> g_dropped{0};
uintptr_t* g_buf = nullptr;
int g_fd = -1;
std::chrono::system_clock::time_point g_start;
std::once_flag g_installed;

void ProfHandler(int, siginfo_t*, void* uc) {
  // The interrupted code may be about to read errno, so the handler puts it back on exit.
  int saved = errno;
  g_inflight.fetch_add(1);
  if (g_active.load()) {
    uintptr_t pcs[kMaxFrames];
    int depth = internal::BacktraceFromSignal(uc, pcs, kMaxFrames);
    if (depth > 0) {
      size_t need = static_cast<size_t>(depth) + 1;
      // The atomic add gives each handler its own range, so several threads can record at once. A
      // stack of depth 3 claims 4 words: the depth, then the addresses.
      size_t at = g_next.fetch_add(need);
      if (at + need <= kBufferWords) {
        g_buf[at] = static_cast<uintptr_t>(depth);
        std::memcpy(&g_buf[at + 1], pcs, sizeof(uintptr_t) * static_cast<size_t>(depth));
      } else {
        // After the first record that does not fit, g_next lies past the end, so later ones are
        // counted here too.
        g_dropped.fetch_add(1);
      }
    }
  }
  g_inflight.fetch_sub(1);
  errno = saved;
}

// With hz 0 the struct stays zeroed, which disarms the timer; 100 gives 10,000 microseconds for
// both the first expiry and the interval.
void SetTimer(int hz) {
  struct itimerval it{};
  if (hz > 0) {
    it.it_interval.tv_usec = 1000000 / hz;
    it.it_value = it.it_interval;
  }
  ::setitimer(ITIMER_PROF, &it, nullptr);
}

int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string StatusLines() {
  std::ifstream in("/proc/self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("Vm") || line.starts_with("Rss")) {
      if (!out.empty()) out += "; ";
      for (char& c : line) {
        if (c == '\t') c = ' ';
      }
      out += line;
    }
  }
  return out;
}

}  // namespace

// write may take only part of the data, hence the loop. After a failure errno is still that of
// write, which WriteHeapProfile reports.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

platform::Error StartCPUProfile(int fd) {
  static const platform::Error kInUse = platform::NewError("cpu profiling already in use");
  std::lock_guard lock(g_mu);
  if (g_active.load()) return kInUse;
  struct itimerval cur{};
  ::getitimer(ITIMER_PROF, &cur);
  // Time left on the timer means that someone else armed it, and setting it here would replace
  // theirs.
  if (cur.it_value.tv_sec != 0 || cur.it_value.tv_usec != 0) return kInUse;
  PrepareStackCapture();  // loads the unwinder outside the handler
  std::call_once(g_installed, [] {
    // Installed for good: a profiling signal still on its way after a stop
    // must not end the process.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = ProfHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPROF, &sa, nullptr);
  });
  // Anonymous memory starts zeroed, and StopCPUProfile relies on it: a record claimed but not
  // written reads as depth 0.
  void* mem = ::mmap(nullptr, kBufferWords * sizeof(uintptr_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (mem == MAP_FAILED) return platform::SysErr("mmap", "", errno);
  g_buf = static_cast<uintptr_t*>(mem);
  g_next.store(0);
  g_dropped.store(0);
  g_fd = fd;
  g_start = std::chrono::system_clock::now();
  // Handlers use the buffer as soon as this is set, so the buffer and counters must be ready
  // before it.
  g_active.store(true);
  SetTimer(kHz);
  return nullptr;
}

void StopCPUProfile() {
  std::lock_guard lock(g_mu);
  if (!g_active.load()) return;
  SetTimer(0);
  g_active.store(false);
  while (g_inflight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  auto end = std::chrono::system_clock::now();

  // Equal stacks collapse into one entry with a count, which keeps the profile small.
  std::map<std::vector<uintptr_t>, int64_t> counts;
  size_t limit = std::min(g_next.load(), kBufferWords);
  for (size_t at = 0; at < limit;) {
    size_t depth = g_buf[at];
    // Depth 0 marks the claim that ran over the end of the buffer; no written record follows it.
    if (depth == 0 || at + 1 + depth > kBufferWords) break;
    counts[std::vector<uintptr_t>(g_buf + at + 1, g_buf + at + 1 + depth)]++;
    at += 1 + depth;
  }
  ::munmap(g_buf, kBufferWords * sizeof(uintptr_t));
  g_buf = nullptr;

  ProfileBuilder b;
  b.AddSampleType("samples", "count");
  b.AddSampleType("cpu", "nanoseconds");
  b.SetPeriod("cpu", "nanoseconds", kPeriodNanos);
  b.SetTime(Nanos(g_start));
  b.SetDuration(Nanos(end) - Nanos(g_start));
  // The values follow the order of the AddSampleType calls: a stack seen 5 times gives 5 samples
  // and 50,000,000 ns.
  for (const auto& [pcs, n] : counts) b.AddSample(pcs, true, {n, n * kPeriodNanos});
  if (uint64_t lost = g_dropped.load()) {
    b.AddComment(platform::Sprintf("%d samples lost: the sample buffer was full", lost));
  }
  if (auto gz = Gzip(b.Encode())) WriteAll(g_fd, *gz);
  g_fd = -1;
}

platform::Error WriteHeapProfile(int fd) {
  const platform::heap::Figures f = platform::heap::Read();
  const platform::heap::LibcFigures& c = f.libc;
  const bool libcOnly = f.allocator == platform::heap::Figures::kLibc;
  ProfileBuilder b;
  b.AddSampleType("inuse_space", "bytes");
  b.SetPeriod("space", "bytes", 1);
  b.SetTime(Nanos(std::chrono::system_clock::now()));
  b.AddComment(platform::Sprintf("allocator figures (%s); no call sites are recorded", f.allocator));
  if (f.allocator == "jemalloc") {
    b.AddComment(platform::Sprintf(
        "jemalloc: allocated %d, active %d, resident %d, metadata %d, retained %d, obtained %d", f.allocated,
        f.active, f.resident, f.metadata, f.retained, f.obtained));
  } else if (!libcOnly) {
    b.AddComment(platform::Sprintf("%s: allocated %d, heap %d", f.allocator, f.allocated, f.obtained));
  }
  if (libcOnly || f.allocator == "jemalloc") {
    b.AddComment(platform::Sprintf(
        "C library: arena %d, in use %d, free %d, free chunks %d, releasable at top %d, mapped chunks %d, mapped %d",
        c.arena, c.inUse, c.free, c.freeChunks, c.topFree, c.mappedChunks, c.mapped));
  }
  std::string status = StatusLines();
  if (!status.empty()) b.AddComment(status);
  // Each sample here has one value, to match the single sample type added above.
  if (!libcOnly) b.AddNamedSample(platform::Sprintf("[%s, allocated]", f.allocator), {static_cast<int64_t>(f.allocated)});
  if (libcOnly || f.allocator == "jemalloc") {
    // The C library's blocks: all of them, or those still handed to it.
    b.AddNamedSample("[malloc arenas, in use]", {static_cast<int64_t>(c.inUse)});
    b.AddNamedSample("[malloc mapped chunks]", {static_cast<int64_t>(c.mapped)});
  }
  auto gz = Gzip(b.Encode());
  if (!gz) return gz.error();
  if (!WriteAll(fd, *gz)) return platform::SysErr("write", "", errno);
  return nullptr;
}

}  // namespace tarnisol::debug
