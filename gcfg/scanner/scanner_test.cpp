/*
 * Checks the scanner and its error list by comparing readable text. A helper runs a whole input
 * through a fresh scanner and turns tokens and errors into strings with line and column, which a
 * table of cases states in full. Two smaller tests cover what the table can't show: refused setup
 * calls, counting without a handler, and how errors are worded, sorted and thinned out.
 */
#include "gcfg/scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnisol::gcfg::scanner {
namespace {

using token::Token;

// Gives the line end a word of its own, so that expected lists stay readable; the other tokens use
// their usual text, such as "[" or "IDENT".
std::string tokName(Token t) {
  switch (t) {
    case Token::EOL: return "EOL";
    default: return std::string(token::String(t));
  }
}

struct Scan {
  std::vector<std::string> tokens;  // "line:col KIND lit"
  std::vector<std::string> errors;  // "line:col: message"
};

Scan scanAll(std::string_view src, unsigned mode = 0, std::string_view ident = "default") {
  Scan out;
  auto fs = token::NewFileSet();
  // The file is registered with the exact size of the source, since Init refuses any other.
  auto* file = *fs->AddFile("", fs->Base(), static_cast<int64_t>(src.size()));
  Scanner s;
  // The handler writes to `out` by reference, which works because the scanner does not outlive
  // this function.
  EXPECT_FALSE(s.Init(file, src, [&](const token::Position& p, const std::string& m) {
    out.errors.push_back(p.String() + ": " + m);
  }, mode));
  // Must follow Init, which sets the default rule again.
  EXPECT_FALSE(s.IdentMode(ident));
  // The limit ends the test should the scanner fail to reach the end of the input; the missing EOF
  // entry then fails the comparison. A case may have at most 100 tokens.
  for (int i = 0; i < 100; i++) {
    auto r = s.Scan();
    EXPECT_FALSE(r.err);
    std::string t = fs->PositionOf(r.pos).String() + " " + tokName(r.tok);
    // An empty literal adds nothing, not even a blank, so an empty value reads "1:4 STRING".
    if (!r.lit.empty()) t += " " + r.lit;
    out.tokens.push_back(t);
    if (r.tok == Token::EOF_) break;
  }
  // Each reported error must reach both the counter and the handler.
  EXPECT_EQ(s.ErrorCount(), static_cast<int>(out.errors.size()));
  return out;
}

using V = std::vector<std::string>;

// Columns in the expected texts count bytes from 1, so a two-byte letter moves the next token by
// two: in the case with other scripts, a name of six characters fills columns 1 to 9 and the next
// name starts at 11. After an error the lists also show where scanning resumes, such as the name
// qb left over from a bad escape.
TEST(Scanner, TokensAndErrors) {
  struct Case {
    // A source holding NUL needs a std::string built with an explicit length, as a plain literal
    // would end at the NUL. The matching token text has 13 bytes: 12 for "1:1 ILLEGAL " and the
    // NUL.
    std::string name, src;
    V tokens, errors;
    // Cases that leave out the last two members run without comment tokens and with the default
    // letter rule.
    unsigned mode = 0;
    std::string ident = "default";
  } cases[] = {
      {"subsection with escaped quote", "[a \"x\\\"y\"]",
       {"1:1 [", "1:2 IDENT a", "1:4 STRING \"x\\\"y\"", "1:10 ]", "1:11 EOF"}, {}},
      {"subsection with \\n", "[a \"x\\ny\"]",
       {"1:1 [", "1:2 IDENT a", "1:4 STRING \"x\\ny\"", "1:10 ]", "1:11 EOF"}, {"1:7: unknown escape sequence"}},
      {"subsection with \\t", "[a \"x\\t\"]", {"1:1 [", "1:2 IDENT a", "1:4 STRING \"x\\t\"", "1:9 ]", "1:10 EOF"},
       {"1:7: unknown escape sequence"}},
      {"subsection not terminated", "[a \"xy\n", {"1:1 [", "1:2 IDENT a", "1:4 STRING \"xy", "1:7 EOL", "1:8 EOF"},
       {"1:4: string not terminated"}},
      {"semicolon inside quotes, comment after", "x = \"a;b\" ; c",
       {"1:1 IDENT x", "1:3 =", "1:5 STRING \"a;b\"", "1:14 EOF"}, {}},
      {"hash ends the value", "x = a b   # c\n", {"1:1 IDENT x", "1:3 =", "1:5 STRING a b", "1:14 EOL", "1:15 EOF"}, {}},
      {"trailing blanks dropped", "x = abc   \n", {"1:1 IDENT x", "1:3 =", "1:5 STRING abc", "1:11 EOL", "1:12 EOF"}, {}},
      {"blanks inside quotes kept", "x = \"abc   \"", {"1:1 IDENT x", "1:3 =", "1:5 STRING \"abc   \"", "1:13 EOF"}, {}},
      {"continuation keeps blanks on both sides", "x = one \\\n   two",
       {"1:1 IDENT x", "1:3 =", "1:5 STRING one \\\n   two", "2:7 EOF"}, {}},
      {"continuation with CR LF", "x = a\\\r\nb", {"1:1 IDENT x", "1:3 =", "1:5 STRING a\\\nb", "2:2 EOF"}, {}},
      {"escaped quote outside quotes", "x = a\\\"b", {"1:1 IDENT x", "1:3 =", "1:5 STRING a\\\"b", "1:9 EOF"}, {}},
      {"unquoted backslash", "x = a\\b", {"1:1 IDENT x", "1:3 =", "1:5 STRING a", "1:7 IDENT b", "1:8 EOF"},
       {"1:5: unquoted '\\' must be followed by new line or double quote"}},
      {"empty value", "x =\n", {"1:1 IDENT x", "1:3 =", "1:4 STRING", "1:4 EOL", "1:5 EOF"}, {}},
      {"blank value", "x\n", {"1:1 IDENT x", "1:2 EOL", "1:3 EOF"}, {}},
      {"ordinary value loses CRs", "x = a\r\ny = \"b\rc\" \r\n",
       {"1:1 IDENT x", "1:3 =", "1:5 STRING a", "1:7 EOL", "2:1 IDENT y", "2:3 =", "2:5 STRING \"bc\"", "2:12 EOL",
        "2:13 EOF"},
       {}},
      {"raw value keeps line breaks and CRs", "x = `a\r\nb`\r\n",
       {"1:1 IDENT x", "1:3 =", "1:5 STRING \"a\r\nb\"", "2:4 EOL", "2:5 EOF"}, {}},
      {"raw value escapes backslash and quote", "x = `a\\\"b`", {"1:1 IDENT x", "1:3 =", "1:5 STRING \"a\\\\\\\"b\"", "1:11 EOF"}, {}},
      {"raw value not terminated", "x = `abc", {"1:1 IDENT x", "1:3 =", "1:5 STRING", "1:9 EOF"},
       {"1:5: raw string not terminated"}},
      {"quoted value not terminated", "x = \"abc\ny", {"1:1 IDENT x", "1:3 =", "1:5 STRING \"abc", "1:9 EOL", "2:1 IDENT y", "2:2 EOF"},
       {"1:5: string not terminated"}},
      {"unknown escape in value", "x = \"a\\qb\"", {"1:1 IDENT x", "1:3 =", "1:5 STRING \"a", "1:8 IDENT qb", "1:10 STRING \"", "1:11 EOF"},
       {"1:8: unknown escape sequence", "1:10: string not terminated"}},
      {"\\n and \\t in a quoted value", "x = \"a\\tb\\nc\"", {"1:1 IDENT x", "1:3 =", "1:5 STRING \"a\\tb\\nc\"", "1:14 EOF"}, {}},
      {"underscore in default mode", "log_level = 1",
       {"1:1 IDENT log", "1:4 ILLEGAL _", "1:5 IDENT level", "1:11 =", "1:13 STRING 1", "1:14 EOF"},
       {"1:4: illegal character U+005F '_'"}},
      {"underscore in regex mode", "log_level = 1", {"1:1 IDENT log_level", "1:11 =", "1:13 STRING 1", "1:14 EOF"}, {}, 0,
       "regex"},
      {"underscore may begin a name in regex mode", "_x", {"1:1 IDENT _x", "1:3 EOF"}, {}, 0, "regex"},
      {"letters and digits of other scripts", "gr\xC3\xB6\xC3\x9F" "e\xD9\xA3 \xC2\xAA" "b",
       {"1:1 IDENT gr\xC3\xB6\xC3\x9F" "e\xD9\xA3", "1:11 IDENT \xC2\xAA" "b", "1:14 EOF"}, {}},
      {"a name cannot begin with a digit or dash", "2nd -x",
       {"1:1 ILLEGAL 2", "1:2 IDENT nd", "1:5 ILLEGAL -", "1:6 IDENT x", "1:7 EOF"},
       {"1:1: illegal character U+0032 '2'", "1:5: illegal character U+002D '-'"}},
      {"two-byte letter before an error", "\xC3\xB6_", {"1:1 IDENT \xC3\xB6", "1:3 ILLEGAL _", "1:4 EOF"},
       {"1:3: illegal character U+005F '_'"}},
      {"NUL where a token starts", std::string("\0", 1), {std::string("1:1 ILLEGAL \0", 13), "1:2 EOF"},
       {"1:1: illegal character NUL", "1:1: illegal character U+0000"}},
      {"invalid UTF-8 where a token starts", "\xff", {"1:1 ILLEGAL \xEF\xBF\xBD", "1:2 EOF"},
       {"1:1: illegal UTF-8 encoding", "1:1: illegal character U+FFFD '\xEF\xBF\xBD'"}},
      {"byte-order mark", "\xEF\xBB\xBF[a]", {"1:1 ILLEGAL \xEF\xBB\xBF", "1:4 [", "1:5 IDENT a", "1:6 ]", "1:7 EOF"},
       {"1:1: illegal character U+FEFF"}},
      {"comments as tokens", "# c\n[s] ; d", {"1:1 COMMENT # c", "1:4 EOL", "2:1 [", "2:2 IDENT s", "2:3 ]", "2:5 COMMENT ; d", "2:8 EOF"},
       {}, ScanComments},
      {"comments skipped", "# c\n[s] ; d", {"1:4 EOL", "2:1 [", "2:2 IDENT s", "2:3 ]", "2:8 EOF"}, {}},
      {"end of input after a final line feed stays on the last line", "a = 1\n",
       {"1:1 IDENT a", "1:3 =", "1:5 STRING 1", "1:6 EOL", "1:7 EOF"}, {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    auto got = scanAll(c.src, c.mode, c.ident);
    // Tokens and errors are compared apart, so the order of an error relative to the tokens around
    // it is not checked.
    EXPECT_EQ(got.tokens, c.tokens);
    EXPECT_EQ(got.errors, c.errors);
  }
}

TEST(Scanner, InitAndIdentMode) {
  auto fs = token::NewFileSet();
  auto* file = *fs->AddFile("", fs->Base(), 3);
  Scanner s;
  // Two bytes against a file of three: the call is refused, and the same scanner can then be set
  // up properly.
  EXPECT_EQ(s.Init(file, "ab", nullptr, 0).Message(), "file size (3) does not match src len (2)");
  ASSERT_FALSE(s.Init(file, "a_b", nullptr, 0));
  // Mode names are matched with their case. The refused call leaves the default rule in force,
  // which is why the '_' below is illegal.
  EXPECT_EQ(s.IdentMode("Regex").Message(), "invalid ident (Regex) provided");
  // Errors are counted without a handler.
  EXPECT_EQ(s.Scan().lit, "a");
  EXPECT_EQ(s.Scan().tok, Token::ILLEGAL);
  // The count covers the '_' alone, as the name before it caused no error.
  EXPECT_EQ(s.ErrorCount(), 1);
}

TEST(ErrorList, TextsSortingAndMultiples) {
  ErrorList l;
  EXPECT_EQ(l.Message(), "no errors");
  EXPECT_FALSE(l.Err());
  // The position's members are file name, byte offset, line and column, so this one prints as
  // "2:3".
  l.Add({"", 7, 2, 3}, "second");
  EXPECT_EQ(l.Message(), "2:3: second");
  l.Add({"", 0, 1, 1}, "first");
  l.Add({"", 5, 2, 1}, "same line");
  // Neither a file name nor a valid line, so its message has no prefix.
  l.Add({"", 0, 0, 0}, "no position");
  // The list is still in the order of adding: the first text is the one added first, not the one
  // earliest in the file.
  EXPECT_EQ(l.Message(), "2:3: second (and 3 more errors)");
  EXPECT_EQ(l.Err().Message(), l.Message());
  // Index 1 has offset 0 and index 0 has offset 7.
  EXPECT_TRUE(l.Less(1, 0));
  l.RemoveMultiples();
  ASSERT_EQ(l.Len(), 3u);
  EXPECT_EQ(l.Items()[0]->Message(), "1:1: first");  // equal offsets keep their order
  EXPECT_EQ(l.Items()[1]->Message(), "no position");
  EXPECT_EQ(l.Items()[2]->Message(), "2:1: same line");
  // With a file name but no line, the prefix is the name alone.
  Error named{{"f.conf", 0, 0, 0}, "m"};
  EXPECT_EQ(named.Message(), "f.conf: m");
}

}  // namespace
}  // namespace tarnisol::gcfg::scanner
