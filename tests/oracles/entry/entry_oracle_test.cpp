// The entry model against an independent model of it written with Go's
// standard library (main.go beside this file): the object encoding in both
// directions, the JSON forms byte for byte and read back by the other side,
// the texts of values and timestamps, and the JSON writer's strings and
// numbers. The test runs under two local zones (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "gcfg/gcfg.hpp"
#include "ingest/attach/attach.hpp"
#include "ingest/entry/entry.hpp"
#include "platform/gob/gob.hpp"
#include "platform/codec/json.hpp"
#include "tests/support/process.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace gob = tarnisol::platform::gob;
namespace pjson = tarnisol::platform::json;
using entry::Bytes;
using entry::Entry;
using entry::EnumeratedData;
using entry::EnumeratedValue;
using nlohmann::json;
using tarnisol::platform::net::ParseIP;

// ---- talking to the oracle ----

struct Answer {
  // Stays false unless the reply line starts with exactly "OK" before its tab, so an answer that
  // Ask had to pad in counts as a failure.
  bool ok = false;
  // For a failed command the tests read this as a JSON string holding the error text, which they
  // compare with our own message.
  std::string payload;  // JSON
  // Throws when the payload is not a JSON string, so it suits error texts and hex replies, not
  // descriptions, which are arrays or objects.
  std::string Text() const { return json::parse(payload).get<std::string>(); }
};

// Runs every command through one oracle process and gives the answers in
// order.
std::vector<Answer> Ask(const std::vector<std::pair<std::string, std::string>>& cmds) {
  // Each command is one line, the name, a tab and the argument, so an argument must hold no raw
  // newline. Callers send binary data as hex, and JSON text has its control characters escaped.
  std::string input;
  for (const auto& [c, a] : cmds) input += c + '\t' + a + '\n';
  const auto r = tarnisol::testing::RunWithInput(std::string(TARNISOL_BINARY_DIR) + "/go/oracle_entry", input);
  EXPECT_EQ(r.status, 0) << "oracle failed";
  const std::string& out = r.out;
  std::vector<Answer> answers;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line without a tab becomes a failed answer that keeps the whole line: find gives npos, the
    // first substr takes everything, and tab + 1 wraps to 0 for the second.
    auto tab = line.find('\t');
    answers.push_back({line.substr(0, tab) == "OK", line.substr(tab + 1)});
  }
  EXPECT_EQ(answers.size(), cmds.size());
  // The check above does not end the function. Padding to the number of commands lets callers
  // index every answer even if the oracle stopped early; the added ones are not ok and have an
  // empty payload.
  answers.resize(cmds.size());
  return answers;
}

// Two lower-case digits for each byte, high half first: 0x1a gives d[1] and d[10], "1a". Empty
// input gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  // Writing the bound as i + 1 < size() avoids size() - 1, which would wrap for an empty string.
  // It also drops an odd last digit: "1a2" gives the single byte 0x1a.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- descriptions ----

json DataDesc(const Bytes& b) { return b.IsNil() ? json(nullptr) : json(Hex(b.span())); }
// Counterpart of DataDesc. JSON null becomes a default Bytes, while "" goes through an empty
// vector, which keeps nil and empty as two different cases on the way to the oracle and back.
Bytes DescData(const json& j) { return j.is_null() ? Bytes() : Bytes(Unhex(j.get<std::string>())); }

// Sends the type code and the raw bytes, not the typed value, so even data that breaks its code's
// rule reaches the oracle unchanged.
json EVDesc(const EnumeratedValue& ev) {
  return {{"name", ev.Name}, {"type", ev.TypeID()}, {"data", DataDesc(ev.ValueBuff())}};
}
// Inverse of EVDesc. at() throws on a missing key, so an incomplete description from the oracle
// ends the test instead of yielding a default value.
EnumeratedValue DescEV(const json& j) {
  return {j.at("name").get<std::string>(), EnumeratedData(j.at("type").get<uint8_t>(), DescData(j.at("data")))};
}

json EntryDesc(const Entry& e) {
  json evs = json::array();
  for (const auto& ev : e.EVB.Values()) evs.push_back(EVDesc(ev));
  // The evs field is null for a block that is not populated, not an empty array, and DescEntry
  // then leaves the block alone. Data and source go as hex because dump() throws on strings that
  // are not valid UTF-8.
  return {{"sec", e.TS.Sec}, {"nsec", e.TS.Nsec}, {"src", Hex(e.SRC.bytes())},
          {"tag", e.Tag},    {"data", DataDesc(e.Data)}, {"evs", e.EVB.Populated() ? evs : json(nullptr)}};
}
Entry DescEntry(const json& j) {
  Entry e;
  e.TS = {j.at("sec").get<int64_t>(), j.at("nsec").get<int64_t>()};
  e.SRC = tarnisol::platform::net::IP(Unhex(j.at("src").get<std::string>()));
  e.Tag = j.at("tag").get<uint16_t>();
  e.Data = DescData(j.at("data"));
  // A missing evs and a null one are treated alike: the block of the new entry is not touched.
  if (j.contains("evs") && j.at("evs").is_array()) {
    std::vector<EnumeratedValue> evs;
    for (const auto& x : j.at("evs")) evs.push_back(DescEV(x));
    e.EVB.AddSet(evs);
  }
  return e;
}

// ---- the cases ----

std::vector<EnumeratedValue> EveryCode() {
  using tarnisol::platform::Duration;
  // Order matters here. Entries() keeps the first twenty values, "bytes" to "f64small", and so
  // includes "nilbytes"; new values put near the front change what that entry holds.
  return {
      {"bytes", entry::SliceEnumData(Bytes{0, 1, 0xfe, '<'})},
      {"nilbytes", entry::SliceEnumData(Bytes())},
      {"emptybytes", entry::SliceEnumData(Bytes(std::vector<uint8_t>()))},
      {"t", entry::BoolEnumData(true)},
      {"f", entry::BoolEnumData(false)},
      {"u8", entry::ByteEnumData(255)},
      {"i8", entry::Int8EnumData(-128)},
      {"i16", entry::Int16EnumData(-2)},
      {"u16", entry::Uint16EnumData(65535)},
      {"i32", entry::Int32EnumData(-2147483647 - 1)},
      {"u32", entry::Uint32EnumData(4294967295u)},
      {"i64", entry::Int64EnumData(INT64_MIN)},
      {"u64", entry::Uint64EnumData(UINT64_MAX)},
      {"f32", entry::Float32EnumData(0.1f)},
      {"f32big", entry::Float32EnumData(3.4e38f)},
      {"f32tiny", entry::Float32EnumData(1e-7f)},
      {"f64", entry::Float64EnumData(0.1)},
      {"f64e21", entry::Float64EnumData(1e21)},
      {"f64e20", entry::Float64EnumData(1e20)},
      {"f64small", entry::Float64EnumData(-1e-7)},
      {"f64twelve", entry::Float64EnumData(123456789012.5)},
      {"f64neg0", entry::Float64EnumData(-0.0)},
      {"text", entry::StringEnumData("a \"q\" <b> & \xe2\x80\xa8 \x01 \xff caf\xc3\xa9")},
      {"mac", entry::MACEnumData({Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}})},
      {"macnil", entry::MACEnumData({})},
      {"ip4", entry::IPEnumData(ParseIP("10.1.2.3").To4())},
      {"ip4in6", entry::IPEnumData(ParseIP("10.1.2.3"))},
      {"ip6", entry::IPEnumData(ParseIP("2001:db8::ff00:42:8329"))},
      {"ip6zero", entry::IPEnumData(ParseIP("::"))},
      {"ts", entry::TSEnumData(entry::UnixTime(1600000000, 5))},
      {"tszero", entry::TSEnumData({})},
      {"dur", entry::DurationEnumData(Duration(3723500000000))},
      {"durneg", entry::DurationEnumData(Duration(-1500))},
      {"durmin", entry::DurationEnumData(tarnisol::platform::MinDuration)},
      // Data that breaks its code's rule, and codes with no type.
      {"short16", EnumeratedData(5, Bytes{1})},
      {"longbool", EnumeratedData(2, Bytes{1, 1})},
      {"shortts", EnumeratedData(16, Bytes{1, 2, 3})},
      {"longts", EnumeratedData(16, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 7})},
      {"shortdur", EnumeratedData(17, Bytes{1})},
      {"code0", EnumeratedData(0, Bytes{1})},
      {"code18", EnumeratedData(18, Bytes())},
  };
}

std::vector<Entry> Entries() {
  std::vector<Entry> out;
  out.emplace_back();  // zero: no time, no source, no data, no values
  Entry a;
  // Sec counts from the start of year 1, not from 1970: 63700000000 - 62135596800 = 1564403200 in
  // Unix time, which lies in July 2019.
  a.TS = {63700000000, 123456789};
  a.SRC = ParseIP("192.168.1.5").To4();
  a.Tag = 7;
  a.Data = Bytes(std::string_view("hello\n<&>\x01\xff"));
  auto evs = EveryCode();
  // Among these twenty is "nilbytes", which is written as null, so the JSON of this entry is one
  // that neither side can read back. EntryJson relies on it to reach its failure branch.
  evs.resize(20);
  a.EVB.AddSet(evs);
  out.push_back(a);
  Entry b;
  b.TS = entry::UnixTime(0, 0);
  b.SRC = ParseIP("::ffff:10.1.2.3");
  b.Tag = 0xFFFF;
  std::vector<uint8_t> d(300);
  // The cast wraps at 256: index 255 holds 0xff and index 256 holds 0 again, so 300 bytes cover
  // every byte value at least once.
  for (std::size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i);
  b.Data = Bytes(std::move(d));
  out.push_back(b);
  Entry c;
  c.TS = {1, 999999999};
  c.SRC = ParseIP("2001:db8::1");
  // Empty data, as opposed to the data that the first entry never sets.
  c.Data = Bytes(std::vector<uint8_t>());
  c.EVB.Add({"only", entry::StringEnumData("one")});
  out.push_back(c);
  Entry e;
  e.TS = entry::UnixTime(1700000000, 1);
  e.Tag = 1;
  e.Data = Bytes{'x'};
  out.push_back(e);
  return out;
}

// Compare returns an error that describes a difference and is false when the entries match. The
// text in why is written only on a mismatch.
bool Equal(const Entry& a, const Entry& b, std::string* why) {
  auto err = a.Compare(&b);
  if (err) *why = err.Message();
  return !err;
}

// ---- tests ----

TEST(EntryOracle, ObjectEncodingBothWays) {
  entry::Startup();  // the record types' names
  auto entries = Entries();
  // Ours to the oracle: "*entry.Entry" and "[]*entry.Entry" values in one stream.
  std::vector<std::optional<Entry>> list(entries.begin(), entries.end());
  // All three values go through one encoder. A gob stream describes a type only before its first
  // use, so the later values depend on the descriptions sent with the earlier ones.
  gob::Encoder enc;
  std::string stream;
  ASSERT_FALSE(enc.EncodeTo(stream, gob::Any::Of(std::optional<Entry>(entries[1])), gob::Any::Of(list),
                            gob::Any::Of(std::optional<Entry>(entries[0]))));

  // The same three values in the same order as in our stream: entry 1, the whole list, entry 0.
  // The checks on got[0] to got[2] and on v1 to v3 both count on this order.
  json descs = json::array();
  descs.push_back(EntryDesc(entries[1]));
  json all = json::array();
  for (const auto& e : entries) all.push_back(EntryDesc(e));
  descs.push_back(all);
  descs.push_back(EntryDesc(entries[0]));

  // The stream is binary and may contain tabs or newlines, which would break the line format of
  // Ask, so it travels as hex.
  auto ans = Ask({{"gob-decode", Hex({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()})},
                  {"gob-encode", descs.dump()}});
  // Stops here on failure, since the payload would then be an error text and not the array of
  // descriptions indexed below.
  ASSERT_TRUE(ans[0].ok) << ans[0].payload;
  json got = json::parse(ans[0].payload);
  ASSERT_EQ(got.size(), 3u);
  std::string why;
  EXPECT_TRUE(Equal(DescEntry(got[0]), entries[1], &why)) << why;
  ASSERT_EQ(got[1].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); i++) EXPECT_TRUE(Equal(DescEntry(got[1][i]), entries[i], &why)) << i << why;
  EXPECT_TRUE(Equal(DescEntry(got[2]), entries[0], &why)) << why;

  // The oracle's stream to ours.
  ASSERT_TRUE(ans[1].ok) << ans[1].payload;
  auto bytes = Unhex(ans[1].Text());
  // One decoder must read all three values in turn, because it keeps the type descriptions met
  // earlier in the stream.
  gob::Decoder dec(gob::BytesReader({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  gob::Any v1, v2, v3;
  ASSERT_FALSE(dec.Decode(v1));
  ASSERT_FALSE(dec.Decode(v2));
  ASSERT_FALSE(dec.Decode(v3));
  EXPECT_EQ(v1.TypeString(), "*entry.Entry");
  EXPECT_EQ(v2.TypeString(), "[]*entry.Entry");
  ASSERT_TRUE(v1.Get<std::optional<Entry>>());
  // The first star follows the pointer that Get returned, the second opens the optional, which
  // stands for Go's *entry.Entry.
  EXPECT_TRUE(Equal(**v1.Get<std::optional<Entry>>(), entries[1], &why)) << why;
  const auto* l = v2.Get<std::vector<std::optional<Entry>>>();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); i++) EXPECT_TRUE(Equal(*(*l)[i], entries[i], &why)) << i << why;
  EXPECT_TRUE(Equal(**v3.Get<std::optional<Entry>>(), entries[0], &why)) << why;
}

TEST(EntryOracle, EntryJson) {
  auto entries = Entries();
  std::vector<std::pair<std::string, std::string>> cmds;
  std::vector<std::string> ours;
  for (const auto& e : entries) {
    auto j = e.MarshalJSON();
    ASSERT_TRUE(j) << j.error().Message();
    ours.push_back(*j);
    // Each entry adds two commands, so entry i has its JSON from the oracle at 2 * i and the
    // oracle's reading of our JSON at 2 * i + 1.
    cmds.push_back({"json-entry", EntryDesc(e).dump()});
    cmds.push_back({"unjson-entry", *j});
  }
  // A time that cannot be written fails on both sides.
  Entry late;
  // 315537897600 is the first second of year 10000 in UTC. The extra day keeps the time past year
  // 9999 in any local zone, as zone offsets are shorter than a day.
  late.TS = {315537897600 + 86400, 0};
  cmds.push_back({"json-entry", EntryDesc(late).dump()});
  auto ans = Ask(cmds);
  for (std::size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(i);
    const Answer& theirs = ans[2 * i];
    ASSERT_TRUE(theirs.ok) << theirs.payload;
    EXPECT_EQ(ours[i], theirs.payload);
    // Each side reads the other's output back. A value written as null (a
    // nil byte list, a code without a type) cannot be read back by either.
    Entry weRead;
    auto err = weRead.UnmarshalJSON(theirs.payload);
    // Both sides failing counts as agreement. The message texts must then match too, and there is
    // no entry left to compare.
    ASSERT_EQ(!err, ans[2 * i + 1].ok) << ans[2 * i + 1].payload << " / " << err.Message();
    if (err) {
      EXPECT_EQ(err.Message(), ans[2 * i + 1].Text());
      continue;
    }
    Entry goRead = DescEntry(json::parse(ans[2 * i + 1].payload));
    std::string why;
    EXPECT_TRUE(Equal(goRead, weRead, &why)) << why;
    // The address passes through its text form, so whatever was not empty comes back as 16 bytes,
    // and an empty source stays empty.
    EXPECT_EQ(weRead.SRC.size(), entries[i].SRC.empty() ? 0u : 16u);
  }
  // The late entry was added after all the pairs, so its answer is the last one.
  EXPECT_FALSE(ans.back().ok);
  EXPECT_FALSE(late.MarshalJSON());
  EXPECT_EQ(late.MarshalJSON().error().Message(), ans.back().Text());
}

TEST(EntryOracle, ValueAndBlockJson) {
  auto evs = EveryCode();
  // Values that cannot be written: NaN and an address of the wrong length.
  evs.push_back({"nan", entry::Float64EnumData(NAN)});
  evs.push_back({"inf32", entry::Float32EnumData(-INFINITY)});
  evs.push_back({"ip5", EnumeratedData(15, Bytes{1, 2, 3, 4, 5})});
  evs.push_back({"year10000", entry::TSEnumData({315537897600 + 86400, 0})});
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& ev : evs) cmds.push_back({"json-ev", EVDesc(ev).dump()});
  entry::EVBlock block;
  json blockDesc = json::array();
  // Stops before the four values appended above: with one of them in the block it could not be
  // written at all. They are tested singly instead.
  for (std::size_t i = 0; i < EveryCode().size(); i++) {
    block.Add(evs[i]);
    blockDesc.push_back(EVDesc(evs[i]));
  }
  cmds.push_back({"json-block", blockDesc.dump()});
  auto ourBlock = block.MarshalJSON();
  ASSERT_TRUE(ourBlock);
  cmds.push_back({"unjson-block", *ourBlock});  // holds nulls: refused
  // The values that can be read back.
  entry::EVBlock readable;
  json readableDesc = json::array();
  for (std::size_t i = 0; i < EveryCode().size(); i++) {
    // Picks the readable values by the form they were written in, not by a list of names, so a
    // value added to EveryCode is sorted without a change here.
    if (json::parse(*evs[i].MarshalJSON()).at("Value").is_null()) continue;
    readable.Add(evs[i]);
    readableDesc.push_back(EVDesc(evs[i]));
  }
  cmds.push_back({"json-block", readableDesc.dump()});
  cmds.push_back({"unjson-block", *readable.MarshalJSON()});
  cmds.push_back({"json-block", "[]"});
  auto ans = Ask(cmds);
  for (std::size_t i = 0; i < evs.size(); i++) {
    SCOPED_TRACE(evs[i].Name);
    auto ours = evs[i].MarshalJSON();
    // For the values that cannot be written both sides must refuse, and the else branch below then
    // compares the two messages.
    ASSERT_EQ(ours.has_value(), ans[i].ok) << ans[i].payload;
    if (ours) {
      EXPECT_EQ(*ours, ans[i].payload);
      // Read back as Go's encoding/json reads a value: only booleans, float64s and
      // texts keep their type.
      EnumeratedValue back;
      auto err = back.UnmarshalJSON(*ours);
      bool keeps = json::parse(*ours).at("Value").is_boolean() || json::parse(*ours).at("Value").is_number() ||
                   json::parse(*ours).at("Value").is_string();
      EXPECT_EQ(!err, keeps) << err.Message();
    } else {
      EXPECT_EQ(ours.error().Message(), ans[i].Text());
    }
  }
  // The block commands follow the single values: at is the full block written, at + 1 the same
  // block read, at + 2 the readable block written, at + 3 that block read, and at + 4 the empty
  // one.
  std::size_t at = evs.size();
  ASSERT_TRUE(ans[at].ok) << ans[at].payload;
  EXPECT_EQ(*ourBlock, ans[at].payload);
  entry::EVBlock refused;
  // Only the message is compared: reading a block with null values must fail for us with the same
  // words as for the oracle.
  auto rerr = refused.UnmarshalJSON(ans[at].payload);
  ASSERT_FALSE(ans[at + 1].ok);
  EXPECT_EQ(rerr.Message(), ans[at + 1].Text());
  // The oracle read our block: compare with what we read from its text.
  ASSERT_TRUE(ans[at + 2].ok) << ans[at + 2].payload;
  EXPECT_EQ(*readable.MarshalJSON(), ans[at + 2].payload);
  ASSERT_TRUE(ans[at + 3].ok) << ans[at + 3].payload;
  entry::EVBlock weRead;
  // The texts are crossed: we read what the oracle wrote, while goRead is what the oracle made of
  // our text. Values are then matched by position.
  ASSERT_FALSE(weRead.UnmarshalJSON(ans[at + 2].payload));
  json goRead = json::parse(ans[at + 3].payload);
  ASSERT_EQ(goRead.size(), static_cast<std::size_t>(weRead.Count()));
  for (std::size_t i = 0; i < goRead.size(); i++)
    EXPECT_FALSE(DescEV(goRead[i]).Compare(weRead.Values()[i])) << goRead[i].dump() << " " << EVDesc(weRead.Values()[i]).dump();
  // An empty block is written as an empty array on both sides, not as null.
  EXPECT_EQ(ans[at + 4].payload, "[]");
  EXPECT_EQ(*entry::EVBlock().MarshalJSON(), "[]");
}

TEST(EntryOracle, ValueTexts) {
  auto evs = EveryCode();
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 400; i++) {
    // Random bits, not random numbers, spread over all exponents and also yield NaNs and
    // subnormals. memcpy turns them into a double without breaking the aliasing rules.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    evs.push_back({"r", entry::Float64EnumData(d)});
    auto f32 = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &f32, 4);
    evs.push_back({"r", entry::Float32EnumData(f)});
    // The shift by 0 to 59 bits varies the size and keeps the sign: a shift by 59 leaves only -16
    // to 15 nanoseconds, a shift by 0 the full range. The left operand of >> is evaluated first,
    // so the two draws have a fixed order.
    evs.push_back({"r", entry::DurationEnumData(tarnisol::platform::Duration(static_cast<int64_t>(rng()) >> (rng() % 60)))});
    // Numbers near the edges of the two notations.
    double scale = std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    evs.push_back({"r", entry::Float64EnumData(scale * static_cast<double>(rng() % 1000000) / 1000.0)});
  }
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& ev : evs) cmds.push_back({"text-ev", EVDesc(ev).dump()});
  auto ans = Ask(cmds);
  for (std::size_t i = 0; i < evs.size(); i++) {
    ASSERT_TRUE(ans[i].ok) << ans[i].payload;
    // The text arrives as hex because it may hold bytes that are not UTF-8, such as the \xff in
    // "text". Both Unhex temporaries live to the end of the full expression, after the string has
    // copied the bytes.
    EXPECT_EQ(evs[i].Value.String(), std::string(reinterpret_cast<const char*>(Unhex(ans[i].Text()).data()), Unhex(ans[i].Text()).size())) << EVDesc(evs[i]).dump();
  }
}

TEST(EntryOracle, TimestampTexts) {
  const int64_t y9999end = 315537897599;  // 9999-12-31T23:59:59 UTC
  // Includes nanoseconds outside 0 to 999999999 and times on both sides of the year limits. No
  // expected result is listed; the oracle decides which of them can be written.
  std::vector<entry::Timestamp> ts = {
      {0, 0},           {1, 5},         {0, 1},           {-86400, 0},          {y9999end, 999999999},
      {y9999end + 1, 0}, {y9999end - 86400, 0}, entry::UnixTime(0, 0), entry::UnixTime(1600000000, 120000000),
      entry::UnixTime(-1, 0), {63700000000, -1}, {63700000000, 4294967295}, {63700000000, 500000000},
      entry::UnixTime(951782400, 0),  // 2000-02-29
  };
  const std::vector<std::string> layouts = {std::string(tarnisol::platform::RFC1123Z), "Mon Jan _2 15:04:05 MST 2006",
                                            "2006-01-02 15:04:05.000 -0700", std::string(tarnisol::platform::Kitchen)};
  std::vector<std::pair<std::string, std::string>> cmds;
  for (std::size_t i = 0; i < ts.size(); i++) {
    // Each timestamp is tried with one layout, chosen by its index: number 5 gets layouts[1]. The
    // Format check below repeats this expression and must stay in step with it.
    const std::string& layout = layouts[i % layouts.size()];
    cmds.push_back({"ts", std::to_string(ts[i].Sec) + " " + std::to_string(ts[i].Nsec) + " " +
                              Hex({reinterpret_cast<const uint8_t*>(layout.data()), layout.size()})});
  }
  // Valid and invalid texts are mixed without labels. The oracle's verdict on each is the expected
  // result.
  const std::vector<std::string> texts = {
      "2020-02-29T12:00:00.5+05:30", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00-00:00", "2020-01-01T00:00:00,5Z", "2020-01-01T00:00:00.123456789123Z",
      "2020-01-01t00:00:00z", "2020-01-01T00:00:00", "2020-01-01 00:00:00Z", "2020-13-01T00:00:00Z",
      "\"2020-01-01T00:00:00Z\"", "", "null", "2020-01-01T24:00:00Z", "2020-02-30T00:00:00Z",
      "2020-01-01T00:00:00+25:00", "0000-01-01T00:00:00Z", " 2020-01-01T00:00:00Z",
  };
  // From here each text has two answers, the plain form at firstText + 2 * i and the quoted form
  // right after it. The lone "null" comes last.
  std::size_t firstText = cmds.size();
  for (const auto& t : texts) {
    std::string h = Hex({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
    // The quotes are added without escaping, so the text that already has quotes ends up with
    // doubled ones. The UnmarshalJSON call below builds the same bytes.
    std::string q = "\"" + t + "\"";
    cmds.push_back({"unts-text", h});
    cmds.push_back({"unts-json", Hex({reinterpret_cast<const uint8_t*>(q.data()), q.size()})});
  }
  cmds.push_back({"unts-json", Hex({reinterpret_cast<const uint8_t*>("null"), 4})});
  auto ans = Ask(cmds);
  for (std::size_t i = 0; i < ts.size(); i++) {
    SCOPED_TRACE(std::to_string(ts[i].Sec) + "/" + std::to_string(ts[i].Nsec));
    ASSERT_TRUE(ans[i].ok) << ans[i].payload;
    json g = json::parse(ans[i].payload);
    EXPECT_EQ(ts[i].String(), g.at("string").get<std::string>());
    EXPECT_EQ(ts[i].Format(layouts[i % layouts.size()]), g.at("format").get<std::string>());
    auto text = ts[i].MarshalText();
    // The oracle sends either "text" or "textErr", and that choice tells which outcome we must
    // have. "json" and "jsonErr" work the same way.
    if (g.contains("text")) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, g.at("text").get<std::string>());
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), g.at("textErr").get<std::string>());
    }
    auto js = ts[i].MarshalJSON();
    if (g.contains("json")) {
      ASSERT_TRUE(js) << js.error().Message();
      EXPECT_EQ(*js, g.at("json").get<std::string>());
    } else {
      ASSERT_FALSE(js);
      EXPECT_EQ(js.error().Message(), g.at("jsonErr").get<std::string>());
    }
  }
  // The timestamp is taken by reference on purpose: callers pass a.UnmarshalText(...) and a in one
  // call, and the reference shows the result in whatever order the arguments are evaluated.
  auto check = [&](const Answer& a, entry::Error err, const entry::Timestamp& t, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(!err, a.ok) << a.payload << " / " << err.Message();
    if (a.ok && !err) {
      json v = json::parse(a.payload);
      // The outer parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(t, (entry::Timestamp{v[0].get<int64_t>(), v[1].get<int64_t>()}));
    } else if (err) {
      EXPECT_EQ(t, (entry::Timestamp{42, 7}));  // unchanged
    }
  };
  for (std::size_t i = 0; i < texts.size(); i++) {
    // The start value 42 s and 7 ns differs from a zero timestamp, so check can tell a target left
    // alone after an error from one that was cleared.
    entry::Timestamp a{42, 7}, b{42, 7};
    check(ans[firstText + 2 * i], a.UnmarshalText(texts[i]), a, "text " + texts[i]);
    check(ans[firstText + 2 * i + 1], b.UnmarshalJSON("\"" + texts[i] + "\""), b, "json " + texts[i]);
  }
  entry::Timestamp n{42, 7};
  check(ans.back(), n.UnmarshalJSON("null"), n, "null");
}

TEST(EntryOracle, JsonWriterStringsAndNumbers) {
  std::mt19937_64 rng(7);
  // The length 15 must match the first literal. Characters are later drawn byte by byte, so the
  // sequences of several bytes are mostly torn apart and give invalid UTF-8.
  const std::string alphabet = std::string("ab<>&\"\\\n\r\t\b\f\x01\x1f\x7f", 15) + "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff\xc3\xed\xa0\x80";
  std::vector<std::string> strs;
  for (int i = 0; i < 600; i++) {
    std::string s;
    // The length, 0 to 11, is drawn once when the loop starts, so empty strings occur too.
    for (int k = static_cast<int>(rng() % 12); k > 0; k--) s += alphabet[rng() % alphabet.size()];
    strs.push_back(s);
  }
  // Floats are kept as bit patterns and sent in hex, so no decimal conversion stands between the
  // two sides and signed zeros and NaNs arrive exactly.
  std::vector<uint64_t> f64 = {0, 0x8000000000000000ULL, 0x7ff0000000000000ULL, 0x7ff8000000000001ULL, 1, 0x7fefffffffffffffULL};
  std::vector<uint32_t> f32 = {0, 0x80000000u, 0x7f800000u, 1, 0x7f7fffffu, 0x3dcccccdu};
  for (int i = 0; i < 1500; i++) {
    f64.push_back(rng());
    f32.push_back(static_cast<uint32_t>(rng()));
    // Around the switch between plain and exponent form.
    double near = (rng() % 2 ? 1e21 : 1e-6) * (1.0 + (static_cast<double>(rng() % 2001) - 1000.0) / 1e6);
    uint64_t b;
    std::memcpy(&b, &near, 8);
    f64.push_back(b);
  }
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& s : strs) cmds.push_back({"json-str", Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()})});
  char buf[32];
  for (uint64_t b : f64) {
    // The cast fits the argument to %llx, as uint64_t is a plain unsigned long on some platforms.
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(b));
    cmds.push_back({"json-f64", buf});
  }
  for (uint32_t b : f32) {
    std::snprintf(buf, sizeof buf, "%x", b);
    cmds.push_back({"json-f32", buf});
  }
  auto ans = Ask(cmds);
  // One index runs through the strings, the doubles and the floats, so these loops must keep the
  // order in which the commands were added.
  std::size_t i = 0;
  for (const auto& s : strs) {
    std::string ours;
    pjson::AppendString(ours, s);
    EXPECT_EQ(ours, ans[i++].payload);
  }
  for (uint64_t b : f64) {
    double d;
    std::memcpy(&d, &b, 8);
    std::string ours;
    auto err = pjson::AppendFloat64(ours, d);
    const Answer& a = ans[i++];
    // JSON has no form for NaN or infinity, so for those bits both sides must fail, with equal
    // messages.
    ASSERT_EQ(!err, a.ok) << std::hex << b;
    if (a.ok) EXPECT_EQ(ours, a.payload) << std::hex << b;
    else EXPECT_EQ(err.Message(), a.Text());
  }
  for (uint32_t b : f32) {
    float f;
    std::memcpy(&f, &b, 4);
    std::string ours;
    auto err = pjson::AppendFloat32(ours, f);
    const Answer& a = ans[i++];
    ASSERT_EQ(!err, a.ok) << std::hex << b;
    if (a.ok) EXPECT_EQ(ours, a.payload) << std::hex << b;
    else EXPECT_EQ(err.Message(), a.Text());
  }
}

struct AttachFile {
  tarnisol::attach::AttachConfig Attach;
};
// Makes the member known by name to code that uses Boost.Describe. The name is the same as the
// section header in the text below.
BOOST_DESCRIBE_STRUCT(AttachFile, (), (Attach))

TEST(EntryOracle, AttachConfigJson) {
  AttachFile f;
  ASSERT_FALSE(tarnisol::gcfg::ReadStringInto(
      &f, "[Attach]\nzeta = last\nAlpha = \"<tag> & more\"\nbeta = $NOW\ncaf\xc3\xa9 = x\nmid = \"q\\\"uote\"\n"));
  auto ours = f.Attach.MarshalJSON();
  ASSERT_TRUE(ours);
  auto items = *f.Attach.Attachments();
  // nlohmann keeps object keys sorted, so the file order, with zeta first, is lost here. Go writes
  // map keys sorted as well, so comparing the bytes also checks the key order of our output.
  json m = json::object();
  for (const auto& it : items) m[it.key] = it.value;
  auto ans = Ask({{"json-map", m.dump()}});
  ASSERT_TRUE(ans[0].ok);
  EXPECT_EQ(*ours, ans[0].payload);
}

}  // namespace
