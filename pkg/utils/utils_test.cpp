/*
 * Exercises the helpers against real directories, scripted host lookups and fixed seeds.
 * Permission cases go through AsUnprivileged, which moves the check into a child process when the
 * tests run as the superuser. Address cases use FakeHost, whose lookups answer from tables and
 * record the names asked for, so those results do not depend on the network; a few further tests
 * do ask the real system. The generator tests rely on reseeding to replay a sequence and on the
 * shared instance to check draws from several threads.
 */
#include "pkg/utils/utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <thread>

namespace tarnisol::utils {
namespace {

namespace net = platform::net;
namespace fs = std::filesystem;

// The date is checked as an instant, as a zone offset and as text, so a parse that landed on the
// right day in another zone would still fail.
TEST(BuildVersion, Record) {
  const Version& v = BuildVersion();
  EXPECT_EQ(v.Major, 5u);
  EXPECT_EQ(v.Minor, 10u);
  EXPECT_EQ(v.Point, 2u);
  EXPECT_EQ(v.BuildDate.Unix(), 1790726400);  // 2026-09-30 00:00:00 UTC
  EXPECT_EQ(v.BuildDate.Nanosecond(), 0);
  EXPECT_EQ(v.BuildDate.Zone().second, 0);
  EXPECT_EQ(v.BuildDate.Format(kBuildDateLayout), "2026-Sep-30");
  EXPECT_TRUE(std::regex_match(v.BuildID, std::regex("[0-9a-f]{8}"))) << v.BuildID;
  EXPECT_EQ(&BuildVersion(), &v);  // made once
}

// ---- directory checks ----

// Runs `check` as an unprivileged user, since the superuser passes every
// access test. Returns the check's message ("" for no error).
std::string AsUnprivileged(const std::function<platform::Error()>& check) {
  // Without superuser rights the check can run in this process, as the access tests already apply
  // to it.
  if (geteuid() != 0) {
    platform::Error e = check();
    return e ? e.Message() : "";
  }
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Dropping the user id cannot be undone here, so a child does it and sends its message back
  // through the pipe. The test process keeps its rights for the later cases and for the clean-up.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to change first: once the user id is dropped, the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    platform::Error e = check();
    std::string msg = e ? e.Message() : "";
    ssize_t w = write(fds[1], msg.data(), msg.size());
    // _exit leaves without running exit handlers or flushing buffers copied from the parent, so
    // the child cannot repeat the test program's output. A short write gives status 4.
    _exit(w == static_cast<ssize_t>(msg.size()) ? 0 : 4);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // data.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is reaped only after the pipe is drained, so it cannot be stuck on a full pipe while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  // This text equals none of the expected messages, so a broken child fails the comparison and is
  // not taken for "no error".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

class DirChecks : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "utilsXXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; afterwards tmpl holds the real path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);  // the unprivileged user must reach inside
    auto mk = [&](const char* name, mode_t mode) {
      fs::path p = root_ / name;
      fs::create_directory(p);
      // The mode is set separately because the process's umask can remove bits when a directory is
      // created.
      chmod(p.c_str(), mode);
      return p;
    };
    open_ = mk("open", 0777);
    readOnly_ = mk("readonly", 0555);
    writeOnly_ = mk("writeonly", 0333);
    file_ = root_ / "file";
    std::ofstream(file_) << "x";
    chmod(file_.c_str(), 0666);
  }
  void TearDown() override {
    // With an error code remove_all reports failures there and does not throw, so a failed
    // clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, open_, readOnly_, writeOnly_, file_;
};

TEST_F(DirChecks, ReadableAndWritable) {
  struct Case {
    fs::path path;
    std::string readable, writable;
  };
  const Case cases[] = {
      {open_, "", ""},
      {readOnly_, "", "No Write permission"},
      {writeOnly_, "No Read permission", "No Read permission"},  // the read test comes first
      {file_, "Path is not a directory", "Path is not a directory"},
      {root_ / "missing", "Path does not exist", "Path does not exist"},
  };
  // DirIsWritable repeats the readable message in each case where reading already fails; only the
  // "readonly" directory gets as far as the write refusal.
  for (const auto& c : cases) {
    std::string p = c.path.string();
    EXPECT_EQ(AsUnprivileged([&] { return ReadableDir(p); }), c.readable) << p;
    EXPECT_EQ(AsUnprivileged([&] { return DirIsWritable(p); }), c.writable) << p;
  }
}

TEST_F(DirChecks, FixedErrorsAndOtherLookupFailures) {
  EXPECT_EQ(ReadableDir((root_ / "missing").string()), ErrPathNotExist);
  EXPECT_EQ(DirIsWritable(file_.string()), ErrPathNotDirectory);
  EXPECT_TRUE(platform::Is(ReadableDir((root_ / "missing").string()), ErrPathNotExist));
  // A path through a file is not "missing": the lookup failure comes back as it is.
  std::string through = (file_ / "x").string();
  // Looking up a name below a regular file fails with ENOTDIR, not ENOENT, and so takes the branch
  // that wraps the system error.
  platform::Error e = ReadableDir(through);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "stat " + through + ": not a directory");
  EXPECT_EQ(DirIsWritable(through).Message(), e.Message());
}

// ---- addresses ----

struct FakeHost {
  // Names the resolver was asked for, in call order and with repeats, so a test can count them.
  std::vector<std::string> asked;
  std::map<std::string, std::vector<net::IP>> names;
  // Starts as a successful empty list; a test may put a failure here instead.
  platform::Result<std::vector<std::string>> interfaces = std::vector<std::string>{};

  // Both functions capture this object by pointer, so it must outlive the lookups it returns.
  // Changes to its tables made later are seen by them.
  HostLookups Lookups() {
    return HostLookups{
        [this](std::string_view host) -> platform::Result<std::vector<net::IP>> {
          asked.emplace_back(host);
          auto it = names.find(std::string(host));
          if (it == names.end()) {
            return platform::Fail(platform::NewError("lookup " + std::string(host) + ": no such host"));
          }
          return it->second;
        },
        [this] { return interfaces; },
    };
  }
};

// Hands over just four bytes, so the size checks show whether the helpers widen what a resolver
// returns.
net::IP Four(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[] = {a, b, c, d};
  return net::IP(bytes);
}

TEST(GetIP, LiteralsNamesAndFallback) {
  FakeHost host;
  // The second address differs in its last number, so choosing anything but the first would show.
  host.names["db.example"] = {Four(10, 9, 8, 7), net::IP::V4(10, 9, 8, 6)};
  host.names["v6.example"] = {net::ParseIP("2001:db8::7")};
  host.names["empty.example"] = {};
  HostLookups lk = host.Lookups();
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"10.0.0.5:9405", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"[::1]:80", "::1"},
      {"::1", "::1"},
      {"db.example:9405", "10.9.8.7"},  // the first address, the port removed
      {"db.example", "10.9.8.7"},
      {"v6.example", "2001:db8::7"},
      {"nosuch.invalid", "0.0.0.0"},
      {"empty.example", "0.0.0.0"},
      {"", "0.0.0.0"},
      {"1.2.3.04", "0.0.0.0"},  // not a literal, and no such name
  };
  for (const auto& c : cases) {
    net::IP ip = GetIP(c.in, lk);
    EXPECT_EQ(ip.String(), c.want) << c.in;
    EXPECT_EQ(ip.size(), 16u) << c.in;
  }
  // Literals never reach the resolver; names go without their port.
  EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), "db.example"), 2);
  // Both "db.example" cases ask for the bare name, hence the two above; the literal returns before
  // the resolver is called, hence zero here.
  EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), "10.0.0.5"), 0);
}

TEST(GetIP, SystemResolver) {
  // This needs a machine on which "localhost" resolves; either loopback family is accepted.
  EXPECT_TRUE(GetIP("localhost:80").IsLoopback());
  EXPECT_EQ(GetIP("127.0.0.1:80").String(), "127.0.0.1");
}

TEST(GetUnicastIP, HostThenInterfacesThenLoopback) {
  const std::vector<std::string> mixed = {"127.0.0.1/8", "::1/128", "fe80::1c/64", "not-an-ip/8",
                                          "255.255.255.255/32", "192.168.7.2/24", "10.0.0.1/8"};
  // No entry here is global unicast, so the search runs to its end and returns the loopback
  // address.
  const std::vector<std::string> localOnly = {"127.0.0.1/8", "::1/128", "fe80::a/64", "169.254.1.1/16"};
  struct Case {
    std::string_view host;
    std::vector<std::string> interfaces;
    bool interfacesFail;
    std::string_view want;
  };
  const Case cases[] = {
      {"127.0.0.1", mixed, false, "192.168.7.2"},  // loopback is ignored
      {"192.168.1.10", mixed, false, "192.168.1.10"},
      {"192.168.1.10:9405", mixed, false, "192.168.1.10"},
      {"", mixed, false, "192.168.7.2"},
      {"0.0.0.0", mixed, false, "192.168.7.2"},
      {"lb.example", mixed, false, "203.0.113.9"},
      {"", localOnly, false, "127.0.0.1"},
      {"", {"fe80::1/64", "2001:db8::5/64", "10.0.0.1/8"}, false, "2001:db8::5"},
      {"", {}, true, "127.0.0.1"},
      {"", {"10.1.1.1"}, false, "10.1.1.1"},  // no prefix: the whole text is the address
  };
  // A fresh host is made per case, so an interface failure set for one case does not reach the
  // next.
  for (const auto& c : cases) {
    FakeHost host;
    host.names["lb.example"] = {Four(203, 0, 113, 9)};
    if (c.interfacesFail) {
      host.interfaces = platform::Fail(platform::NewError("route ip+net: no such device"));
    } else {
      host.interfaces = c.interfaces;
    }
    // The temporary lookups live until the full call ends, and `host` outlives them.
    net::IP ip = GetUnicastIP(c.host, host.Lookups());
    EXPECT_EQ(ip.String(), c.want) << "host " << c.host;
    EXPECT_EQ(ip.size(), 16u) << "host " << c.host;
  }
}

TEST(GetUnicastIP, ThisHost) {
  net::IP ip = GetUnicastIP("");
  EXPECT_EQ(ip.size(), 16u);
  // The interfaces of the machine running the test are unknown, so both an address found and the
  // final fallback are accepted.
  EXPECT_TRUE(ip.IsGlobalUnicast() || ip.String() == "127.0.0.1") << ip.String();
}

TEST(Loopback, SixteenByteForm) {
  EXPECT_EQ(Loopback().String(), "127.0.0.1");
  EXPECT_EQ(Loopback().size(), 16u);
  EXPECT_TRUE(Loopback().IsLoopback());
}

TEST(RemovePort, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"dshost:9405", "dshost"}, {"[fe80::1]:9405", "fe80::1"}, {"dshost", "dshost"},
      {":9405", ":9405"},        {"[::1]", "[::1]"},            {"a:b:c", "a:b:c"},
      {"10.0.0.1:", "10.0.0.1"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovePort(c.in), c.want) << c.in;
}

TEST(GetRemoteHost, ForwardedForThenConnection) {
  EXPECT_EQ(GetRemoteHost(nullptr), "");
  struct Case {
    std::string_view forwardedFor, remoteAddr, want;
  };
  const Case cases[] = {
      {"203.0.113.7, 10.0.0.1", "10.1.2.3:55000", "203.0.113.7"},
      {"203.0.113.7:4711", "10.1.2.3:55000", "203.0.113.7"},
      {"unknown", "10.1.2.3:55000", "10.1.2.3"},
      {"203.0.113.7,10.0.0.1", "10.1.2.3:55000", "10.1.2.3"},  // no blank after the comma
      {"", "10.1.2.3:55000", "10.1.2.3"},
      {"203.0.113.7 ,10.0.0.1", "10.1.2.3:55000", "10.1.2.3"},
      {" 203.0.113.7", "10.1.2.3:55000", "10.1.2.3"},
      {"[2001:db8::1]:4711, 10.0.0.1", "10.1.2.3:55000", "2001:db8::1"},
      {"2001:DB8::1, 10.0.0.1", "10.1.2.3:55000", "2001:DB8::1"},  // as written, not re-formatted
      {"::ffff:203.0.113.7", "10.1.2.3:55000", "::ffff:203.0.113.7"},
      {"203.0.113.07", "10.1.2.3:55000", "10.1.2.3"},
      {"", "[::1]:55000", "::1"},
      {"", "@unix", "@unix"},  // an address that does not split is used whole
      {"", "", ""},
  };
  for (const auto& c : cases) {
    RemoteHostRequest req{c.forwardedFor, c.remoteAddr};
    EXPECT_EQ(GetRemoteHost(&req), c.want) << "X-Forwarded-For: " << c.forwardedFor;
  }
}

// ---- pseudo-random numbers ----

TEST(Rand, SeedBytesAreLittleEndianSigned) {
  const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t minusOne[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The last byte is the most significant one, so 0x80 there sets only the sign bit.
  const uint8_t min[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  const uint8_t mixed[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(SeedFromBytes(one), 1);
  EXPECT_EQ(SeedFromBytes(minusOne), -1);
  EXPECT_EQ(SeedFromBytes(min), INT64_MIN);
  EXPECT_EQ(SeedFromBytes(mixed), 0x0102030405060708LL);
  auto a = CryptoSeed(), b = CryptoSeed();
  ASSERT_TRUE(a && b);
  // Two independent 64-bit values are equal with a chance of 1 in 2^64, so a match points to a
  // source that repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(Rand, ReseedRepeatsAndBoundsHold) {
  Rand r(42);
  std::vector<uint64_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(r.Uint64());
  // Reseeding must discard all earlier state, or the second run of eight would differ from the
  // first.
  r.Seed(42);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.Uint64(), first[static_cast<std::size_t>(i)]);
  Rand other(43);
  EXPECT_NE(other.Uint64(), first[0]);
  // A fill is the same draws one by one.
  r.Seed(42);
  std::array<uint64_t, 5> filled{};
  // Splitting five values into three and two checks that the second fill goes on where the first
  // stopped.
  r.Fill(std::span<uint64_t>(filled).first(3));
  r.Fill(std::span<uint64_t>(filled).subspan(3));
  EXPECT_TRUE(std::equal(filled.begin(), filled.end(), first.begin()));

  std::set<int> seen;
  // The seed is fixed, so this run is repeatable. With 20000 draws each of the 62 values is
  // expected about 322 times.
  for (int i = 0; i < 20000; ++i) {
    int v = r.Intn(62);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 62);
    seen.insert(v);
    ASSERT_GE(r.Int63(), 0);
    ASSERT_GE(r.Int31(), 0);
    // 1000000007 is not a power of two and goes through the redraw loop, while 8 below takes the
    // mask path.
    int64_t w = r.Int63n(1000000007);
    ASSERT_GE(w, 0);
    ASSERT_LT(w, 1000000007);
    ASSERT_LT(r.Int63n(8), 8);
  }
  EXPECT_EQ(seen.size(), 62u);  // every index of a 62-character alphabet comes up
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.Int63n(-5), 0);
}

TEST(Rand, ProcessGeneratorIsSharedAcrossThreads) {
  Rand& g = GlobalRand();
  EXPECT_EQ(&g, &GlobalRand());
  std::vector<std::thread> threads;
  // Each thread inserts into its own set, and the vector is sized before any thread starts, so the
  // generator is the only object they contend for.
  std::vector<std::set<int64_t>> draws(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) draws[static_cast<std::size_t>(t)].insert(g.Int63());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& d : draws) all.insert(d.begin(), d.end());
  // Four threads of 2000 draws give 8000 values. A chance repeat among 63-bit numbers is
  // negligible, so a smaller set means two calls received the same state.
  EXPECT_EQ(all.size(), 8000u);  // no draw handed out twice
}

}  // namespace
}  // namespace tarnisol::utils
