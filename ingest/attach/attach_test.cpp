/*
 * Drives attachers built from parsed [Attach] sections against a simulated clock, an in-memory
 * environment and a fixed host name. A test binds text to a Config, hands the section and World's
 * hooks to NewAttacherEx, then changes the environment or advances the clock between Attach calls
 * and reads the values back from the entries. The hooks point into the World, so it has to outlive
 * the attachers made from them; the fixture holds it as a member while the attachers are locals of
 * the test bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "gcfg/gcfg.hpp"
#include "ingest/attach/attach.hpp"
#include "tests/support/simulated_time.hpp"

namespace {

namespace attach = tarnisol::attach;
namespace entry = tarnisol::entry;
namespace platform = tarnisol::platform;
using attach::AttachConfig;

struct Config {
  AttachConfig Attach;
};
// The [Attach] header of the test texts is matched to the member described here by that name.
BOOST_DESCRIBE_STRUCT(Config, (), (Attach))

Config Read(std::string_view text) {
  Config c;
  auto err = tarnisol::gcfg::ReadStringInto(&c, text);
  // A failed read is recorded and the record is returned as far as it was bound; an ASSERT would
  // not compile here, since it returns without a value.
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// Simulated time, except that every reading of the wall clock hands out the
// next second from 1700000000 on: each $NOW stamp shows which reading it
// came from.
class SteppingWall final : public platform::TimeSource {
 public:
  // fetch_add gives the count before the addition, so the first reading is 1700000000 and the
  // second 1700000001. The atomic keeps readings distinct when many threads attach at once.
  platform::Time Now() override { return platform::Time::Unix(1700000000 + reads_.fetch_add(1), 0, nullptr); }
  // Monotonic time comes from the simulation alone. Taking a $NOW stamp therefore never moves the
  // environment's ticks, and Advance never moves the stamps.
  platform::MonoClock::time_point Mono() override { return sim.Mono(); }
  bool SleepUntil(platform::MonoClock::time_point t, const platform::Context& stop) override {
    return sim.SleepUntil(t, stop);
  }
  std::unique_ptr<platform::Alarm> Schedule(platform::MonoClock::time_point t, std::function<void()> fn) override {
    return sim.Schedule(t, std::move(fn));
  }

  tarnisol::testing::SimulatedTime sim;

 private:
  std::atomic<int64_t> reads_{0};
};

// A clock, an environment and a host name under the test's control.
struct World {
  // Guards env and warnings: the hooks run on whichever thread calls Attach, while another thread
  // may be in Set.
  std::mutex mu;
  std::shared_ptr<SteppingWall> time = std::make_shared<SteppingWall>();
  std::map<std::string, std::string> env;
  std::vector<std::string> warnings;

  void Advance(platform::Duration d) { time->sim.Advance(d); }
  void Set(const std::string& k, std::string v) {
    std::lock_guard l(mu);
    env[k] = std::move(v);
  }
  void Unset(const std::string& k) {
    std::lock_guard l(mu);
    env.erase(k);
  }
  // Each call gives new hooks over the same clock, map and warning list, so attachers made one
  // after another in a test see the same world. The return type is qualified because plain Hooks
  // names this method inside the struct.
  attach::Hooks Hooks() {
    attach::Hooks h;
    h.time = time;
    h.lookupEnv = [this](const std::string& k) -> std::optional<std::string> {
      std::lock_guard l(mu);
      auto it = env.find(k);
      // Unset and set-to-empty must stay distinct here: nullopt makes an attacher keep its last
      // value, while an empty text replaces it.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    h.hostname = [] { return platform::Result<std::string>("test-host"); };
    h.warn = [this](const std::string& m) {
      std::lock_guard l(mu);
      warnings.push_back(m);
    };
    return h;
  }
};

// The bytes print in order as deadbeef-0001-4203-8405-06070809abcd: 0, 1 become 0001, then 0x42, 3
// become 4203 and 0x84, 5 become 8405.
const platform::UUID kUUID(std::array<uint8_t, 16>{0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 0x42, 3, 0x84, 5, 6, 7, 8, 9, 0xAB, 0xCD});

// The type is checked along with the text, so a value attached as another type fails even if it
// prints the same. The checks don't stop the test; the name in the message tells which value was
// wrong.
std::string Text(const entry::Entry& e, const std::string& name) {
  auto [ev, found] = e.EVB.Get(name);
  EXPECT_TRUE(found) << name;
  EXPECT_EQ(ev.TypeID(), entry::TypeString) << name;
  return ev.Value.String();
}

class AttachTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test starts with an empty environment
  // and its first wall reading at 1700000000.
  World world;
};

TEST_F(AttachTest, SectionFromConfigurationEndToEnd) {
  Config c = Read("[Attach]\na = x\nb = $NOW\nhost = $HOSTNAME\nid = $UUID\nv = $VAR\n");
  ASSERT_FALSE(c.Attach.Verify());
  // VAR is not set yet, so v starts as the empty text. Creation must not read the wall clock for
  // $NOW, or the first stamp checked below would be later than 1700000000.
  auto [att, err] = attach::NewAttacherEx(c.Attach, kUUID, world.Hooks());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(att);
  EXPECT_TRUE(att->Active());

  entry::Entry e;
  e.EVB.Add({"a", entry::Int32EnumData(1)});  // replaced by the attached value
  att->Attach(e);
  // Five and not six: the Int32 value already stored under "a" is replaced, even though the new
  // one has another type.
  EXPECT_EQ(e.EVCount(), 5);
  EXPECT_EQ(Text(e, "a"), "x");
  EXPECT_EQ(Text(e, "host"), "test-host");
  EXPECT_EQ(Text(e, "id"), "deadbeef-0001-4203-8405-06070809abcd");
  EXPECT_EQ(Text(e, "v"), "");
  auto [b, found] = e.EVB.Get("b");
  ASSERT_TRUE(found);
  EXPECT_EQ(b.TypeID(), entry::TypeTS);
  EXPECT_EQ(std::get<entry::Timestamp>(b.Value.Interface()), entry::UnixTime(1700000000, 0));

  // Each Attach stamps its own time; the environment shows at the next tick.
  world.Set("VAR", "one");
  entry::Entry e2;
  // No tick has passed since creation, so v is still empty although VAR is now set, while $NOW
  // takes the second wall reading.
  att->Attach(e2);
  EXPECT_EQ(std::get<entry::Timestamp>(e2.EVB.Get("b").first.Value.Interface()), entry::UnixTime(1700000001, 0));
  EXPECT_EQ(Text(e2, "v"), "");
  EXPECT_EQ(std::get<entry::Timestamp>(b.Value.Interface()), entry::UnixTime(1700000000, 0));  // e kept its own

  world.Advance(attach::kEnvRefreshPeriod);
  entry::Entry e3;
  att->Attach(e3);
  EXPECT_EQ(Text(e3, "v"), "one");
  EXPECT_EQ(Text(e2, "v"), "");  // what was attached before stays

  // Unset: the last value seen stays; set to empty: replaced.
  world.Unset("VAR");
  // The tick at 10 minutes looks VAR up, finds it unset and keeps "one"; the tick at 15 minutes
  // finds it set to the empty text and takes that.
  world.Advance(attach::kEnvRefreshPeriod);
  entry::Entry e4;
  att->Attach(e4);
  EXPECT_EQ(Text(e4, "v"), "one");
  world.Set("VAR", "");
  world.Advance(attach::kEnvRefreshPeriod);
  entry::Entry e5;
  att->Attach(e5);
  EXPECT_EQ(Text(e5, "v"), "");

  // The JSON carries the configured text, so the dynamic forms appear as written rather than as
  // the values they gave.
  auto js = c.Attach.MarshalJSON();
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"a":"x","b":"$NOW","host":"$HOSTNAME","id":"$UUID","v":"$VAR"})");
}

TEST_F(AttachTest, MissedTicksCountAsOne) {
  Config c = Read("[Attach]\nv = $VAR\n");
  auto [att, err] = attach::NewAttacherEx(c.Attach, kUUID, world.Hooks());
  ASSERT_TRUE(att);
  world.Set("VAR", "1");
  // 12 minutes hold two whole periods, yet one Attach catches up on both with a single lookup.
  world.Advance(platform::Minute * 12);  // ticks at 5 and 10 minutes
  entry::Entry e;
  att->Attach(e);
  EXPECT_EQ(Text(e, "v"), "1");
  world.Set("VAR", "2");
  world.Advance(platform::Minute * 2);  // 14 minutes: no tick since the last look
  att->Attach(e);
  EXPECT_EQ(Text(e, "v"), "1");
  // Ticks are counted from creation, not from the last lookup: 14 / 5 is still 2, and 15 / 5 is 3.
  // If the period restarted at the lookup made at 12 minutes, the next tick would fall at 17 and
  // this check would still see "1".
  world.Advance(platform::Minute * 1);  // 15 minutes
  att->Attach(e);
  EXPECT_EQ(Text(e, "v"), "2");
}

// "$uuid" is not the $UUID form, so it is looked up as a variable named "uuid"; a lone "$" gives
// an empty value and not the literal character.
TEST_F(AttachTest, SpecialFormsAreCaseSensitive) {
  world.Set("uuid", "from-env");
  Config c = Read("[Attach]\nlower = $uuid\nbare = $\n");
  auto [att, err] = attach::NewAttacherEx(c.Attach, kUUID, world.Hooks());
  ASSERT_TRUE(att);
  entry::Entry e;
  att->Attach(e);
  EXPECT_EQ(Text(e, "lower"), "from-env");
  EXPECT_EQ(Text(e, "bare"), "");
}

TEST_F(AttachTest, ConfigurationProblems) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[Attach]\na = 1\nA = 2\n", "attach key of \"a\" is duplicated 2 times"},
      {"[Attach]\na =\n", "Attach item (a)0 has an empty value"},
      {"[Attach]\n" + std::string(1025, 'n') + " = x\n",
       "Attach item (" + std::string(1025, 'n') + ")0 has a name longer than 1024 bytes"},
      {"[Attach]\nn = " + std::string(64504, 'x') + "\n", "Attach item (n)0 has a value longer than 64503 bytes"},
  };
  // "a" and "A" count as one name, and both length cases are one byte past their limit (1025
  // against 1024, 64504 against 64503). Each problem must come back with the same text from
  // Attachments, Verify and NewAttacherEx.
  for (const auto& c : cases) {
    Config cfg = Read(c.text);
    auto items = cfg.Attach.Attachments();
    // Stops before error() is called on a result that holds a value. The message is cut because
    // one expected text contains a 1025-byte name.
    ASSERT_FALSE(items) << c.err.substr(0, 40);
    EXPECT_EQ(items.error().Message(), c.err);
    EXPECT_EQ(cfg.Attach.Verify().Message(), c.err);
    EXPECT_FALSE(cfg.Attach.MarshalJSON());
    auto [att, err] = attach::NewAttacherEx(cfg.Attach, kUUID, world.Hooks());
    EXPECT_EQ(err.Message(), c.err);
    ASSERT_TRUE(att);
    EXPECT_FALSE(att->Active());  // an inactive attacher comes with the failure
  }

  // The host name is asked for once, at creation.
  Config h = Read("[Attach]\nhost = $HOSTNAME\n");
  auto hooks = world.Hooks();
  hooks.hostname = [] { return platform::Result<std::string>(platform::Fail(platform::NewError("no name"))); };
  auto [none, herr] = attach::NewAttacherEx(h.Attach, kUUID, hooks);
  // A value that cannot be resolved at creation gives a null attacher, unlike a refused section,
  // which gives an inactive one; callers have to look at the error to tell a failure in both
  // cases.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(herr.Message(), "Attach item host(0) failed to get hostname: no name");

  // An environment value too long for a value: refused at creation, kept
  // from before (and reported once) when it shows up later.
  world.Set("BIG", std::string(64504, 'b'));
  Config big = Read("[Attach]\nv = $BIG\n");
  auto [nb, berr] = attach::NewAttacherEx(big.Attach, kUUID, world.Hooks());
  EXPECT_EQ(nb, nullptr);
  EXPECT_EQ(berr.Message(), "Attach item v(0) environment variable \"BIG\" is longer than 64503 bytes");
  world.Set("BIG", "small");
  auto [ok, oerr] = attach::NewAttacherEx(big.Attach, kUUID, world.Hooks());
  ASSERT_TRUE(ok);
  world.Set("BIG", std::string(64504, 'b'));
  // Each round passes a tick, so the oversized value is looked up three times; "small" has to
  // survive all three.
  for (int i = 0; i < 3; i++) {
    world.Advance(attach::kEnvRefreshPeriod);
    entry::Entry e;
    ok->Attach(e);
    EXPECT_EQ(Text(e, "v"), "small");
  }
  // The count covers the whole test, so it also shows that the failures at creation were returned
  // as errors and not sent to warn as well.
  EXPECT_EQ(world.warnings.size(), 1u);
}

TEST_F(AttachTest, EmptySection) {
  Config c = Read("[Attach]\n");
  EXPECT_FALSE(c.Attach.Verify());
  auto items = c.Attach.Attachments();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(*c.Attach.MarshalJSON(), "{}");
  // Uses the system's hooks, which is harmless to the outcome because an empty section has nothing
  // to resolve.
  auto [att, err] = attach::NewAttacher(c.Attach, kUUID);
  ASSERT_FALSE(err);
  ASSERT_TRUE(att);
  EXPECT_FALSE(att->Active());
  entry::Entry e;
  att->Attach(e);
  EXPECT_EQ(e.EVCount(), 0);
  EXPECT_EQ(*AttachConfig().MarshalJSON(), "{}");
}

TEST_F(AttachTest, ManyThreadsAttachAtOnce) {
  Config c = Read("[Attach]\na = x\nb = $NOW\nv = $VAR\n");
  auto [att, err] = attach::NewAttacherEx(c.Attach, kUUID, world.Hooks());
  ASSERT_TRUE(att);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<entry::Entry>> got(kThreads);
  std::atomic<bool> stop{false};
  // Every step passes a full period, so lookups and changes of VAR keep racing with the Attach
  // calls until stop is set.
  std::thread ticker([&] {
    for (int i = 0; !stop.load(); i++) {
      world.Set("VAR", "v" + std::to_string(i));
      world.Advance(attach::kEnvRefreshPeriod);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the thread runs. Each thread fills
    // its own inner vector, so the results need no lock.
    threads.emplace_back([&, t] {
      got[t].resize(kEach);
      for (auto& e : got[t]) att->Attach(e);
    });
  }
  // The attaching threads are joined first, since the ticker loops until stop is set. All joins
  // come before the ASSERT below, whose early return would otherwise destroy joinable threads and
  // end the process.
  for (auto& th : threads) th.join();
  stop = true;
  ticker.join();
  std::set<int64_t> stamps;
  for (const auto& list : got) {
    for (const auto& e : list) {
      ASSERT_EQ(e.EVCount(), 3);
      EXPECT_EQ(Text(e, "a"), "x");
      std::string v = Text(e, "v");
      // Empty is valid for an Attach that ran before the first refresh; later ones see "v0", "v1"
      // and so on.
      EXPECT_TRUE(v.empty() || v[0] == 'v') << v;
      stamps.insert(std::get<entry::Timestamp>(e.EVB.Get("b").first.Value.Interface()).Sec);
    }
  }
  // 8 * 500 = 4000 different seconds: a stamp shared between two entries would make the set
  // smaller.
  EXPECT_EQ(stamps.size(), static_cast<std::size_t>(kThreads * kEach));  // every entry its own $NOW
}

}  // namespace
