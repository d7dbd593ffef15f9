// Stacks of the threads of this process.
//
// A thread's stack is taken on that thread: it is sent a signal whose handler
// records the return addresses (async-signal-safe code only) and hands them
// back; names are looked up afterwards, outside the handler. A thread that
// blocks the signal or does not answer in time is listed without a stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnisol::debug {

inline constexpr int kMaxFrames = 128;

struct ThreadStack {
  pid_t tid = 0;
  std::string name;   // the thread's name (comm)
  std::string state;  // "running", "sleeping", ...
  bool self = false;  // the thread that took the dump
  bool captured = false;
  std::vector<uintptr_t> pcs;  // innermost first; pcs[0] is the interrupted instruction
};

// Installs the stack signal's handler (once) and makes sure the unwinder is
// loaded, so that later captures allocate nothing in the handler.
void PrepareStackCapture();

// The stacks of all threads, in thread id order.
std::vector<ThreadStack> CaptureAllThreads(std::chrono::milliseconds wait = std::chrono::milliseconds(250));

// The text form of the stacks:
//   thread 1234 "worker" [sleeping]:
//     #0  0x00007f0c1a2b3c4d  pthread_cond_wait+0x1bd  (/usr/lib/x86_64-linux-gnu/libc.so.6)
// separated by blank lines.
std::string FormatStacks(const std::vector<ThreadStack>& stacks);

// Writes the stack dump of all threads into buf, at most n bytes, and
// returns the bytes written; a result of n means it may have been cut.
size_t StackDump(char* buf, size_t n);

namespace internal {
// The signal that asks a thread for its stack.
int StackSignal();
// Async-signal-safe: asks thread `tid` for its stack through the crash slot,
// polling at most `waitMs`; returns the depth (0 when it did not answer).
int CaptureForCrash(pid_t tid, uintptr_t* pcs, int max, int waitMs);
// Async-signal-safe: the current thread's stack from a signal handler's
// context, starting at the interrupted instruction.
int BacktraceFromSignal(void* ucontext, uintptr_t* pcs, int max);
}  // namespace internal

}  // namespace tarnisol::debug
