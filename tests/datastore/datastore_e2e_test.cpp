// The datastore client against a fake datastore written with Go's
// own encoding/gob, net/rpc and crypto/tls (fake_datastore/main.go), on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/datastore/datastore.hpp"
#include "tests/support/datastore_access.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::datastore {
namespace {

using nlohmann::json;
using platform::Millisecond;
using platform::MonoClock;
using platform::Second;
namespace net = platform::net;

// Runs the RPC client against a separate server process and checks each behaviour from both ends.
// FakeDatastore starts the server and reads the JSON event lines it prints, while Client wraps the
// client under test with a recording logger and callbacks that count connections and keep
// disconnect reasons. The tests pair the two, so an outcome can be checked in the returned value,
// the log records and the server's events. Start comes before any wait or call, and tests about
// pauses and deadlines replace the clock through Timings.
class FakeDatastore {
 public:
  explicit FakeDatastore(std::vector<std::string> flags) {
    std::vector<std::string> argv = {std::string(TARNISOL_BINARY_DIR) + "/go/fake_datastore"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<testing::GoProcess>(argv);
    json first = Next("listening");
    // Without a listening event Next returns null, so the address stays empty rather than the
    // constructor throwing.
    if (first.is_object()) addr_ = first["addr"];
  }
  const std::string& Addr() const { return addr_; }
  // Cuts after the last colon, so a bracketed IPv6 host would not confuse it. With no colon at
  // all, npos + 1 wraps to 0 and the whole text is returned.
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }
  // The next event of that name (others before it are kept for later).
  json Next(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Kept events are searched first and oldest first, and a match is removed, so two auth events
    // are handed out one per call in the order they arrived.
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if ((*it)["event"] == event) {
        json j = *it;
        seen_.erase(it);
        return j;
      }
    }
    // The end is fixed once, so unrelated events do not restart the timeout. With 20 s allowed and
    // another event read after 3 s, the next read gets the remaining 17 s.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::string line = proc_->ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      // An empty line ends the wait at once, even if time is left.
      if (line.empty()) break;
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j["event"] == event) return j;
      seen_.push_back(j);
    }
    // Indexing this null result with a key yields null again, so a check such as
    // Next("auth")["ok"] fails as an ordinary expectation instead of throwing.
    return nullptr;
  }
  void Kill() { proc_->Kill(); }

 private:
  std::unique_ptr<testing::GoProcess> proc_;
  std::string addr_;
  // Events read while looking for another name, in order of arrival.
  std::vector<json> seen_;
};

// A redial pause of 200 ms keeps the tests that reconnect on the real clock short; the other
// limits keep their defaults.
Timings Fast() {
  Timings t;
  t.Redial = Millisecond * 200;
  return t;
}

// Nanoseconds from `from` to `t`, which a failed check prints readably.
int64_t NanosAfter(MonoClock::time_point from, MonoClock::time_point t) {
  return std::chrono::nanoseconds(t - from).count();
}

// Simulated time that keeps the end of every sleep asked of it.
class SleepRecorder final : public platform::TimeSource {
 public:
  explicit SleepRecorder(std::shared_ptr<testing::SimulatedTime> time) : time_(std::move(time)) {}
  platform::Time Now() override { return time_->Now(); }
  MonoClock::time_point Mono() override { return time_->Mono(); }
  bool SleepUntil(MonoClock::time_point t, const platform::Context& stop) override {
    {
      // The lock covers only the push and is released before the sleep. Held across it, Ends()
      // would block until the sleeper woke, and the test that calls Ends() is the one that must
      // advance the clock to wake it.
      std::lock_guard lock(mu_);
      ends_.push_back(t);
    }
    return time_->SleepUntil(t, stop);
  }
  std::unique_ptr<platform::Alarm> Schedule(MonoClock::time_point t, std::function<void()> fn) override {
    return time_->Schedule(t, std::move(fn));
  }
  std::vector<MonoClock::time_point> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::shared_ptr<testing::SimulatedTime> time_;
  std::mutex mu_;
  std::vector<MonoClock::time_point> ends_;
};

// The client under test together with what it has reported so far. The client pointer is declared
// last, so it is released before the mutex, condition variable and lists its callbacks use.
struct Client {
  std::shared_ptr<testing::RecordingLogger> lg = std::make_shared<testing::RecordingLogger>();
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;
  std::vector<std::string> disconnects;
  std::shared_ptr<RPCDatastoreClient> c;
  Client(std::string addr, std::string secret, bool tls, bool skip, Timings t = Fast()) {
    RPCDatastoreClientConfig cfg{.Logger = lg,
                                 .RPCDialString = std::move(addr),
                                 .Secret = std::move(secret),
                                 .DisableTLS = !tls,
                                 .SkipTLSVerify = skip};
    // Both callbacks capture this. The address stays valid because the mutex member makes the
    // struct neither copyable nor movable.
    cfg.ConnectCallback = [this](const Error&) {
      std::lock_guard lock(mu);
      connects++;
      cv.notify_all();
    };
    cfg.DisconnectCallback = [this](const Error& e) {
      std::lock_guard lock(mu);
      disconnects.push_back(e.Message());
    };
    c = *NewRPCDatastoreClient(cfg, std::move(t));
  }
  // Closing here, before any member is destroyed, means a callback made during Close still finds
  // the mutex and the lists alive.
  ~Client() { c->Close(); }
  // Waits (bounded) for the n-th connection; whether it came. Unlike
  // WaitForConnection it needs no clock.
  bool AwaitConnects(int n) {
    // The count runs from construction, so n is a total and not a number of new connections. A
    // connection made before this call counts too, because the predicate is checked before
    // waiting.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kWaitBound, [&] { return connects >= n; });
  }
  std::vector<std::string> Disconnects() {
    std::lock_guard lock(mu);
    return disconnects;
  }
};

// Every fake server here is started with this secret; only the wrong-secret test gives its client
// another one.
const std::string kSecret = "the shared secret";

class DatastoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = ::testing::TempDir() + "/datastore_e2e_pki." + std::to_string(getpid());
    std::string script =
        "set -e; rm -rf " + dir_ + "; mkdir -p " + dir_ + "; cd " + dir_ +
        "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
        "; openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
        "; openssl req -x509 $K -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA"
        "; openssl req $K -keyout srv.key -out srv.csr -subj /CN=localhost"
        "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile srv.ext";
    // The parentheses put the whole script in one subshell, so a single redirection silences every
    // command in it.
    pki_ = std::system(("( " + script + " ) > /dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  static std::string dir_;
  // False when any step of the script failed. Only the TLS test depends on it; the others connect
  // without TLS.
  static bool pki_;
};
std::string DatastoreE2E::dir_;
bool DatastoreE2E::pki_ = false;

TEST_F(DatastoreE2E, TLSVerifiedAgainstATestCAOrSkipped) {
  if (!pki_) GTEST_SKIP() << "openssl could not make the test certificates";
  FakeDatastore ds({"-secret", kSecret, "-cert", dir_ + "/srv.pem", "-key", dir_ + "/srv.key", "-list", "w1"});
  ASSERT_FALSE(ds.Addr().empty());
  struct Case {
    const char* what;
    std::string host;
    std::string trusted;  // the trust store the platform layer's TLS defaults read
    bool skip;
    bool ok;
  };
  const Case cases[] = {
      {"name checked against the test CA", "localhost", "ca.pem", false, true},
      {"IP literal checked against its IP address", "127.0.0.1", "ca.pem", false, true},
      {"skip with an untrusted certificate", "localhost", "other.pem", true, true},
      {"untrusted certificate", "localhost", "other.pem", false, false},
  };
  for (const auto& c : cases) {
    // Set before the client is created, and with overwrite on (the final 1), so each row replaces
    // the trust file of the row before.
    setenv("SSL_CERT_FILE", (dir_ + "/" + c.trusted).c_str(), 1);
    Client cl(c.host + ":" + ds.Port(), kSecret, true, c.skip);
    ASSERT_FALSE(cl.c->Start());
    if (c.ok) {
      ASSERT_FALSE(cl.c->WaitForConnection(Second * 10)) << c.what;
      auto list = cl.c->GetWebserverList(Second * 5);
      ASSERT_TRUE(list) << c.what << ": " << list.error().Message();
      EXPECT_EQ(*list, std::vector<std::string>{"w1"}) << c.what;
    } else {
      // With a redial pause of 200 ms the client may try several times within these 800 ms, so
      // below the log only has to be non-empty and its first record is examined.
      EXPECT_EQ(cl.c->WaitForConnection(Millisecond * 800), ErrRequestTimedOut) << c.what;
      auto tlsErr = cl.lg->WithId(0xf0000048);
      ASSERT_FALSE(tlsErr.empty()) << c.what;
      EXPECT_EQ(tlsErr[0].msg, "Datastore tls negotiation error");
      EXPECT_NE(tlsErr[0].Get("error").find("failed to verify certificate"), std::string::npos)
          << tlsErr[0].Get("error");
    }
  }
  // The variable belongs to the whole process, so it is removed before later tests run.
  unsetenv("SSL_CERT_FILE");
}

TEST_F(DatastoreE2E, GoodSecretListsWebServersAndLogsArriveIntact) {
  FakeDatastore ds({"-secret", kSecret, "-list", "10.0.0.5:443,web2.example,[::1]:8443"});
  Client cl(ds.Addr(), kSecret, false, false);
  ASSERT_FALSE(cl.c->Start());
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  EXPECT_EQ(ds.Next("auth")["ok"], true);
  auto list = cl.c->GetWebserverList(Second * 5);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.5:443", "web2.example", "[::1]:8443"}));
  EXPECT_EQ(ds.Next("list")["arg"], 0);

  using platform::Time;
  std::vector<utils::StringTagEntry> entries(4);
  // A leap day, nine significant digits of nanoseconds and a zone offset that is not a whole hour:
  // 5 * 3600 + 30 * 60 = 19800 seconds.
  entries[0].TS = Time::Date(2024, platform::Month::February, 29, 23, 59, 59, 123456789,
                             platform::FixedZone("", 5 * 3600 + 30 * 60));
  entries[0].Tag = "tarnisol";
  entries[0].SRC = net::ParseIP("192.168.1.20");  // the 16-byte form
  entries[0].Data = {'<', '1', '4', '>', '1', ' ', 'l', 'i', 'n', 'e'};
  // The raw bytes 0 and 255 show that data is carried as binary and not as text; the second pair
  // checks that an empty value and empty data survive.
  entries[0].Enumerated = {{"a", "b", {3, {0, 255}}}, {"empty", "", {}}};
  entries[1].TS = Time::Date(1999, platform::Month::December, 31, 23, 0, 0, 0, platform::UTC());
  entries[1].Tag = "other";
  const uint8_t v4[] = {10, 0, 0, 1};
  entries[1].SRC = net::IP(v4);  // 4 bytes stay 4 bytes
  // An offset west of UTC, -32400 seconds, checks the sign. Tag and Data are left empty.
  entries[2].TS = Time::Date(2030, platform::Month::July, 1, 0, 0, 0, 1, platform::FixedZone("", -9 * 3600));
  entries[2].SRC = net::ParseIP("2001:db8::7");
  // entries[3]: all zero.
  ASSERT_FALSE(cl.c->AddLogs(entries, Second * 5));
  json got = ds.Next("logs")["entries"];
  ASSERT_EQ(got.size(), entries.size());
  auto hex = [](std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t x : b) {
      static const char* d = "0123456789abcdef";
      s += d[x >> 4];
      s += d[x & 15];
    }
    return s;
  };
  for (std::size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    const json& g = got[i];
    EXPECT_EQ(g["unix"], e.TS.Unix()) << i;
    EXPECT_EQ(g["nsec"], e.TS.Nanosecond()) << i;
    EXPECT_EQ(g["off"], e.TS.Zone().second) << i;
    // Checked apart from the offset, since a fixed zone at offset 0 would have the same number
    // without being UTC.
    EXPECT_EQ(g["utc"], e.TS.Location()->GetKind() == platform::Location::Kind::UTC) << i;
    EXPECT_EQ(g["Tag"], e.Tag) << i;
    EXPECT_EQ(g["SRC"], hex(e.SRC.bytes())) << i;
    EXPECT_EQ(g["Data"], hex(e.Data)) << i;
    // A list without elements may arrive as null, which counts as 0. This is an ASSERT because the
    // loop below indexes by the expected size.
    ASSERT_EQ(g["Enumerated"].is_null() ? 0 : g["Enumerated"].size(), e.Enumerated.size()) << i;
    for (std::size_t j = 0; j < e.Enumerated.size(); j++) {
      const auto& p = e.Enumerated[j];
      EXPECT_EQ(g["Enumerated"][j]["Name"], p.Name);
      EXPECT_EQ(g["Enumerated"][j]["Value"], p.Value);
      EXPECT_EQ(g["Enumerated"][j]["Type"], p.RawValue.Type);
      EXPECT_EQ(g["Enumerated"][j]["Data"], hex(p.RawValue.Data));
    }
  }
  // 16 bytes make 32 digits. The loop above compares both sides with the same entry, so it would
  // not notice if the entry itself held the 4-byte form.
  EXPECT_EQ(got[0]["SRC"].get<std::string>().size(), 32u);
  EXPECT_EQ(got[1]["SRC"], "0a000001");
}

TEST_F(DatastoreE2E, ServerSideErrorIsTheErrorValueAndKeepsTheLink) {
  FakeDatastore ds({"-secret", kSecret, "-fail", "no web servers for you"});
  Client cl(ds.Addr(), kSecret, false, false);
  ASSERT_FALSE(cl.c->Start());
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  // The second round shows that the link still works after the first error.
  for (int i = 0; i < 2; i++) {
    auto r = cl.c->GetWebserverList(Second * 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no web servers for you");
    EXPECT_TRUE(platform::rpc::IsServerError(r.error()));
  }
  EXPECT_EQ(cl.lg->WithId(0x200000ad).size(), 2u);
  EXPECT_TRUE(cl.lg->WithId(0x80000283).empty());
  // One connection throughout.
  EXPECT_EQ(ds.Next("auth")["ok"], true);
  // A redial would bring a second handshake and so a second auth event; null means none came
  // within 200 ms.
  EXPECT_TRUE(ds.Next("auth", std::chrono::milliseconds(200)).is_null());
}

TEST_F(DatastoreE2E, WrongSecretFailsWithItsTextsFiveSecondsApart) {
  FakeDatastore ds({"-secret", kSecret});
  auto time = std::make_shared<testing::SimulatedTime>();
  // The recorder wraps the same simulated clock that the test advances, so the test both controls
  // the sleeps and sees when each was meant to end.
  auto sleeps = std::make_shared<SleepRecorder>(time);
  Timings t;  // the real 5 s, on simulated time
  t.Clock = sleeps;
  Client cl(ds.Addr(), "not the secret", false, false, t);
  const auto t0 = time->Mono();  // stands still until the test advances it
  constexpr int64_t kRedialNs = 5'000'000'000;
  ASSERT_FALSE(cl.c->Start());
  EXPECT_EQ(ds.Next("auth")["ok"], false);
  // After the failed exchange the client pauses for exactly 5 s.
  ASSERT_TRUE(time->AwaitSleeps(1));
  auto auth = cl.lg->WithId(0x800001eb);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].msg, "Datastore client handshake");
  EXPECT_EQ(auth[0].Get("error"), "Authentication failed");
  auto ends = sleeps->Ends();
  ASSERT_EQ(ends.size(), 1u);
  // Exact equality is possible because simulated time has not moved since t0.
  EXPECT_EQ(NanosAfter(t0, ends[0]), kRedialNs);
  {
    // Waiting for the link meanwhile times out, on the same clock.
    testing::BoundedCall<Error> wait([&] { return cl.c->WaitForConnection(Second); });
    // The second sleep is the waiting call's own. Advancing before it is registered could let the
    // call count its second from the later time, and this one-second step would then not end it.
    ASSERT_TRUE(time->AwaitSleeps(2));
    time->Advance(Second);
    EXPECT_EQ(wait.Result(), ErrRequestTimedOut);
  }
  // Only 1 s of the 5 s pause has passed, so there is still just the first dial.
  EXPECT_EQ(cl.lg->WithId(0x20000072).size(), 1u) << "redialled before the pause was over";
  // 1 s + 4 s reaches the end of the 5 s pause exactly, which lets the redial go ahead.
  time->Advance(Second * 4);
  EXPECT_EQ(ds.Next("auth")["ok"], false);
  // One redial, with the failure as its cause, then the next pause from the
  // second failure.
  ASSERT_TRUE(time->AwaitSleeps(3));
  ends = sleeps->Ends();
  ASSERT_EQ(ends.size(), 3u);
  // The recorded ends are 5 s for the first pause, 1 s for the waiting call and 10 s for the
  // second pause, which starts at 5 s.
  EXPECT_EQ(NanosAfter(t0, ends[2]), 2 * kRedialNs);
  EXPECT_EQ(cl.lg->WithId(0x800001eb).size(), 2u);
  EXPECT_EQ(cl.lg->WithId(0x20000072).size(), 2u);
  // Two handshakes failed but only one reason is listed: the second failure is still in its pause.
  EXPECT_EQ(cl.Disconnects(), std::vector<std::string>{"[auth] Datastore handshake failed : Authentication failed"});
}

// A call given 0 is bounded by DefaultCall, for real against a peer slower
// than that.
TEST_F(DatastoreE2E, SlowReplyHitsTheDefaultLimit) {
  // The 7 s delay is longer than both the 300 ms set below and the usual 5 s default, so a reply
  // cannot win the race.
  FakeDatastore ds({"-secret", kSecret, "-slow", "7s"});
  Timings t = Fast();
  t.DefaultCall = Millisecond * 300;
  Client cl(ds.Addr(), kSecret, false, false, t);
  ASSERT_FALSE(cl.c->Start());
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  auto start = MonoClock::now();
  auto r = cl.c->GetWebserverList(Duration());  // 0: the default
  auto took = MonoClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "RPC timed out for function Datastore.GetWebserverList with args int, *datastore.ClientList");
  EXPECT_EQ(ds.Next("list")["arg"], 0) << "the call reached the peer";
  // The deadline is counted from a now taken after `start`.
  EXPECT_GE(took, t.DefaultCall.Chrono());
  ASSERT_EQ(cl.lg->WithId(0x80000284).size(), 1u);
  // The link is redialled.
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  // The timeout cost the client its connection, unlike an error returned by the server, which
  // leaves the link up.
  EXPECT_EQ(cl.Disconnects(), std::vector<std::string>{"RPC Timeout"});
}

// The deadline a call hands the RPC layer is its limit after the clock's
// now; a limit of 0 or less is DefaultCall, the real 5 s.
TEST_F(DatastoreE2E, CallDeadlineIsTheLimitAfterTheClocksNow) {
  FakeDatastore ds({"-secret", kSecret, "-list", "w1"});
  auto time = std::make_shared<testing::SimulatedTime>();
  Timings t;
  t.Clock = time;
  Client cl(ds.Addr(), kSecret, false, false, t);
  ASSERT_FALSE(cl.c->Start());
  // The simulated clock stands still here, so a timeout in WaitForConnection could not fire; this
  // wait is bounded in real time.
  ASSERT_TRUE(cl.AwaitConnects(1));
  struct Case {
    Duration limit, want;
  };
  const Case cases[] = {
      {Duration(), Second * 5},
      {-Second, Second * 5},
      {Second * 30, Second * 30},
  };
  for (const auto& c : cases) {
    // The deadline bounds the socket as well: the simulated clock is moved up
    // to the real one first, so that a slow start cannot make it pass early.
    time->Advance(Duration(MonoClock::now() - time->Mono()));
    net::Deadline seen{};
    Error err = datastoreTestAccess::ListSeeingDeadline(*cl.c, c.limit, &seen);
    ASSERT_FALSE(err) << c.limit.String() << ": " << err.Message();
    // Time moves only through Advance, so the clock reads the same after the call as it did during
    // it. A limit of -1 s must therefore give exactly 5,000,000,000 ns.
    EXPECT_EQ(NanosAfter(time->Mono(), seen), c.want.Nanoseconds()) << c.limit.String();
  }
  EXPECT_EQ(cl.lg->WithId(0x80000284).size(), 0u);
}

TEST_F(DatastoreE2E, KilledAndRestartedPeerIsRedialled) {
  auto ds = std::make_unique<FakeDatastore>(std::vector<std::string>{"-secret", kSecret, "-list", "a"});
  // Copied because ds is replaced later, and the second server must listen on the same address for
  // the client to find it.
  std::string addr = ds->Addr();
  Client cl(addr, kSecret, false, false);
  ASSERT_FALSE(cl.c->Start());
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  ASSERT_TRUE(cl.c->GetWebserverList(Second * 5));
  ds->Kill();
  auto r = cl.c->GetWebserverList(Second * 5);
  ASSERT_FALSE(r);
  // The call failed because the link broke, not because the server answered with an error.
  EXPECT_FALSE(platform::rpc::IsServerError(r.error()));
  EXPECT_EQ(cl.lg->WithId(0x80000283).size(), 1u);
  // Down until the peer is back; the dial failures are retried.
  EXPECT_EQ(cl.c->GetWebserverList(Second).error(), ErrNotConnected);
  // Longer than two redial pauses of 200 ms, so that dials fail while nobody listens; the checks
  // on dial errors at the end need at least one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The new server is started before the assignment destroys the old object. That works on the
  // same port because the old process has already been killed.
  ds = std::make_unique<FakeDatastore>(std::vector<std::string>{"-secret", kSecret, "-list", "b", "-listen", addr});
  ASSERT_EQ(ds->Addr(), addr);
  ASSERT_FALSE(cl.c->WaitForConnection(Second * 10));
  auto list = cl.c->GetWebserverList(Second * 5);
  ASSERT_TRUE(list) << list.error().Message();
  // The first server listed a, so b proves that the answer came from the new one.
  EXPECT_EQ(*list, std::vector<std::string>{"b"});
  EXPECT_FALSE(cl.lg->WithId(0x800001ea).empty()) << "dial failures while the peer was away";
  auto d = cl.Disconnects();
  // How many dials fail depends on timing, so only the first two reasons are checked: the broken
  // call, then a refused dial. The rfind at position 0 is a prefix test, since more text may
  // follow.
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], r.error().Message());
  EXPECT_EQ(d[1].rfind("[dial] : dial tcp " + addr + ": connect: connection refused", 0), 0u) << d[1];
}

}  // namespace
}  // namespace tarnisol::datastore
