// A small program for the end-to-end tests of the host report and the debug
// dumps:
//   host_probe report       writes the host debug report to standard output
//   host_probe disks        writes "mount<TAB>partition<TAB>total<TAB>used" per disk
//   host_probe serve N      starts N named sleeping threads and one busy one,
//                           starts the dump handler with the prefix "probe",
//                           prints "ready" and runs until standard input closes
//   host_probe crash        asks for crash traces, starts named threads and
//                           writes to a page without access
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "debug/debug.hpp"
#include "pkg/host/host.hpp"

namespace {

std::atomic<bool> g_stop{false};

[[gnu::noinline]] void ProbeWorkerLoop() {
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  asm volatile("");
}

[[gnu::noinline]] void SpinLoop() {
  volatile uint64_t x = 1;
  while (!g_stop.load()) {
    for (int i = 0; i < 10000; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Half busy, so the machine is not pinned.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

int Serve(int n) {
  std::vector<std::thread> threads;
  // "ready" only once every thread carries its name.
  std::latch named(n + 1);
  for (int i = 0; i < n; i++) {
    threads.emplace_back([i, &named] {
      std::string name = "probe-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      named.count_down();
      ProbeWorkerLoop();
    });
  }
  threads.emplace_back([&named] {
    pthread_setname_np(pthread_self(), "probe-spinner");
    named.count_down();
    SpinLoop();
  });
  named.wait();
  tarnisol::debug::StartDebugSignalHandler("probe");
  std::cout << "ready" << std::endl;
  // Until standard input closes, at most two minutes.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    g_stop = true;
  }).detach();
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_stop = true;
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report") {
    tarnisol::host::OutputDebugInfo(std::cout);
    return 0;
  }
  if (mode == "disks") {
    auto disks = tarnisol::host::MountStats();
    if (!disks) {
      std::cerr << disks.error().Message() << "\n";
      return 1;
    }
    for (const auto& d : *disks) std::cout << d.Mount << "\t" << d.Partition << "\t" << d.Total << "\t" << d.Used << "\n";
    return 0;
  }
  if (mode == "serve" && argc > 2) return Serve(std::atoi(argv[2]));
  if (mode == "crash") {
    tarnisol::debug::EnableCrashTraces();
    std::thread([] {
      pthread_setname_np(pthread_self(), "probe-worker-0");
      ProbeWorkerLoop();
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_setname_np(pthread_self(), "probe-main");
    // A page without access: a fault that no sanitizer stops first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::printf("fault at %p\n", page);
    std::fflush(stdout);
    *static_cast<volatile int*>(page) = 1;
    return 0;
  }
  std::cerr << "usage: host_probe report|disks|serve N|crash\n";
  return 2;
}
