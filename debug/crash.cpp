// Stack traces on a crash. Everything the handler does is async-signal-safe:
// plain system calls, atomics, and symbol tables read before the crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "debug/debug.hpp"
#include "debug/stacks.hpp"
#include "debug/symbolize.hpp"

namespace tarnisol::debug {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kWaitPerThreadMs = 200;
constexpr int kMaxOtherThreads = 256;

// Null until EnableCrashTraces has run, then left unchanged, so the handler reads it without a
// lock. PutFrames checks for null and prints "?" for the names in that case.
std::shared_ptr<const SymbolSnapshot> g_symbols;
std::atomic<int> g_crashing{0};
std::once_flag g_enabled;

// Output helpers that allocate nothing.
void Put(const char* s, size_t n) {
  // A write may take only part of the bytes, so the loop goes on from where it stopped and retries
  // when a signal interrupts it. Any other error, or a write of zero bytes, drops the rest: a loop
  // that kept trying could hang the crash.
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(const char* s) { Put(s, std::strlen(s)); }
void PutDec(uint64_t v) {
  char buf[24];
  // Digits are filled in from the end of the buffer, as the lowest comes first: 305 stores '5',
  // '0', '3' and prints "305". The do-while makes zero print as "0", and 24 bytes hold the 20
  // digits of the largest value.
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  Put(buf + i, sizeof buf - static_cast<size_t>(i));
}
void PutHex(uint64_t v, int width) {
  char buf[18];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
    // The width is a minimum, padded with zeros: PutHex(0x1f, 4) gives 0x001f, while a width of 0
    // gives just the digits needed. The buffer has 18 places, so the width must not exceed that;
    // callers pass 16 or 0.
    width--;
  } while (v || width > 0);
  Put("0x");
  Put(buf + i, sizeof buf - static_cast<size_t>(i));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void PutThreadHeader(pid_t tid, const char* what) {
  char path[64] = "/proc/self/task/";
  char num[16];
  int n = 0;
  // The digits come out lowest first, so they are parked in num and copied back in reverse: 4321
  // is stored as "1234" and appended as "4321". No formatting function is used, since this runs
  // inside the signal handler.
  for (uint64_t v = static_cast<uint64_t>(tid); v; v /= 10) num[n++] = static_cast<char>('0' + v % 10);
  size_t len = std::strlen(path);
  while (n > 0) path[len++] = num[--n];
  std::memcpy(path + len, "/comm", 6);
  char name[32] = {0};
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t r = ::read(fd, name, sizeof name - 1);
    if (r > 0 && name[r - 1] == '\n') name[r - 1] = 0;
    ::close(fd);
  }
  Put("thread ");
  PutDec(static_cast<uint64_t>(tid));
  Put(" \"");
  Put(name);
  Put("\" [");
  Put(what);
  Put("]:\n");
}

void PutFrames(const uintptr_t* pcs, int n) {
  for (int i = 0; i < n; i++) {
    // The first frame is the interrupted instruction, the others return
    // addresses: look those up at the call before them.
    uintptr_t at = i == 0 ? pcs[i] : pcs[i] - 1;
    const char* module = nullptr;
    const char* fn = nullptr;
    uintptr_t off = 0;
    if (g_symbols) g_symbols->Find(at, &module, &fn, &off);
    // Takes back the 1 subtracted for the lookup, so the offset fits the address printed beside
    // it. For a return address 0x1005 in a function at 0x1000, the lookup at 0x1004 gives 4 and
    // the line shows +0x5.
    if (i != 0) off += 1;
    Put("    #");
    PutDec(static_cast<uint64_t>(i));
    Put(i < 10 ? "   " : (i < 100 ? "  " : " "));
    PutHex(pcs[i], 16);
    Put("  ");
    if (fn) {
      Put(fn);
      Put("+");
      PutHex(off, 0);
    } else if (module) {
      Put("?+");
      PutHex(off, 0);
    } else {
      Put("?");
    }
    Put("  (");
    Put(module ? module : "?");
    Put(")\n");
  }
}

void OtherThreads(pid_t self) {
  int dfd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // Read the thread list first, then ask each thread in turn.
  pid_t tids[kMaxOtherThreads];
  int count = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + pos);
      // Step on before the name check, or the continue for "." and ".." would read the same record
      // forever.
      pos += d->reclen;
      if (d->name[0] < '0' || d->name[0] > '9') continue;
      pid_t tid = 0;
      for (const char* p = d->name; *p; p++) tid = tid * 10 + (*p - '0');
      // The crashing thread is left out, as its stack is already printed. Threads past the first
      // 256 are read but not kept, which bounds the array on the signal stack.
      if (tid != self && count < kMaxOtherThreads) tids[count++] = tid;
    }
  }
  ::close(dfd);
  // One buffer serves all the threads, so each stack has to be printed before the next capture
  // overwrites it. Being static, it takes no room on the signal stack.
  static uintptr_t pcs[kMaxFrames];
  for (int i = 0; i < count; i++) {
    Put("\n");
    int depth = internal::CaptureForCrash(tids[i], pcs, kMaxFrames, kWaitPerThreadMs);
    PutThreadHeader(tids[i], "other");
    if (depth == 0) {
      Put("    (no stack: the thread did not answer)\n");
      continue;
    }
    PutFrames(pcs, depth);
  }
}

void CrashHandler(int sig, siginfo_t* info, void* uc) {
  // The exchange lets just one caller through to the report, which is what makes the static
  // buffers below usable without a lock.
  if (g_crashing.exchange(1) != 0) {
    // Another thread is writing its crash: give it time, then end.
    struct timespec ts = {5, 0};
    ::nanosleep(&ts, nullptr);
  } else {
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    Put("\nfatal signal ");
    PutDec(static_cast<uint64_t>(sig));
    Put(" (");
    Put(SignalName(sig));
    Put(")");
    if (sig == SIGSEGV || sig == SIGBUS) {
      Put(" at address ");
      PutHex(reinterpret_cast<uintptr_t>(info->si_addr), 0);
    }
    Put("\n\n");
    static uintptr_t pcs[kMaxFrames];
    int depth = internal::BacktraceFromSignal(uc, pcs, kMaxFrames);
    PutThreadHeader(self, "crashed");
    PutFrames(pcs, depth);
    OtherThreads(self);
    Put("\n");
  }
  // The default effect: the signal is raised again once this returns.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

}  // namespace

void EnableCrashTraces() {
  std::call_once(g_enabled, [] {
    // Capture and symbols are made ready before the handlers are installed, because the handler
    // can neither allocate nor read symbol tables itself. Installing first would let an early
    // crash find them half built.
    PrepareStackCapture();
    g_symbols = SymbolSnapshot::Take();
    // An alternate stack for this thread, so a stack overflow here can still
    // be reported.
    static char altStack[256 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = CrashHandler;
    // SA_SIGINFO supplies the fault address and the register context that the handler uses;
    // without SA_ONSTACK the alternate stack set above would be ignored.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace tarnisol::debug
