/*
 * Exercises the stack capture, the dump files, the SIGUSR1 handler and the crash traces against
 * the real process, with real threads, signals and files. Helper threads parked in a function with
 * a known name give the stack tests something to look for, and temporary directories receive the
 * dumps, which are then read back. Short CPU durations and an injected stack writer keep the dump
 * tests quick and their sizes exact. Several tests change state of the whole process, such as
 * TMPDIR, the umask or the CPU profiler, so they rely on not running at the same time in one
 * process. The crash tests do their work in a child process, since a successful run ends it.
 */
#include "debug/debug.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "debug/pprof.hpp"
#include "debug/profile.hpp"
#include "debug/stacks.hpp"

namespace tarnisol::debug {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/debugtest-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  // Lists the directory afresh on each call, sorted and without dot entries, so a test can poll it
  // while dumps are being written.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A thread that waits in a function of its own until told to stop.
struct NamedThread {
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread t;
  explicit NamedThread(const char* name, bool blockStackSignal = false) {
    t = std::thread([this, name, blockStackSignal] {
      pthread_setname_np(pthread_self(), name);
      if (blockStackSignal) {
        sigset_t set;
        sigemptyset(&set);
        // With the capture signal blocked, this thread cannot answer a request for its stack,
        // which forces the timeout path.
        sigaddset(&set, internal::StackSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      // The ready flag is set inside ParkedThreadLoop, and the constructor waits for it. Once a
      // NamedThread exists, its name and signal mask are therefore set and the function is on its
      // stack.
      ParkedThreadLoop(this);
    });
    while (!ready.load()) std::this_thread::sleep_for(1ms);
  }
  ~NamedThread() {
    // The flag must be set before the join, or the loop would never end and the join would wait
    // forever.
    stop = true;
    t.join();
  }
  // Kept out of line so that the function has a frame of its own; inlined, its name could be
  // missing from the stack text the tests search.
  [[gnu::noinline]] static void ParkedThreadLoop(NamedThread* self) {
    self->ready = true;
    while (!self->stop.load()) std::this_thread::sleep_for(2ms);
    asm volatile("");
  }
};

TEST(Stacks, NamesEveryThreadAndItsFunctions) {
  NamedThread a("park-alpha"), b("park-beta"), blocked("park-deaf", true);
  auto start = std::chrono::steady_clock::now();
  auto stacks = CaptureAllThreads(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  std::string text = FormatStacks(stacks);
  for (const char* name : {"\"park-alpha\"", "\"park-beta\"", "\"park-deaf\""}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
  EXPECT_NE(text.find("ParkedThreadLoop"), std::string::npos) << text;
  EXPECT_NE(text.find("(taking this dump)"), std::string::npos);
  // The thread blocking the signal is listed without a stack.
  size_t deaf = text.find("\"park-deaf\"");
  ASSERT_NE(deaf, std::string::npos);
  size_t nl = text.find('\n', deaf);
  // The 13 characters are four spaces and "(no stack", expected at the start of the line right
  // after the header of "park-deaf".
  EXPECT_EQ(text.compare(nl + 1, 13, "    (no stack"), 0) << text.substr(deaf, 200);
  int n = 0;
  for (const auto& s : stacks) n += s.captured;
  // The two parked threads that can answer and the calling thread make three; "park-deaf" adds
  // nothing to the sum.
  EXPECT_GE(n, 3);
}

TEST(DumpFiles, StackBufferSizes) {
  struct Case {
    const char* name;
    size_t length;  // of the whole dump
    size_t want;    // bytes in "stack"
    std::vector<size_t> sizesTried;
  };
  // A result equal to the buffer size counts as cut. A dump of 8 bytes thus fills the 8-byte
  // buffer, is tried again with 16 and then written whole, while one of 32 bytes fills even the
  // last buffer and leaves "stack" empty.
  const Case cases[] = {
      {"fits the first", 5, 5, {8}},
      {"fills the first exactly", 8, 8, {8, 16}},
      {"needs the last", 20, 20, {8, 16, 32}},
      {"fills the last", 32, 0, {8, 16, 32}},
      {"larger than all", 40, 0, {8, 16, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<size_t> tried;
    DumpOptions opts;
    opts.stackSizes = {8, 16, 32};
    opts.cpuDuration = 10ms;
    std::string full(c.length, 'x');
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<char>('a' + i % 26);
    // Stands in for the real stack writer: it records each size offered and returns at most n
    // bytes, so a result of n is the sign of a possibly cut dump.
    opts.stackDump = [&](char* buf, size_t n) {
      tried.push_back(n);
      size_t m = std::min(n, full.size());
      std::memcpy(buf, full.data(), m);
      return m;
    };
    DumpDebugFiles(dir.path, opts);
    EXPECT_EQ(tried, c.sizesTried);
    EXPECT_EQ(Slurp(dir.path + "/stack"), full.substr(0, c.want));
    // The other two files are written whatever happened to "stack".
    EXPECT_GT(Slurp(dir.path + "/mem.prof").size(), 0u);
    EXPECT_GT(Slurp(dir.path + "/cpu.prof").size(), 0u);
  }
}

TEST(DumpFiles, DefaultStackSizes) {
  auto s = DumpOptions::DefaultStackSizes();
  // Doubling from 1 MiB gives 1, 2, 4, 8, 16, 32, 64 and 128 MiB, which is eight sizes.
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s.front(), 1048576u);
  EXPECT_EQ(s.back(), 134217728u);
  for (size_t i = 1; i < s.size(); i++) EXPECT_EQ(s[i], 2 * s[i - 1]);
}

TEST(DumpFiles, ModesTruncationAndSkippedFiles) {
  TempDir dir;
  // The umask shows that files are created with mode 0666 and left to the process's mask: 0666
  // without the bits of 027 is 0640, the mode checked below.
  mode_t old = umask(027);
  // An old "stack" is truncated; a directory in the place of "mem.prof"
  // cannot be created as a file and is skipped.
  { std::ofstream(dir.path + "/stack") << std::string(1 << 16, 'z'); }
  ASSERT_EQ(mkdir((dir.path + "/mem.prof").c_str(), 0755), 0);
  DumpOptions opts;
  opts.cpuDuration = 50ms;
  DumpDebugFiles(dir.path, opts);
  umask(old);
  std::string stack = Slurp(dir.path + "/stack");
  EXPECT_EQ(stack.find('z'), std::string::npos);
  EXPECT_TRUE(stack.starts_with("thread ")) << stack.substr(0, 100);
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/stack").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((dir.path + "/cpu.prof").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((dir.path + "/mem.prof").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto cpu = Gunzip(Slurp(dir.path + "/cpu.prof"));
  ASSERT_TRUE(cpu) << cpu.error().Message();
  // The encoded profile keeps its texts as plain bytes, so a unit name can be found by a simple
  // search once the data is unpacked.
  EXPECT_NE(cpu->find("nanoseconds"), std::string::npos);
}

TEST(DumpFiles, CPUProfileAlreadyRunningLeavesFileEmpty) {
  TempDir dir;
  int fd = open((dir.path + "/other.prof").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(StartCPUProfile(fd));
  platform::Error again = StartCPUProfile(fd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "cpu profiling already in use");
  DumpOptions opts;
  opts.cpuDuration = 3s;  // not waited for: the profile cannot start
  auto start = std::chrono::steady_clock::now();
  DumpDebugFiles(dir.path, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The profile started by the test is still running, as the dump failed to start its own and so
  // did not stop this one. It has to be stopped before its descriptor is closed, or "other.prof"
  // would not get its data.
  StopCPUProfile();
  close(fd);
  EXPECT_EQ(Slurp(dir.path + "/cpu.prof"), "");
  EXPECT_GT(Slurp(dir.path + "/mem.prof").size(), 0u);
  EXPECT_GT(Slurp(dir.path + "/other.prof").size(), 0u);
}

[[gnu::noinline]] void BurnCPU(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  // Volatile makes the compiler keep every multiplication. The inner batch of 1000 steps keeps
  // most of the time in this function and not in reading the clock, so samples land under its
  // name.
  volatile uint64_t x = 1;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; i++) x = x * 6364136223846793005ull + 1;
  }
}

TEST(CPUProfile, SamplesBusyCode) {
  TempDir dir;
  int fd = open((dir.path + "/cpu.prof").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_FALSE(StartCPUProfile(fd));
  BurnCPU(400ms);
  StopCPUProfile();
  close(fd);
  auto raw = Gunzip(Slurp(dir.path + "/cpu.prof"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("BurnCPU"), std::string::npos);
  EXPECT_NE(raw->find("samples"), std::string::npos);
}

TEST(DumpDir, NamesAndFailures) {
  TempDir dir;
  const char* old = getenv("TMPDIR");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv;
  // afterwards the pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path.c_str(), 1);
  auto a = MakeDumpDir("svc");
  auto b = MakeDumpDir("svc");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    ASSERT_TRUE(p.starts_with(dir.path + "/svc")) << p;
    // Skips the directory, then the four characters of "/svc", leaving the random digits.
    std::string digits = p.substr(dir.path.size() + 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << p;
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(MakeDumpDir("a/b"));
  EXPECT_FALSE(MakeDumpDir("/x"));
  setenv("TMPDIR", (dir.path + "/missing").c_str(), 1);
  EXPECT_FALSE(MakeDumpDir("svc"));
  // An empty TMPDIR counts as not set, so the directory goes to /tmp. It lies outside the TempDir
  // and has to be removed by hand.
  setenv("TMPDIR", "", 1);
  auto t = MakeDumpDir("tarnisol-debugtest-");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with("/tmp/tarnisol-debugtest-"));
  rmdir(t->c_str());
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// SIGUSR1 three times during a dump: the first of the signals that arrive
// meanwhile waits and gives one more dump, the rest are dropped.
TEST(HandleDebugSignals, QueueOfOne) {
  TempDir dir;
  setenv("TMPDIR", dir.path.c_str(), 1);
  DumpOptions opts;
  // Long enough for the later signals to arrive during the first dump: they are sent about 500 to
  // 560 ms after the first signal, while its profile runs for 1500 ms.
  opts.cpuDuration = 1500ms;
  std::thread([opts] { HandleDebugSignals("q", opts); }).detach();
  std::this_thread::sleep_for(200ms);  // subscribed
  kill(getpid(), SIGUSR1);
  std::this_thread::sleep_for(500ms);  // the first dump is in its CPU profile
  EXPECT_EQ(dir.Entries().size(), 1u);
  for (int i = 0; i < 3; i++) {
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  // Wait for both dumps to finish, then long enough for a third to show.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int done = 0;
    // "cpu.prof" is the last file of a dump and gets its data when profiling stops, so a non-empty
    // one marks a dump whose files are all written.
    for (const auto& e : dir.Entries()) done += !Slurp(dir.path + "/" + e + "/cpu.prof").empty();
    if (done >= 2 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  auto entries = dir.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.starts_with("q"));
    std::string p = dir.path + "/" + e;
    EXPECT_GT(Slurp(p + "/stack").size(), 0u);
    EXPECT_GT(Slurp(p + "/mem.prof").size(), 0u);
    EXPECT_GT(Slurp(p + "/cpu.prof").size(), 0u);
  }
  unsetenv("TMPDIR");
}

TEST(CrashTraces, PrintsEveryThreadThenDies) {
  // In this style the child runs the test program anew instead of continuing from a fork of a
  // process with several threads, such as the handler thread an earlier test may have left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedThread peer("crash-peer");
        EnableCrashTraces();
        pthread_setname_np(pthread_self(), "crash-main");
        // A page without access: a fault the sanitizers do not stop first.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      },
      "fatal signal 11 \\(SIGSEGV\\) at address 0x[0-9a-f]+\n(.|\n)*\"crash-main\" \\[crashed\\](.|\n)*\"crash-peer\"(.|\n)*"
      "ParkedThreadLoop");
}

// Covers a signal the process raises itself. The handler prints an address only for SIGSEGV and
// SIGBUS, so the expected text ends after the signal name.
TEST(CrashTraces, Abort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EnableCrashTraces();
        std::abort();
      },
      "fatal signal 6 \\(SIGABRT\\)");
}

}  // namespace
}  // namespace tarnisol::debug
