// State reports: the caller's changes, the due-time rule on an injected
// clock, and trimming a report to 1 MiB on a copy.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/muxer/muxer.hpp"
#include "tests/support/muxer_access.hpp"
#include "tests/support/recording_ingest_logger.hpp"
#include "tests/support/simulated_time.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Error;
using platform::Second;
using inside = muxerTestAccess;
using platform::Time;

// These tests drive a multiplexer's state reports on a simulated clock: when a report is due, what
// it carries, and how an oversized one is cut down. Fixture builds the muxer through newMuxer,
// then sets its start time and running state directly, so the tests start no relays. Changes enter
// through the muxer's own setters or through its counters, and getTrimmedState compares them with
// an ingesterReport that the caller owns. That record must be passed again on the next request,
// since it holds the time, entry count and change number of the last report.
struct Fixture {
  // The test moves it by hand.
  std::shared_ptr<testing::SimulatedTime> time = std::make_shared<testing::SimulatedTime>(Time::Unix(1700000000, 0));
  // Members are initialised in declaration order, so this reference must stay below the pointer it
  // reads.
  testing::SimulatedTime& clock = *time;
  std::shared_ptr<testing::RecordingIngestLogger> lg = std::make_shared<testing::RecordingIngestLogger>("", "");
  std::shared_ptr<IngestMuxer> m;

  explicit Fixture(std::vector<std::string> tags = {"a"}) {
    MuxerConfig c;
    c.Tags = std::move(tags);
    c.Logger = lg;
    muxerTimings t;
    t.Clock = time;
    // A constructor cannot use the fatal ASSERT macros, so a failed build is reported with EXPECT.
    auto r = newMuxer(c, t);
    EXPECT_TRUE(r) << r.error().Message();
    m = *r;
    // Uptime is counted from here: a test that advances the clock by 7 s sees an uptime of 7 s.
    inside::start(*m) = clock.Now();
    inside::state(*m) = muxStateRunning;
  }
  // A report as a relay thread takes it, remembering it as sent.
  stateReport Report(ingesterReport& last) {
    auto r = inside::getTrimmedState(*m, last);
    // A report that failed leaves the record as it was, so the next request finds it due again.
    if (r.due && !r.err) last = {clock.Now(), r.state.Entries, r.change};
    return r;
  }
};

// The added quotes make the text a valid JSON string, two bytes longer than asked: Raw(10) holds
// 12 characters.
std::shared_ptr<const std::string> Raw(std::size_t bytes) {
  return std::make_shared<const std::string>("\"" + std::string(bytes, 'c') + "\"");
}

TEST(StateReports, SetRawConfigurationAndMetadata) {
  Fixture f;
  const uint64_t before = inside::ingesterStateUpdated(*f.m);
  // Null is accepted without an error, but stores nothing and does not count as a change.
  EXPECT_FALSE(f.m->SetRawConfiguration(nullptr));
  EXPECT_FALSE(f.m->SetMetadata(nullptr));
  EXPECT_EQ(inside::ingesterStateUpdated(*f.m), before);
  EXPECT_FALSE(inside::ingesterState(*f.m).Configuration);

  // JSON has no form for these numbers, and the library's own dump would turn them into null. The
  // setter must fail instead and leave both the stored value and the change counter alone.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    nlohmann::json v = {{"x", bad}};
    Error err = f.m->SetRawConfiguration(&v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, 24), "json: unsupported value:");
    EXPECT_EQ(inside::ingesterStateUpdated(*f.m), before);
    EXPECT_FALSE(inside::ingesterState(*f.m).Configuration);
  }
  // The temporary lives until the end of the full expression, so the pointer is valid during the
  // call.
  EXPECT_EQ(f.m->SetRawConfiguration(&*std::make_unique<nlohmann::json>(std::nan(""))).Message(),
            "json: unsupported value: NaN");

  nlohmann::json cfg = {{"b", 1.5}, {"a", "<x & y>"}, {"list", {1, -2, 3000000000ull, true, nullptr}}, {"n", 1e21}};
  ASSERT_FALSE(f.m->SetRawConfiguration(&cfg));
  ASSERT_TRUE(inside::ingesterState(*f.m).Configuration);
  // Keys come out sorted although b was given first, the characters <, > and & are escaped, and
  // 3000000000 stays whole although it exceeds 32 bits.
  EXPECT_EQ(*inside::ingesterState(*f.m).Configuration,
            R"({"a":"\u003cx \u0026 y\u003e","b":1.5,"list":[1,-2,3000000000,true,null],"n":1e+21})");
  nlohmann::json meta = "m";
  ASSERT_FALSE(f.m->SetMetadata(&meta));
  EXPECT_EQ(*inside::ingesterState(*f.m).Metadata, "\"m\"");
  // The two accepted values count once each; the null and non-finite ones added nothing.
  EXPECT_EQ(inside::ingesterStateUpdated(*f.m), before + 2);

  IngesterState child;
  child.Name = "kid";
  f.m->RegisterChild("c1", child);
  EXPECT_EQ(inside::ingesterState(*f.m).Children.at("c1").Name, "kid");
  EXPECT_EQ(inside::ingesterState(*f.m).Children.at("c1").LastSeen.UnixNano(), f.clock.Now().UnixNano());
  f.m->UnregisterChild("c1");
  f.m->UnregisterChild("absent");
  EXPECT_TRUE(inside::ingesterState(*f.m).Children.empty());
  // One registration and two removals add three to the two before. Removing the unknown id counts
  // as well.
  EXPECT_EQ(inside::ingesterStateUpdated(*f.m), before + 5);
}

TEST(StateReports, WhenAReportIsDue) {
  Fixture f;
  ingesterReport last;  // the zero time: the first report is due at once
  auto first = f.Report(last);
  ASSERT_TRUE(first.due);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.state.Tags, std::vector<std::string>{"a"});

  struct Step {
    const char* name;
    platform::Duration advance;  // since the previous step
    std::function<void()> act;
    bool due;
  };
  // The rows share one clock and one record, so their order matters. Without news a report is due
  // after more than 300 s: 100 and 300 are too early, 301 is due and restarts the count. New
  // entries shorten the wait to more than 30 s, so 29 and 30 are too early and 31 is due. A
  // changed state is due at once.
  const Step steps[] = {
      {"100 s, nothing new", Second * 100, nullptr, false},
      {"300 s in all", Second * 200, nullptr, false},
      {"301 s", Second, nullptr, true},
      {"entries written, 29 s", Second * 29, [&] { inside::entryCount(*f.m) += 5; }, false},
      {"30 s", Second, nullptr, false},
      {"31 s", Second, nullptr, true},
      {"a change, 1 s", Second, [&] { ASSERT_FALSE(f.m->SetMetadata(&*std::make_unique<nlohmann::json>(1))); }, true},
      {"reported, 1 s", Second, nullptr, false},
      {"a new tag, 1 s", Second, [&] { ASSERT_FALSE(f.m->NegotiateTag("b").second); }, true},
  };
  for (const auto& s : steps) {
    // The clock moves first, so the action happens at the step's own time and the report is asked
    // for at that same moment.
    f.clock.Advance(s.advance);
    if (s.act) s.act();
    EXPECT_EQ(f.Report(last).due, s.due) << s.name;
  }

  // Every relay thread keeps its own record: a change reaches each of them.
  ingesterReport a = last, b = last;
  f.clock.Advance(Second);
  ASSERT_FALSE(f.m->SetMetadata(&*std::make_unique<nlohmann::json>("new")));
  auto ra = f.Report(a);
  ASSERT_TRUE(ra.due);
  EXPECT_EQ(*ra.state.Metadata, "\"new\"");
  // Record a now holds the new change number, while b still has the old one and is therefore due
  // below.
  EXPECT_FALSE(f.Report(a).due);
  auto rb = f.Report(b);
  ASSERT_TRUE(rb.due);
  EXPECT_EQ(*rb.state.Metadata, "\"new\"");
}

TEST(StateReports, TheReportsContent) {
  Fixture f({"a", "b", "a"});
  inside::entryCount(*f.m) = 12;
  inside::byteCount(*f.m) = 3400;
  f.clock.Advance(Second * 7);
  ingesterReport last;
  auto r = f.Report(last);
  ASSERT_TRUE(r.due);
  EXPECT_EQ(r.state.Entries, 12u);
  EXPECT_EQ(r.state.Size, 3400u);
  EXPECT_EQ(r.state.Uptime, Second * 7);
  // The repeated a appears once in the report.
  EXPECT_EQ(r.state.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.state.CacheSize, 0u);
  // The copy is the report's own.
  r.state.Children["x"] = IngesterState{};
  EXPECT_TRUE(inside::ingesterState(*f.m).Children.empty());
}

TEST(StateReports, Trimming) {
  // The check gets the muxer beside the report, to show that trimming cut the copy and left the
  // stored state whole.
  struct Case {
    const char* name;
    std::function<void(IngestMuxer&)> setup;
    std::function<void(const IngesterState& report, IngestMuxer&)> check;
  } cases[] = {
      {"a child's configuration",
       [](IngestMuxer& m) {
         IngesterState c;
         // 2 << 20 is 2097152 bytes, twice the limit, so this one value forces a trim.
         c.Configuration = Raw(2 << 20);
         c.Metadata = Raw(10);
         m.RegisterChild("big", c);
         m.RegisterChild("small", IngesterState{});
       },
       [](const IngesterState& r, IngestMuxer& m) {
         ASSERT_EQ(r.Children.size(), 2u);
         EXPECT_FALSE(r.Children.at("big").Configuration);
         // The small metadata goes together with the large configuration; the step does not pick
         // by size.
         EXPECT_FALSE(r.Children.at("big").Metadata);
         EXPECT_TRUE(inside::ingesterState(m).Children.at("big").Configuration);
       }},
      {"its own configuration",
       [](IngestMuxer& m) {
         nlohmann::json big = std::string(2 << 20, 'x');
         ASSERT_FALSE(m.SetRawConfiguration(&big));
         IngesterState c;
         c.Configuration = Raw(100);
         m.RegisterChild("kid", c);
       },
       [](const IngesterState& r, IngestMuxer& m) {
         EXPECT_FALSE(r.Configuration);
         EXPECT_FALSE(r.Children.at("kid").Configuration);  // step 1 ran first
         EXPECT_TRUE(inside::ingesterState(m).Configuration);         // later reports still carry it
       }},
      {"100 children of 15 KiB",
       [](IngestMuxer& m) {
         for (int i = 0; i < 100; i++) {
           IngesterState c;
           // Labels survive the configuration steps, so here dropping children is what helps: 100
           // * 15360 is 1536000 bytes, while 64 * 15360 is 983040 and fits.
           c.Label = std::string(15 << 10, 'l');
           // Starting at 1000 keeps the ids at four digits, so name order equals creation order.
           m.RegisterChild("child" + std::to_string(1000 + i), c);
         }
       },
       [](const IngesterState& r, IngestMuxer& m) {
         ASSERT_EQ(r.Children.size(), 64u);
         EXPECT_EQ(r.Children.begin()->first, "child1000");  // the first in name order
         EXPECT_EQ(r.Children.rbegin()->first, "child1063");
         EXPECT_EQ(inside::ingesterState(m).Children.size(), 100u);
       }},
      {"20 children of 100 KB",
       [](IngestMuxer& m) {
         for (int i = 0; i < 20; i++) {
           IngesterState c;
           // 64 children would keep all 20, or 2000000 bytes of labels. The next cut leaves 8, or
           // 800000 bytes, although ten labels would fit as well.
           c.Label = std::string(100000, 'l');
           m.RegisterChild("c" + std::to_string(10 + i), c);
         }
       },
       [](const IngesterState& r, IngestMuxer&) { EXPECT_EQ(r.Children.size(), 8u); }},
      {"9 children of 200 KB",
       [](IngestMuxer& m) {
         for (int i = 0; i < 9; i++) {
           IngesterState c;
           // Even 8 of these make 1600000 bytes, so no child is left.
           c.Label = std::string(200000, 'l');
           m.RegisterChild("c" + std::to_string(i), c);
         }
       },
       [](const IngesterState& r, IngestMuxer&) { EXPECT_TRUE(r.Children.empty()); }},
      {"descendants deeper than nine levels",
       [](IngestMuxer& m) {
         IngesterState chain;
         chain.Configuration = Raw(200000);
         // The loop wraps the first state 12 times, which gives 13 nested levels below the muxer's
         // own state once registered.
         for (int level = 0; level < 12; level++) {
           IngesterState up;
           up.Configuration = Raw(200000);
           up.Children["next"] = chain;
           chain = up;
         }
         m.RegisterChild("top", chain);
       },
       [](const IngesterState& r, IngestMuxer&) {
         int depth = 0;
         // Walks down the single line of children and counts the levels left below the report
         // itself.
         for (const IngesterState* s = &r; !s->Children.empty(); s = &s->Children.begin()->second) {
           depth++;
           EXPECT_FALSE(s->Children.begin()->second.Configuration);
         }
         EXPECT_EQ(depth, 9);
       }},
  };
  for (const auto& tc : cases) {
    Fixture f;
    tc.setup(*f.m);
    ingesterReport last;
    // Asked directly and not through Report, so the record keeps its zero time and the report is
    // due.
    auto r = inside::getTrimmedState(*f.m, last);
    ASSERT_TRUE(r.due) << tc.name;
    EXPECT_FALSE(r.err) << tc.name << ": " << r.err.Message();
    auto size = r.state.EncodedSize();
    ASSERT_TRUE(size);
    EXPECT_LE(*size, kMaxIngesterStateSize) << tc.name;
    tc.check(r.state, *f.m);
    // A trim that succeeds logs nothing.
    EXPECT_TRUE(f.lg->Lines().empty()) << tc.name;
  }
}

TEST(StateReports, TooLargeToTrim) {
  std::vector<std::string> tags;
  // 300 names of over 4000 characters exceed 1200000 bytes, and trimming does not shorten the tag
  // list, so no step can bring this report under the limit.
  for (int i = 0; i < 300; i++) tags.push_back("t" + std::to_string(i) + std::string(4000, 'x'));
  Fixture f(tags);
  IngesterState c;
  c.Label = std::string(300000, 'l');
  f.m->RegisterChild("kid", c);
  ingesterReport last;
  auto r = f.Report(last);
  ASSERT_TRUE(r.due);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.state.Children.empty());  // trimmed as far as it goes
  const uint32_t post = *r.state.EncodedSize();
  EXPECT_EQ(r.err.Message(),
            "failed to send ingester state, too large: post trim " + std::to_string(post) + " > 1048576");
  const auto lines = f.lg->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].msg, "Failed to send ingester state, too large");
  ASSERT_EQ(lines[0].params.size(), 2u);
  EXPECT_EQ(lines[0].params[0].Name, "original-size");
  // The original size still counts the child's 300000-byte label, so it must be larger than the
  // size after trimming.
  EXPECT_GT(std::stoul(lines[0].params[0].Value), post);
  EXPECT_EQ(lines[0].params[1], (log::StructuredParam{"post-trim-size", std::to_string(post)}));
  // Not sent, so the last time stays: the next tick tries again.
  EXPECT_TRUE(last.lastTime.IsZero());
  EXPECT_TRUE(inside::getTrimmedState(*f.m, last).due);
}

}  // namespace
}  // namespace tarnisol::ingest
