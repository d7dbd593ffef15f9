// Replays every result Go's own packages printed (the Go
// program beside this file) through ours and compares them byte for byte:
// host:port splitting and joining, IP texts and classes, path rules and the
// command-line switch parser with its messages and usage text.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flag.hpp"
#include "platform/net/net.hpp"
#include "platform/os/path.hpp"
#include "tests/support/process.hpp"

namespace tarnisol::platform {
namespace {

// One run of the oracle program yields JSON lines, each holding an operation, its arguments and
// the expected texts. Replay picks the records of one operation, passes their arguments to a
// lambda and compares the returned list with the expected one. Each lambda therefore has to return
// its texts in the order and format the oracle uses, with errors as message text. The switch tests
// build a fresh flag set for each record, because parsing changes its values.
struct Record {
  std::string op;
  std::vector<std::string> args, out;
};

const std::vector<Record>& OracleRecords() {
  // The static list runs the oracle on first use only, and every later call in this process reuses
  // it.
  static const std::vector<Record> records = [] {
    std::vector<Record> rs;
    std::string cmd = std::string(TARNISOL_BINARY_DIR) + "/go/oracle_net";
    const auto r = tarnisol::testing::Run(cmd);
    // A failed run leaves the list empty, so each Replay then fails on its record count instead of
    // passing with nothing compared.
    if (r.status != 0) return rs;
    const std::string& text = r.out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto j = nlohmann::json::parse(line);
      rs.push_back({j.at("op").get<std::string>(), j.at("args").get<std::vector<std::string>>(),
                    j.at("out").get<std::vector<std::string>>()});
    }
    return rs;
  }();
  return records;
}

// Runs `ours` on every record of the operation and compares its result.
template <class F>
void Replay(const std::string& op, F ours) {
  int count = 0;
  for (const Record& r : OracleRecords()) {
    if (r.op != op) continue;
    ++count;
    std::vector<std::string> got = ours(r.args);
    // Dumping the arguments as JSON keeps quotes, control characters and empty strings visible in
    // a failure message.
    std::string where = op + "(" + nlohmann::json(r.args).dump() + ")";
    EXPECT_EQ(got, r.out) << where << "\n ours:   " << nlohmann::json(got).dump()
                          << "\n oracle: " << nlohmann::json(r.out).dump();
  }
  EXPECT_GT(count, 0) << "the oracle printed no " << op << " records";
}

std::string B(bool v) { return v ? "1" : "0"; }

std::string Classes(const net::IP& ip) {
  return "G" + B(ip.IsGlobalUnicast()) + " L" + B(ip.IsLoopback()) + " M" + B(ip.IsMulticast()) + " LU" +
         B(ip.IsLinkLocalUnicast()) + " LM" + B(ip.IsLinkLocalMulticast()) + " P" + B(ip.IsPrivate()) + " U" +
         B(ip.IsUnspecified()) + " 4:" + std::to_string(ip.To4().size()) + " 16:" + std::to_string(ip.To16().size());
}

TEST(NetOracle, SplitHostPort) {
  Replay("split", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    auto r = net::SplitHostPort(a.at(0));
    // On failure host and port are blank and the message takes the third place; on success the
    // third place is empty.
    if (!r) return {"", "", r.error().Message()};
    return {r->first, r->second, ""};
  });
}

TEST(NetOracle, JoinHostPort) {
  Replay("join", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    return {net::JoinHostPort(a.at(0), a.at(1))};
  });
}

TEST(NetOracle, ParseIPTextAndClasses) {
  Replay("ip", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    net::IP ip = net::ParseIP(a.at(0));
    // The stored length is compared as well, since the 4-byte and 16-byte forms of an IPv4 address
    // can print the same text.
    return {ip.String(), std::to_string(ip.size()), Classes(ip)};
  });
}

TEST(NetOracle, RawBytes) {
  Replay("ipbytes", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    const std::string& h = a.at(0);
    std::vector<uint8_t> raw;
    // Two hex digits make one byte, so "0a000001" gives 10, 0, 0, 1. The bytes skip the text
    // parser, which lets a record use any length, not just 4 or 16.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    net::IP ip{std::span<const uint8_t>(raw)};
    return {ip.String(), Classes(ip)};
  });
}

TEST(PathOracle, CleanBaseDirExtSplit) {
  Replay("path", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    const std::string& p = a.at(0);
    auto [dir, file] = filepath::Split(p);
    return {filepath::Clean(p), filepath::Base(p), filepath::Dir(p), filepath::Ext(p),
            B(filepath::IsAbs(p)), dir, file};
  });
}

TEST(PathOracle, Join) {
  Replay("pathjoin", [](const std::vector<std::string>& a) -> std::vector<std::string> {
    // Join takes a list of elements; build it from the record's arguments.
    std::vector<std::string_view> views(a.begin(), a.end());
    std::string joined;
    // The number of elements is known only at run time, while each call to Join has a fixed number
    // of arguments, so each size has its own case. Four or more elements fail the test.
    switch (views.size()) {
      case 0: joined = filepath::Join({}); break;
      case 1: joined = filepath::Join(views[0]); break;
      case 2: joined = filepath::Join(views[0], views[1]); break;
      case 3: joined = filepath::Join(views[0], views[1], views[2]); break;
      default: ADD_FAILURE() << "too many elements";
    }
    return {joined};
  });
}

// The oracle and this code each read the machine's addresses for themselves, so an interface that
// changes between the two reads makes the test fail. The order of the addresses counts too.
TEST(NetOracle, InterfaceAddrsOfThisHost) {
  Replay("ifaddrs", [](const std::vector<std::string>&) -> std::vector<std::string> {
    auto addrs = net::InterfaceAddrs();
    if (!addrs) return {addrs.error().Message()};
    return *addrs;
  });
}

// ---- switches ----

struct Built {
  std::ostringstream out;
  flag::FlagSet set{"", flag::ErrorHandling::ContinueOnError};
  // Reads the switch values at the moment it is called, so it has to be called after Parse to see
  // what the command line set.
  std::function<std::vector<std::string>()> values;
};

// The load balancer's switches, as its components register them.
void LoadBalancerSet(Built& b) {
  b.set.Init("loadbalancer", flag::ErrorHandling::ContinueOnError);
  bool* version = b.set.Bool("version", false, "Print version and exit");
  std::string* cfg = b.set.String("config-override", "", "Override the default configuration file for tarnisol");
  std::string* err = b.set.String("stderr", "", "Redirect stderr to a shared memory file");
  bool* validate = b.set.Bool("validate", false, "Load configuration file and exit");
  // The pointers are captured by value because these locals are gone once the function returns.
  // The values behind them are read only when the lambda runs.
  b.values = [=] { return std::vector<std::string>{B(*version), *cfg, *err, B(*validate)}; };
}

// Every kind of switch and usage form.
void MixedSet(Built& b) {
  b.set.Init("mixed", flag::ErrorHandling::ContinueOnError);
  bool* v = b.set.Bool("v", false, "verbose");
  // In Go's usage text a back-quoted word names the operand, and here it is tried on a switch that
  // takes a bool and defaults to true.
  bool* on = b.set.Bool("on", true, "starts `on`");
  int64_t* n = b.set.Int("n", 0, "a count");
  // The line break inside the usage text tests how continuation lines are laid out.
  int64_t* size = b.set.Int("size", -5, "the `bytes` to use\nper call");
  uint64_t* u = b.set.Uint("u", 7, "unsigned");
  // The default holds quotes, a tab and a non-ASCII letter, so the quoting of defaults in the
  // usage text is compared as well.
  std::string* name = b.set.String("name", "lb \"x\"\t\u00e9", "a name");
  std::string* s = b.set.String("s", "", "short");
  // 1500 * 1000000 nanoseconds is 1.5 seconds.
  Duration* wait = b.set.DurationVar("wait", Duration(1500 * 1000000LL), "how long");
  Duration* zero = b.set.DurationVar("zero", Duration(), "no default shown");
  // With only one back quote there is no quoted word to take as the operand's name. The switch
  // name carries one too.
  std::string* q = b.set.String("q`", "", "a lone ` quote");
  b.values = [=] {
    return std::vector<std::string>{B(*v), B(*on), std::to_string(*n), std::to_string(*size), std::to_string(*u),
                                    *name, *s, wait->String(), zero->String(), *q};
  };
}

void ReplaySwitches(const std::string& op, void (*make)(Built&)) {
  Replay(op, [make](const std::vector<std::string>& a) {
    // A new set per record keeps one command line's values and leftover arguments out of the next.
    Built b;
    make(b);
    b.set.SetOutput(&b.out);
    Error err = b.set.Parse(a);
    std::vector<std::string> res{err ? err.Message() : "", b.out.str()};
    for (auto& v : b.values()) res.push_back(v);
    // The count marks where the switch values end and the leftover arguments begin, so a text
    // moving from one group to the other can't go unnoticed.
    res.push_back(std::to_string(b.set.Args().size()));
    for (auto& r : b.set.Args()) res.push_back(r);
    return res;
  });
  // The usage records have their own operation name, for example "lbflagusage" for "lbflag", and
  // the text is taken from a set that has parsed nothing.
  Replay(op + "usage", [make](const std::vector<std::string>&) {
    Built b;
    make(b);
    return std::vector<std::string>{b.set.Usage()};
  });
}

TEST(FlagOracle, LoadBalancerCommandLines) { ReplaySwitches("lbflag", &LoadBalancerSet); }

TEST(FlagOracle, EveryKindOfSwitch) { ReplaySwitches("mixedflag", &MixedSet); }

}  // namespace
}  // namespace tarnisol::platform
