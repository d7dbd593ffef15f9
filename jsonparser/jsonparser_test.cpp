// Path search and value reads: the scanners, Unescape, the classification,
// the key-path search through Get, and ArrayEach.
#include "jsonparser/jsonparser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jsonparser/scan.hpp"
#include "jsonparser/structure.hpp"

namespace tarnisol::jsonparser {
namespace {

// Pins the exact bytes, type, offset and error that the scanners, Unescape, Get and ArrayEach
// return, largely through tables whose failure messages print the offending input. The lower
// scanners are tested first, since a key-path search depends on finding string and block ends
// correctly. Results are mostly views into the input, so a document has to outlive what was read
// from it. One setting, Structure::baselineOnly(), is shared by the whole process; the test that
// switches it puts it back to false at its end.
Bytes B(std::string_view s) { return StringToBytes(s); }

TEST(ValueTypeTest, Names) {
  // The casts of 9 and -1 check that a number with no name of its own falls back to "unknown".
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "non-existent"}, {1, "string"}, {2, "number"},  {3, "object"}, {4, "array"},
      {5, "boolean"},      {6, "null"},   {7, "unknown"}, {9, "unknown"}, {-1, "unknown"},
  };
  for (auto [v, name] : cases) EXPECT_EQ(String(static_cast<ValueType>(v)), name) << v;
}

TEST(ErrorsTest, FixedTexts) {
  // The table points at the shared error objects instead of copying them. The later tables do the
  // same, which leaves nullptr free to mean that no error is expected.
  const std::pair<const Error*, std::string_view> cases[] = {
      {&KeyPathNotFoundError, "Key path not found"},
      {&UnknownValueTypeError, "Unknown value type"},
      {&MalformedJsonError, "Malformed JSON error"},
      {&MalformedStringError, "Value is string, but can't find closing '\"' symbol"},
      {&MalformedArrayError, "Value is array, but can't find closing ']' symbol"},
      {&MalformedObjectError, "Value looks like object, but can't find closing '}' symbol"},
      {&MalformedValueError, "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol"},
      {&OverflowIntegerError, "Value is number, but overflowed while parsing"},
      {&MalformedStringEscapeError, "Encountered an invalid escape sequence in a string"},
      {&NullValueError, "Value is null"},
  };
  for (auto [err, text] : cases) EXPECT_EQ(err->Message(), text);
}

TEST(ScanTest, WhiteSpaceIsExactlyFourBytes) {
  EXPECT_EQ(nextToken(B(" \t\r\nx")), 4);
  EXPECT_EQ(nextToken(B("\x0b" "x")), 0);  // vertical tab and form feed are not blank
  EXPECT_EQ(nextToken(B("\x0c" "x")), 0);
  EXPECT_EQ(nextToken(B(" \t ")), -1);
  EXPECT_EQ(lastToken(B("x \n\r\t")), 0);
  EXPECT_EQ(lastToken(B("  ")), -1);
  // A token ends at a comma or a closing bracket or brace, and the result is that byte's index.
  // With no such byte the result is the length, not -1, which is how a number at the very end of a
  // document can still be read.
  EXPECT_EQ(tokenEnd(B("12,")), 2);
  EXPECT_EQ(tokenEnd(B("12]")), 2);
  EXPECT_EQ(tokenEnd(B("12}")), 2);
  EXPECT_EQ(tokenEnd(B("12\x0c")), 3);
  EXPECT_EQ(tokenEnd(B("123")), 3);
}

// The scan starts just after the opening quote and gives the index one past the closing one, so
// abc" yields 4. The escaped flag reports a backslash met on the way, and it is set even when no
// closing quote is found.
TEST(ScanTest, StringEnd) {
  struct Case {
    std::string_view in;
    std::ptrdiff_t end;
    bool escaped;
  };
  const Case cases[] = {
      {R"(abc")", 4, false},
      {R"(a\"b")", 5, true},
      {R"(a\\")", 4, true},        // two backslashes: the quote ends the string
      {R"(\\\"x")", 6, true},      // three: the first quote is escaped
      {R"(a"b")", 2, false},
      {"abc", -1, false},
      {R"(a\")", -1, true},
      {"", -1, false},
  };
  for (const Case& c : cases) {
    StringEnd se = stringEnd(B(c.in));
    EXPECT_EQ(se.end, c.end) << c.in;
    EXPECT_EQ(se.escaped, c.escaped) << c.in;
  }
  // Backslashes are counted only within the bytes given: a view that starts
  // after a backslash does not see it.
  const std::string buf = R"(\\\")";
  // The whole buffer has three backslashes, so its quote is escaped. Cutting off the first leaves
  // two, which pair up, and the quote then closes the string at 3. A caller must therefore begin
  // at the string's true start.
  StringEnd se = stringEnd(B(std::string_view(buf).substr(1)));
  EXPECT_EQ(se.end, 3);
}

TEST(ScanTest, BlockEnd) {
  // Brackets inside strings don't count: the quoted "]" at index 8 is passed over, and the outer
  // bracket at index 10 gives the end 11.
  EXPECT_EQ(blockEnd(B(R"([1,[2],"]"] x)"), '[', ']'), 11);
  EXPECT_EQ(blockEnd(B(R"({"a":"}","b":{}}x)"), '{', '}'), 16);
  // The scan stops at the first close byte that brings the depth back to 0, so the second ] is not
  // looked at.
  EXPECT_EQ(blockEnd(B("[]]"), '[', ']'), 2);
  EXPECT_EQ(blockEnd(B("[1"), '[', ']'), -1);
  // The string never closes, so no later byte could count as a bracket and the block has no end.
  EXPECT_EQ(blockEnd(B(R"(["ab)"), '[', ']'), -1);
  // A close byte at depth 0 drives the depth negative and the count goes on.
  EXPECT_EQ(blockEnd(B("][]]"), '[', ']'), -1);
  // The depth runs -1, -2, -1, 0, -1, -2, -3, -4. It does reach 0, but on an open byte, and that
  // must not be taken for the end of a block.
  EXPECT_EQ(blockEnd(B("]][[]]]]"), '[', ']'), -1);
}

TEST(UnescapeTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;  // ignored when bad
    bool bad;
  };
  // A surrogate pair becomes one code point: D834 and DD1E give 0x10000 + (0x34 << 10) + 0x11E =
  // 0x1D11E, four bytes in UTF-8. The same sum for DC00 twice gives 0x110000, past the last code
  // point, and the replacement character is expected. A lone surrogate, or one followed by
  // something that is not a low surrogate, is an error instead.
  const Case cases[] = {
      {R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t", false},
      {R"(a\u0062c)", "abc", false},
      {R"(\u00e9\u00C9)", "\xc3\xa9\xc3\x89", false},
      {R"(\u20AC)", "\xe2\x82\xac", false},
      {R"(\u07ff\u0800)", "\xdf\xbf\xe0\xa0\x80", false},
      {R"(\uD834\uDD1E)", "\xf0\x9d\x84\x9e", false},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf", false},
      {R"(\uDC00\uDC00)", "\xef\xbf\xbd", false},  // beyond U+10FFFF
      {R"(x\uD834)", "", true},
      {R"(\uD834x)", "", true},
      {R"(\uD834\u0041)", "", true},
      {R"(\uD834\uDBFF)", "", true},
      {R"(\uDC00)", "", true},
      {R"(\u004)", "", true},
      {R"(\u00G1)", "", true},
      {R"(\x)", "", true},
      {R"(\')", "", true},
      {R"(ab\)", "", true},
  };
  for (const Case& c : cases) {
    // Both buffers are made anew for each case, so bytes left by an earlier case can't make a
    // later one pass.
    std::uint8_t scratch[64];
    std::vector<std::uint8_t> spill;
    UnescapeResult u = Unescape(B(c.in), scratch, spill);
    if (c.bad) {
      EXPECT_EQ(u.err, MalformedStringEscapeError) << c.in;
      // A failed call must hand back no partly decoded text, even where good bytes came before the
      // bad escape, as in ab\.
      EXPECT_TRUE(u.value.empty()) << c.in;
    } else {
      EXPECT_FALSE(u.err) << c.in;
      EXPECT_EQ(asText(u.value), c.out) << c.in;
    }
  }
}

TEST(UnescapeTest, WhereTheOutputGoes) {
  std::uint8_t scratch[64];
  std::vector<std::uint8_t> spill;
  // No backslash: the very same bytes.
  std::string_view plain = "plain text";
  UnescapeResult u = Unescape(B(plain), scratch, spill);
  // Comparing the addresses, not just the text, proves that nothing was copied. The result is then
  // valid only as long as the input is.
  EXPECT_EQ(static_cast<const void*>(u.value.data()), static_cast<const void*>(plain.data()));
  EXPECT_EQ(u.value.size(), plain.size());
  // Fits the scratch.
  u = Unescape(B(R"(a\nb)"), scratch, spill);
  EXPECT_EQ(u.value.data(), scratch);
  // An untouched spill vector shows that a short result costs no allocation there.
  EXPECT_TRUE(spill.empty());
  // A 100-byte input with one escape: new storage, the scratch untouched.
  std::string longer(98, 'x');
  longer += "\\n";
  // The fill byte occurs in neither the input nor the output, so a single stray write to the
  // scratch shows up in the loop below.
  std::fill(std::begin(scratch), std::end(scratch), 0xAA);
  u = Unescape(B(longer), scratch, spill);
  EXPECT_FALSE(u.err);
  EXPECT_EQ(u.value.data(), spill.data());
  // The two bytes of \n become one, so 100 bytes of input give 99 of output, with the newline last
  // at index 98.
  EXPECT_EQ(u.value.size(), 99u);
  EXPECT_EQ(u.value[98], '\n');
  for (std::uint8_t b : scratch) ASSERT_EQ(b, 0xAA);
}

// On success the offset is one past the value, including a string's closing quote, while the view
// leaves the quotes out. When a value is found but is malformed, the offset is where it starts and
// the type may still be known. When there is no value to look at, the type is NotExist and the
// offset -1.
struct GetCase {
  std::string_view doc;
  std::vector<std::string_view> path;
  std::string_view value;
  ValueType type;
  std::ptrdiff_t offset;
  const Error* err;
};

void CheckGet(const GetCase& c) {
  GetResult r = Get(B(c.doc), c.path);
  // The rows share the same assertions, so the message must carry both the document and the path
  // to tell which row failed.
  std::string where = std::string(c.doc) + " @";
  for (auto k : c.path) where += " " + std::string(k);
  EXPECT_EQ(asText(r.value), c.value) << where;
  EXPECT_EQ(r.type, c.type) << where;
  EXPECT_EQ(r.offset, c.offset) << where;
  if (c.err) {
    EXPECT_EQ(r.err, *c.err) << where << ": " << r.err.Message();
  } else {
    EXPECT_FALSE(r.err) << where << ": " << r.err.Message();
  }
}

TEST(GetTest, Table) {
  using VT = ValueType;
  const Error* nf = &KeyPathNotFoundError;
  // Offsets count from the start of the whole document, even after entering an array: in
  // {"a":[10,"s",30]} the element "s" fills bytes 9 to 11, so [1] reports 12. Number is a loose
  // class, which is why "-" and "1.2.3" succeed here; refusing them is left to ParseInt and
  // ParseFloat.
  const GetCase cases[] = {
      // Escapes stay in a string's view.
      {R"({"a":"x\ny"})", {"a"}, R"(x\ny)", VT::String, 11, nullptr},
      // A key is found only at its own depth.
      {R"({"a":{"k":{"b":1}},"b":2})", {"a", "b"}, "", VT::NotExist, -1, nf},
      // Objects under keys that did not match are skipped.
      {R"({"x":{"a":1},"a":2})", {"a"}, "2", VT::Number, 18, nullptr},
      // The first of duplicate keys wins.
      {R"({"a":1,"a":2})", {"a"}, "1", VT::Number, 6, nullptr},
      {R"({"a":[10,"s",30]})", {"a", "[1]"}, "s", VT::String, 12, nullptr},
      {R"({"a":[10,"s",30]})", {"a", "[0]"}, "10", VT::Number, 8, nullptr},
      {R"({"a":[10,"s",30]})", {"a", "[3]"}, "", VT::NotExist, -1, nf},
      {R"({"a":[10,"s",30]})", {"a", "[x]"}, "", VT::NotExist, -1, nf},
      {R"({"a":[10,"s",30]})", {"a", "["}, "", VT::NotExist, -1, nf},
      {R"({"a":[10,"s",30]})", {"a", "[-1]"}, "", VT::NotExist, -1, nf},
      {R"({"a":[10,"s",30]})", {"a", "[+2]"}, "30", VT::Number, 15, nullptr},
      {R"({"a":[10,"s",30]})", {"a", "[99999999999999999999]"}, "", VT::NotExist, -1, nf},
      {R"([{"b":true}])", {"[0]", "b"}, "true", VT::Boolean, 10, nullptr},
      {R"([{"b":true}])", {"b"}, "", VT::NotExist, -1, nf},
      {R"([[1,[2,3]]])", {"[0]", "[1]", "[1]"}, "3", VT::Number, 8, nullptr},
      {R"( [ 1 , "s" ] )", {"[1]"}, "s", VT::String, 10, nullptr},
      {R"({"a":[{"x":1},{"b":[0,{"c":"v"}]}]})", {"a", "[1]", "b", "[1]", "c"}, "v", VT::String, 30, nullptr},
      // At an object an element beginning with "[" is a key.
      {R"({"[0]":5})", {"[0]"}, "5", VT::Number, 8, nullptr},
      // Document keys are unescaped, path elements compared as written.
      {R"({"a\u0062":1})", {"ab"}, "1", VT::Number, 12, nullptr},
      {R"({"a\u0062":1})", {R"(a\u0062)"}, "", VT::NotExist, -1, nf},
      {R"({"a\"b":{"c":[true]}})", {"a\"b", "c", "[0]"}, "true", VT::Boolean, 18, nullptr},
      // Classification.
      {"nul", {}, "", VT::Unknown, 0, &UnknownValueTypeError},
      {"truex", {}, "", VT::Unknown, 0, &UnknownValueTypeError},
      {R"({"a": tru})", {"a"}, "", VT::Unknown, 6, &UnknownValueTypeError},
      {"-", {}, "-", VT::Number, 1, nullptr},
      {"1.2.3", {}, "1.2.3", VT::Number, 5, nullptr},
      {"false ", {}, "false", VT::Boolean, 5, nullptr},
      {"null]", {}, "null", VT::Null, 4, nullptr},
      {"\x0c" "7", {}, "", VT::Unknown, 0, &UnknownValueTypeError},
      {"  7", {}, "7", VT::Number, 3, nullptr},
      {"   ", {}, "", VT::NotExist, -1, &MalformedJsonError},
      {"", {}, "", VT::NotExist, -1, &MalformedJsonError},
      {R"({"a":  })", {"a"}, "", VT::Unknown, 7, &UnknownValueTypeError},
      {R"({"a":)", {"a"}, "", VT::NotExist, -1, &MalformedJsonError},
      // A value running to the end of the document is accepted.
      {R"({"a":12)", {"a"}, "12", VT::Number, 7, nullptr},
      {R"({"a":"x)", {"a"}, "", VT::String, 5, &MalformedStringError},
      {R"({"a":[1,2})", {"a"}, "", VT::Array, 5, &MalformedArrayError},
      {R"({"a":{"b":1)", {"a"}, "", VT::Object, 5, &MalformedObjectError},
      {R"({"a":{"b":1}})", {"a"}, R"({"b":1})", VT::Object, 12, nullptr},
      // Failures of the search are a missing path.
      {R"("a":1)", {"a"}, "", VT::NotExist, -1, nf},
      {R"({"a":1:2})", {"b"}, "", VT::NotExist, -1, nf},
      {R"({"a)", {"a"}, "", VT::NotExist, -1, nf},
      {R"({"a\q":1})", {"a"}, "", VT::NotExist, -1, nf},
  };
  for (const GetCase& c : cases) CheckGet(c);
}

// Only the value of the key just matched is entered for an index element; a
// later sibling array is not.
TEST(GetTest, IndexElementsEnterOnlyTheMatchedKeysArray) {
  using VT = ValueType;
  const Error* nf = &KeyPathNotFoundError;
  // In the first row "a" holds 1, so [0] has nothing to enter; a search that ran on to the next
  // bracket would wrongly return the 5 under "q". The last three rows are the counterpart, where
  // the index must work whichever side the other array is on, or with no key at all.
  const GetCase cases[] = {
      {R"({"a":1,"q":[5]})", {"a", "[0]"}, "", VT::NotExist, -1, nf},
      {R"({"a":{"b":1,"c":[7]}})", {"a", "b", "[0]"}, "", VT::NotExist, -1, nf},
      {R"({"a":"s","q":[[5]]})", {"a", "[0]", "[0]"}, "", VT::NotExist, -1, nf},
      {R"({"q":[5],"a":[6]})", {"a", "[0]"}, "6", VT::Number, 15, nullptr},
      {R"({"a":[6],"q":[5]})", {"a", "[0]"}, "6", VT::Number, 7, nullptr},
      {"[5]", {"[0]"}, "5", VT::Number, 2, nullptr},
  };
  for (const GetCase& c : cases) CheckGet(c);
}

TEST(GetTest, LongEscapedKeys) {
  // Keys longer than the 64-byte scratch unescape into their own storage.
  std::string key(70, 'k');
  // The escaped key is 76 bytes as written and 71 once decoded, both over 64. The leading "x"
  // makes the search step past a key that doesn't match first.
  std::string doc = R"({"x":0,")" + key + R"(\u0041":{"b":3}})";
  std::string want = key + "A";
  GetResult r = Get(B(doc), {want, "b"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(asText(r.value), "3");
}

// The escapes of a 64-byte block against a walk over its bytes, on random
// blocks thick with backslashes.
TEST(ScanTest, EscapedBytesOfABlock) {
  // The fixed seed makes a failing round come back the same on the next run.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20000; round++) {
    // Combining random words with AND thins the bits: about one byte in four is a backslash on odd
    // rounds, one in eight on even ones. That mixes lone backslashes with runs of them.
    const std::uint64_t backslashes = rng() & rng() & (round % 2 ? ~std::uint64_t{0} : rng());
    // This stands for a backslash at the end of the block before, which escapes byte 0 of this
    // one.
    const bool in = rng() % 2;
    std::uint64_t want = 0;
    bool escaping = in, wantAfter = false;
    for (int k = 0; k < 64; k++) {
      // An escaped byte is used up even if it is a backslash, so it can't start an escape of its
      // own. With backslashes at bits 0 to 2 and nothing carried in, bytes 1 and 3 are escaped;
      // after masking out the backslashes only bit 3 is compared.
      if (escaping) {
        want |= std::uint64_t{1} << k;
        escaping = false;
      } else if ((backslashes >> k) & 1) {
        escaping = true;
      }
    }
    wantAfter = escaping;
    bool after = false;
    // Only bytes other than backslashes matter (a quote that is escaped).
    ASSERT_EQ(Structure::escapedBytes(backslashes, in, after) & ~backslashes, want & ~backslashes)
        << std::hex << backslashes << " " << in;
    // The carry is true when bit 63 is a backslash that is not itself escaped. If it were wrong,
    // the first byte of the next block would be misjudged.
    ASSERT_EQ(after, wantAfter) << std::hex << backslashes << " " << in;
  }
}

// Documents longer than the 64-byte blocks the scan classifies at once, with
// escapes at and across block ends, read with each classification.
TEST(GetTest, LongDocumentsWithEveryClassification) {
  std::string doc = "{";
  for (int i = 0; i < 40; i++) {
    doc += "\"k" + std::to_string(i) + "\":";
    if (i % 3 == 0) {
      // The run of x grows with i, which moves the escapes and the closing quote to different
      // places within the 64-byte blocks.
      doc += R"("v\\\")" + std::string(static_cast<std::size_t>(i), 'x') + R"(\"")";
    } else {
      // These values hold brackets and an escaped backslash inside strings, so a scan that loses
      // track of the quotes would miscount the depth and miss the later keys.
      doc += i % 3 == 1 ? R"({"in":[1,{"z":"}]"}]})" : R"(["[","\\"])";
    }
    doc += ",";
  }
  doc += "\"last\":{\"ok\":true}}";
  for (bool baseline : {false, true}) {
    // The setting is returned by reference and assigned through. The same expectations run under
    // both values, so the two ways of classifying must agree.
    Structure::baselineOnly() = baseline;
    GetResult r = Get(B(doc), {"last", "ok"});
    EXPECT_EQ(asText(r.value), "true") << baseline;
    EXPECT_EQ(asText(Get(B(doc), {"k36"}).value), R"(v\\\")" + std::string(36, 'x') + R"(\")") << baseline;
    EXPECT_EQ(asText(Get(B(doc), {"k34", "in", "[1]", "z"}).value), "}]") << baseline;
    EXPECT_EQ(Get(B(doc), {"k38", "[1]"}).type, ValueType::String) << baseline;
    // The outer brace closes at the last byte, so the end equals the document's size only if the
    // depth stayed right across all the blocks.
    EXPECT_EQ(blockEnd(B(doc), '{', '}'), static_cast<std::ptrdiff_t>(doc.size())) << baseline;
  }
  // This line has to be reached or later tests would run with the setting changed. The checks in
  // the loop are EXPECT and not ASSERT, which would return from the test early.
  Structure::baselineOnly() = false;
}

TEST(GetTest, ViewCoversExactlyTheValue) {
  std::string_view doc = R"({"a":"xy","b":[1,2],"c":3})";
  GetResult r = Get(B(doc), {"b"});
  ASSERT_FALSE(r.err);
  // The array starts at byte 14 of the document, and the view must point at that very byte rather
  // than at a copy.
  EXPECT_EQ(reinterpret_cast<const char*>(r.value.data()), doc.data() + 14);
  EXPECT_EQ(r.value.size(), 5u);
}

// The text is an owned copy, and the defaulted comparison lets a whole vector be checked at once
// for count, order and contents.
struct Element {
  std::string value;
  ValueType type;
  std::ptrdiff_t offset;
  bool operator==(const Element&) const = default;
};

// The final offset differs from Get's: on success it is the index of the closing bracket, not one
// past it, so "[]" gives 1. On failure within the array it is where reading stopped, and the
// elements before that point have already been delivered, as in "[1 2]". With no array to be found
// it is -1.
struct ArrayCase {
  std::string_view doc;
  std::vector<std::string_view> path;
  std::vector<Element> elements;
  std::ptrdiff_t offset;
  const Error* err;
};

TEST(ArrayEachTest, Table) {
  using VT = ValueType;
  const ArrayCase cases[] = {
      {"[]", {}, {}, 1, nullptr},
      {" [ ] ", {}, {}, 3, nullptr},
      {"[1,]", {}, {{"1", VT::Number, 1}}, 3, &UnknownValueTypeError},
      {"[1 2]", {}, {{"1", VT::Number, 1}}, 3, &MalformedArrayError},
      {"[1", {}, {{"1", VT::Number, 1}}, 2, &MalformedArrayError},
      {"[1 ", {}, {{"1", VT::Number, 1}}, 2, &MalformedArrayError},
      {"[1,", {}, {{"1", VT::Number, 1}}, 3, &MalformedJsonError},
      {"[", {}, {}, 1, &MalformedJsonError},
      {"", {}, {}, -1, &MalformedJsonError},
      {"  ", {}, {}, -1, &MalformedJsonError},
      {R"(["ab",1])", {}, {{"ab", VT::String, 3}, {"1", VT::Number, 6}}, 7, nullptr},
      {R"([ {"a":1} , [2] ,null])", {}, {{R"({"a":1})", VT::Object, 2}, {"[2]", VT::Array, 12}, {"null", VT::Null, 17}}, 21, nullptr},
      {R"({"a":[1,2]})", {"a"}, {{"1", VT::Number, 6}, {"2", VT::Number, 8}}, 9, nullptr},
      {R"({"a": 1})", {"a"}, {}, 6, &MalformedArrayError},
      {R"({"a":)", {"a"}, {}, 5, &MalformedJsonError},
      {R"({"a":[]})", {"b"}, {}, -1, &KeyPathNotFoundError},
  };
  for (const ArrayCase& c : cases) {
    std::vector<Element> got;
    OffsetResult r = ArrayEach(
        B(c.doc),
        [&](Bytes v, ValueType t, std::ptrdiff_t off, const Error& e) {
          // Errors are expected in the returned result; the callback should see an empty one with
          // the elements it is given.
          EXPECT_FALSE(e);
          got.push_back({std::string(asText(v)), t, off});
        },
        c.path);
    EXPECT_EQ(got, c.elements) << c.doc;
    EXPECT_EQ(r.offset, c.offset) << c.doc;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << c.doc << ": " << r.err.Message();
    } else {
      EXPECT_FALSE(r.err) << c.doc << ": " << r.err.Message();
    }
  }
}

}  // namespace
}  // namespace tarnisol::jsonparser
