// The multiplexer's cache files against Go's encoding/gob (main.go beside
// this file, on the independent entry model of ../entry). Spill files Go
// writes, with entries and lists of entries mixed and one file cut inside
// its last value, are merged and delivered; files the cacher leaves at
// Commit decode in Go into exactly the values it had not delivered. A tag
// cache Go writes numbers the tags, and the rewritten one decodes in Go.
// Trimmed state reports measure as Go's encoding/json measures them (the
// state records' oracle of ../ingest).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>
#include <vector>

#include "chancacher/chancacher.hpp"
#include "ingest/entry/entry.hpp"
#include "ingest/muxer/muxer.hpp"
#include "ingest/muxer/spill_codec.hpp"
#include "platform/gob/gob.hpp"
#include "platform/os/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/muxer_access.hpp"
#include "tests/support/process.hpp"
#include "tests/support/simulated_time.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace gob = tarnisol::platform::gob;
namespace chancacher = tarnisol::chancacher;
using entry::Entry;

// The entry model's registrations with the object encoding, made as the
// service's start-up work makes them.
class EntryTypes : public ::testing::Environment {
 public:
  // GoogleTest calls this once, before the first test body runs, so no test has to call Startup()
  // itself before it puts entries into a gob::Any.
  void SetUp() override { entry::Startup(); }
};
// Static initialization does the registration, ahead of the test run. GoogleTest takes ownership
// of the environment and deletes it, so nothing here may delete it. The variable exists only to
// give the call a place to run.
[[maybe_unused]] ::testing::Environment* const kEntryTypes = ::testing::AddGlobalTestEnvironment(new EntryTypes);

// Two lowercase digits per byte, high half first, so byte 10 becomes "0a"; empty input gives an
// empty string. Arbitrary bytes thus pass through JSON and line-based output without escaping.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
std::string Hex(std::string_view s) { return Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

// One entry as both sides build it.
struct EntryDesc {
  int64_t sec = 0, nsec = 0;
  std::vector<uint8_t> src;
  uint16_t tag = 0;
  std::string data;
  std::vector<entry::EnumeratedValue> evs;

  // Source, data and value bytes travel as hex and need no escaping. The names of enumerated
  // values are inserted as they are, so a name must not contain a quote, a backslash or a control
  // character.
  std::string Json() const {
    std::string j = "{\"sec\":" + std::to_string(sec) + ",\"nsec\":" + std::to_string(nsec) + ",\"src\":\"" +
                    Hex(src) + "\",\"tag\":" + std::to_string(tag) + ",\"data\":\"" + Hex(data) + "\",\"evs\":[";
    for (std::size_t i = 0; i < evs.size(); i++) {
      if (i) j += ',';
      j += "{\"name\":\"" + evs[i].Name + "\",\"type\":" + std::to_string(evs[i].Value.evtype()) + ",\"data\":\"" +
           Hex(std::span<const uint8_t>(evs[i].Value.data().data(), evs[i].Value.data().size())) + "\"}";
    }
    return j + "]}";
  }
  // The oracle's line form: sec/nsec/src/tag/data/name=type:data,...
  std::string Canon() const {
    // This layout must match the oracle's output byte for byte, because the tests compare the two
    // as plain strings. Empty fields keep their slash, so the position of each field stays fixed.
    std::string c = std::to_string(sec) + "/" + std::to_string(nsec) + "/" + Hex(src) + "/" + std::to_string(tag) +
                    "/" + Hex(data) + "/";
    for (std::size_t i = 0; i < evs.size(); i++) {
      if (i) c += ',';
      c += evs[i].Name + "=" + std::to_string(evs[i].Value.evtype()) + ":" +
           Hex(std::span<const uint8_t>(evs[i].Value.data().data(), evs[i].Value.data().size()));
    }
    return c;
  }
  Entry Make() const {
    Entry e;
    e.TS.Sec = sec;
    e.TS.Nsec = nsec;
    // With an empty src the address stays as a new Entry has it, instead of being built from zero
    // bytes. Data is treated in the same way below.
    if (!src.empty()) e.SRC = tarnisol::platform::net::IP(src);
    e.Tag = tag;
    if (!data.empty()) e.Data = entry::Bytes(std::string_view(data));
    for (const auto& ev : evs) EXPECT_FALSE(e.AddEnumeratedValue(ev));
    return e;
  }
};

// Goes back through EntryDesc so that received and expected entries are formatted by the same
// code. A differing string then means a differing value, not a second way of printing it.
std::string CanonOf(const Entry& e) {
  EntryDesc d;
  d.sec = e.TS.Sec;
  d.nsec = e.TS.Nsec;
  d.src.assign(e.SRC.bytes().begin(), e.SRC.bytes().end());
  d.tag = e.Tag;
  d.data.assign(reinterpret_cast<const char*>(e.Data.data()), e.Data.size());
  d.evs = e.EnumeratedValues();
  return d.Canon();
}

// A single entry or a list of them.
using ValueDesc = std::variant<EntryDesc, std::vector<EntryDesc>>;

std::string Json(const ValueDesc& v) {
  if (auto* e = std::get_if<EntryDesc>(&v)) return "{\"e\":" + e->Json() + "}";
  std::string j = "{\"l\":[";
  const auto& l = std::get<1>(v);
  for (std::size_t i = 0; i < l.size(); i++) j += (i ? "," : "") + l[i].Json();
  return j + "]}";
}

std::string Canon(const ValueDesc& v) {
  if (auto* e = std::get_if<EntryDesc>(&v)) return "e " + e->Canon();
  std::string c = "l [";
  const auto& l = std::get<1>(v);
  for (std::size_t i = 0; i < l.size(); i++) c += (i ? " | " : "") + l[i].Canon();
  return c + "]";
}

// Get has to name the exact type that was stored, which is why Make wraps its entries in
// std::optional. An absent entry prints as "nil", and a value of another type prints its type
// name, so a mismatch fails the comparison with a readable text.
std::string CanonOf(const gob::Any& a) {
  if (auto* e = a.Get<std::optional<Entry>>()) return *e ? "e " + CanonOf(**e) : "e nil";
  if (auto* l = a.Get<std::vector<std::optional<Entry>>>()) {
    std::string c = "l [";
    for (std::size_t i = 0; i < l->size(); i++) c += (i ? " | " : "") + ((*l)[i] ? CanonOf(*(*l)[i]) : "nil");
    return c + "]";
  }
  return "? " + a.TypeString();
}

gob::Any Make(const ValueDesc& v) {
  if (auto* e = std::get_if<EntryDesc>(&v)) return gob::Any::Of(std::optional<Entry>(e->Make()));
  std::vector<std::optional<Entry>> l;
  for (const auto& e : std::get<1>(v)) l.emplace_back(e.Make());
  return gob::Any::Of(l);
}

// Value number i: entries of every shape, every fifth value a list.
ValueDesc Sample(int i) {
  // The remainders vary the shape independently. For k = 8: 8 % 3 is 2, a 16-byte source; 8 % 4 is
  // 0, so tag 8 % 7 = 1 and two enumerated values; 8 % 6 is 2, so the data is "entry 8" followed
  // by eight x. For k = 5 the data is empty, and for k = 3 there is no source.
  auto one = [](int k) {
    EntryDesc e;
    // Each k has its own second, so no two single samples are equal. The tests rely on this when
    // they look up a value by its text.
    e.sec = 63850000000 + k;
    e.nsec = (k * 7919) % 1000000000;
    if (k % 3 == 1) e.src = {10, 0, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    if (k % 3 == 2) e.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(k)};
    // One entry in four carries 0xFFFF, the largest number the 16-bit tag can hold; the others use
    // 0 to 6.
    e.tag = static_cast<uint16_t>(k % 4 == 3 ? 0xFFFF : k % 7);
    if (k % 6 != 5) e.data = "entry " + std::to_string(k) + std::string(static_cast<std::size_t>(k % 90), 'x');
    if (k % 4 == 0) {
      e.evs.push_back({"host", entry::StringEnumData("h" + std::to_string(k))});
      e.evs.push_back({"n", entry::Uint32EnumData(static_cast<uint32_t>(k))});
    }
    return e;
  };
  // Sample(4) is the list of one(40), one(41) and one(42). It cannot be confused with the single
  // Sample(40), because the text forms start with "l [" and "e ".
  if (i % 5 == 4) return std::vector<EntryDesc>{one(i * 10), one(i * 10 + 1), one(i * 10 + 2)};
  return one(i);
}

std::vector<ValueDesc> Samples(int from, int to) {
  std::vector<ValueDesc> v;
  for (int i = from; i < to; i++) v.push_back(Sample(i));
  return v;
}

std::string Oracle() { return std::string(TARNISOL_BINARY_DIR) + "/go/oracle_chancacher"; }

// The values go to the oracle's standard input as one JSON array. A failed ASSERT_EQ leaves only
// this helper: the calling test is marked as failed but runs on.
void GoWrite(const std::string& file, const std::vector<ValueDesc>& values, int cut) {
  std::string j = "[";
  for (std::size_t i = 0; i < values.size(); i++) j += (i ? "," : "") + Json(values[i]);
  j += "]";
  ASSERT_EQ(tarnisol::testing::RunWithInput(Oracle() + " write '" + file + "' " + std::to_string(cut), j).status, 0);
}

// Declared ahead of its definition because GoRead uses it.
std::string Shell(const std::string& cmd);

// Returns one line per decoded value, in the order of the files given and of the values within
// them. The lines are in Canon's form, so they compare directly with Canons().
std::vector<std::string> GoRead(const std::vector<std::string>& files) {
  std::string cmd = Oracle() + " read";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::vector<std::string> lines;
  std::istringstream in(Shell(cmd));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

using inside = tarnisol::ingest::muxerTestAccess;
using tarnisol::testing::TempDir;

// Short intervals, 5 ms for the three polls and 20 ms for the idle reader, keep the waits small in
// tests that run in real time.
chancacher::Timings Fast() {
  chancacher::Timings t;
  t.SizePoll = t.EndPoll = t.DrainPoll = tarnisol::platform::Millisecond * 5;
  t.IdleReader = tarnisol::platform::Millisecond * 20;
  return t;
}

std::vector<std::string> Canons(const std::vector<ValueDesc>& v) {
  std::vector<std::string> c;
  for (const auto& x : v) c.push_back(Canon(x));
  return c;
}

TEST(ChanCacherOracle, GoFilesAreMergedAndDelivered) {
  TempDir d;
  const auto a = Samples(0, 23), b = Samples(23, 40);
  GoWrite(d / "cache_a", a, 0);
  GoWrite(d / "cache_b", b, 3);  // a crash inside the last value
  auto r = chancacher::NewChanCacher<gob::Any>(100, d.path(), 0, Fast());
  ASSERT_TRUE(r) << r.error().Message();
  auto want = Canons(a);
  // The last value of b is left out since its bytes were cut. With 23 values in a and 17 in b, 23
  // + 16 = 39 are expected, those of a first.
  for (std::size_t i = 0; i + 1 < b.size(); i++) want.push_back(Canon(b[i]));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); i++) got.push_back(CanonOf(*(*r)->Out.Receive()));
  EXPECT_EQ(got, want);
  // What the merge left behind decodes in Go as the same values.
  (*r)->In.Close();
  (*r)->Commit();
  // Nothing may follow the 39 values: neither a remnant of the cut value nor a repeated one.
  EXPECT_FALSE((*r)->Out.Receive());
}

TEST(ChanCacherOracle, CommittedFilesHoldExactlyTheUndeliveredValues) {
  TempDir d;
  const auto values = Samples(0, 60);
  std::vector<std::string> delivered;
  {
    // The inner scope destroys this cacher before a second one opens the same directory further
    // down.
    auto r = chancacher::NewChanCacher<gob::Any>(4, d.path(), 0, Fast());
    ASSERT_TRUE(r);
    auto& c = **r;
    // Nobody receives while these 30 values are sent, so the sends have to succeed without a
    // consumer.
    for (int i = 0; i < 30; i++) ASSERT_FALSE(c.In.Send(Make(values[i])));
    for (int i = 0; i < 7; i++) delivered.push_back(CanonOf(*c.Out.Receive()));
    // The consumer stalls; more values come in and spill.
    for (int i = 30; i < 60; i++) ASSERT_FALSE(c.In.Send(Make(values[i])));
    c.In.Close();
    c.Commit();
  }
  auto all = Canons(values);
  std::vector<std::string> rest = all;
  // The samples are all distinct, so each delivered value removes exactly its own line. Of the 60
  // values, 60 - 7 = 53 remain.
  for (const auto& v : delivered) rest.erase(std::find(rest.begin(), rest.end(), v));
  // The values may be spread over both files in an order other than that of sending, so sorted
  // copies are compared. onDisk itself keeps the order of reading, which the merge check below
  // needs.
  auto onDisk = GoRead({d / "cache_a", d / "cache_b"});
  auto sortedDisk = onDisk, sortedRest = rest;
  std::sort(sortedDisk.begin(), sortedDisk.end());
  std::sort(sortedRest.begin(), sortedRest.end());
  EXPECT_EQ(sortedDisk, sortedRest);

  // The next cacher delivers them first, in the order Go reads them from
  // the merged file.
  auto r = chancacher::NewChanCacher<gob::Any>(4, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  // Read after the new cacher has opened the directory and before the first Receive. By then
  // cache_a alone must hold all the values, those of the old cache_a ahead of those of cache_b.
  const auto merged = GoRead({d / "cache_a"});
  EXPECT_EQ(merged, onDisk);
  std::vector<std::string> again;
  for (std::size_t i = 0; i < rest.size(); i++) again.push_back(CanonOf(*(*r)->Out.Receive()));
  EXPECT_EQ(again, merged);
}

// The multiplexer's typed caches read and write the same files.
TEST(ChanCacherOracle, EntryCachesOfTheMultiplexer) {
  TempDir d;
  std::vector<ValueDesc> singles, lists;
  for (int i = 0; i < 20; i++) {
    // Each typed cache holds a single kind of value, so the samples are split: 4, 9, 14 and 19 are
    // lists, the other 16 are singles.
    auto v = Sample(i);
    (v.index() == 0 ? singles : lists).push_back(v);
  }
  // Both files are written at the top of the temporary directory and then moved to the name
  // cache_a in a directory per cache. This has to happen before the cachers are created, as they
  // pick up existing files when they start.
  GoWrite(d / "e_cache_a", singles, 0);
  GoWrite(d / "b_cache_a", lists, 0);
  ::mkdir((d / "e").c_str(), 0750);
  ::mkdir((d / "b").c_str(), 0750);
  ::rename((d / "e_cache_a").c_str(), (d / "e/cache_a").c_str());
  ::rename((d / "b_cache_a").c_str(), (d / "b/cache_a").c_str());
  auto ec = chancacher::NewChanCacher<std::shared_ptr<Entry>>(0, d / "e", 0, Fast());
  auto bc = chancacher::NewChanCacher<std::vector<std::shared_ptr<Entry>>>(100, d / "b", 0, Fast());
  ASSERT_TRUE(ec && bc);
  // CanonOf for a plain Entry gives no kind marker, so the "e " that Canon puts before a single
  // value is added here. The list loop builds its "l [" frame for the same reason.
  for (const auto& v : singles) EXPECT_EQ("e " + CanonOf(**(*ec)->Out.Receive()), Canon(v));
  for (const auto& v : lists) {
    auto l = *(*bc)->Out.Receive();
    std::string c = "l [";
    for (std::size_t i = 0; i < l.size(); i++) c += (i ? " | " : "") + CanonOf(*l[i]);
    EXPECT_EQ(c + "]", Canon(v));
  }
  // And back: spilled by the typed caches, read by Go.
  (*ec)->CacheStart();
  for (const auto& v : singles) ASSERT_FALSE((*ec)->In.Send(std::make_shared<Entry>(std::get<0>(v).Make())));
  // The send itself reports no error. The comparison below, with exactly the 16 singles, shows
  // that nothing was written for it.
  ASSERT_FALSE((*ec)->In.Send(nullptr));  // absent: never stored
  (*ec)->In.Close();
  (*ec)->Commit();
  auto back = GoRead({d / "e/cache_a", d / "e/cache_b"});
  auto want = Canons(singles);
  std::sort(back.begin(), back.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(back, want);
}

// A non-zero exit status is recorded as a failure, but the output is still returned and the test
// continues.
std::string Shell(const std::string& cmd) {
  auto r = tarnisol::testing::Run(cmd);
  EXPECT_EQ(r.status, 0) << cmd;
  // r.out is a member, not a local variable, so it would be copied without the explicit move.
  return std::move(r.out);
}

TEST(TagCacheOracle, GoWritesAndReads) {
  TempDir d;
  Shell(Oracle() + " tagcache-write '" + (d / "tagcache") + "' 16 x=0 y=1");
  tarnisol::ingest::MuxerConfig c;
  // y is already in the file and keeps its number 1, while z is new and gets the next free one, 2.
  // x keeps 0 although the configuration does not name it.
  c.Tags = {"y", "z"};
  c.CachePath = d.path();
  auto m = tarnisol::ingest::NewMuxer(c);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(inside::tagMap(**m), (std::map<std::string, entry::EntryTag>{{"x", 0}, {"y", 1}, {"z", 2}}));
  ASSERT_EQ(inside::tags(**m).size(), 3u);
  // The list is indexed by tag number, so the tag numbered 2 stands at position 2.
  EXPECT_EQ(inside::tags(**m)[2], "z");
  // NewMuxer has already written the extended table when it returns. The oracle lists the tags by
  // name, not by number.
  EXPECT_EQ(Shell(Oracle() + " tagcache-read '" + (d / "tagcache") + "'"), "x=0\ny=1\nz=2\n");
  EXPECT_EQ(Shell("stat -c %a '" + (d / "tagcache") + "'"), "660\n");
  // A tag negotiated at run time is stored at once: the file read next holds w=3 while the
  // multiplexer still exists.
  EXPECT_EQ((*m)->NegotiateTag("w").first, 3);
  EXPECT_EQ(Shell(Oracle() + " tagcache-read '" + (d / "tagcache") + "'"), "w=3\nx=0\ny=1\nz=2\n");
}

TEST(TagCacheOracle, BadFiles) {
  struct Case {
    const char* name;
    std::string write;  // oracle arguments, or "" for random bytes
  } cases[] = {{"a number above 0xFFFF", "32 x=1 y=70000"}, {"random bytes", ""}};
  for (const auto& tc : cases) {
    TempDir d;
    if (tc.write.empty()) {
      // The explicit length is needed because the text contains a zero byte, where construction
      // from a plain C string would stop. The 14 bytes are the 13 written out and the literal's
      // terminating zero.
      std::ofstream(d / "tagcache", std::ios::binary) << std::string("\x7f\x03\xff\x81garbage\x00\x01", 14);
    } else {
      Shell(Oracle() + " tagcache-write '" + (d / "tagcache") + "' " + tc.write);
    }
    tarnisol::ingest::MuxerConfig c;
    c.Tags = {"x"};
    c.CachePath = d.path();
    auto m = tarnisol::ingest::NewMuxer(c);
    // A tag cache that cannot be decoded must make NewMuxer fail, not start it with newly numbered
    // tags.
    ASSERT_FALSE(m) << tc.name;
    const std::string prefix = "Could not decode tagcache: ";
    // Only the prefix is compared, since the rest of the message depends on what the decoder met.
    EXPECT_EQ(m.error().Message().substr(0, prefix.size()), prefix) << tc.name << ": " << m.error().Message();
  }
}

// A state record in the line form of the state records' oracle.
void Describe(const tarnisol::ingest::IngesterState& s, std::string& out) {
  // An empty string is written as "-", which hex never produces, so the field keeps a token on its
  // line.
  auto hx = [](const std::string& v) { return v.empty() ? std::string("-") : Hex(v); };
  out += "UUID " + hx(s.UUID) + "\nName " + hx(s.Name) + "\nVersion " + hx(s.Version) + "\nLabel " + hx(s.Label) +
         "\nHostname " + hx(s.Hostname) + "\nEntries " + std::to_string(s.Entries) + "\nSize " +
         std::to_string(s.Size) + "\nUptime " + std::to_string(s.Uptime.Nanoseconds()) + "\nCacheState " +
         hx(s.CacheState) + "\nCacheSize " + std::to_string(s.CacheSize) + "\n";
  if (s.IP.size()) out += "IP " + Hex(s.IP.String()) + "\n";
  for (const auto& t : s.Tags) out += "Tag " + hx(t) + "\n";
  out += "LastSeen " + std::to_string(s.LastSeen.Unix()) + " " + std::to_string(s.LastSeen.Nanosecond()) + " UTC\n";
  // A null pointer and an empty text are treated alike: no line is written. The same holds for
  // Metadata.
  if (s.Configuration && !s.Configuration->empty()) out += "Configuration " + Hex(*s.Configuration) + "\n";
  if (s.Metadata && !s.Metadata->empty()) out += "Metadata " + Hex(*s.Metadata) + "\n";
  for (const auto& [name, child] : s.Children) {
    out += "child " + Hex(name) + "\n";
    Describe(child, out);
    out += "end\n";
  }
}

TEST(StateReportOracle, TrimmedReportsMeasureAsEncodingJSON) {
  namespace ingest = tarnisol::ingest;
  using ingest::IngesterState;
  // One fixed instant serves as clock, start and last-seen time, so the measured size does not
  // vary between runs. The quarter second makes the timestamps carry a fraction.
  const auto utc = [] { return tarnisol::platform::Time::Unix(1700000000, 250000000).UTC(); };
  // encoding/json writes each < as a six-byte escape. raw(10) is 18 bytes as stored but 68 once
  // encoded, so a size taken from the stored text would come out too small.
  auto raw = [](std::size_t n) { return std::make_shared<const std::string>("{\"k\":\"" + std::string(n, '<') + "\"}"); };
  std::vector<std::function<void(ingest::IngestMuxer&)>> setups = {
      [&](ingest::IngestMuxer& m) {  // a child's configuration
        IngesterState c;
        c.Configuration = raw(1 << 20);
        c.Name = "kid & co";
        m.RegisterChild("big", c);
      },
      [&](ingest::IngestMuxer& m) {  // its own configuration, nested children
        // 600000 characters lie below 1 MiB as stored, but take 3.6 million bytes once each > is
        // escaped. Only a measure that counts the escapes sees that this report is too large.
        nlohmann::json big = std::string(600000, '>');
        ASSERT_FALSE(m.SetRawConfiguration(&big));
        IngesterState g;
        g.Metadata = raw(10);
        IngesterState c;
        c.Children["grand"] = g;
        c.IP = tarnisol::platform::net::ParseIP("2001:db8::1");
        m.RegisterChild("kid", c);
      },
      [&](ingest::IngestMuxer& m) {  // 100 children
        // No child is large by itself, but 100 labels of 15 KiB make 1536000 bytes, above the
        // limit of 1048576. Starting at 1000 gives all names the same length, so their
        // alphabetical order is also the numeric one.
        for (int i = 0; i < 100; i++) {
          IngesterState c;
          c.Label = std::string(15 << 10, 'l');
          c.Tags = {"t&" + std::to_string(i)};
          m.RegisterChild("child" + std::to_string(1000 + i), c);
        }
      },
  };
  std::string script;
  std::vector<uint32_t> ours;
  for (const auto& setup : setups) {
    ingest::MuxerConfig c;
    c.Tags = {"a", "b-c"};
    c.IngesterName = "ing <&>";
    auto r = tarnisol::ingest::NewMuxer(c);
    ASSERT_TRUE(r);
    auto& m = **r;
    // The multiplexer is never started; clock, start time and state are set by hand. This has to
    // precede getTrimmedState, which builds the report from them.
    inside::timings(m).Clock = std::make_shared<tarnisol::testing::SimulatedTime>(utc());
    inside::start(m) = utc();
    inside::ingesterState(m).LastSeen = utc();
    inside::state(m) = ingest::muxStateRunning;
    setup(m);
    auto rep = inside::getTrimmedState(m, ingest::ingesterReport{});
    ASSERT_TRUE(rep.due);
    ASSERT_FALSE(rep.err) << rep.err.Message();
    auto size = rep.state.EncodedSize();
    ASSERT_TRUE(size);
    // Each setup exceeds 1 MiB before trimming, so staying within it shows that something was
    // removed. The oracle then checks that the measured size is right.
    EXPECT_LE(*size, 1048576u);
    ours.push_back(*size);
    Describe(rep.state, script);
    script += "done\n";
  }
  // A single oracle run measures all the reports, so its answers come back in the order of the
  // setups.
  ASSERT_EQ(tarnisol::testing::RunWithInput(
                std::string(TARNISOL_BINARY_DIR) + "/go/oracle_ingest state > /tmp/state_oracle.out", script)
                .status,
            0);
  std::ifstream in("/tmp/state_oracle.out");
  for (uint32_t size : ours) {
    std::string hex;
    // If the output holds fewer answers than reports, want stays 0 and the comparison fails. The
    // hex column is read only to reach the size behind it.
    uint32_t want = 0;
    in >> hex >> want;
    EXPECT_EQ(size, want);
  }
  ::unlink("/tmp/state_oracle.out");
}

}  // namespace
