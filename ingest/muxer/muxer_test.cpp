// Construction of the multiplexer, its tag cache, and tag negotiation and
// translation against fake links.
#include "ingest/muxer/muxer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "gcfg/gcfg.hpp"
#include "platform/gob/gob.hpp"
#include "ingest/tags.hpp"
#include "platform/os/path.hpp"
#include "tests/support/muxer_access.hpp"
#include "tests/support/recording_ingest_logger.hpp"
#include "tests/support/files.hpp"
#include "tests/support/simulated_time.hpp"

namespace tarnisol::ingest {
namespace {

namespace gob = platform::gob;
using platform::Error;

using testing::TempDir;

using testing::ReadFile;
using testing::WriteFile;

// These tests build muxers from many configurations, check the tag numbers kept in the tagcache
// file, and follow a tag from the muxer's number to a link's. They go mostly through newMuxer with
// short cache timings and read private members through muxerTestAccess. WriteCache seeds a
// tagcache before construction, which then numbers new names after the cached ones. The later
// tests use FakeLink connections: NegotiateTag queues a new name in a link's table, and
// translateTag negotiates it when it is first needed.
void WriteCache(const std::string& dir, const std::map<std::string, uint64_t>& m) {
  ::mkdir(dir.c_str(), 0750);
  // Gob writes unsigned integers without their width, so this map of 64-bit values can be read
  // back into 16-bit tag numbers as long as they fit.
  WriteFile(platform::filepath::Join(dir, "tagcache"), *gob::Marshal(m));
}

// Short polls and a short idle time keep the tests that open a cache from waiting long on its
// background work.
muxerTimings Fast() {
  muxerTimings t;
  t.Cache.SizePoll = t.Cache.EndPoll = t.Cache.DrainPoll = platform::Millisecond * 5;
  t.Cache.IdleReader = platform::Millisecond * 20;
  return t;
}

// Returns null when the build fails, because a function with a return value cannot use ASSERT.
// Callers check the pointer before they use it.
std::shared_ptr<IngestMuxer> Make(MuxerConfig c) {
  auto m = newMuxer(std::move(c), Fast());
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

using inside = muxerTestAccess;
using RecordingLogger = testing::RecordingIngestLogger;

// ---- construction ----

TEST(NewMuxer, Checks) {
  std::vector<std::string> many;
  // The names take the numbers 0 to 65534, the last one below 0xFFFF, which is the ingester's own
  // tag.
  for (int i = 0; i < 65535; i++) many.push_back("t" + std::to_string(i));
  // The rows sit on both sides of each limit: 0x3FFFFFFF is the largest accepted entry size, and
  // one more byte is refused. With two bad tags, the first in the list is the one named in the
  // error.
  struct Case {
    const char* name;
    std::function<void(MuxerConfig&)> set;
    std::string err;  // empty: builds
  } cases[] = {
      {"65535 tags", [&](MuxerConfig& c) { c.Tags = many; }, ""},
      {"65536 tags", [&](MuxerConfig& c) { c.Tags = many, c.Tags.push_back("extra"); },
       "All tag IDs exhausted, too many tags"},
      {"max entry size 0x3FFFFFFF", [](MuxerConfig& c) { c.MaxEntrySize = 0x3FFFFFFF; }, ""},
      {"max entry size 0x40000000", [](MuxerConfig& c) { c.MaxEntrySize = 0x40000000; }, "Invalid Max-Entry-Size, max 1GB"},
      {"max entry size -1", [](MuxerConfig& c) { c.MaxEntrySize = -1; }, "Invalid Max-Entry-Size, max 1GB"},
      {"bad tag", [](MuxerConfig& c) { c.Tags = {"good", "a.b", "c:d"}; }, "Invalid tag \"a.b\" Forbidden character in tag"},
      {"empty tag", [](MuxerConfig& c) { c.Tags = {" "}; }, "Invalid tag \" \" Tag name is empty"},
      {"bad uuid", [](MuxerConfig& c) { c.IngesterUUID = "abc"; }, "failed to parse ingester UUID invalid UUID length: 3"},
      {"uuid", [](MuxerConfig& c) { c.IngesterUUID = "7E6F7A9C-5B1D-4A2B-9C3D-0123456789AB"; }, ""},
      {"no destinations, no secrets", [](MuxerConfig& c) { c.Destinations.clear(); }, ""},
  };
  for (const auto& tc : cases) {
    MuxerConfig c;
    // Every case starts from a configuration that builds and changes one setting, so an error can
    // be traced to that setting.
    c.Tags = {"a"};
    c.Destinations = {{"tcp://127.0.0.1:4023", "", ""}};
    tc.set(c);
    auto m = newMuxer(c, Fast());
    if (tc.err.empty()) {
      EXPECT_TRUE(m) << tc.name << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m) << tc.name;
      EXPECT_EQ(m.error().Message(), tc.err) << tc.name;
    }
  }
  // An untouched configuration builds too, without tags or destinations.
  auto m = newMuxer(MuxerConfig{}, Fast());
  ASSERT_TRUE(m);
  // An entry size that is not set becomes the package's maximum.
  EXPECT_EQ(inside::maxEntrySize(**m), int64_t{MAX_ENTRY_SIZE});
  EXPECT_EQ(inside::state(**m).load(), muxStateNew);
  auto big = newMuxer([] { MuxerConfig c; c.Tags = {"a"}; c.CacheDepth = 1; return c; }(), Fast());
  ASSERT_TRUE(big);
  // The list's length is checked before repeated names are merged: 65536 copies of one name are
  // refused, although they would need a single number.
  EXPECT_TRUE(Is(newMuxer([] { MuxerConfig c; c.Tags.resize(65536, "x"); return c; }(), Fast()).error(), errTooManyTags));
}

TEST(NewMuxer, QueueDepths) {
  // Without a cache, a depth of zero or less becomes 128 and anything above 4096 is cut to 4096.
  // With a cache the depth is taken as given, so 0 stays unbuffered and 5000 stays 5000.
  struct Case {
    int64_t depth;
    bool cache;
    std::size_t cap;
  } cases[] = {{0, false, 128}, {-5, false, 128}, {5000, false, 4096}, {4096, false, 4096}, {7, false, 7},
               {0, true, 0},    {5000, true, 5000}};
  for (const auto& tc : cases) {
    TempDir d;
    MuxerConfig c;
    c.CacheDepth = tc.depth;
    if (tc.cache) c.CachePath = d.path();
    auto m = Make(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(inside::eChanOut(*m).Cap(), tc.cap) << tc.depth << " " << tc.cache;
    EXPECT_EQ(inside::bChanOut(*m).Cap(), tc.cap) << tc.depth << " " << tc.cache;
    if (tc.cache) {
      // With a cache, producers write into the cache's unbuffered input and the configured depth
      // applies to its output.
      EXPECT_EQ(inside::eChan(*m).Cap(), 0u);  // the caches' inputs
      EXPECT_TRUE(inside::eChan(*m) == inside::cache(*m)->In);
      EXPECT_TRUE(inside::bChanOut(*m) == inside::bcache(*m)->Out);
      // Both caches keep a lock file in their own directory.
      EXPECT_TRUE(::access((d / "e/lock").c_str(), F_OK) == 0 && ::access((d / "b/lock").c_str(), F_OK) == 0);
    } else {
      // Without a cache there is nothing between the two ends, so input and output are one
      // channel.
      EXPECT_TRUE(inside::eChan(*m) == inside::eChanOut(*m));
      EXPECT_FALSE(inside::cache(*m));
    }
  }
  // The short constructors: without a depth the default of 128 applies, and the Ext forms pass on
  // the 9 and 11 given last.
  auto m = NewIngestMuxer({}, {"a"}, "", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(inside::eChan(**m).Cap(), 128u);
  m = NewIngestMuxerExt({}, {"a"}, "", "", 9);
  ASSERT_TRUE(m);
  EXPECT_EQ(inside::eChan(**m).Cap(), 9u);
  m = NewUniformIngestMuxerExt({"tcp://x:1"}, {"a"}, "secret", "", "", "ignored", 11);
  ASSERT_TRUE(m);
  EXPECT_EQ(inside::bChan(**m).Cap(), 11u);
}

TEST(NewMuxer, TheRecord) {
  TempDir d;
  MuxerConfig c;
  c.Enable_Compression = true;
  // The second address has its scheme in capitals, to show that TLS is recognised in either case.
  c.Destinations = {{"tcp://a:1", "t1", "s1"}, {"TLS://b:2", "", "s2"}, {"tls://c:3", "", "s3"}};
  c.Tags = {"a", "b", "a"};
  c.CachePath = d.path();
  c.CacheSize = 5;
  // The capital letter is deliberate here: the mode is matched without regard to case for always,
  // while the state keeps the text as written.
  c.CacheMode = "Always";
  c.IngesterName = "ing";
  c.IngesterVersion = "1.2";
  c.IngesterUUID = "7E6F7A9C-5B1D-4A2B-9C3D-0123456789AB";
  c.IngesterLabel = "lbl";
  c.RateLimitBps = 1000;
  c.MinVersion = 3;
  auto lg = std::make_shared<RecordingLogger>();
  c.Logger = lg;
  auto t = Fast();
  const auto when = platform::Time::Unix(1700000000, 5);
  // A fixed time with a nanosecond part lets LastSeen be compared exactly.
  t.Clock = std::make_shared<testing::SimulatedTime>(when);
  auto r = newMuxer(c, t);
  ASSERT_TRUE(r) << r.error().Message();
  auto& m = **r;
  EXPECT_EQ(inside::cfg(m).Compression, CompressSnappy);
  // Numbers follow the first appearance in the list, so the second a gets none of its own and b is
  // 1.
  EXPECT_EQ(inside::tagMap(m), (std::map<std::string, EntryTag>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(inside::tags(m), (std::vector<std::string>{"a", "b"}));
  // The state holds the configured list with its repeat until NegotiateTag replaces it with the
  // merged one.
  EXPECT_EQ(inside::ingesterState(m).Tags, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(inside::tc(m).has(0) && inside::tc(m).has(1));
  // The ingester's own tag 0xFFFF is not marked as one of the muxer's tags.
  EXPECT_FALSE(inside::tc(m).has(2) || inside::tc(m).has(0xFFFF));
  EXPECT_EQ(inside::ingesterState(m).UUID, c.IngesterUUID);  // the text unchanged
  EXPECT_EQ(inside::uuid(m), c.IngesterUUID);
  EXPECT_EQ(inside::ingesterState(m).Name, "ing");
  EXPECT_EQ(inside::ingesterState(m).Version, "1.2");
  EXPECT_EQ(inside::ingesterState(m).Label, "lbl");
  EXPECT_EQ(inside::ingesterState(m).CacheState, "Always");
  EXPECT_EQ(inside::ingesterState(m).LastSeen.UnixNano(), when.UnixNano());
  // The buffer is zeroed and its last byte held back, because gethostname may leave a cut name
  // without a terminator.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(inside::ingesterState(m).Hostname, host);
  EXPECT_TRUE(inside::ingesterState(m).Children.empty());
  EXPECT_EQ(inside::ingesterState(m).Entries, 0u);
  EXPECT_TRUE(inside::cacheAlways(m));
  EXPECT_TRUE(inside::cacheEnabled(m));
  // The configured size counts units of 1048576 bytes, so 5 becomes 5242880.
  EXPECT_EQ(inside::cacheSize(m), 5 * 1048576);
  ASSERT_TRUE(inside::rateParent(m));
  // The burst equals the rate, which lets one second's worth through at once.
  EXPECT_EQ(inside::rateParent(m)->burst, 1000);
  EXPECT_EQ(inside::rateParent(m)->lm->GetLimit(), 1000.0);
  EXPECT_EQ(inside::rateParent(m)->lm->Burst(), 1000);
  EXPECT_EQ(inside::errChan(m).Cap(), 3u);
  EXPECT_EQ(inside::upChan(m).Cap(), 1u);
  EXPECT_EQ(inside::dittoChan(m).Cap(), 0u);
  EXPECT_EQ(inside::logbuff(m).Size(), 4096u);
  EXPECT_EQ(inside::minVersion(m), 3);
  EXPECT_EQ(inside::hostname(m), "host");
  EXPECT_EQ(inside::appname(m), "app");
  EXPECT_EQ(inside::dests(m).size(), 3u);
  EXPECT_EQ(inside::dests(m)[0].Tenant, "t1");
  EXPECT_FALSE(inside::ctx(m).Err());
  // One warning for each TLS destination whose certificate is not checked.
  std::vector<std::string> warned;
  for (const auto& l : lg->Lines()) {
    ASSERT_EQ(l.level, "WARN");
    ASSERT_EQ(l.params.size(), 1u);
    warned.push_back(l.params[0].Value);
  }
  // The addresses are logged as configured, capitals included, and the plain tcp one causes no
  // warning.
  EXPECT_EQ(warned, (std::vector<std::string>{"TLS://b:2", "tls://c:3"}));
  c.VerifyCert = true;
  // The first muxer is still alive and uses that cache directory, so this one is built without a
  // cache.
  c.CachePath.clear();
  lg->Clear();
  ASSERT_TRUE(newMuxer(c, Fast()));
  EXPECT_TRUE(lg->Lines().empty());
  // No overflow of the size limit.
  c.CachePath = (d / "huge");
  // Multiplied by 1048576 this would overflow a signed 64-bit number; the limit stays at the
  // largest value instead.
  c.CacheSize = INT64_MAX;
  auto huge = newMuxer(c, Fast());
  ASSERT_TRUE(huge);
  EXPECT_EQ(inside::cacheSize(**huge), INT64_MAX);
}

TEST(NewMuxer, CacheModeFailStopsSpilling) {
  // The spellings show the difference between the modes: fail works in lower case alone, and any
  // other text leaves spilling on.
  for (std::string mode : {"fail", "FAIL", "Fail", "always", "other"}) {
    TempDir d;
    MuxerConfig c;
    c.Tags = {"a"};
    c.CachePath = d.path();
    // A depth of 1 makes the output full after one entry, so the choice between waiting and
    // spilling comes up at the second.
    c.CacheDepth = 1;
    c.CacheMode = mode;
    auto m = Make(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(inside::cacheAlways(*m), mode == "always") << mode;
    // The output holds one entry, the pump takes the next: with spilling
    // off it waits with it, so a third cannot be handed over.
    for (int i = 0; i < 2; i++) ASSERT_FALSE(inside::eChan(*m).Send(std::make_shared<entry::Entry>()));
    const bool stopped = mode == "fail";  // exactly the lower-case form
    if (stopped) {
      // Up to 50 tries about a millisecond apart give the pump time to take a third entry, if it
      // were going to.
      for (int i = 0; i < 50 && inside::eChan(*m).TrySend(std::make_shared<entry::Entry>()) == platform::ErrChanFull; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(inside::eChan(*m).TrySend(std::make_shared<entry::Entry>()), platform::ErrChanFull) << mode;
      // The waiting entry stayed in memory; nothing went to the cache.
      EXPECT_FALSE(inside::cache(*m)->CacheHasData()) << mode;
    } else {
      // Ten seconds is an upper bound for a slow machine: the send returns as soon as the pump
      // takes the entry.
      ASSERT_FALSE(inside::eChan(*m).SendFor(std::make_shared<entry::Entry>(), platform::Second * 10)) << mode;  // spilled
    }
  }
}

TEST(NewUniformMuxer, Checks) {
  UniformMuxerConfig c;
  EXPECT_EQ(NewUniformMuxer(c).error(), ErrEmptyAuth);  // before the empty destination list
  EXPECT_EQ(ErrEmptyAuth.Message(), "Ingest key is empty");
  c.Auth = "secret";
  // With a key set, the empty destination list is the next thing to fail.
  EXPECT_EQ(NewUniformMuxer(c).error(), ErrNoTargets);
  EXPECT_EQ(ErrNoTargets.Message(), "No connections specified");
  c.Destinations = {"tcp://a:1", "tls://b:2"};
  // Enough tags to pass the limit, now that the key and destinations are valid, so the tag check
  // is what answers.
  c.Tags.resize(65536, "x");
  EXPECT_EQ(NewUniformMuxer(c).error(), errTooManyTags);
  c.Tags = {"x"};
  c.Tenant = "ten";
  c.CacheDepth = 3;
  c.IngesterName = "n";
  auto m = NewUniformMuxer(c);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(inside::dests(**m).size(), 2u);
  // The shared key and tenant are copied to every address, and the order of the addresses is kept.
  EXPECT_EQ(inside::dests(**m)[1].Address, "tls://b:2");
  EXPECT_EQ(inside::dests(**m)[1].Secret, "secret");
  EXPECT_EQ(inside::dests(**m)[1].Tenant, "ten");
  EXPECT_EQ(inside::eChan(**m).Cap(), 3u);
  EXPECT_EQ(inside::name(**m), "n");
  // The form with separate arguments gives the same error for an empty key.
  EXPECT_EQ(NewUniformIngestMuxer({"tcp://a:1"}, {"x"}, "", "", "", "").error(), ErrEmptyAuth);
}

TEST(NewMuxer, AFailureAfterTheCachesReleasesThem) {
  TempDir d;
  MuxerConfig c;
  c.Tags = {"a"};
  c.CachePath = d.path();
  // The bad UUID stops construction after the caches were opened, so their locks must be given
  // back on the way out.
  c.IngesterUUID = "not a uuid";
  ASSERT_FALSE(newMuxer(c, Fast()));
  WriteFile(d / "tagcache", "random bytes, not a stream");
  // With the UUID cleared, the unreadable tagcache is what fails, a second way out with the caches
  // open.
  c.IngesterUUID.clear();
  ASSERT_FALSE(newMuxer(c, Fast()));
  ::unlink((d / "tagcache").c_str());
  auto m = newMuxer(c, Fast());  // the locks were freed
  ASSERT_TRUE(m) << m.error().Message();
}

// ---- the tag cache ----

TEST(TagCache, NumbersFromTheCache) {
  TempDir d;
  WriteCache(d.path(), {{"x", 0}, {"y", 1}});
  MuxerConfig c;
  // The configuration names y, which is cached as 1, and z, which is new. x is not configured but
  // keeps its 0, so z gets the highest number plus one, 2.
  c.Tags = {"y", "z"};
  c.CachePath = d.path();
  auto m = Make(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(inside::tagMap(*m), (std::map<std::string, EntryTag>{{"x", 0}, {"y", 1}, {"z", 2}}));
  ASSERT_EQ(inside::tags(*m).size(), 3u);
  // Cached names come before new ones, but their order among themselves is not fixed, so the first
  // two are compared as a set.
  EXPECT_EQ(std::set<std::string>(inside::tags(*m).begin(), inside::tags(*m).begin() + 2), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(inside::tags(*m)[2], "z");
  auto back = readTagCache(d.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inside::tagMap(*m));  // rewritten at construction
  struct stat st;
  ASSERT_EQ(::stat((d / "tagcache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(TagCache, Reading) {
  // A missing or empty file means no cached tags, while a file that cannot be decoded is an error.
  // 70000 is a valid number in the stream but does not fit a 16-bit tag.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string err;  // prefix; empty: an empty map
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, ""},
      {"random bytes", [](const std::string& p) { WriteFile(p, "\x13\x99\x01garbage that is no stream"); },
       "Could not decode tagcache: "},
      {"number above 0xFFFF",
       [](const std::string& p) { WriteFile(p, *gob::Marshal(std::map<std::string, uint64_t>{{"x", 70000}})); },
       "Could not decode tagcache: "},
      {"cut", [](const std::string& p) {
         std::string s = *gob::Marshal(std::map<std::string, uint64_t>{{"xyz", 3}});
         // Cutting two bytes ends the stream inside its last message.
         WriteFile(p, s.substr(0, s.size() - 2));
       }, "Could not decode tagcache: "},
  };
  for (const auto& tc : cases) {
    TempDir d;
    tc.write(d / "tagcache");
    auto r = readTagCache(d.path());
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << tc.name;
      EXPECT_TRUE(r->empty()) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      // Just the prefix is compared, because the rest of the message comes from the decoder.
      EXPECT_EQ(r.error().Message().substr(0, tc.err.size()), tc.err) << tc.name << ": " << r.error().Message();
    }
  }
  TempDir d;
  WriteFile(d / "tagcache", "x");
  ::chmod((d / "tagcache").c_str(), 0);
  // Root may read the file in spite of its mode, so the check is skipped for that user.
  if (::geteuid() != 0) {
    auto r = readTagCache(d.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Failed to open tagcache: open " + (d / "tagcache") + ": permission denied");
  }
}

TEST(TagCache, LocalNumbersNeverReachTheLogTagOrWrap) {
  // A new name needs the highest number plus one. After 0xFFFE that would be the reserved 0xFFFF
  // and after 0xFFFF it would pass 16 bits, so both fail; after 0xFFFD it is 0xFFFE, the last one
  // free. Names that are already cached need no new number, so a cached 0xFFFF alone still builds.
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> cached;
    std::vector<std::string> tags;
    bool ok;
  } cases[] = {
      {"largest 0xFFFE, a new name", {{"a", 0xFFFE}}, {"new"}, false},
      {"largest 0xFFFF, a new name", {{"a", 0xFFFF}}, {"new"}, false},
      {"largest 0xFFFD, a new name", {{"a", 0xFFFD}}, {"new"}, true},
      {"largest 0xFFFF, only cached names", {{"a", 0xFFFF}}, {"a"}, true},
  };
  for (const auto& tc : cases) {
    TempDir d;
    WriteCache(d.path(), tc.cached);
    MuxerConfig c;
    c.Tags = tc.tags;
    c.CachePath = d.path();
    auto m = newMuxer(c, Fast());
    EXPECT_EQ(static_cast<bool>(m), tc.ok) << tc.name;
    if (!m) {
      EXPECT_EQ(m.error(), errTooManyTags) << tc.name;
    }
  }
  // More than 65535 names in all, cached and configured.
  TempDir d;
  std::map<std::string, uint64_t> full;
  for (uint64_t i = 0; i < 65000; i++) full["c" + std::to_string(i)] = i;
  WriteCache(d.path(), full);
  MuxerConfig c;
  c.CachePath = d.path();
  // 65000 cached and 600 configured names make 65600, above the limit, although neither group
  // passes it alone.
  for (int i = 0; i < 600; i++) c.Tags.push_back("n" + std::to_string(i));
  auto m = newMuxer(c, Fast());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), errTooManyTags);
}

// ---- tags after construction ----

// A link with the indexer's numbers; NegotiateTag hands out the next one.
class FakeLink final : public IngestConnection {
 public:
  explicit FakeLink(std::map<std::string, EntryTag> tags) : tags_(std::move(tags)) {}
  std::pair<EntryTag, bool> GetTag(std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = tags_.find(std::string(name));
    if (it == tags_.end()) return {0, false};
    return {it->second, true};
  }
  platform::Result<EntryTag> NegotiateTag(std::string_view name) override {
    std::lock_guard l(mu_);
    // The name is recorded before the failure check, so tests can see refused attempts as well.
    negotiated.emplace_back(name);
    if (fail) return std::unexpected(fail);
    // The size is read before the insertion: a link that starts with two tags gives 102 to the
    // next name. A name it already has keeps its number, because emplace does not overwrite.
    auto [it, fresh] = tags_.emplace(std::string(name), static_cast<EntryTag>(100 + tags_.size()));
    return it->second;
  }
  Error Close() override {
    closed++;
    return {};
  }
  std::vector<std::string> negotiated;
  Error fail;
  int closed = 0;

 private:
  std::mutex mu_;
  std::map<std::string, EntryTag> tags_;
};

TEST(Tags, LookUps) {
  auto m = Make([] {
    MuxerConfig c;
    c.Tags = {"x", "y"};
    return c;
  }());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetTag("y"), std::make_pair(EntryTag{1}, Error()));
  auto [n, err] = m->GetTag("nope");
  // 0 is also a valid tag number, so the error is what tells a missing name apart.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, ErrTagNotFound);
  EXPECT_EQ(err.Message(), "Tag not found");
  EXPECT_EQ(m->LookupTag(0), std::make_pair(std::string("x"), true));
  EXPECT_EQ(m->LookupTag(7), std::make_pair(std::string(), false));
  auto known = m->KnownTags();
  // Sorted first, because the order of the returned names is not part of what is tested.
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"x", "y"}));
}

TEST(Tags, NegotiateTag) {
  TempDir d;
  MuxerConfig c;
  c.Tags = {"x", "y"};
  c.CachePath = d.path();
  auto m = Make(c);
  ASSERT_TRUE(m);
  // Three links: one with a table that covers only x and y, one whose table
  // already covers 2 (set up after the number was given), one without a
  // table; and an empty slot.
  auto l0 = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"x", 10}, {"y", 11}});
  auto l1 = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"x", 20}, {"y", 21}});
  auto l2 = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{});
  std::shared_ptr<tagTrans> t0, t1;
  {
    // newTagTrans reads the tag map without locking, so the caller holds the lock. The block ends
    // before NegotiateTag, which needs the same lock exclusively.
    std::shared_lock lock(inside::mtx(*m));
    t0 = inside::newTagTrans(*m, l0).first;
    t1 = inside::newTagTrans(*m, l1).first;
  }
  ASSERT_TRUE(t0 && t1);
  // Adding 2 by hand makes this table cover 0 to 2, so the new tag must not be queued on it.
  ASSERT_FALSE(t1->registerTag(2, 22));
  // The two lists run in parallel: slot i of one belongs to slot i of the other.
  inside::igst(*m) = {l0, l1, l2, nullptr};
  inside::tagTranslators(*m) = {t0, t1, nullptr, nullptr};
  const std::string before = ReadFile(d / "tagcache");
  const uint64_t changes = inside::ingesterStateUpdated(*m);

  EXPECT_EQ(m->NegotiateTag("y"), std::make_pair(EntryTag{1}, Error()));  // known: nothing changes
  EXPECT_EQ(inside::ingesterStateUpdated(*m), changes);
  EXPECT_TRUE(t0->ToNegotiate().empty());

  auto [z, err] = m->NegotiateTag("z");
  EXPECT_FALSE(err);
  EXPECT_EQ(z, 2);
  EXPECT_EQ(inside::tags(*m).back(), "z");
  // The reported list follows the muxer's own after a new tag.
  EXPECT_EQ(inside::ingesterState(*m).Tags, inside::tags(*m));
  EXPECT_EQ(inside::ingesterStateUpdated(*m), changes + 1);
  EXPECT_TRUE(inside::tc(*m).has(2));
  // The file was rewritten within the call, so the number is there for a later muxer.
  EXPECT_NE(ReadFile(d / "tagcache"), before);
  EXPECT_EQ(readTagCache(d.path())->at("z"), 2);
  auto q = t0->ToNegotiate();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].local, 2);
  EXPECT_EQ(q[0].name, "z");
  EXPECT_TRUE(t1->ToNegotiate().empty());  // its table covers 2 already
  EXPECT_EQ(l2->closed, 1);                // no table: the link is closed
  EXPECT_EQ(l0->closed + l1->closed, 0);
  EXPECT_TRUE(l0->negotiated.empty());     // nothing is sent now

  auto [bad, berr] = m->NegotiateTag("a.b");
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(berr, ErrForbiddenTag);
}

TEST(Tags, NegotiateTagOnAFullMap) {
  MuxerConfig c;
  for (int i = 0; i < 65535; i++) c.Tags.push_back("t" + std::to_string(i));
  auto m = Make(c);
  ASSERT_TRUE(m);
  // A full map still answers for a name it holds.
  EXPECT_EQ(m->NegotiateTag("t77"), std::make_pair(EntryTag{77}, Error()));
  EXPECT_EQ(m->NegotiateTag("fresh").second, errTooManyTags);
  // A table holds at most 65535 numbers, queued or active.
  auto tt = std::make_shared<tagTrans>();
  // Local numbers must arrive in order without gaps, so the loop counts up from 0.
  for (int i = 0; i < 65535; i++) ASSERT_FALSE(tt->registerTag(static_cast<EntryTag>(i), 1));
  // 65535 equals the table's size, so the order check passes and the limit is what refuses it.
  EXPECT_EQ(tt->registerTag(65535, 1), errTooManyTags);
  EXPECT_EQ(tt->registerTagForNegotiation("c", 5), errTooManyTags);
}

TEST(Tags, NewTagTrans) {
  auto m = Make([] {
    MuxerConfig c;
    c.Tags = {"x", "y"};
    return c;
  }());
  ASSERT_TRUE(m);
  std::shared_lock lock(inside::mtx(*m));
  auto good = inside::newTagTrans(*m, std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"x", 5}, {"y", 3}}));
  ASSERT_FALSE(good.second);
  // The position is the local number and the value the link's: x is 0 and maps to 5, y is 1 and
  // maps to 3.
  EXPECT_EQ(good.first->Active(), (std::vector<EntryTag>{5, 3}));
  EXPECT_TRUE(good.first->ToNegotiate().empty());
  // This link does not know x, and a table with a hole is not handed out.
  auto missing = inside::newTagTrans(*m, std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"y", 3}}));
  EXPECT_EQ(missing.second, ErrTagNotFound);
  lock.unlock();

  auto sparse = Make(MuxerConfig{});
  // Two names with a gap between their numbers: a table of size two has no place for 2, so the map
  // is invalid.
  inside::tagMap(*sparse) = {{"x", 0}, {"z", 2}};
  auto link = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"x", 1}, {"z", 2}});
  EXPECT_EQ(inside::newTagTrans(*sparse, link).second, ErrTagMapInvalid);
  EXPECT_EQ(ErrTagMapInvalid.Message(), "Tag map invalid");
  // An empty map is refused in the same way.
  inside::tagMap(*sparse).clear();
  EXPECT_EQ(inside::newTagTrans(*sparse, link).second, ErrTagMapInvalid);
}

TEST(Tags, TranslateTag) {
  auto link = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{{"a", 7}, {"b", 8}});
  auto tt = std::make_shared<tagTrans>();
  ASSERT_FALSE(tt->registerTag(0, 7));
  ASSERT_FALSE(tt->registerTag(1, 8));
  // The table holds two numbers, so the next one must be 2, not 5.
  EXPECT_EQ(tt->registerTag(5, 9).Message(), "Cannot register tag, local tag out of sync with tag translator");
  connSet cs{link, tt, "tcp://x:1", {}};
  EXPECT_EQ(cs.translateTag(1), std::make_pair(EntryTag{8}, Error()));
  // The ingester's own tag has the same number on every link and needs no table entry.
  EXPECT_EQ(cs.translateTag(0xFFFF), std::make_pair(EntryTag{0xFFFF}, Error()));

  // (2, z) queued: translating 2 negotiates z and empties the queue.
  ASSERT_FALSE(tt->registerTagForNegotiation("z", 2));
  auto [z, err] = cs.translateTag(2);
  EXPECT_FALSE(err);
  // The link started with two tags, so z became 102 there, and the translation returns that
  // number.
  EXPECT_EQ(z, link->GetTag("z").first);
  EXPECT_EQ(link->negotiated, std::vector<std::string>{"z"});
  EXPECT_TRUE(tt->ToNegotiate().empty());
  EXPECT_EQ(tt->Active().size(), 3u);
  // The queue is empty and 3 is not covered, so there is nothing to negotiate and the value is
  // invalid.
  auto [none, nerr] = cs.translateTag(3);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(nerr, errInvalidTagValue);

  // (4, w) queued while the table covers 3: negotiated, then out of sync;
  // it stays queued.
  ASSERT_FALSE(tt->registerTagForNegotiation("w", 4));
  auto [w, werr] = cs.translateTag(4);
  EXPECT_EQ(werr.Message(), "Cannot register tag, local tag out of sync with tag translator");
  EXPECT_EQ(link->negotiated, (std::vector<std::string>{"z", "w"}));
  ASSERT_EQ(tt->ToNegotiate().size(), 1u);
  EXPECT_EQ(tt->ToNegotiate()[0].name, "w");

  // A failing negotiation keeps the tag first in the queue for next time.
  auto tt2 = std::make_shared<tagTrans>();
  ASSERT_FALSE(tt2->registerTagForNegotiation("v", 0));
  auto down = std::make_shared<FakeLink>(std::map<std::string, EntryTag>{});
  down->fail = platform::NewError("link down");
  connSet cs2{down, tt2, "tcp://y:1", {}};
  // The link's own error comes back unchanged.
  EXPECT_EQ(cs2.translateTag(0).second, down->fail);
  EXPECT_EQ(tt2->ToNegotiate().size(), 1u);
  down->fail = {};
  // The second try finds v still queued, negotiates it and registers it as local 0.
  EXPECT_EQ(cs2.translateTag(0).second, Error());
  EXPECT_TRUE(tt2->ToNegotiate().empty());

  // A forbidden name is refused before it gets into the queue, which still holds just w.
  EXPECT_EQ(tt->registerTagForNegotiation("bad name", 9), ErrForbiddenTag);
  // A count of zero removes nothing.
  tt->clearToNegotiate(0);
  EXPECT_EQ(tt->ToNegotiate().size(), 1u);
  // A count beyond the queue's length empties it instead of running past its end.
  tt->clearToNegotiate(5);
  EXPECT_TRUE(tt->ToNegotiate().empty());
}

}  // namespace
}  // namespace tarnisol::ingest
