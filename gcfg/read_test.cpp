/*
 * Runs configuration texts through ReadStringInto, ReadInto and unquote and compares the bound
 * members and the complete error messages. The records in cfgtest list their members with
 * BOOST_DESCRIBE_STRUCT and carry options through TARNISOL_GCFG_TAGS; cfgType and bigConfig
 * combine them so that one text can reach many section shapes, including some that must be
 * refused. The helper read() turns the result into a string in which "" means neither a failure
 * nor a warning. Tables give each case a fresh record, while several other tests read twice into
 * the same one to pin down what a second read keeps, extends or overwrites.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "gcfg/gcfg.hpp"

namespace cfgtest {

using tarnisol::gcfg::CasedIdxer;
using tarnisol::gcfg::Idx;
using tarnisol::gcfg::Idxer;

// Serves as a base of both global and shadow, so its members are found through inheritance. A key
// writes '-' where the member has '_': "Log-Dir" reaches Log_Dir.
struct logconfig {
  std::string Log_Dir;
  std::string Log_Level;
  bool Enable_Access_Log = false;
};
BOOST_DESCRIBE_STRUCT(logconfig, (), (Log_Dir, Log_Level, Enable_Access_Log))

struct Seconds {
  long long n = 0;
  // Accepts "<n>s" only.
  tarnisol::platform::Error UnmarshalText(std::string_view s) {
    // The size is tested first because back() on an empty view is undefined, and because a lone
    // "s" would leave stoll no digits, on which it throws. "5s" passes and stores 5; "5m" is
    // refused with a message the reader extends with position and section.
    if (s.size() < 2 || s.back() != 's') return tarnisol::platform::NewError("bad duration " + std::string(s));
    n = std::stoll(std::string(s.substr(0, s.size() - 1)));
    return {};
  }
};

struct WordTag {
  // This is the type name that parse failures print, as in: failed to parse "a b" as cfgtest.Word.
  static constexpr std::string_view kTypeName = "cfgtest.Word";
};
using Word = tarnisol::gcfg::Named<WordTag, std::string>;
// A distinct integer type, needed because the default notations differ from those of a plain int:
// "010" gives 8 here but 10 in Count.
enum class Level : int {};

struct global : logconfig {
  uint16_t Web_Port = 0;
  int Count = 0;
  bool Flag = false;
  std::vector<std::string> Peer;
  // Starts null; the first value has to create the list as well as fill it.
  std::shared_ptr<std::vector<std::string>> PeerRef;
  std::shared_ptr<int> Limit;
  std::optional<std::string> Opt;
  Seconds Timeout;
  Word Name;
  double Ratio = 0;
  Level Lvl{};
  // The tag ",int=o" makes this member octal, so the text 17 is stored as 1*8 + 7 = 15.
  uint32_t Mask = 0;
  // Reached only as "other-name", the name its tag gives; the key "Alias" ends in a warning.
  std::string Alias;
  // Described like the others, yet the key "hidden" must not find it: a member with a lower-case
  // first letter counts as unexported.
  std::string hidden;
};
BOOST_DESCRIBE_STRUCT(global, (logconfig),
                      (Web_Port, Count, Flag, Peer, PeerRef, Limit, Opt, Timeout, Name, Ratio, Lvl, Mask, Alias, hidden))
TARNISOL_GCFG_TAGS(global, (Mask, ",int=o"), (Alias, "other-name"))

struct override_ {
  std::string Webserver;
  bool Insecure_Disable_HTTPS = false;
  std::vector<std::string> Tags;
  std::shared_ptr<int> Weight;
};
BOOST_DESCRIBE_STRUCT(override_, (), (Webserver, Insecure_Disable_HTTPS, Tags, Weight))

struct VarSection : Idxer {
  // Keys are Idx values, which a caller gets from the inherited Idx(name). Each value is a list,
  // so a repeated variable appends instead of replacing.
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;
};
BOOST_DESCRIBE_STRUCT(VarSection, (Idxer), (Vals))

struct CasedSection : CasedIdxer {
  // With CasedIdxer as base, spellings that differ in case remain separate entries, each holding a
  // single string.
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::string>> Vals;
};
BOOST_DESCRIBE_STRUCT(CasedSection, (CasedIdxer), (Vals))

struct BadFree : Idxer {
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::string>> Vals;
  // The second member besides the idxer breaks the shape rule, so variables of this section are
  // reported and not stored.
  std::string Other;
};
BOOST_DESCRIBE_STRUCT(BadFree, (Idxer), (Vals, Other))

struct BadFreeMap : Idxer {
  // Breaks the shape rule by its key type: std::string where gcfg::Idx is required.
  std::map<std::string, std::shared_ptr<std::string>> Vals;
};
BOOST_DESCRIBE_STRUCT(BadFreeMap, (Idxer), (Vals))

struct sub {
  std::string Some_Key;
};
BOOST_DESCRIBE_STRUCT(sub, (), (Some_Key))

struct twins {
  // A_b and A_B both match the key "a-b" once case is ignored, and as they sit at the same level
  // neither wins. AB has no underscore and is still found by "ab".
  std::string A_b;
  std::string A_B;
  std::string AB;
};
BOOST_DESCRIBE_STRUCT(twins, (), (A_b, A_B, AB))

struct shadow : logconfig {
  std::string Log_Dir;  // hides the embedded record's member
  // A key cannot show case in a letter that has none, so the member carries a leading X and the
  // key is written without it.
  std::string X名;
};
BOOST_DESCRIBE_STRUCT(shadow, (logconfig), (Log_Dir, X名))

struct cfgType {
  global Global;
  std::map<std::string, std::shared_ptr<override_>> Overrides;
  // Supplies the initial values of new Overrides entries. As a plain section it is bound in the
  // first pass, while Overrides statements wait for the second, so it is complete before an entry
  // is seeded, even if it stands last in the text.
  override_ Default_Overrides;
  // Tagged as a raw section: variable names become map keys with their case kept, and repeating a
  // key within the section is a fatal error.
  std::map<std::string, std::string> Raw;
  VarSection Vars;
  CasedSection CVars;
  BadFree Bad_Free;
  BadFreeMap Bad_Free_Map;
  // The tag ",ident=regex" switches the scanner after this section's header, so that keys such as
  // some_key, with an underscore, can be read.
  std::map<std::string, std::shared_ptr<sub>> Subs;
  // Names an identifier mode the scanner does not know; the read fails right after the header,
  // before a variable is looked at.
  std::map<std::string, std::shared_ptr<sub>> Weird_Ident;
  // Holds records by value where a subsection map needs references to records, so even the header
  // is refused.
  std::map<std::string, override_> Not_Pointers;
  std::string Name;
  // Raw sections need string values; int makes the header fail.
  std::map<std::string, int> Bad_Raw;
  twins Twins;
  shadow Shadow;
};
BOOST_DESCRIBE_STRUCT(cfgType, (),
                      (Global, Overrides, Default_Overrides, Raw, Vars, CVars, Bad_Free, Bad_Free_Map, Subs, Weird_Ident,
                       Not_Pointers, Name, Bad_Raw, Twins, Shadow))
TARNISOL_GCFG_TAGS(cfgType, (Raw, ",section=raw"), (Subs, ",ident=regex"), (Weird_Ident, ",ident=bogus"),
                   (Bad_Raw, ",section=raw"))

// Integers of unbounded size.
using boost::multiprecision::cpp_int;
struct numbers {
  cpp_int Serial;
  // The octal tag applies to unbounded integers too, which is why the text "8" has no valid digit
  // for this member.
  cpp_int Mask;
  std::vector<cpp_int> Primes;
  std::optional<cpp_int> Limit;
  std::shared_ptr<cpp_int> Ref;
};
BOOST_DESCRIBE_STRUCT(numbers, (), (Serial, Mask, Primes, Limit, Ref))
TARNISOL_GCFG_TAGS(numbers, (Mask, ",int=o"))

struct pool {
  cpp_int Weight;
};
BOOST_DESCRIBE_STRUCT(pool, (), (Weight))

struct bigConfig {
  numbers Numbers;
  std::map<std::string, std::shared_ptr<pool>> Pools;
  // Seeds new Pools entries the way Default_Overrides seeds Overrides.
  pool Default_Pools;
};
BOOST_DESCRIBE_STRUCT(bigConfig, (), (Numbers, Pools, Default_Pools))

}  // namespace cfgtest

namespace tarnisol::gcfg {
namespace {

using cfgtest::cfgType;
using cfgtest::override_;

// Warnings come back as an error too, so "" also means that no key or section went unmatched.
std::string read(cfgType& c, std::string_view text) {
  auto err = ReadStringInto(&c, text);
  return err ? err.Message() : "";
}

// Texts that fail, with the whole message the read gives.
TEST(ReadInto, Failures) {
  // Text is a std::string because two cases hold a NUL byte, which needs an explicit length: 24 is
  // 9 for the header line, 12 up to "ab", 1 for the NUL and 2 for "cd". Positions are line:column
  // from 1. "Count = abc" fills columns 1 to 11, so its failure is reported at 2:12, where the end
  // of the text closes the statement.
  struct Case {
    std::string text, want;
  } cases[] = {
      // Syntax, with the position of the offending token.
      {"x = 1", "1:1: expected section header"},
      {"= 1", "1:1: expected section header"},
      {"[Global]\n= 1", "2:1: expected section header or variable declaration"},
      {"[Global]\nx y", "2:3: expected '='"},
      {"[]", "1:2: expected section name"},
      {"[Global \"\"]", "1:9: empty subsection name"},
      {"[Global x]", "1:9: expected subsection name or right bracket"},
      {"[Global \"a\" x]", "1:13: expected right bracket"},
      {"[Global] x", "1:10: expected EOL, EOF, or comment"},
      {"[Global] _x", "1:10: expected EOL, EOF, or comment"},  // the token is tested before the error list
      {"[Global]\nLog-Dir = `a` b", "2:15: expected EOL, EOF, or comment"},
      // Lexical errors, as the error list gives them.
      {"[Global]\nlog_level = 1", "2:4: illegal character U+005F '_'"},
      {std::string("\0", 1), "1:1: illegal character NUL (and 1 more errors)"},
      {"[Global]\nLog-Dir = \"abc", "2:11: string not terminated"},
      {"[Global]\nLog-Dir = a\\b", "2:11: unquoted '\\' must be followed by new line or double quote"},
      {"[Global]\nLog-Dir = `abc", "2:11: raw string not terminated"},
      {"[Global \"a\\n\"]", "1:12: unknown escape sequence"},
      {"\xEF\xBB\xBF[Global]", "1:1: illegal character U+FEFF"},
      // Binding failures carry the position of the token that ended the
      // statement and the section's location.
      {"[Global]\nCount = abc", "2:12: failed to parse \"abc\" as int32: expected integer at section \"Global\""},
      {"[Global]\nCount\n", "2:6: blank value not supported for type at section \"Global\""},
      {"[Global]\nCount =\n", "2:8: failed to parse \"\" as int32: EOF at section \"Global\""},
      {"[Global]\nWeb-Port = 70000", "2:17: failed to parse \"70000\" as uint16: unsigned integer overflow on token 70000 at section \"Global\""},
      {"[Global]\nWeb-Port = 0X10", "2:16: failed to parse \"0X10\" as uint16: extra characters \"X10\" at section \"Global\""},
      {"[Global]\nFlag = maybe", "2:13: failed to parse bool `maybe` at section \"Global\""},
      {"[Global]\nName = a b", "2:11: failed to parse \"a b\" as cfgtest.Word: extra characters \"b\" at section \"Global\""},
      {"[Global]\nTimeout = 5m", "2:13: bad duration 5m at section \"Global\""},
      {"[Global]\nTimeout", "2:8: blank value not supported for type at section \"Global\""},
      {"[Global]\nRatio = x", "2:10: failed to parse \"x\" as float64: strconv.ParseFloat: parsing \"\": invalid syntax at section \"Global\""},
      {"[Overrides \"w\"]\nWeight = x",
       "2:11: failed to parse \"x\" as int32: expected integer at section \"Overrides\", subsection \"w\""},
      {"[Raw]\nk = 1\nk = 2", "3:6: duplicate key in raw section at section \"Raw\""},
      // Shapes of the option record.
      {"[Not-Pointers \"a\"]", "1:19: map field for section must have string keys and  pointer-to-struct values: section \"Not-Pointers\""},
      {"[Name]", "1:7: field for section must be a map or a struct: section \"Name\""},
      {"[Bad-Raw]", "1:10: map for raw section must have string keys and string values: section \"Bad-Raw\""},
      {"[Weird-Ident]", "1:14: invalid ident (bogus) provided"},
      // A fatal problem drops the warnings gathered before it.
      {"[Nope]\n[Global]\nCount = x", "3:10: failed to parse \"x\" as int32: expected integer at section \"Global\""},
      // Bytes inside a value and positions after long values.
      {std::string("[Global]\nLog-Dir = ab\0cd", 24), "2:13: illegal character NUL"},
      {"[Global]\nLog-Dir = \"ab\xff\"", "2:14: illegal UTF-8 encoding"},
      {"[Global]\nLog-Dir = \"abcdefghijklmnopqrstuvwxyz\" \t ; c\nCount = x",
       "3:10: failed to parse \"x\" as int32: expected integer at section \"Global\""},
  };
  for (const auto& c : cases) {
    // A record per case keeps values bound before one failure from influencing the next case.
    cfgType cfg;
    EXPECT_EQ(read(cfg, c.text), c.want) << c.text;
  }
}

TEST(ReadInto, Warnings) {
  // An unmatched name does not stop the read; it is collected and returned at the end. The heading
  // is "warning:" for one entry and "warnings:" for more, and each entry ends in a newline, hence
  // the trailing "\n" in every expected text.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[Global]\nBogus = 1\nLog-Dir = x", "warning:\ncan't store data into key \"Bogus\" at section \"Global\"\n"},
      {"[Global]\nBogus = 1\nmore = \"a\"\n",
       "warnings:\ncan't store data into key \"Bogus\" at section \"Global\"\n"
       "can't store data into key \"more\" at section \"Global\"\n"},
      // An unknown section: its header and each variable, reported once.
      {"[Nope]\nx = 1", "warnings:\ncan't store data at section \"Nope\"\ncan't store data into key \"x\" at section \"Nope\"\n"},
      {"[Nope \"s\"]", "warning:\ncan't store data at section \"Nope\"\n"},
      // A subsection for a plain section binds nothing.
      {"[Global \"x\"]\nLog-Dir = a",
       "warnings:\ncan't store data at section \"Global\"\ncan't store data into key \"Log-Dir\" at section \"Global\"\n"},
      {"[Raw \"x\"]\nk = 1", "warnings:\ncan't store data at section \"Raw\"\ncan't store data into key \"k\" at section \"Raw\"\n"},
      // Unknown keys of a subsection entry name the subsection.
      {"[Overrides \"a\"]\nnope = 1", "warning:\ncan't store data into key \"nope\" at section \"Overrides\", subsection \"a\"\n"},
      {"[Overrides]\nnope = 1", "warning:\ncan't store data into key \"nope\" at section \"Overrides\"\n"},
      // Unexported members and cancelling twins are not found.
      {"[Global]\nhidden = 1", "warning:\ncan't store data into key \"hidden\" at section \"Global\"\n"},
      {"[Twins]\na-b = 1", "warning:\ncan't store data into key \"a-b\" at section \"Twins\"\n"},
      // A tag's name replaces the member's own.
      {"[Global]\nAlias = 1", "warning:\ncan't store data into key \"Alias\" at section \"Global\"\n"},
      // Free-variable records that break the shape rule.
      {"[Bad-Free]\nx = 1",
       "warning:\ncan't store data into key \"free-variable record must have exactly one member besides its idxer\" at section \"Bad-Free\"\n"},
      {"[Bad-Free-Map]\nx = 1",
       "warning:\ncan't store data into key \"free-variable member must be a map from gcfg.Idx to references\" at section \"Bad-Free-Map\"\n"},
  };
  for (const auto& c : cases) {
    cfgType cfg;
    EXPECT_EQ(read(cfg, c.text), c.want) << c.text;
  }
  // The unknown key belongs to a subsection map, so its statement is replayed in the second pass.
  // [Nope] is handled in the first, and its warning therefore comes out ahead although it stands
  // later in the text.
  cfgType cfg;
  // Names stand unescaped in the location; pass-one problems come first.
  EXPECT_EQ(read(cfg, "[Overrides \"a\\\"b\"]\nnope = \"x\"\n[Nope \"q\\\"\"]"),
            "warnings:\ncan't store data at section \"Nope\"\n"
            "can't store data into key \"nope\" at section \"Overrides\", subsection \"a\"b\"\n");
  // The warnings come after everything else was bound.
  cfgType cfg2;
  auto err = ReadStringInto(&cfg2, "[Global]\nBogus = 1\nLog-Dir = x");
  EXPECT_EQ(cfg2.Global.Log_Dir, "x");
  // As finds the Warnings inside the error, which lets a caller tell a completed read with
  // unmatched names from a fatal failure.
  const auto* w = platform::As<Warnings>(err);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->List().size(), 1u);
}

TEST(ReadInto, SectionsAndVariables) {
  cfgType c;
  // Names match without regard to case, 0x10 is read as 16, and a boolean named without '='
  // becomes true.
  EXPECT_EQ(read(c, "[Global]\nLog-Dir = /tmp/x\nweb-port = 0x10\nENABLE-ACCESS-LOG\n"), "");
  EXPECT_EQ(c.Global.Log_Dir, "/tmp/x");
  EXPECT_EQ(c.Global.Web_Port, 16);
  EXPECT_TRUE(c.Global.Enable_Access_Log);
  // Inside quotes the semicolon is part of the value; outside them both ';' and '#' start a
  // comment.
  EXPECT_EQ(read(c, "[global]\nlog-dir = /tmp/y ; comment\nlog-level = \"a \\\"b\\\" ; c\" # x\n"), "");
  EXPECT_EQ(c.Global.Log_Dir, "/tmp/y");
  EXPECT_EQ(c.Global.Log_Level, "a \"b\" ; c");
  EXPECT_EQ(c.Global.Web_Port, 16);  // what the text leaves alone stays

  // Trailing blanks survive only inside quotes. A backslash before a newline vanishes together
  // with it, but the blanks around the pair stay: one before and three after give the four in "one
  // two". "Log-Level =" assigns an empty string, which is not the same as a blank variable without
  // '='. A carriage return before the newline is dropped after a plain value and kept within a raw
  // one.
  struct Case {
    std::string text;
    std::string want;  // Log_Level afterwards
  } values[] = {
      {"Log-Level = abc   ", "abc"},
      {"Log-Level = \"abc   \"", "abc   "},
      {"Log-Level = one \"two three\" four", "one two three four"},
      {"Log-Level = one \\\n   two", "one    two"},
      {"Log-Level = a\\\"b", "a\"b"},
      {"Log-Level = \"a\\tb\\nc\\\\\"", "a\tb\nc\\"},
      {"Log-Level =", ""},
      {"Log-Level = `a\r\nb`\r\n", "a\r\nb"},
      {"Log-Level = a\r\n", "a"},
      {"Log-Level = `x \\\" y`", "x \\\" y"},  // a raw value comes through as written
      {"Log-Level = `\"q\"`", "\"q\""},
  };
  for (const auto& v : values) {
    cfgType cfg;
    EXPECT_EQ(read(cfg, "[Global]\n" + v.text), "") << v.text;
    EXPECT_EQ(cfg.Global.Log_Level, v.want) << v.text;
  }

  // Integers by the member's notations; booleans; named and decoded types.
  cfgType n;
  // The same digits 010 go to Count and to Lvl to show that the target's type decides the
  // notation.
  EXPECT_EQ(read(n, "[Global]\nCount = 010\nMask = 17\nLvl = 010\nFlag = Off\nName = word\nTimeout = 5s\nRatio = 2.5"), "");
  EXPECT_EQ(n.Global.Count, 10);  // decimal and hexadecimal for basic types
  EXPECT_EQ(n.Global.Mask, 15u);  // the tag's octal
  EXPECT_EQ(static_cast<int>(n.Global.Lvl), 8);  // named types take all three
  EXPECT_FALSE(n.Global.Flag);
  EXPECT_EQ(n.Global.Name.value, "word");
  EXPECT_EQ(n.Global.Timeout.n, 5);
  EXPECT_EQ(n.Global.Ratio, 2.5);
  // Reuses n, where Flag is false from the read above, so the bare "flag" visibly turns it on; the
  // text also ends without a newline.
  EXPECT_EQ(read(n, "[Global]\nother-name = z\nflag"), "");
  EXPECT_EQ(n.Global.Alias, "z");
  EXPECT_TRUE(n.Global.Flag);

  // A text without headers binds nothing and succeeds, whatever the target.
  int notRecord = 0;
  // Binding starts at a section header. With none in the text the target is not examined, so even
  // an int passes.
  EXPECT_FALSE(ReadStringInto(&notRecord, "\n# only a comment\n"));
  // The header alone triggers the check; column 4 is the end of the text after the three
  // characters of "[a]".
  EXPECT_EQ(ReadStringInto(&notRecord, "[a]").Message(), "1:4: config must be a pointer to a struct");
  // A null pointer to a proper record gives an error with the same message as a wrong type.
  EXPECT_EQ(ReadStringInto(static_cast<cfgType*>(nullptr), "[Global]").Message(),
            "1:9: config must be a pointer to a struct");
}

TEST(ReadInto, MemberMatching) {
  cfgType c;
  EXPECT_EQ(read(c, "[Shadow]\nlog-dir = a\nlog-level = b\n名 = c\n"), "");
  EXPECT_EQ(c.Shadow.Log_Dir, "a");             // the shallowest level wins
  // The qualified name reaches the base's own Log_Dir, which must remain untouched.
  EXPECT_EQ(c.Shadow.logconfig::Log_Dir, "");
  EXPECT_EQ(c.Shadow.Log_Level, "b");           // promoted from the embedded record
  EXPECT_EQ(c.Shadow.X名, "c");                 // X before a letter without case
  EXPECT_EQ(read(c, "[Twins]\nab = 1"), "");
  EXPECT_EQ(c.Twins.AB, "1");
}

TEST(ReadInto, Lists) {
  cfgType c;
  EXPECT_EQ(read(c, "[Global]\nPeer = a\nPeer = b\nPeerRef = x"), "");
  EXPECT_EQ(c.Global.Peer, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.Global.PeerRef);
  EXPECT_EQ(*c.Global.PeerRef, (std::vector<std::string>{"x"}));
  // The value c is appended first, then the blank line empties the whole list, including a and b
  // from the earlier read.
  EXPECT_EQ(read(c, "[Global]\nPeer = c\nPeer\n"), "");
  EXPECT_TRUE(c.Global.Peer.empty());
  c.Global.Peer = {"z"};
  // Values the caller put in the list beforehand are extended, not replaced.
  EXPECT_EQ(read(c, "[Global]\npeer = a"), "");
  EXPECT_EQ(c.Global.Peer, (std::vector<std::string>{"z", "a"}));
  // A failed element is not appended.
  cfgType o;
  // The last line fails, but what was bound before it stays: a failed read can leave the record
  // partly filled.
  EXPECT_NE(read(o, "[Overrides \"a\"]\nTags = x\nWeight = 2\nWeight = q"), "");
  EXPECT_EQ(o.Overrides["a"]->Tags, (std::vector<std::string>{"x"}));
}

TEST(ReadInto, References) {
  cfgType c;
  EXPECT_EQ(read(c, "[Global]\nLimit = 5\nOpt = v"), "");
  ASSERT_TRUE(c.Global.Limit);
  EXPECT_EQ(*c.Global.Limit, 5);
  EXPECT_EQ(c.Global.Opt, "v");
  // Keeps the address so that the second read can be seen to write into the existing int instead
  // of allocating another.
  int* before = c.Global.Limit.get();
  EXPECT_EQ(read(c, "[Global]\nLimit = 6"), "");
  EXPECT_EQ(c.Global.Limit.get(), before);  // a present value is set in place
  EXPECT_EQ(*before, 6);
  cfgType f;
  EXPECT_NE(read(f, "[Global]\nLimit = q"), "");
  EXPECT_FALSE(f.Global.Limit);  // a new value is stored only on success
}

TEST(ReadInto, Subsections) {
  cfgType c;
  // Repeating a header returns to the same entry. The header without a subsection uses the key "",
  // so the text yields two entries, not three.
  EXPECT_EQ(read(c, "[Overrides \"web1\"]\n[Overrides \"web1\"]\nWebserver = a\n[overrides]\nwebserver = b\n"), "");
  ASSERT_EQ(c.Overrides.size(), 2u);
  EXPECT_EQ(c.Overrides["web1"]->Webserver, "a");
  EXPECT_EQ(c.Overrides[""]->Webserver, "b");
  // Subsection names compare exactly.
  EXPECT_EQ(read(c, "[Overrides \"WEB1\"]"), "");
  EXPECT_EQ(c.Overrides.size(), 3u);

  // The default record, wherever it stands, seeds new entries by deep copy.
  cfgType d;
  // Entry a is seeded with "dflt" and then overwritten by its own Webserver, while b, which has
  // only a header, keeps all the defaults.
  EXPECT_EQ(read(d, "[Overrides \"a\"]\nWebserver = w\n[Overrides \"b\"]\n"
                    "[default-Overrides]\nInsecure-Disable-HTTPS = true\nTags = t\nWeight = 3\nWebserver = dflt\n"),
            "");
  ASSERT_EQ(d.Overrides.size(), 2u);
  const auto& a = *d.Overrides["a"];
  const auto& b = *d.Overrides["b"];
  EXPECT_EQ(a.Webserver, "w");
  EXPECT_TRUE(a.Insecure_Disable_HTTPS);
  EXPECT_EQ(b.Webserver, "dflt");
  EXPECT_EQ(b.Tags, (std::vector<std::string>{"t"}));
  ASSERT_TRUE(a.Weight && b.Weight);
  EXPECT_EQ(*a.Weight, 3);
  EXPECT_NE(a.Weight.get(), b.Weight.get());  // copied, not shared
  EXPECT_NE(a.Weight.get(), d.Default_Overrides.Weight.get());

  // Entries the caller preset are reused, not reseeded; an absent record is
  // replaced by a seeded one.
  cfgType p;
  p.Overrides["p"] = std::make_shared<override_>();
  p.Overrides["p"]->Webserver = "pre";
  // The key exists but refers to no record; this must count as absent and be seeded, unlike "p"
  // above.
  p.Overrides["n"] = nullptr;
  EXPECT_EQ(read(p, "[default-Overrides]\nWebserver = d\nTags = t\n[Overrides \"p\"]\n[Overrides \"n\"]"), "");
  EXPECT_EQ(p.Overrides["p"]->Webserver, "pre");
  // The default Tags would show up here if the preset entry had been seeded again.
  EXPECT_TRUE(p.Overrides["p"]->Tags.empty());
  ASSERT_TRUE(p.Overrides["n"]);
  EXPECT_EQ(p.Overrides["n"]->Webserver, "d");

  // An entry's statements may be spread over the file, between those of
  // other entries and of another map with the same subsection names.
  cfgType s;
  // Six headers and six variables are kept in the first pass and replayed in text order. Each
  // variable refers to its own section's header, so interleaved sections do not mix and a later
  // value for the same key wins.
  EXPECT_EQ(read(s, "[Overrides \"a\"]\nWebserver = 1\n[Subs \"a\"]\nsome_key = x\n[Overrides \"b\"]\nWebserver = 2\n"
                    "[Overrides \"a\"]\nTags = t\n[Subs \"a\"]\nSome-Key = y\n[Overrides \"b\"]\nTags = u\n"),
            "");
  ASSERT_EQ(s.Overrides.size(), 2u);
  EXPECT_EQ(s.Overrides["a"]->Webserver, "1");
  EXPECT_EQ(s.Overrides["a"]->Tags, (std::vector<std::string>{"t"}));
  EXPECT_EQ(s.Overrides["b"]->Webserver, "2");
  EXPECT_EQ(s.Overrides["b"]->Tags, (std::vector<std::string>{"u"}));
  ASSERT_EQ(s.Subs.size(), 1u);
  EXPECT_EQ(s.Subs["a"]->Some_Key, "y");

  // The identifier mode of a subsection map holds in both passes.
  cfgType r;
  EXPECT_EQ(read(r, "[Subs \"a\"]\nsome_key = 1\nSOME-KEY = 2\n[Global]\nCount = 1"), "");
  EXPECT_EQ(r.Subs["a"]->Some_Key, "2");
  // Each '[' puts the scanner back to its default identifier mode, so the underscore that [Subs]
  // allows is illegal again in [Global], at column 4 of "log_dir".
  EXPECT_EQ(read(r, "[Subs]\n[Global]\nlog_dir = x"), "3:4: illegal character U+005F '_'");
}

TEST(ReadInto, RawSections) {
  cfgType c;
  // In a raw section a bare name and one with an empty value both store "".
  EXPECT_EQ(read(c, "[Raw]\nMixed-Case = \"v 1\"\nblank\nempty =\n"), "");
  EXPECT_EQ(c.Raw, (std::map<std::string, std::string>{{"Mixed-Case", "v 1"}, {"blank", ""}, {"empty", ""}}));
  EXPECT_EQ(read(c, "[Raw]\nmixed-case = x"), "");  // case kept: another key
  EXPECT_EQ(c.Raw.size(), 4u);
}

TEST(ReadInto, FreeVariables) {
  cfgType c;
  // Foo is the first spelling seen and becomes the listed name; FOO folds to the same key and adds
  // to the same list. The final bare Foo then empties that list.
  EXPECT_EQ(read(c, "[Vars]\nFoo = 1\nFOO = 2\nbar-baz = x\nFoo\n[CVars]\nFoo = 1\nFOO = 2\nFoo = 3"), "");
  auto names = c.Vars.Names();
  // Sorted so that the comparison does not depend on the order in which Names() returns them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Foo", "bar-baz"}));
  // The lookup folds each letter to the smallest member of its orbit: fOO, Foo and FOO all become
  // FOO, and the result carries the spelling stored first.
  Idx foo = c.Vars.Idx("fOO");
  EXPECT_EQ(foo.Name(), "Foo");
  ASSERT_TRUE(c.Vars.Vals[foo]);
  EXPECT_TRUE(c.Vars.Vals[foo]->empty());  // the blank line emptied the list
  EXPECT_EQ(*c.Vars.Vals[c.Vars.Idx("BAR-BAZ")], (std::vector<std::string>{"x"}));
  EXPECT_TRUE(c.Vars.Idx("none").empty());

  EXPECT_EQ(c.CVars.Vals.size(), 2u);
  // Each entry holds one string, so the third assignment replaces the 1 stored under the same
  // spelling.
  EXPECT_EQ(*c.CVars.Vals[c.CVars.Idx("Foo")], "3");
  EXPECT_EQ(*c.CVars.Vals[c.CVars.Idx("FOO")], "2");
  // This spelling was not written in the text, and the cased lookup needs an exact match.
  EXPECT_TRUE(c.CVars.Idx("foo").empty());

  cfgType g;
  EXPECT_EQ(read(g, "[Vars]\nPort = 1\nport = 2"), "");
  EXPECT_EQ(*g.Vars.Vals[g.Vars.Idx("PORT")], (std::vector<std::string>{"1", "2"}));
  // Folding is Unicode's simple folding.
  EXPECT_EQ(read(g, "[Vars]\nStraße = 1\nSTRASSE = 2\nΣίσυφος = 3\nΣΊΣΥΦΟΣ = 4"), "");
  // Port remains from the read above. Simple folding maps one character to one character, so ß
  // never equals SS and the two street spellings stay apart; the Greek pair shares one entry, as
  // Σ, σ and final ς have one orbit. That makes 1 + 2 + 1 = 4.
  EXPECT_EQ(g.Vars.Vals.size(), 4u);
  EXPECT_EQ(*g.Vars.Vals[g.Vars.Idx("σίσυφος")], (std::vector<std::string>{"3", "4"}));
}

TEST(ReadInto, FromStream) {
  cfgType c;
  std::istringstream in("[Global]\nLog-Dir = s\n");
  EXPECT_FALSE(ReadInto(&c, in));
  EXPECT_EQ(c.Global.Log_Dir, "s");
}

// Expected values from python3 int(digits, base).
TEST(ReadInto, UnboundedIntegers) {
  using cfgtest::cpp_int;
  cfgtest::bigConfig c;
  // Preset so that the two primes from the text must be appended after it, giving three.
  c.Numbers.Primes = {cpp_int(2)};
  auto err = ReadStringInto(&c,
                            "[Numbers]\n"
                            "serial = -340282366920938463463374607431768211457\n"
                            "mask = 777777777777777777777777\n"  // octal by the member's tag
                            "primes = 170141183460469231731687303715884105727\n"
                            "primes = 0x1fffffffffffffffffffffffffffffff\n"
                            "limit = 0x10000000000000000\n"
                            "ref = 0777\n"  // decimal and hexadecimal by default
                            "[Default-Pools]\n"
                            "weight = 0xffffffffffffffffffffffffffffffffffffffff\n"
                            "[Pools \"a\"]\n"
                            "[Pools \"b\"]\n"
                            "weight = -1\n");
  ASSERT_FALSE(err) << err.Message();
  // This is -(2^128 + 1), too large for a built-in 64-bit integer.
  EXPECT_EQ(c.Numbers.Serial.str(), "-340282366920938463463374607431768211457");
  // Twenty-four octal sevens are 8^24 - 1 = 2^72 - 1.
  EXPECT_EQ(c.Numbers.Mask.str(), "4722366482869645213695");
  ASSERT_EQ(c.Numbers.Primes.size(), 3u);
  EXPECT_EQ(c.Numbers.Primes[0], 2);
  EXPECT_EQ(c.Numbers.Primes[1].str(), "170141183460469231731687303715884105727");
  EXPECT_EQ(c.Numbers.Primes[2].str(), "42535295865117307932921825928971026431");
  ASSERT_TRUE(c.Numbers.Limit);
  EXPECT_EQ(c.Numbers.Limit->str(), "18446744073709551616");
  ASSERT_TRUE(c.Numbers.Ref);
  // The leading zero has no effect here: 0777 is decimal 777, not octal 511.
  EXPECT_EQ(*c.Numbers.Ref, 777);
  ASSERT_TRUE(c.Pools["a"] && c.Pools["b"]);
  // Pool a has only a header, so the value, 2^160 - 1, comes entirely from Default_Pools.
  EXPECT_EQ(c.Pools["a"]->Weight.str(), "1461501637330902918203684832716283019655932542975");
  EXPECT_EQ(c.Pools["b"]->Weight, -1);

  struct Case {
    std::string text, want;
  } failures[] = {
      {"[Numbers]\nserial\n", "2:7: blank value not supported for type at section \"Numbers\""},
      {"[Numbers]\nserial =\n", "2:9: failed to parse \"\" as big.Int: unexpected EOF at section \"Numbers\""},
      {"[Numbers]\nserial = 12abc",
       "2:15: failed to parse \"12abc\" as big.Int: extra characters \"abc\" at section \"Numbers\""},
      {"[Numbers]\nmask = 8", "2:9: failed to parse \"8\" as big.Int: number has no digits at section \"Numbers\""},
      {"[Numbers]\nprimes = 3\nprimes = x",
       "3:11: failed to parse \"x\" as big.Int: number has no digits at section \"Numbers\""},
      {"[Numbers]\nlimit = -", "2:10: failed to parse \"-\" as big.Int: number has no digits at section \"Numbers\""},
  };
  for (const auto& f : failures) {
    cfgtest::bigConfig b;
    EXPECT_EQ(ReadStringInto(&b, f.text).Message(), f.want) << f.text;
    // A failed element is not appended and a failed new value not stored.
    EXPECT_LE(b.Numbers.Primes.size(), 1u) << f.text;
    EXPECT_FALSE(b.Numbers.Limit) << f.text;
  }
}

TEST(Unquote, Texts) {
  // An empty err marks a text that must succeed. A backslash at the very end is reported as a
  // missing end quote if a quote is open, and as an invalid escape otherwise. A line continuation
  // is accepted outside quotes and refused inside them.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"one \"two three\" four", "one two three four", ""},
      {"a\\\"b", "a\"b", ""},
      {"\"a\\n\\t\\\\\"", "a\n\t\\", ""},
      {"one \\\n   two", "one    two", ""},
      {"\"a\\\nb\"", "", "invalid escape sequence"},
      {"a\\q", "", "invalid escape sequence"},
      {"\"open", "", "missing end quote"},
      {"end\\", "", "invalid escape sequence"},
      {"\"x\\", "", "missing end quote"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = unquote(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tarnisol::gcfg
