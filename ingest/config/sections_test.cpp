/*
 * Checks how configuration text ends up in typed C++ values. A text is loaded into cfgType, then
 * read back through the getters of VariableConfig, copied into a described record with MapTo, or
 * turned into time formats that are added to a timegrinder extractor. Failures are compared by
 * message or by error value, and some tests also look at what was filled or added before the
 * failure. An Error converts to true when it holds a failure, so EXPECT_FALSE on such a call means
 * that it succeeded.
 */
#include "ingest/config/sections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ingest/config/config.hpp"

namespace sectiontest {

// Mixes member types that MapTo can fill with two it refuses, Numbers and Table. The order
// matters: the failure cases expect Name and Tags to be still empty when a number before them
// fails, and filled when Numbers or Table does.
struct opts {
  bool Flag = false;
  int8_t Small = 0;
  int16_t Mid = 0;
  long Count = 0;
  uint8_t Byte = 0;
  uint32_t U32 = 0;
  unsigned long long Big = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<int> Numbers;
  std::map<std::string, std::string> Table;
  std::string lower;  // not exported: never filled

  static constexpr std::string_view kTypeName = "main.opts";
};
// lower is described like the rest, so MapTo itself has to leave it out; a description without it
// would make that check prove nothing.
BOOST_DESCRIBE_STRUCT(opts, (), (Flag, Small, Mid, Count, Byte, U32, Big, F32, F64, Name, Tags, Numbers, Table, lower))

class withPrivate {
 public:
  std::string Name;
  const std::string& SecretValue() const { return Secret; }

 private:
  std::string Secret;
  BOOST_DESCRIBE_CLASS(withPrivate, (), (Name), (), (Secret))
};

// Member names are the section names: [Vars] fills the first, and each [TimeFormat "name"] adds
// one entry to the second under that name.
struct cfgType {
  tarnisol::config::VariableConfig Vars;
  tarnisol::config::CustomTimeFormat TimeFormat;
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Vars, TimeFormat))

}  // namespace sectiontest

namespace tarnisol::config {
namespace {

using sectiontest::cfgType;
using sectiontest::opts;

// Loads body as the content of a [Vars] section and returns that section by value. A load failure
// is recorded but does not stop the test, so the checks that follow then run on whatever was
// stored.
VariableConfig Vars(std::string_view body) {
  cfgType c;
  auto err = LoadConfigBytes(&c, "[Vars]\n" + std::string(body));
  EXPECT_FALSE(err) << err.Message();
  return c.Vars;
}

TEST(VariableConfig, Getters) {
  VariableConfig v = Vars(
      "Port = 1\nport = 2\nMax-Size = 0x10\nneg = -5\nhexneg = -0x5\nratio = 2.5e3\nratio-bad = 1,5\n"
      "yes = Yes\nloud = TRUE\none = 1\nword = \"a b\"\nnothing = \"\"\n");
  EXPECT_EQ(v.GetInt("Port"), 1);
  // Names match without regard to case, so Port and port are one variable with the list 1, 2.
  // GetInt reads the first value of it.
  EXPECT_EQ(v.GetInt("PORT"), 1);
  auto all = v.GetStringSlice("PORT");
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), (std::vector<std::string>{"1", "2"}));
  // A dash and an underscore match too: Max_Size finds Max-Size, and its 0x10 is read as 16.
  EXPECT_EQ(v.GetInt("Max_Size"), 16);
  EXPECT_EQ(v.GetUint("max_size"), 16u);
  EXPECT_EQ(v.GetInt("neg"), -5);
  EXPECT_EQ(v.GetUint("neg").error().Message(), "strconv.ParseUint: parsing \"-5\": invalid syntax");
  EXPECT_FALSE(v.GetInt("hexneg").has_value());
  EXPECT_EQ(v.GetFloat("ratio"), 2500.0);
  EXPECT_EQ(v.GetFloat("ratio_bad").error().Message(), "strconv.ParseFloat: parsing \"1,5\": invalid syntax");
  // The text is lowered before it is parsed: the configuration says Yes and the message quotes
  // yes. That is also why TRUE passes below.
  EXPECT_EQ(v.GetBool("yes").error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(v.GetBool("loud"), true);
  EXPECT_EQ(v.GetBool("one"), true);
  EXPECT_EQ(v.GetString("word"), "a b");
  EXPECT_EQ(v.GetString("nothing"), "");
  // Set but empty differs from not set: GetInt fails to parse the empty text here, while an absent
  // name gives 0 without a failure.
  EXPECT_EQ(v.GetInt("nothing").error().Message(), "strconv.ParseInt: parsing \"\": invalid syntax");

  // Not set: the zero value and no failure.
  EXPECT_EQ(v.GetString("absent"), "");
  EXPECT_EQ(v.GetInt("absent"), 0);
  EXPECT_EQ(v.GetUint("absent"), 0u);
  EXPECT_EQ(v.GetFloat("absent"), 0.0);
  EXPECT_EQ(v.GetBool("absent"), false);
  EXPECT_TRUE(v.GetStringSlice("absent").empty());

  // The stored list itself.
  v.GetStringSlice("port")[1] = "3";
  EXPECT_EQ(v.GetStringSlice("Port")[1], "3");

  auto names = v.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.front(), "Max-Size");
  EXPECT_EQ(v.Idx("MAX-SIZE").Name(), "Max-Size");
  EXPECT_EQ(v.Idx("Port").Name(), "Port") << "the first spelling is the name";

  // A blank variable empties its list: not set.
  VariableConfig cleared = Vars("x = 1\nx\n");
  EXPECT_EQ(cleared.GetInt("x"), 0);
}

TEST(VariableConfig, MapTo) {
  VariableConfig v = Vars(
      "flag = t\nsmall = -128\nmid = 0x10\ncount = -9223372036854775808\nbyte = 255\nu32 = 4294967295\n"
      "big = 18446744073709551615\nf32 = inf\nf64 = 1e300\nname = first\nname = second\ntags = x\ntags = y\n"
      "lower = no\n");
  opts o;
  // List members are appended to, not replaced, so preset has to survive in front of x and y.
  o.Tags = {"preset"};
  ASSERT_FALSE(v.MapTo(o));
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Small, -128) << "fits an 8-bit member";
  EXPECT_EQ(o.Mid, 16);
  EXPECT_EQ(o.Count, std::numeric_limits<long>::min());
  EXPECT_EQ(o.Byte, 255);
  EXPECT_EQ(o.U32, 4294967295u);
  EXPECT_EQ(o.Big, 18446744073709551615ull);
  EXPECT_TRUE(std::isinf(o.F32));
  EXPECT_EQ(o.F64, 1e300);
  EXPECT_EQ(o.Name, "first");
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"preset", "x", "y"}));
  EXPECT_EQ(o.lower, "") << "not exported";

  // Each failure stops the walk at its member; those before it stay filled.
  struct Case {
    std::string vars, err;
    bool nameFirst = false;  // the failing member comes after Name and Tags
  } cases[] = {
      {"small = 300", "300 overflows int8"},
      {"small = -129", "-129 overflows int8"},
      {"mid = 32768", "32768 overflows int16"},
      {"byte = 256", "256 overflows uint8"},
      {"u32 = 0x100000000", "4294967296 overflows uint32"},
      {"small = 0X10", "strconv.ParseInt: parsing \"0X10\": invalid syntax"},
      {"byte = -1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"flag = yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"f32 = 1e39", "999999999999999939709166371603178586112.000000 overflows float32"},
      {"f32 = -3.5e38", "-350000000000000001565567347835409530880.000000 overflows float32"},
      {"f64 = 1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"numbers = 1", "Cannot store into member Numbers: unknown type []int32", true},
      {"table = 1", "Cannot store into member Table: unknown type map[string]string", true},
  };
  // Members are walked in the order of opts, not in the order of the text. With small = 300, name
  // stands earlier in the text but Name is still empty at the failure; with numbers = 1, tags
  // stands later and yet Tags already holds one value.
  for (const auto& c : cases) {
    VariableConfig bad = Vars("name = before\n" + c.vars + "\ntags = after\n");
    opts o2;
    EXPECT_EQ(bad.MapTo(o2).Message(), c.err) << c.vars;
    EXPECT_EQ(o2.Name, c.nameFirst ? "before" : "") << c.vars;
    EXPECT_EQ(o2.Tags.size(), c.nameFirst ? 1u : 0u) << c.vars;
  }
  VariableConfig early = Vars("flag = 1\nsmall = 300\n");
  opts o3;
  EXPECT_TRUE(early.MapTo(o3));
  EXPECT_TRUE(o3.Flag) << "filled before the failure";

  // A float32 takes the largest finite float32.
  VariableConfig largest = Vars("f32 = 3.4028234663852886e38\n");
  opts o4;
  EXPECT_FALSE(largest.MapTo(o4));
  EXPECT_EQ(o4.F32, std::numeric_limits<float>::max());
}

TEST(VariableConfig, MapToReferences) {
  VariableConfig never;
  opts o;
  EXPECT_EQ(never.MapTo(o), ErrBadMap);
  EXPECT_EQ(never.MapTo(o).Message(), "VariableConfig has not be initialized");
  VariableConfig header = Vars("");
  EXPECT_EQ(header.MapTo(o), ErrBadMap) << "a section header alone stores no variable";

  VariableConfig v = Vars("name = n\nsecret = h\n");
  // A reference with a type but no address and one with neither give the same failure. v holds
  // variables, so ErrBadMap cannot be the reason.
  EXPECT_EQ(v.MapTo(gcfg::Ref{gcfg::TypeOf<opts>(), nullptr}), ErrInvalidImportParameter);
  EXPECT_EQ(v.MapTo(gcfg::Ref{}), ErrInvalidImportParameter);
  int n = 0;
  EXPECT_EQ(v.MapTo(gcfg::RefOf(n)), ErrInvalidMapValueType);
  std::shared_ptr<opts> p = std::make_shared<opts>();
  EXPECT_EQ(v.MapTo(gcfg::RefOf(p)), ErrInvalidMapValueType) << "a reference to a reference";
  // opts has no member for the variable secret, and MapTo still succeeds: a variable without a
  // member is ignored.
  EXPECT_FALSE(v.MapTo(gcfg::RefOf(*p)));
  EXPECT_EQ(p->Name, "n");

  // Members the record keeps private are not in its description.
  sectiontest::withPrivate w;
  EXPECT_FALSE(v.MapTo(w));
  EXPECT_EQ(w.Name, "n");
  EXPECT_EQ(w.SecretValue(), "");
}

TEST(CustomTimeFormat, BindValidateAndLoad) {
  cfgType c;
  // Backslashes are unescaped twice, by C++ and by the quoted configuration value: four in this
  // source are two in the text and one in the loaded pattern. The stamped format gives no Regex,
  // since its Format names an existing processor rather than a layout.
  ASSERT_FALSE(LoadConfigBytes(&c,
                               "[TimeFormat \"dashed\"]\n"
                               "Format = \"2006-01-02 15:04:05\"\n"
                               "Regex = \"\\\\d{4}-\\\\d{2}-\\\\d{2} \\\\d{2}:\\\\d{2}:\\\\d{2}\"\n"
                               "[TimeFormat \"stamped\"]\n"
                               "Format = RFC3339\n"
                               "Extraction-Regex = \"at=(?P<at>\\\\S+)\"\n"
                               "[TimeFormat \"clock\"]\n"
                               "Format = \"15h04m05\"\n"
                               "Regex = \"\\\\d\\\\dh\\\\d\\\\dm\\\\d\\\\d\"\n"));
  ASSERT_EQ(c.TimeFormat.size(), 3u);
  EXPECT_EQ(c.TimeFormat["stamped"]->Extraction_Regex, "at=(?P<at>\\S+)");
  EXPECT_EQ(gcfg::TypeOf<CustomTimeFormat>()->name, "config.CustomTimeFormat");
  c.TimeFormat["none"] = nullptr;  // skipped
  EXPECT_FALSE(c.TimeFormat.Validate());

  struct Sample {
    std::string line, by;
  } samples[] = {
      {"job ended 2023-04-05 06:07:08 fine", "dashed"},
      {"x=2023-04-05T06:07:08Z at=2021-02-03T04:05:06Z", "stamped"},
      {"uptime check at 06h07m08 ok", "clock"},
  };
  for (const auto& s : samples) {
    // A fresh extractor each, as the one that succeeded last is asked first.
    auto [g, err] = timegrinder::New(timegrinder::Config{});
    ASSERT_FALSE(err);
    const std::size_t builtins = g.Count();
    ASSERT_FALSE(c.TimeFormat.LoadFormats(g));
    // The map holds four entries by now, but the null one adds nothing, so the count grows by
    // three.
    EXPECT_EQ(g.Count(), builtins + 3);
    auto r = g.DebugExtract(s.line);
    EXPECT_FALSE(r.err) << s.line << ": " << r.err.Message();
    EXPECT_EQ(r.name, s.by) << s.line;
  }
  // Ahead of the built-ins: the extraction pattern picks the second time.
  auto [g, err] = timegrinder::New(timegrinder::Config{});
  ASSERT_FALSE(c.TimeFormat.LoadFormats(g));
  EXPECT_EQ(g.DebugExtract(samples[1].line).time.Year(), 2021);
}

TEST(CustomTimeFormat, Failures) {
  auto format = [](std::string f, std::string re, std::string ex = "") {
    return std::make_shared<TimeFormat>(TimeFormat{std::move(f), std::move(re), std::move(ex)});
  };
  CustomTimeFormat empty;
  auto [g0, e0] = timegrinder::New(timegrinder::Config{});
  const std::size_t builtins = g0.Count();
  EXPECT_FALSE(empty.Validate());
  EXPECT_FALSE(empty.LoadFormats(g0));
  EXPECT_EQ(g0.Count(), builtins);

  // One invalid format among valid ones: none is added. The first failure
  // in name order is reported.
  CustomTimeFormat mixed;
  mixed["a"] = format("2006-01-02", "\\d{4}-\\d{2}-\\d{2}");
  mixed["b"] = format("", "x");
  mixed["c"] = format("NoSuchProcessor", "", "(?P<x>.)");
  auto [g1, e1] = timegrinder::New(timegrinder::Config{});
  EXPECT_EQ(mixed.LoadFormats(g1).Message(), "Missing extraction time format");
  EXPECT_EQ(g1.Count(), builtins);
  mixed.erase("b");
  // With b gone the failure moves on to c, whose empty Regex makes its Format the name of a
  // processor to look up.
  EXPECT_EQ(mixed.Validate().Message(), "Timegrinder format \"NoSuchProcessor\" does not exist");

  // A name already in the extractor stops the walk; formats before it stay.
  CustomTimeFormat collide;
  collide["A1"] = format("2006-01-02", "\\d{4}-\\d{2}-\\d{2}");
  collide["UK"] = format("2006.01.02", "\\d{4}\\.\\d{2}\\.\\d{2}");
  collide["Zed"] = format("02.01.2006", "\\d{2}\\.\\d{2}\\.\\d{4}");
  auto [g2, e2] = timegrinder::New(timegrinder::Config{});
  // Validate cannot see this collision, since it is not given the extractor. It shows up while
  // adding, so A1 is in by then and Zed is not reached.
  EXPECT_EQ(collide.LoadFormats(g2).Message(), "Name collision, processor name UK already present");
  EXPECT_EQ(g2.Count(), builtins + 1);
  EXPECT_TRUE(g2.GetProcessor("A1").second);
  EXPECT_FALSE(g2.GetProcessor("Zed").second);
}

}  // namespace
}  // namespace tarnisol::config
