// Start-up cost.
//
//   RegistryFill      a fresh registry filled in this process (every package,
//                     every row, the alias): the registry's share of start-up.
//   Version/with      `loadbalancer -version`: a whole process start, every
//                     component's start-up work included, to its exit.
//   Version/without   the same program built without the registry.
//
// Run: build/release/bench/startup/startup_bench
// The two process rows run 20 times each; compare their medians (target: the
// registry fill under 1 ms, "with" within 1.2 times "without").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "ingest/processors/plugin/plugin.hpp"
#include "ipfix/ipfix.hpp"

extern char** environ;

namespace {

using tarnisol::plugin::Registry;

void RegistryFill(benchmark::State& state) {
  tarnisol::ipfix::Startup();
  for (auto _ : state) {
    Registry r;
    r.build();
    benchmark::DoNotOptimize(r.Size());
  }
}
BENCHMARK(RegistryFill)->Unit(benchmark::kMicrosecond);

// One start of the program with -version, its output discarded.
void Version(benchmark::State& state, const char* program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-version"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("-version did not exit 0");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK_CAPTURE(Version, with, TARNISOL_WITH_REGISTRY)
    ->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Version, without, TARNISOL_WITHOUT_REGISTRY_BIN)
    ->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
