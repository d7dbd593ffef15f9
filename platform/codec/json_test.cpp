/*
 * Checks the JSON codec from both sides: values are turned into text and compared byte for byte,
 * and texts are parsed into Value trees that are then queried or written back compactly. Most
 * tests walk a table of inputs and expected results, naming the failing row in the message. The
 * record tests go through Marshal, which picks a form by type and recurses into described members,
 * so the small structs declared midway exist to reach those branches. The append functions add to
 * the string they are given, so a test either uses a fresh string, clears it, or relies on the
 * accumulation.
 */
#include "platform/codec/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/describe.hpp>

namespace {

namespace json = tarnisol::platform::json;
using tarnisol::platform::Duration;

std::string Str(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The control-character row passes its length explicitly, and the NUL row uses the fill
// constructor, because a plain literal would stop at a zero byte. The literal "a\xFF" "b\xC3" is
// split because a hex escape would otherwise take the following b as another digit.
TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

// The rows straddle both switches to exponent form: 1e20 prints all its digits while 1e21 becomes
// "1e+21", and 1e-6 stays plain while 1e-7 does not. Negative zero keeps its sign.
TEST(JsonWrite, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(json::AppendFloat64(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string f;
  // Shortest digits are chosen at 32 bits. Widened to double first, 0.1f would need about
  // 0.10000000149011612 to read back.
  ASSERT_FALSE(json::AppendFloat32(f, 0.1f));
  EXPECT_EQ(f, "0.1");
  f.clear();
  ASSERT_FALSE(json::AppendFloat32(f, 1e21f));
  EXPECT_EQ(f, "1e+21");

  std::string out;
  // The three refused calls share one string, so the emptiness check after them shows that none
  // left partial output.
  EXPECT_EQ(json::AppendFloat64(out, NAN).Message(), "json: unsupported value: NaN");
  EXPECT_EQ(json::AppendFloat64(out, INFINITY).Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(json::AppendFloat32(out, -INFINITY).Message(), "json: unsupported value: -Inf");
  EXPECT_TRUE(out.empty());

  std::string i;
  json::AppendInt(i, std::numeric_limits<int64_t>::min());
  i += ' ';
  json::AppendUint(i, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i, "-9223372036854775808 18446744073709551615");
}

TEST(JsonWrite, Base64) {
  struct Case {
    std::vector<uint8_t> in;
    const char* want;
  } cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="},
  };
  // Both directions are checked per row. The bytes fb ff split into the six-bit groups 62, 63 and
  // 60, giving "+/8=", which covers the two characters that differ in the URL alphabet.
  for (const auto& c : cases) {
    EXPECT_EQ(json::EncodeBase64(c.in), c.want);
    auto back = json::DecodeBase64(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
  // Line breaks inside the input are skipped when decoding.
  EXPECT_EQ(*json::DecodeBase64("Zm\r\n9v"), (std::vector<uint8_t>{'f', 'o', 'o'}));
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9vZ", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm!v", "illegal base64 data at input byte 2"},
  };
  // The reported offset depends on the fault: an unpadded tail points at the start of its group
  // ("Zg" at 0, "Zm9vZ" at 4), a missing second pad at the end of input, and a misplaced pad,
  // trailing data or foreign character at its own position.
  for (const auto& b : bad) {
    auto r = json::DecodeBase64(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Message(), b.err) << b.in;
  }
}

TEST(JsonWrite, CompactRaw) {
  std::string out;
  ASSERT_FALSE(json::AppendCompact(out, " { \"a\" : [ 1 , \"x <y>\" ] ,\n\"b\":null } "));
  EXPECT_EQ(out, R"({"a":[1,"x \u003cy\u003e"],"b":null})");
  std::string bad;
  EXPECT_TRUE(json::AppendCompact(bad, "{\"a\":}"));
  EXPECT_TRUE(json::AppendCompact(bad, "1 2"));
  EXPECT_TRUE(json::AppendCompact(bad, ""));
  EXPECT_TRUE(bad.empty());
}

struct Inner {
  std::string Name;
  double F = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, F))

struct Base {
  int64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id))

struct Outer : Base {
  bool On = false;
  std::vector<std::string> List;
  std::vector<std::string> Empty;
  std::map<std::string, int> M;
  std::unordered_map<int, std::string> ByNumber;
  std::optional<Inner> Ptr;
  std::optional<Inner> NoPtr;
  std::vector<uint8_t> Raw;
  Duration D;
  std::string Hidden;
  std::string Renamed;
  int Omitted = 0;
  // Consulted only for the members Outer declares itself; Id is written through Base, which has no
  // JsonTag. An empty Tag keeps the member's own name.
  static json::Tag JsonTag(std::string_view m) {
    if (m == "Hidden") return {.skip = true};
    if (m == "Renamed") return {.name = "renamed-key"};
    if (m == "Omitted") return {.omitempty = true};
    return {};
  }
};
// The order listed here is the order of the output, and a member left out of the list would not be
// written. Naming Base is what puts Id in front.
BOOST_DESCRIBE_STRUCT(Outer, (Base), (On, List, Empty, M, ByNumber, Ptr, NoPtr, Raw, D, Hidden, Renamed, Omitted))

struct Hook {
  tarnisol::platform::Result<std::string> MarshalJSON() const { return std::string(" [ 1 ,\n 2 ] "); }
};
struct BadHook {
  tarnisol::platform::Result<std::string> MarshalJSON() const {
    return tarnisol::platform::Fail(tarnisol::platform::NewError("boom"));
  }
  // Used in the error text; a type without it is reported as "value".
  static constexpr std::string_view kTypeName = "main.BadHook";
};

TEST(JsonWrite, MarshalRecords) {
  Outer o;
  o.Id = 7;
  o.On = true;
  o.List = {"a", "b"};
  o.M = {{"z", 1}, {"a", 2}};
  // Keys become text before sorting, so "10" comes before "9" in the output.
  o.ByNumber = {{10, "ten"}, {9, "nine"}};
  o.Ptr = Inner{"in", 0.5};
  o.Raw = {1, 2, 3};
  o.D = Duration(1500);
  o.Hidden = "secret";
  o.Renamed = "r";
  // Omitted is still 0 and so disappears, while Empty has no omitempty and appears as null.
  auto j = json::Marshal(o);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(*j,
            R"({"Id":7,"On":true,"List":["a","b"],"Empty":null,"M":{"a":2,"z":1},"ByNumber":{"10":"ten","9":"nine"},)"
            R"("Ptr":{"Name":"in","F":0.5},"NoPtr":null,"Raw":"AQID","D":1500,"renamed-key":"r"})");

  std::vector<Hook> hooks(2);
  EXPECT_EQ(*json::Marshal(hooks), "[[1,2],[1,2]]");
  auto e = json::Marshal(std::vector<BadHook>(1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "json: error calling MarshalJSON for type main.BadHook: boom");
  // The first element is already written when NaN fails, but MarshalTo builds in its own buffer
  // and drops it.
  EXPECT_EQ(json::Marshal(std::vector<double>{1, NAN}).error().Message(), "json: unsupported value: NaN");
}

TEST(JsonWrite, WriterPieces) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("a").BeginArray().Int(1).String("x").Null().EndArray().Key("b").BeginObject().EndObject();
  w.Key("c").Raw("{ \"k\" : true }").Key("t").Time(tarnisol::platform::Time::Unix(0, 5, tarnisol::platform::UTC()));
  w.EndObject();
  ASSERT_FALSE(w.Err());
  EXPECT_EQ(out, R"({"a":[1,"x",null],"b":{},"c":{"k":true},"t":"1970-01-01T00:00:00.000000005Z"})");

  std::string o2;
  json::Writer w2(o2);
  // Int(1) after the refused NaN is ignored, and the first error stays set.
  w2.BeginArray().Float64(NAN).Int(1).EndArray();
  EXPECT_TRUE(w2.Err());
}

TEST(JsonRead, ValuesInTextOrder) {
  auto v = json::Parse(R"( {"b": 1, "a": [true, null, "s"], "b": -2.5e3} )");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind(), json::Value::Kind::Object);
  // The span points into the tree held by v, which must outlive it.
  auto m = v->Members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_TRUE(m[0].second.IsIntegerLiteral());
  EXPECT_EQ(m[2].first, "b");
  EXPECT_FALSE(m[2].second.IsIntegerLiteral());
  EXPECT_EQ(*m[2].second.Float64(), -2500.0);
  EXPECT_EQ(m[1].second.Items().size(), 3u);
  EXPECT_EQ(v->Compact(), R"({"b":1,"a":[true,null,"s"],"b":-2.5e3})");

  // Numbers convert from their text, correctly rounded.
  EXPECT_EQ(*json::Parse("0.1")->Float64(), 0.1);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; the tie goes to the even one, 2^53.
  EXPECT_EQ(*json::Parse("9007199254740993")->Float64(), 9007199254740992.0);
  // Just below the smallest normal double, where rounding is easy to get wrong.
  EXPECT_EQ(*json::Parse("2.2250738585072011e-308")->Float64(), 2.2250738585072011e-308);
  EXPECT_EQ(*json::Parse("65535")->Uint(0xFFFF), 65535u);
  EXPECT_FALSE(json::Parse("65536")->Uint(0xFFFF));
  // A fraction is refused even when the value is whole.
  EXPECT_FALSE(json::Parse("1.0")->Uint(0xFFFF));
  EXPECT_EQ(*json::Parse("-5")->Int(-10, 10), -5);
  // Comparing with 0.0 would not tell, since -0.0 equals it.
  EXPECT_TRUE(std::signbit(*json::Parse("-0")->Float64()));
  EXPECT_EQ(json::Parse("-0")->Text(), "-0");
}

TEST(JsonRead, LenientStrings) {
  // Invalid UTF-8 and unpaired surrogates read as U+FFFD, as Go's
  // encoding/json reads them; a proper pair is one character.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xFF\"", "a\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->Text(), c.want) << c.in;
  }
}

TEST(JsonRead, Failures) {
  EXPECT_EQ(json::Parse("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(json::Parse("").error().Message(), "unexpected end of JSON input");
  // 1e400 is well-formed but too large for a double, and is refused while parsing, before any
  // conversion is asked for.
  const char* bad[] = {"{a:1}", "[1,]", "01", "NaN", "\"\x01\"", "1e400", "[1] [2]", "// c\n1"};
  for (const char* s : bad) EXPECT_FALSE(json::Parse(s)) << s;
  // The limit is tested on both sides: 10001 nested arrays fail, 10000 parse.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  EXPECT_EQ(json::Parse(deep).error().Message(), "exceeded max depth");
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(json::Parse(ok));
  EXPECT_TRUE(json::Valid("  true "));
}

TEST(JsonRead, MemberCap) {
  const auto tooMany = tarnisol::platform::NewError("too many members");
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3})", true},
      {R"({"a":1,"b":2,"c":3,"d":4})", false},
      {R"({"x":{"a":1,"b":2,"c":3,"d":4}})", false},  // any object, nested ones too
      {R"([{"a":1,"b":2,"c":3},{"a":1}])", true},      // each object on its own
      {R"(["a","b","c","d","e"])", true},             // arrays are not capped
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text, 3, tooMany);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (!c.ok) {
      // The caller's own error comes back, comparing equal to the one passed in.
      EXPECT_EQ(v.error(), tooMany) << c.text;
    }
  }
}

}  // namespace
