// Debug dumps on SIGUSR1, and stack traces of all threads on a crash.
//
// While the handler runs, each SIGUSR1 makes it create a fresh directory in
// the temporary directory ($TMPDIR, else /tmp) named by the caller's prefix
// and random digits, mode 0700, holding:
//   "stack"     the stacks of all threads, as text
//   "mem.prof"  the heap profile, pprof format (see profile.hpp for what it holds)
//   "cpu.prof"  a 10-second CPU profile, pprof format
// Dumps never overlap: a signal during a dump waits for it and gives one more
// dump; further signals meanwhile are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::debug {

// Settings of a dump; the defaults are the service's.
struct DumpOptions {
  // Buffer sizes tried for "stack", in order: 1 MiB doubling to 128 MiB.
  std::vector<size_t> stackSizes = DefaultStackSizes();
  std::chrono::milliseconds cpuDuration{10000};
  // Writes the stack dump into (buf, n) and returns the bytes written; a
  // result of n means the dump may have been cut. Empty: all threads' stacks.
  std::function<size_t(char*, size_t)> stackDump;

  static std::vector<size_t> DefaultStackSizes();
};

// Subscribes to SIGUSR1 and handles the signals until the process ends (it
// never returns); run it on a thread of its own.
void HandleDebugSignals(std::string_view prefix);
void HandleDebugSignals(std::string_view prefix, const DumpOptions& opts);

// Subscribes to SIGUSR1 now and starts a detached thread named
// "debug-dumps" that runs HandleDebugSignals; once it returns, a SIGUSR1 no
// longer ends the process.
void StartDebugSignalHandler(std::string_view prefix);

// Writes "stack", "mem.prof" and "cpu.prof" into an existing directory. A
// file that cannot be created is skipped; write failures are not reported.
void DumpDebugFiles(const std::string& directory);
void DumpDebugFiles(const std::string& directory, const DumpOptions& opts);

// Creates the dump directory: prefix plus random decimal digits in the
// temporary directory, mode 0700. A prefix holding '/' fails.
platform::Result<std::string> MakeDumpDir(std::string_view prefix);

// On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT: writes the signal, the
// crashing thread's stack and the stacks of all other threads to standard
// error, then lets the signal take its default effect (the process ends,
// with a core dump where enabled).
void EnableCrashTraces();

}  // namespace tarnisol::debug
