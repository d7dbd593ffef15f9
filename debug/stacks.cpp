#include "debug/stacks.hpp"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "debug/symbolize.hpp"
#include "platform/os/dir.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::debug {

namespace {

pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One request for a thread's stack. `state` is 0 when idle, the thread id
// while that thread is asked, minus the id while its handler writes, and
// kDone when the frames are ready. Only the asked thread's handler can move
// it from requested to writing, so a late answer of a thread that timed out
// never lands in another thread's request.
constexpr int kDone = INT_MIN;

struct Slot {
  std::atomic<int> state{0};
  int depth = 0;
  uintptr_t pcs[kMaxFrames];
};

Slot g_dumpSlot;   // for dumps, under g_dumpMu
Slot g_crashSlot;  // for the crash handler only
sem_t g_dumpSem;
std::mutex g_dumpMu;
std::once_flag g_prepared;

void Answer(Slot& slot, pid_t self, void* uc, bool post) {
  int want = self;
  if (!slot.state.compare_exchange_strong(want, -self)) return;
  slot.depth = internal::BacktraceFromSignal(uc, slot.pcs, kMaxFrames);
  slot.state.store(kDone);
  if (post) ::sem_post(&g_dumpSem);
}

void StackHandler(int, siginfo_t*, void* uc) {
  int saved = errno;
  pid_t self = Gettid();
  Answer(g_dumpSlot, self, uc, true);
  Answer(g_crashSlot, self, uc, false);
  errno = saved;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StateWord(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return std::string(1, c);
  }
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  auto names = platform::ReadDirNames("/proc/self/task");
  if (!names) {
    out.push_back(Gettid());
    return out;
  }
  for (const std::string& n : *names) {
    if (n[0] < '0' || n[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atol(n.c_str())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool CaptureOther(pid_t tid, std::chrono::milliseconds wait, std::vector<uintptr_t>& pcs) {
  Slot& slot = g_dumpSlot;
  slot.state.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, internal::StackSignal()) != 0) {
    slot.state.store(0);
    return false;
  }
  struct timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  int64_t ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  deadline.tv_sec += ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  for (;;) {
    if (::sem_clockwait(&g_dumpSem, CLOCK_MONOTONIC, &deadline) == 0) break;
    if (errno == EINTR) continue;
    // Timed out: withdraw the request unless the handler is writing already.
    int want = tid;
    if (slot.state.compare_exchange_strong(want, 0)) return false;
    while (::sem_wait(&g_dumpSem) != 0 && errno == EINTR) {
    }
    break;
  }
  pcs.assign(slot.pcs, slot.pcs + slot.depth);
  slot.state.store(0);
  return true;
}

}  // namespace

namespace internal {

int StackSignal() { return SIGRTMIN + 5; }

int BacktraceFromSignal(void* ucontext, uintptr_t* pcs, int max) {
  void* frames[kMaxFrames + 8];
  int n = ::backtrace(frames, kMaxFrames + 8);
  uintptr_t pc = 0;
#if defined(__x86_64__)
  if (ucontext) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (ucontext) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#endif
  // Drop the handler's own frames: start at the interrupted instruction.
  int start = -1;
  for (int i = 0; i < n && pc != 0; i++) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
      start = i;
      break;
    }
  }
  int depth = 0;
  if (start < 0) {
    // The unwinder did not get past the signal frame: only the interrupted
    // instruction is known.
    if (pc != 0 && max > 0) pcs[depth++] = pc;
    return depth;
  }
  for (int i = start; i < n && depth < max; i++) pcs[depth++] = reinterpret_cast<uintptr_t>(frames[i]);
  return depth;
}

int CaptureForCrash(pid_t tid, uintptr_t* pcs, int max, int waitMs) {
  Slot& slot = g_crashSlot;
  slot.state.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    slot.state.store(0);
    return 0;
  }
  struct timespec tick = {0, 1000000};
  for (int waited = 0;; waited++) {
    int s = slot.state.load();
    if (s == kDone) break;
    if (waited >= waitMs) {
      int want = tid;
      if (slot.state.compare_exchange_strong(want, 0)) return 0;
    }
    ::nanosleep(&tick, nullptr);
  }
  int n = std::min(slot.depth, max);
  std::memcpy(pcs, slot.pcs, sizeof(uintptr_t) * static_cast<size_t>(n));
  slot.state.store(0);
  return n;
}

}  // namespace internal

void PrepareStackCapture() {
  std::call_once(g_prepared, [] {
    // The first backtrace loads the unwinder; later ones allocate nothing.
    void* warm[4];
    ::backtrace(warm, 4);
    ::sem_init(&g_dumpSem, 0, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = StackHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(internal::StackSignal(), &sa, nullptr);
  });
}

std::vector<ThreadStack> CaptureAllThreads(std::chrono::milliseconds wait) {
  PrepareStackCapture();
  std::lock_guard lock(g_dumpMu);
  const pid_t self = Gettid();
  std::vector<ThreadStack> out;
  for (pid_t tid : ThreadIds()) {
    ThreadStack t;
    t.tid = tid;
    std::string base = "/proc/self/task/" + std::to_string(tid);
    t.name = ReadSmall(base + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = ReadSmall(base + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) t.state = StateWord(stat[paren + 2]);
    if (tid == self) {
      t.self = true;
      t.state = "running";
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      // Frame 0 is this function; the caller's chain follows.
      for (int i = 1; i < n; i++) t.pcs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
      t.captured = true;
    } else {
      t.captured = CaptureOther(tid, wait, t.pcs);
    }
    if (t.state.empty() && t.name.empty() && !t.captured) continue;  // it ended meanwhile
    out.push_back(std::move(t));
  }
  return out;
}

std::string FormatStacks(const std::vector<ThreadStack>& stacks) {
  Symbolizer sym;
  std::string out;
  for (size_t i = 0; i < stacks.size(); i++) {
    const ThreadStack& t = stacks[i];
    if (i > 0) out += '\n';
    out += platform::Sprintf("thread %d %q [%s]%s:\n", t.tid, t.name, t.state, t.self ? " (taking this dump)" : "");
    if (!t.captured) {
      out += "    (no stack: the thread did not answer)\n";
      continue;
    }
    for (size_t k = 0; k < t.pcs.size(); k++) {
      // The first frame of another thread is the interrupted instruction;
      // every other one is a return address.
      Frame f = sym.Lookup(t.pcs[k], k == 0 && !t.self);
      std::string fn = !f.function.empty() ? platform::Sprintf("%s+0x%x", f.function, f.offset)
                       : !f.module.empty()  ? platform::Sprintf("?+0x%x", f.moduleOffset)
                                            : std::string("?");
      out += platform::Sprintf("    #%-3d 0x%016x  %s  (%s)\n", k, f.pc, fn, f.module.empty() ? "?" : f.module);
    }
  }
  return out;
}

size_t StackDump(char* buf, size_t n) {
  std::string text = FormatStacks(CaptureAllThreads());
  size_t m = std::min(n, text.size());
  std::memcpy(buf, text.data(), m);
  return m;
}

}  // namespace tarnisol::debug
