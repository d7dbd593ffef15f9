#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "debug/debug.hpp"
#include "debug/profile.hpp"
#include "debug/stacks.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/heap.hpp"
#include "platform/os/path.hpp"

namespace tarnisol::debug {

namespace {

// SIGUSR1 goes through a pipe to the handler thread. `g_pending` makes the
// queue hold one signal: set by the first signal after the handler took the
// last one, it drops the signals that follow until the handler takes it.
std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
std::once_flag g_subscribed;

void Usr1Handler(int) {
  int saved = errno;
  if (!g_pending.exchange(true)) {
    char c = 1;
    ssize_t n = ::write(g_pipe[1], &c, 1);
    (void)n;
  }
  errno = saved;
}

void Subscribe() {
  std::call_once(g_subscribed, [] {
    PrepareStackCapture();
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = Usr1Handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr);
  });
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint32_t>(::getpid());
  }
  return v;
}

int Create(const std::string& dir, const char* name) {
  return ::open(platform::filepath::Join(dir, name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void WriteStack(int fd, const DumpOptions& opts) {
  auto dump = opts.stackDump ? opts.stackDump : StackDump;
  for (size_t size : opts.stackSizes) {
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    size_t n = dump(buf.get(), size);
    if (n < size) {
      WriteAll(fd, std::string_view(buf.get(), n));
      return;
    }
    // The dump filled the buffer and may have been cut: try a larger one.
  }
  // Even the largest buffer was filled: the file stays empty.
}

}  // namespace

std::vector<size_t> DumpOptions::DefaultStackSizes() {
  std::vector<size_t> sizes;
  for (size_t s = size_t{1} << 20; s <= size_t{128} << 20; s *= 2) sizes.push_back(s);
  return sizes;
}

platform::Result<std::string> MakeDumpDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return platform::Fail(platform::Errorf("mkdirtemp: pattern contains path separator"));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = platform::filepath::Join(dir, std::string(prefix) + std::to_string(RandomNumber()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return platform::Fail(platform::SysErr("mkdir", path, errno));
  }
  return platform::Fail(platform::SysErr("mkdir", platform::filepath::Join(dir, std::string(prefix) + "*"), EEXIST));
}

void DumpDebugFiles(const std::string& directory) { DumpDebugFiles(directory, DumpOptions{}); }

void DumpDebugFiles(const std::string& directory, const DumpOptions& opts) {
  if (int fd = Create(directory, "stack"); fd >= 0) {
    WriteStack(fd, opts);
    ::close(fd);
  }
  if (int fd = Create(directory, "mem.prof"); fd >= 0) {
    // Give freed memory back first, so the figures show live memory.
    platform::heap::GiveBackFreed();
    (void)WriteHeapProfile(fd);
    ::close(fd);
  }
  if (int fd = Create(directory, "cpu.prof"); fd >= 0) {
    if (!StartCPUProfile(fd)) {
      std::this_thread::sleep_for(opts.cpuDuration);
      StopCPUProfile();
    }
    ::close(fd);
  }
}

void HandleDebugSignals(std::string_view prefix) { HandleDebugSignals(prefix, DumpOptions{}); }

void HandleDebugSignals(std::string_view prefix, const DumpOptions& opts) {
  Subscribe();
  const std::string pfx(prefix);
  for (;;) {
    char c;
    ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The subscription failed (no pipe): nothing can arrive.
      for (;;) ::pause();
    }
    g_pending.store(false);
    auto dir = MakeDumpDir(pfx);
    if (!dir) continue;
    DumpDebugFiles(*dir, opts);
  }
}

void StartDebugSignalHandler(std::string_view prefix) {
  Subscribe();
  std::thread([pfx = std::string(prefix)] {
    ::pthread_setname_np(::pthread_self(), "debug-dumps");
    HandleDebugSignals(pfx);
  }).detach();
}

}  // namespace tarnisol::debug
