// The `loadbalancer` program's start-up work: every library component's
// start-up runs before the command line is read, in a fixed order; a
// component whose start-up fails stops the process with exit code 2.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

const std::string kBinary = std::string(TARNISOL_BINARY_DIR) + "/loadbalancer/loadbalancer";

const std::string kVersionBlock =
    "Version\t\t5\\.10\\.2\nAPI Version\t0\\.2\n"
    "Build Date\t[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2}\n"
    "Build ID\t[0-9a-f]{8}\n";

const std::vector<std::string> kOrder = {"ipfix", "timegrinder", "entry", "ingest", "plugin", "processors"};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the program with exactly this environment, to its end (bounded: a
// child still running after 30 s is killed and reported with code -1).
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  tarnisol::testing::TempDir dir("tarnisol-startup");
  tarnisol::testing::ProcessOptions opts;
  opts.env = env;
  opts.outPath = dir / "out";
  opts.errPath = dir / "err";
  std::vector<std::string> argv{kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o;
  tarnisol::testing::Process p(std::move(argv), opts);
  if (!p.Started()) return o;
  const auto code = p.Wait(std::chrono::seconds(30));
  if (!code) p.Kill();
  o.code = code.value_or(-1);
  o.out = tarnisol::testing::ReadFile(opts.outPath);
  o.err = tarnisol::testing::ReadFile(opts.errPath);
  return o;
}

std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin", "LANG=C", "TARNISOL_STARTUP_TRACE=1"}; }

// The components named by the trace lines of standard error, in order.
std::vector<std::string> traced(const std::string& err) {
  std::vector<std::string> names;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("startup: ", 0) == 0) names.push_back(line.substr(9));
  }
  return names;
}

TEST(ServiceStartup, ComponentsRunInOrderBeforeTheCommandLine) {
  Outcome v = run({"-version"}, baseEnv());
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex(kVersionBlock))) << v.out;
  EXPECT_EQ(traced(v.err), kOrder);

  // A switch that does not exist is found only after all of them ran.
  Outcome bad = run({"-no-such-switch"}, baseEnv());
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(traced(bad.err), kOrder);
  auto usage = bad.err.find("flag provided but not defined: -no-such-switch");
  ASSERT_NE(usage, std::string::npos) << bad.err;
  EXPECT_GT(usage, bad.err.rfind("startup: processors"));

  // Without the switch the trace stays silent.
  Outcome quiet = run({"-version"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(ServiceStartup, CodecVariablesNeverStopTheProcess) {
  // The codec reads IPFIXDEBUG as on/off and takes IPFIX_IP_HASH as any
  // bytes: odd values are no failure.
  const std::vector<std::vector<std::string>> envs = {
      {"IPFIXDEBUG=1", "IPFIX_IP_HASH=salt"},
      {"IPFIXDEBUG=no such value", "IPFIX_IP_HASH=\xff\xfe\x01 not text"},
      {"IPFIXDEBUG=", "IPFIX_IP_HASH="},
  };
  for (const auto& extra : envs) {
    auto env = baseEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    Outcome o = run({"-version"}, env);
    EXPECT_EQ(o.code, 0) << extra[0];
    EXPECT_TRUE(std::regex_match(o.out, std::regex(kVersionBlock))) << o.out;
    EXPECT_EQ(traced(o.err), kOrder) << o.err;
  }
}

TEST(ServiceStartup, AFailingRandomSourceStopsTheProcess) {
  auto env = baseEnv();
  env.push_back(std::string("LD_PRELOAD=") + NO_RANDOM_LIBRARY);
  Outcome o = run({"-version"}, env);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");  // the command line was never read
  // The stop comes in the ingest library's start-up, with the source's error.
  EXPECT_EQ(traced(o.err), (std::vector<std::string>{"ipfix", "timegrinder", "entry", "ingest"}));
  EXPECT_NE(o.err.find("cannot seed the random generator: getrandom: input/output error"), std::string::npos)
      << o.err;
}

}  // namespace
