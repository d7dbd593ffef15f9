// The host report and the debug dumps of a real process, checked against
// the system's own tools: free and df for the figures, go tool pprof and
// protoc for the profile files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "debug/pprof.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  auto r = tarnisol::testing::Run(cmd);
  return {std::move(r.out), r.status};
}

std::string Slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error. Callers rely on that for a
  // missing control group file and for a dump not yet written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::map<std::string, std::string> ReportValues(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Skips a run of tabs used for alignment, so a name, two tabs and 42 give the value 42. A name
    // followed only by tabs gets an empty value.
    size_t v = line.find_first_not_of('\t', tab);
    out[line.substr(0, tab)] = v == std::string::npos ? "" : line.substr(v);
  }
  return out;
}

bool ContainerLimited() {
  std::string max = Slurp("/sys/fs/cgroup/memory.max");
  // A limit is written as a plain number. The word max, meaning no limit, contains letters, and a
  // missing file reads as empty; both count as not limited.
  return !max.empty() && max.find_first_not_of("0123456789\n") == std::string::npos;
}

TEST(HostReport, MemoryAgreesWithFree) {
  if (ContainerLimited()) GTEST_SKIP() << "memory figures come from the control group here";
  // Several tries: other processes change the figures between the two reads.
  bool agreed = false;
  std::string detail;
  // Only a difference in the used percentage is tried again; a failing command or a wrong total
  // ends the test at once.
  for (int attempt = 0; attempt < 5 && !agreed; attempt++) {
    auto [report, rc] = Shell(std::string(HOST_PROBE) + " report");
    ASSERT_EQ(rc, 0);
    // The C locale keeps the Mem: label in English, -b prints bytes and -w gives buffers and cache
    // separate columns.
    auto [free, frc] = Shell("LC_ALL=C free -b -w");
    ASSERT_EQ(frc, 0);
    // "Mem:" total used free shared buffers cache available
    std::vector<std::string> mem;
    std::istringstream in(free);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Mem:")) mem = Split(line);
    }
    // The label and seven figures make eight words.
    ASSERT_EQ(mem.size(), 8u) << free;
    double total = std::stod(mem[1]), fr = std::stod(mem[3]), buffers = std::stod(mem[5]), cache = std::stod(mem[6]);
    // Buffers and cache do not count as used. With total 1000, free 300, buffers 50 and cache 250,
    // 400 are used, which is 40 %.
    double want = (total - fr - buffers - cache) / total * 100;
    auto v = ReportValues(report);
    // Compared as text, so the totals must agree to the byte.
    ASSERT_EQ(v["Total memory"], mem[1]) << report;
    std::string pct = v["Memory used"];
    ASSERT_TRUE(pct.ends_with("%")) << pct;
    double got = std::stod(pct.substr(0, pct.size() - 1));
    detail = "report " + pct + ", free " + std::to_string(want);
    // The two figures may differ by less than one percentage point.
    agreed = std::abs(got - want) < 1.0;
  }
  EXPECT_TRUE(agreed) << detail;
}

TEST(HostReport, DisksAgreeWithDf) {
  auto [disks, rc] = Shell(std::string(HOST_PROBE) + " disks");
  ASSERT_EQ(rc, 0);
  auto [df, drc] = Shell("LC_ALL=C df -a -B1 --output=target,used,avail");
  ASSERT_EQ(drc, 0);
  std::map<std::string, std::pair<double, double>> dfUsage;  // mount -> used, avail
  std::istringstream din(df);
  std::string line;
  std::getline(din, line);  // heading
  while (std::getline(din, line)) {
    auto f = Split(line);
    // df prints a dash where it has no figures, and a mount point containing spaces splits into
    // more than three words; both kinds of line are left out.
    if (f.size() != 3 || f[1] == "-") continue;
    dfUsage[f[0]] = {std::stod(f[1]), std::stod(f[2])};
  }
  std::istringstream in(disks);
  int compared = 0;
  bool sawRoot = false;
  // Below any possible fraction, so the first disk passes the order check.
  double lastFraction = -1;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string part;
    while (std::getline(ls, part, '\t')) f.push_back(part);
    ASSERT_EQ(f.size(), 4u) << line;
    const std::string& mount = f[0];
    for (const char* p : {"/dev", "/sys", "/proc"}) EXPECT_FALSE(mount.starts_with(p)) << mount;
    double total = std::stod(f[2]), used = std::stod(f[3]);
    // A total of 0 has no used fraction, so such a line takes no part in the order check.
    if (total > 0) {
      EXPECT_GE(used / total, lastFraction) << "sorted by used fraction";
      lastFraction = used / total;
    }
    sawRoot |= mount == "/";
    auto it = dfUsage.find(mount);
    // A mount that df did not list in usable form is passed over; the count checked at the end
    // makes sure that at least one was compared.
    if (it == dfUsage.end()) continue;
    // Within rounding: files change between the two reads.
    const double slack = std::max(64.0 * 1024 * 1024, 0.01 * total);
    EXPECT_NEAR(used, it->second.first, slack) << mount;
    // The total is held against used plus available and not against df's size column, which can
    // also include blocks reserved for root.
    EXPECT_NEAR(total, it->second.first + it->second.second, slack) << mount;
    compared++;
  }
  EXPECT_TRUE(sawRoot) << disks;
  EXPECT_GT(compared, 0);
}

// A probe process with named threads and the dump handler.
class Probe {
 public:
  // Waits for the ready line so that no test signals the process during start-up; SIGUSR1 ends a
  // process that has no handler for it.
  explicit Probe(const std::string& tmpdir) : p_({HOST_PROBE, "serve", "3"}, Options(tmpdir)), pid_(p_.Pid()) {
    EXPECT_EQ(p_.ReadLine(), "ready");
  }
  // The probe ends by itself once its standard input closes.
  ~Probe() {
    // Input must be closed before waiting, because that is what tells the probe to finish.
    p_.CloseInput();
    p_.Wait(60s);
  }
  pid_t pid() const { return pid_; }
  std::set<std::string> ThreadNames() const {
    std::set<std::string> names;
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    // If the directory cannot be opened, the loop is skipped and the set stays empty.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      std::string n = Slurp(dir + "/" + e->d_name + "/comm");
      while (!n.empty() && n.back() == '\n') n.pop_back();
      // Threads that share a name count once, so the size of the set is the number of distinct
      // names.
      names.insert(n);
    }
    if (d) closedir(d);
    return names;
  }

 private:
  // The caller's environment with TMPDIR set; standard input on a pipe.
  static tarnisol::testing::ProcessOptions Options(const std::string& tmpdir) {
    tarnisol::testing::ProcessOptions o;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      // An inherited TMPDIR is dropped first, since with two entries of that name it would be
      // unclear which one the probe reads.
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmpdir);
    o.env = std::move(env);
    o.inputPipe = true;
    return o;
  }
  // Declared before pid_, which is initialised from it.
  tarnisol::testing::Process p_;
  pid_t pid_ = -1;
};

std::vector<std::string> Dirs(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') out.push_back(path + "/" + e->d_name);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DebugDumps, TwoSignalsTwoDumpsReadByPprofAndProtoc) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/hoste2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  std::set<std::string> names;
  {
    // Lives only in this block: its destructor waits for the process to end before the dumps are
    // checked below.
    Probe probe(tmp);
    // main, 3 workers, spinner, dump handler; the dump handler names itself
    // once it runs.
    for (int i = 0; i < 100; i++) {
      names = probe.ThreadNames();
      if (names.size() >= 6u) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(names.size(), 6u);
    ASSERT_EQ(kill(probe.pid(), SIGUSR1), 0);
    // Half a second later the first dump is still running, so the second signal arrives in the
    // middle of it and must still lead to a dump of its own.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(kill(probe.pid(), SIGUSR1), 0);
    // Two dumps of at least 10 s each, one after the other.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto dirs = Dirs(tmp);
      int done = 0;
      // A dump counts as finished once its cpu.prof has content. If two are not done by the
      // deadline, the loop ends anyway and the checks below decide.
      for (const auto& d : dirs) done += !Slurp(d + "/cpu.prof").empty();
      if (done == 2 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(200ms);
    }
  }
  auto dirs = Dirs(tmp);
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(d.substr(tmp.size() + 1).starts_with("probe"));
    std::string stack = Slurp(d + "/stack");
    // The quotes make the whole name match, so a name that is merely the start of a longer one is
    // not enough.
    for (const auto& n : names) EXPECT_NE(stack.find("\"" + n + "\""), std::string::npos) << n << "\n" << stack;
    EXPECT_NE(stack.find("ProbeWorkerLoop"), std::string::npos) << stack;
    for (const char* f : {"mem.prof", "cpu.prof"}) {
      SCOPED_TRACE(f);
      const std::string path = d + "/" + f;
      auto raw = tarnisol::debug::Gunzip(Slurp(path));
      ASSERT_TRUE(raw) << raw.error().Message();
      {
        // The unnamed stream is closed at the end of the statement, so protoc reads a complete
        // file.
        std::ofstream(path + ".raw", std::ios::binary) << *raw;
      }
      auto [decoded, prc] = Shell("protoc --decode_raw < " + path + ".raw");
      EXPECT_EQ(prc, 0) << decoded;
      // Field 6 of pprof's Profile message is the string table, whose first entry has to be empty.
      EXPECT_NE(decoded.find("6: \"\""), std::string::npos) << "string table starts with the empty text";
      // HOME and GOCACHE point into the temporary directory, so what the go tool writes there is
      // removed with it.
      auto [pp, grc] = Shell("HOME=" + tmp + " GOCACHE=" + tmp + "/gocache go tool pprof -symbolize=none -raw " + path +
                           " 2>&1");
      EXPECT_EQ(grc, 0) << pp;
      if (std::string(f) == "cpu.prof") {
        EXPECT_NE(pp.find("PeriodType: cpu nanoseconds"), std::string::npos) << pp;
        EXPECT_NE(pp.find("samples/count cpu/nanoseconds"), std::string::npos) << pp;
        EXPECT_NE(pp.find("SpinLoop"), std::string::npos) << pp;
      } else {
        EXPECT_NE(pp.find("inuse_space/bytes"), std::string::npos) << pp;
        EXPECT_NE(pp.find("[malloc arenas, in use]"), std::string::npos) << pp;
      }
    }
  }
  Shell("rm -rf " + tmp);
}

// A crash writes the signal and every thread's stack to standard error,
// then the signal ends the process.
TEST(CrashTraces, EveryThreadOnStandardError) {
  // The exit status is printed as text because the status Shell returns is that of the echo and
  // not that of the probe.
  auto [out, rc] = Shell("(" + std::string(HOST_PROBE) + " crash) 2>&1; echo \"exit=$?\"");
  size_t at = out.find("fault at ");
  ASSERT_NE(at, std::string::npos) << out;
  // 9 is the length of the text searched for, so a line ending in 0x10 yields just 0x10. The crash
  // report must then name the same address.
  std::string addr = out.substr(at + 9, out.find('\n', at) - at - 9);
  EXPECT_NE(out.find("fatal signal 11 (SIGSEGV) at address " + addr + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"probe-main\" [crashed]:"), std::string::npos) << out;
  EXPECT_NE(out.find("\"probe-worker-0\" [other]:"), std::string::npos) << out;
  EXPECT_NE(out.find("ProbeWorkerLoop"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=139"), std::string::npos) << out;  // 128 + SIGSEGV
}

}  // namespace
