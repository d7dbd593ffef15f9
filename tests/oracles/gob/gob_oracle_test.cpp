// Round trips of the object encoding with Go's own encoding/gob: the Go
// program encodes a stream of values of every kind the system uses and our
// decoder reads it; our encoder writes the same values and the Go program
// decodes them. Both sides print their values in one canonical JSON form
// (see main.go), so decoded values are compared, not bytes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "platform/gob/gob.hpp"

namespace gob = tarnisol::platform::gob;
using tarnisol::platform::Duration;
using tarnisol::platform::FixedZone;
using tarnisol::platform::Month;
using tarnisol::platform::Time;
namespace net = tarnisol::platform::net;
using nlohmann::json;

namespace oracle {

// The same struct travels as a plain field, a slice element, a map value, an optional and the
// content of an Any. Inside an Any it goes by its registered name, so kTypeName and the name given
// in Registrations() must stay the same.
struct Inner {
  std::string Name;
  std::vector<int64_t> Vals;
  Time When;
  static constexpr std::string_view kTypeName = "main.Inner";
};
// Canon walks this list and not the struct itself. A field added to Inner but not listed here
// never reaches the canonical JSON, so no comparison would look at it.
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Vals, When))

struct Empty {
  static constexpr std::string_view kTypeName = "main.Empty";
};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct Everything {
  bool B = false;
  int64_t I = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<double> C;
  std::string S;
  std::vector<uint8_t> Bytes;
  net::IP IP;
  // The zones cover offsets of whole hours, half hours and odd seconds, UTC itself and a zero
  // offset that is not UTC. TSZero is never assigned and travels as the default Time.
  Time TS, TSWest, TSUTC, TSOff0, TSSec, TSZero;
  Duration Dur;
  std::vector<std::string> Strs;
  std::vector<int64_t> Ints;
  std::vector<bool> Bools;
  std::array<int64_t, 3> Arr{};
  std::array<uint8_t, 4> BArr{};
  std::map<std::string, int64_t> M;
  std::map<int64_t, std::string> MI;
  std::map<std::string, Inner> MS;
  Inner In;
  std::vector<Inner> Ins;
  // NilPtr stays empty in every value built here and appears as null in the canonical form.
  std::optional<Inner> Ptr, NilPtr;
  std::vector<std::vector<std::string>> Nested;
  Empty E;
  gob::Any A1, A2, A3, A4, A5, ANil;
  std::vector<gob::Any> Anys;
  // Not known to the Go side: its decoder must skip it.
  std::vector<std::map<std::string, Inner>> CppOnly;
  static constexpr std::string_view kTypeName = "main.Everything";
};
BOOST_DESCRIBE_STRUCT(Everything, (),
                      (B, I, I8, I16, I32, I64, U, U8, U16, U32, U64, F32, F64, C, S, Bytes, IP, TS, TSWest, TSUTC,
                       TSOff0, TSSec, TSZero, Dur, Strs, Ints, Bools, Arr, BArr, M, MI, MS, In, Ins, Ptr, NilPtr,
                       Nested, E, A1, A2, A3, A4, A5, ANil, Anys, CppOnly))

using AnyList = std::vector<gob::Any>;
using AnyMap = std::map<std::string, gob::Any>;

// ---- canonical JSON, as main.go writes it ----

template <class T>
json Canon(const T& v);

// Two lower-case digits per byte, high half first: {0, 1, 2, 0xff} gives "000102ff".
std::string Hex(const uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

json CanonAny(const gob::Any& a);

// The branch is picked at compile time from the codec's own category for T. Containers, optionals
// and structs call Canon again for their parts, and an Any goes through CanonAny, which comes back
// here once the held type is known. Time is tested by type ahead of the categories so that it gets
// its own object form.
template <class T>
json Canon(const T& v) {
  using gob::detail::Cat;
  constexpr Cat c = gob::detail::CatOf<T>();
  if constexpr (std::is_same_v<T, Time>) {
    // The offset and the UTC flag are kept beside the instant, so two times that are the same
    // moment in different zones do not compare equal. The flag is there because UTC and a fixed
    // zone of offset 0 both give "off" 0.
    return json{{"unix", v.Unix()}, {"nsec", v.Nanosecond()}, {"off", v.Zone().second},
                {"utc", v.Location()->GetKind() == tarnisol::platform::Location::Kind::UTC}};
  } else if constexpr (c == Cat::Bool || c == Cat::Int || c == Cat::Uint) {
    return json(v);
  } else if constexpr (c == Cat::Float) {
    // Widening a float to double is exact, so 1.1f is written as the double nearest to nothing
    // else but itself, about 1.10000002, and not as 1.1.
    return json(static_cast<double>(v));
  } else if constexpr (c == Cat::Duration) {
    return json(v.Nanoseconds());
  } else if constexpr (c == Cat::Complex) {
    return json::array({static_cast<double>(v.real()), static_cast<double>(v.imag())});
  } else if constexpr (c == Cat::String) {
    return json(v);
  } else if constexpr (c == Cat::Bytes || c == Cat::IP) {
    return json(Hex(v.data(), v.size()));
  } else if constexpr (c == Cat::Interface) {
    return CanonAny(v);
  } else if constexpr (c == Cat::Optional) {
    return v ? Canon(*v) : json(nullptr);
  } else if constexpr (c == Cat::Slice || c == Cat::Array) {
    json l = json::array();
    // The cast makes Canon deduce the container's element type, even where a library's
    // vector<bool> hands out a proxy object instead of a bool.
    for (const auto& x : v) l.push_back(Canon(static_cast<const typename T::value_type&>(x)));
    return l;
  } else if constexpr (c == Cat::Map) {
    json m = json::object();
    // JSON object keys are strings, so integer keys are written in decimal: the key -5 in MI
    // becomes "-5".
    for (const auto& [k, x] : v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, std::string>) m[k] = Canon(x);
      else m[std::to_string(k)] = Canon(x);
    }
    return m;
  } else if constexpr (c == Cat::Struct) {
    json m = json::object();
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
      std::string_view name = D.name;
      // Fields whose name ends in "Only" exist on one side alone and are left out, so CppOnly
      // cannot show up as a difference. The return leaves the lambda for this one member, and the
      // walk goes on with the next.
      if (name.size() >= 4 && name.substr(name.size() - 4) == "Only") return;
      m[std::string(name)] = Canon(v.*D.pointer);
    });
    return m;
  } else {
    // The condition depends on T, so it fails only when Canon is instantiated for a type that no
    // branch above takes.
    static_assert(sizeof(T) == 0, "no canonical form");
  }
}

// Tries the types from left to right and stops converting at the first one the Any holds. The
// caller must pass found as false; if it is still false afterwards, none matched and the result is
// a null JSON value.
template <class... T>
json CanonOneOf(const gob::Any& a, bool& found) {
  json out;
  ((!found && a.Get<T>() ? (out = Canon(*a.Get<T>()), found = true) : false), ...);
  return out;
}

// An empty Any is null; a filled one carries its type name beside the value, so the same number
// held in another type counts as a difference. A held type that is not listed below fails the
// test, so a new type put into an Any in MakeValues() must be added to the list. long long stands
// beside int64_t because the two can be distinct C++ types.
json CanonAny(const gob::Any& a) {
  if (!a) return nullptr;
  bool found = false;
  json v = CanonOneOf<bool, int64_t, int32_t, long long, uint64_t, uint16_t, double, std::string, std::vector<uint8_t>,
                      std::vector<int64_t>, std::vector<std::string>, Inner, AnyList, AnyMap>(a, found);
  if (!found) ADD_FAILURE() << "no canonical form for " << a.TypeString();
  return json{{"type", a.TypeString()}, {"value", v}};
}

// The values of main.go's values(), built here.
struct Values {
  // A fresh Values also serves as the destination when decoding. MakeValues() leaves empty and
  // zero at their defaults, which sends structs through the stream with no field set.
  Everything e1, e2;
  int64_t seven = 7;
  std::string text = "top-level text";
  std::vector<Inner> inners;
  AnyMap amap;
  Inner empty;
  AnyList alist;
  Time t;
  std::vector<uint8_t> bytes{9, 8, 7};
  bool yes = true;
  Everything zero;
};

Values MakeValues() {
  // The offsets are in seconds: 19800 for +5:30, -25200 for -7:00, 3615 for one hour and 15
  // seconds, and 0 for the named zone X.
  auto ist = FixedZone("", 5 * 3600 + 30 * 60);
  auto west = FixedZone("", -7 * 3600);
  auto sec = FixedZone("", 3600 + 15);
  auto off0 = FixedZone("X", 0);
  Inner inner{"inner", {1, -2, 300000}, Time::Date(2021, Month::March, 4, 5, 6, 7, 8, west)};
  Values v;
  Everything& e = v.e1;
  e.B = true;
  e.I = -1234567;
  // The integers sit at the edges of their types where possible: -128 and 32767 here, then the
  // lowest int32 and int64 and the highest uint64. 1 << 40 in U needs more than 32 bits.
  e.I8 = -128;
  e.I16 = 32767;
  e.I32 = std::numeric_limits<int32_t>::min();
  e.I64 = std::numeric_limits<int64_t>::min();
  e.U = uint64_t{1} << 40;
  e.U8 = 255;
  e.U16 = 8081;
  e.U32 = 0x5441524E;
  e.U64 = std::numeric_limits<uint64_t>::max();
  e.F32 = 1.1f;
  e.F64 = -17.25e100;
  e.C = {1.5, -2.5};
  // The length is given because the literal holds a NUL, at which the constructor would otherwise
  // stop. It counts bytes: ü and ï take two each in UTF-8, which makes 29 with the NUL and the
  // four bytes after it. Change the number whenever the text changes.
  e.S = std::string("text with ünïcode and \0 nul", 29);
  e.Bytes = {0, 1, 2, 0xff};
  e.IP = net::ParseIP("10.0.0.1");
  e.TS = Time::Date(2024, Month::February, 29, 23, 59, 59, 999999999, ist);
  // 17:00 at -7:00 is midnight UTC, so the local date is in 1999 and the UTC date in 2000.
  e.TSWest = Time::Date(1999, Month::December, 31, 17, 0, 0, 1, west);
  e.TSUTC = Time::Date(2026, Month::September, 30, 0, 0, 0, 0, tarnisol::platform::UTC());
  e.TSOff0 = Time::Date(2000, Month::January, 1, 0, 0, 0, 0, off0);
  e.TSSec = Time::Date(2010, Month::June, 7, 8, 9, 10, 11, sec);
  e.Dur = tarnisol::platform::Second * -90;
  // Here and in the containers below, empty and zero elements stand between or before filled ones.
  // They must keep their place: Arr has to come back as {0, 0, 7}, with the 7 still last.
  e.Strs = {"a", "", "c"};
  e.Ints = {0, 1, -1, int64_t{1} << 50};
  e.Bools = {true, false, true};
  e.Arr = {0, 0, 7};
  e.BArr = {1, 2, 3, 4};
  e.M = {{"one", 1}, {"zero", 0}};
  e.MI = {{-5, "minus five"}, {9, ""}};
  e.MS = {{"k", inner}};
  e.In = inner;
  e.Ins = {inner, Inner{}, Inner{"second", {}, {}}};
  e.Ptr = Inner{"pointed", {}, {}};
  e.Nested = {{"x", "y"}, {}, {"z"}};
  e.A1 = gob::Any::Of(int64_t{42});
  e.A2 = gob::Any::Of(std::string("str"));
  // Four levels deep: a list holds a list, which holds a map, which holds a double. Each level is
  // an Any of its own with its own type name.
  e.A3 = gob::Any::Of(AnyList{gob::Any::Of(static_cast<long long>(-3)), gob::Any::Of(std::string("s")),
                              gob::Any::Of(Inner{"in interface", {}, {}}),
                              gob::Any::Of(AnyList{gob::Any::Of(AnyMap{{"deep", gob::Any::Of(1.5)}})})});
  // "n" holds an empty Any. The key has to survive with null as its value, which differs from a
  // missing key.
  e.A4 = gob::Any::Of(AnyMap{{"n", gob::Any()},
                             {"f", gob::Any::Of(2.5)},
                             {"l", gob::Any::Of(std::vector<std::string>{"p", "q"})},
                             {"u", gob::Any::Of(uint16_t{7})}});
  e.A5 = gob::Any::Of(Inner{"registered", {}, {}});
  e.Anys = {gob::Any::Of(true), gob::Any(), gob::Any::Of(uint64_t{5}),
            gob::Any::Of(std::vector<uint8_t>{'b', 'y', 't', 'e', 's'}), gob::Any::Of(std::vector<int64_t>{4, 5})};
  // Filled on purpose, so that the Go decoder has real content to pass over before the values that
  // follow.
  e.CppOnly = {{{"x", inner}}};
  // Only two fields differ from the defaults, one of them inside a nested struct.
  v.e2.I = 1;
  v.e2.In.Name = "only a name";
  v.inners = {inner, Inner{"b", {}, {}}};
  v.amap = {{"a", gob::Any::Of(int64_t{1})},
            {"b", gob::Any::Of(AnyList{gob::Any::Of(std::string("c")), gob::Any::Of(2.0)})}};
  v.alist = {gob::Any::Of(int32_t{3}), gob::Any::Of(Inner{"late type", {}, {}})};
  v.t = Time::Date(2001, Month::February, 3, 4, 5, 6, 7, ist);
  return v;
}

// The one place that fixes the order of the values. Encoding, decoding and CanonAll all go through
// it, and a stream is read by position, so the order must match the one the Go program uses. f is
// called with a different static type each time and so has to be a generic callable.
template <class F>
void ForEachValue(Values& v, F&& f) {
  f(v.e1);
  f(v.e2);
  f(v.seven);
  f(v.text);
  f(v.inners);
  f(v.amap);
  f(v.empty);
  f(v.alist);
  f(v.t);
  f(v.bytes);
  f(v.yes);
  f(v.zero);
}

// One array entry per value in ForEachValue order, so a reported path such as /0/I8 means field I8
// of e1.
json CanonAll(Values& v) {
  json out = json::array();
  ForEachValue(v, [&](const auto& x) { out.push_back(Canon(x)); });
  return out;
}

// Runs before each test, so when both run in one process the same pairs of type and name are
// registered twice and must be accepted again. A failure is fatal in SetUp, and gtest then skips
// the test body.
void Registrations() {
  ASSERT_FALSE(gob::Register<Inner>("main.Inner"));
  ASSERT_FALSE(gob::Register<AnyList>("[]interface {}"));
  ASSERT_FALSE(gob::Register<AnyMap>("map[string]interface {}"));
}

std::string Oracle() { return std::string(TARNISOL_BINARY_DIR) + "/go/oracle_gob"; }

// A file that cannot be opened gives an empty string. Callers notice either by an explicit check
// or because an empty text is not valid JSON.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reports the first differing path, for readable failures.
void ExpectSame(const json& want, const json& got, const std::string& path = "") {
  // Numbers come before the type check because the JSON library keeps signed, unsigned and
  // floating numbers as different types: a 7 made from an int64_t is signed, while a parsed 7 is
  // unsigned. A double such as 2.0 may likewise be printed as 2 by the other side.
  if (want.is_number() && got.is_number()) {
    if (want.is_number_float() || got.is_number_float()) {
      EXPECT_EQ(want.get<double>(), got.get<double>()) << path;
    } else {
      // Integers are not turned into doubles, which could not tell 18446744073709551615 from
      // 18446744073709551614.
      EXPECT_EQ(want, got) << path;
    }
    return;
  }
  if (want.type() != got.type()) {
    ADD_FAILURE() << path << ": want " << want.dump() << ", got " << got.dump();
    return;
  }
  if (want.is_object()) {
    // Two passes: this one finds missing keys and compares the shared ones, the next finds keys
    // that only got has. The contains() test has to come first, as indexing a const object with an
    // absent key is not allowed.
    for (auto& [k, x] : want.items()) {
      if (!got.contains(k)) ADD_FAILURE() << path << "/" << k << " missing";
      else ExpectSame(x, got[k], path + "/" + k);
    }
    for (auto& [k, x] : got.items()) {
      if (!want.contains(k)) ADD_FAILURE() << path << "/" << k << " unexpected: " << x.dump();
    }
  } else if (want.is_array()) {
    // Returning here keeps the index below within both arrays.
    if (want.size() != got.size()) {
      ADD_FAILURE() << path << ": want " << want.dump() << ", got " << got.dump();
      return;
    }
    for (std::size_t i = 0; i < want.size(); i++) ExpectSame(want[i], got[i], path + "/" + std::to_string(i));
  } else {
    EXPECT_EQ(want, got) << path;
  }
}

class GobOracle : public ::testing::Test {
 protected:
  void SetUp() override { Registrations(); }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Made when the fixture is constructed, before SetUp. The process id in the name keeps test
  // processes that run side by side out of each other's files, and TearDown removes the directory.
  std::string dir_ = [] {
    std::string d = ::testing::TempDir() + "/gob_oracle." + std::to_string(getpid());
    std::system(("mkdir -p " + d).c_str());
    return d;
  }();
};

TEST_F(GobOracle, GoEncodesWeDecode) {
  std::string stream = dir_ + "/gob_oracle_stream.bin", canon = dir_ + "/gob_oracle_canon.json";
  // The stream goes to standard output and the canonical JSON to the file named as the argument.
  ASSERT_EQ(0, std::system((Oracle() + " encode " + canon + " > " + stream).c_str()));
  std::string bytes = ReadFile(stream);
  ASSERT_FALSE(bytes.empty());

  Values got;
  // One decoder reads the whole stream. Gob sends a type's definition once, ahead of its first
  // value, so a new decoder per value would lack the definitions already read.
  gob::Decoder dec(gob::BytesReader(bytes));
  int i = 0;
  ForEachValue(got, [&](auto& x) {
    tarnisol::platform::Error err = dec.Decode(x);
    EXPECT_FALSE(err) << "value " << i << ": " << err.Message();
    i++;
  });
  // One more read must report the end. Left-over bytes would mean that a value was not fully
  // consumed.
  EXPECT_EQ(tarnisol::platform::ErrEOF, dec.Decode(got.seven)) << "the stream ends after its values";
  ExpectSame(json::parse(ReadFile(canon)), CanonAll(got));
  // The Go-only field was skipped; ours stays empty.
  EXPECT_TRUE(got.e1.CppOnly.empty());
  // A few values checked directly too.
  EXPECT_EQ(got.e1.U32, 0x5441524Eu);
  EXPECT_EQ(got.e1.TS.Zone().second, 5 * 3600 + 30 * 60);
  // 23:59:59 at +5:30 is 18:29:59 UTC on the same day.
  EXPECT_TRUE(got.e1.TS.Equal(Time::Date(2024, Month::February, 29, 18, 29, 59, 999999999, tarnisol::platform::UTC())));
  EXPECT_EQ(got.e1.IP.size(), 16u);
  EXPECT_EQ(got.e1.IP.String(), "10.0.0.1");
  ASSERT_NE(got.e1.A3.Get<AnyList>(), nullptr);
  EXPECT_EQ(got.e1.A3.Get<AnyList>()->size(), 4u);
}

TEST_F(GobOracle, WeEncodeGoDecodes) {
  Values v = MakeValues();
  std::string stream = dir_ + "/gob_oracle_ours.bin", out = dir_ + "/gob_oracle_go.json";
  {
    std::string bytes;
    // The encoder hands over its output in pieces; an empty Error tells it that the piece was
    // taken.
    gob::Encoder enc([&](std::string_view b) {
      bytes += b;
      return tarnisol::platform::Error();
    });
    int i = 0;
    ForEachValue(v, [&](const auto& x) {
      tarnisol::platform::Error err = enc.Encode(x);
      EXPECT_FALSE(err) << "value " << i << ": " << err.Message();
      i++;
    });
    // The file is closed, and so flushed, at the end of this block, before the Go program opens
    // it.
    std::ofstream f(stream, std::ios::binary);
    f << bytes;
  }
  ASSERT_EQ(0, std::system((Oracle() + " decode < " + stream + " > " + out).c_str()));
  json decoded = json::parse(ReadFile(out));
  ExpectSame(CanonAll(v), decoded);
  // The values built here are the Go program's own: what Go decoded from our
  // stream equals what it would have encoded itself.
  std::string canon = dir_ + "/gob_oracle_canon2.json";
  // Only the canonical JSON is wanted from this run, so its stream is discarded.
  ASSERT_EQ(0, std::system((Oracle() + " encode " + canon + " > /dev/null").c_str()));
  ExpectSame(json::parse(ReadFile(canon)), decoded);

  // And our decoder reads our own stream back to the same values.
  Values back;
  std::string bytes = ReadFile(stream);
  gob::Decoder dec(gob::BytesReader(bytes));
  ForEachValue(back, [&](auto& x) { EXPECT_FALSE(dec.Decode(x)); });
  ExpectSame(CanonAll(v), CanonAll(back));
}

}  // namespace oracle
