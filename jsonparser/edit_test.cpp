// Edits, the byte helpers and the fuzz entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {
namespace {

// Runs tables of small documents through Set and Delete and compares the resulting bytes exactly,
// white space included. Each table row goes through both forms of an edit, the one returning new
// storage and the one changing a caller's vector, so the two are held to the same result. Further
// tests compare data pointers to show when a vector keeps its buffer, and call the helpers of
// scan.hpp directly for their offsets. B only views its text, which must outlive the call, while S
// and V copy.
Bytes B(std::string_view s) { return StringToBytes(s); }
std::string S(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<std::uint8_t> V(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

struct SetCase {
  std::string_view doc;
  std::string_view value;
  std::vector<std::string_view> path;
  std::string_view want;  // when err is none
  // Null marks a row that must succeed. Otherwise it points to the fixed error expected, and want
  // is not read.
  const Error* err;
};

// New members go in just before the closing brace and the white space around them stays: " { } "
// becomes " { "b":2} ". Only the missing part of a path is built, so a, b, k on {"a":{"x":1}}
// keeps x and adds "b":{"k":3} beside it.
TEST(SetTest, Table) {
  const Error* nf = &KeyPathNotFoundError;
  const SetCase cases[] = {
      {R"({"a":1})", "2", {"b"}, R"({"a":1,"b":2})", nullptr},
      {"{}", "2", {"b"}, R"({"b":2})", nullptr},
      {" { } ", "2", {"b"}, R"( { "b":2} )", nullptr},
      {"{\"a\":1}  ", "2", {"b"}, "{\"a\":1,\"b\":2}  ", nullptr},
      {R"({"a":{"x":1}})", "3", {"a", "b", "k"}, R"({"a":{"x":1,"b":{"k":3}}})", nullptr},
      {R"({"a":5})", "1", {"a", "b"}, R"({"a":{"b":1}})", nullptr},
      {R"({"a":{}})", "1", {"a", "b"}, R"({"a":{"b":1}})", nullptr},
      {R"({"a":"s"})", "1", {"a", "b"}, R"({"a":{"b":1}})", nullptr},
      {R"({"a":[1]})", "9", {"a", "[3]"}, R"({"a":[9]})", nullptr},
      {R"({"a":[{"x":1}]})", "9", {"a", "[3]", "y"}, R"({"a":[{"x":1},{"y":9}]})", nullptr},
      {R"({"a":[{"x":1}]})", "9", {"a", "[3]"}, R"({"a":[{"x":1},9]})", nullptr},
      {R"({"a":[{"x":1}]})", "9", {"a", "y"}, R"({"a":{"y":9}})", nullptr},
      {R"({"a":1})", "5", {"b", "[0]", "c"}, R"({"a":1,"b":[{"c":5}]})", nullptr},
      {R"({"a":{}})", "9", {"a", "[0]"}, R"({"a":[9]})", nullptr},
      // Replacing: a string goes with its quotes.
      {R"({"a":"x"})", R"("z")", {"a"}, R"({"a":"z"})", nullptr},
      {R"({"a":[1,2],"b":0})", "{}", {"a"}, R"({"a":{},"b":0})", nullptr},
      {R"({"a":[1,{"b":2}]})", "true", {"a", "[1]", "b"}, R"({"a":[1,{"b":true}]})", nullptr},
      // Nothing to insert into.
      {"[1]", "2", {"b"}, "", nf},
      {"", "2", {"b"}, "", nf},
      {"  ", "2", {"b"}, "", nf},
      {R"({"a":1})", "2", {}, "", nf},
      // An index element has no key to be added to an object under.
      {R"({"a":1})", "9", {"[0]"}, "", nf},
      {"{}", "9", {"[0]"}, "", nf},
      {R"({"a":{"x":1}})", "9", {"a", "[0]"}, "", nf},
      // Errors of reading the existing value pass through.
      {R"({"a":tru})", "1", {"a"}, "", &UnknownValueTypeError},
      {R"({"a":"x)", "1", {"a"}, "", &MalformedStringError},
      // New keys are written escaped.
      {"{}", "1", {"q\"x"}, R"({"q\"x":1})", nullptr},
      {"{}", "1", {"a\\b"}, R"({"a\\b":1})", nullptr},
      {"{}", "1", {"l\nf\x01"}, R"({"l\u000af\u0001":1})", nullptr},
      {R"({"a":{}})", "1", {"a", "\"", ""}, R"({"a":{"\"":{"":1}}})", nullptr},
  };
  for (const SetCase& c : cases) {
    SetResult r = Set(B(c.doc), B(c.value), c.path);
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << c.doc << ": " << r.err.Message();
      // A failed edit must not hand out partly written bytes.
      EXPECT_TRUE(r.value.empty()) << c.doc;
    } else {
      EXPECT_FALSE(r.err) << c.doc << ": " << r.err.Message();
      EXPECT_EQ(S(r.value), c.want) << c.doc;
    }
    // The owned form edits the same way, or leaves the document as it was.
    std::vector<std::uint8_t> doc = V(c.doc);
    Error err = Set(doc, B(c.value), c.path);
    // A default-built Error is the no-error value, so one comparison serves both kinds of row.
    EXPECT_EQ(err, c.err ? *c.err : Error()) << c.doc;
    EXPECT_EQ(S(doc), c.err ? c.doc : c.want) << c.doc;
  }
}

// Set escapes a key when writing and Get unescapes it when comparing, so the same plain text must
// work for both. The last key holds a real backslash followed by u0062. It has to come back as
// those characters and not turn into the letter b.
TEST(SetTest, EscapedKeysReadBack) {
  for (std::string_view key : {"plain", "q\"uote", "back\\slash", "ctl\x01\x1f", "\n", "", "a\\u0062"}) {
    SetResult r = Set(B(R"({"x":1})"), B("[7]"), {key});
    // Ends the test on failure, since the read below needs the document that Set built.
    ASSERT_FALSE(r.err) << key;
    // The value read is a view into r.value, so r has to live until the last check of this round.
    GetResult g = Get(Bytes(r.value), {key});
    EXPECT_FALSE(g.err) << key;
    EXPECT_EQ(asText(g.value), "[7]") << key;
  }
}

TEST(SetTest, InsertsInPlaceWhenTheCapacityAllows) {
  std::vector<std::uint8_t> doc = V(R"({"a":1})");
  // The document has 7 bytes and the insertion ,"b":2 adds 6. The 13 bytes fit the 20 reserved, so
  // no reallocation is due.
  doc.reserve(20);
  // Taken after reserve, which may itself move the buffer.
  const std::uint8_t* storage = doc.data();
  ASSERT_FALSE(Set(doc, B("2"), {"b"}));
  EXPECT_EQ(doc.data(), storage);
  EXPECT_EQ(S(doc), R"({"a":1,"b":2})");

  // A replacing prefix in place, shorter than what it replaces.
  doc = V(R"({"a":"a long string value","z":0})");
  // The assignment above can bring in another buffer, so the capacity is reserved and the pointer
  // read afresh.
  doc.reserve(64);
  storage = doc.data();
  // The old string takes 21 bytes with its quotes and {"b":1} takes 7, so the tail starting at the
  // comma has to move 14 bytes left inside the same buffer.
  ASSERT_FALSE(Set(doc, B("1"), {"a", "b"}));
  EXPECT_EQ(doc.data(), storage);
  EXPECT_EQ(S(doc), R"({"a":{"b":1},"z":0})");

  // A read-only view is never written.
  std::string text = R"({"a":1})";
  // The spare capacity leaves room behind the text, yet the form taking a view must still put its
  // result elsewhere.
  text.reserve(64);
  SetResult r = Set(B(text), B("2"), {"b"});
  EXPECT_EQ(text, R"({"a":1})");
  EXPECT_EQ(S(r.value), R"({"a":1,"b":2})");
}

// Both functions get the same arguments, and the size that calcAllocateSpace predicts must equal
// the bytes createInsertComponent writes. A change to the escaping or the brackets in one
// therefore has to be made in the other.
TEST(InsertComponentTest, LengthMatchesWhatIsWritten) {
  struct Case {
    std::vector<std::string_view> keys;
    // With comma a separator leads the output, and with object a leading key is wrapped in braces.
    // A leading index element without comma gives [V] for either value of object. With comma the
    // brackets go too, since the element joins an existing array, and [3] gives ,V.
    bool comma, object;
    std::string_view want;
  };
  const Case cases[] = {
      {{"b"}, true, false, R"(,"b":V)"},
      {{"b"}, false, false, R"("b":V)"},
      {{"b", "k"}, false, true, R"({"b":{"k":V}})"},
      {{"[0]"}, false, false, "[V]"},
      {{"[0]"}, false, true, "[V]"},
      {{"[3]", "y"}, true, false, R"(,{"y":V})"},
      {{"[3]"}, true, false, ",V"},
      {{"a", "[1]", "b", "[2]"}, false, true, R"({"a":[{"b":[V]}]})"},
      {{"q\"\n"}, true, false, R"(,"q\"\u000a":V)"},
      {{"", ""}, false, true, R"({"":{"":V}})"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out = createInsertComponent(c.keys, B("V"), c.comma, c.object);
    EXPECT_EQ(S(out), c.want);
    EXPECT_EQ(calcAllocateSpace(c.keys, B("V"), c.comma, c.object), c.want.size());
  }
}

// There is no error field because Delete reports none: a path that is not found shows as want
// equal to doc.
struct DeleteCase {
  std::string_view doc;
  std::vector<std::string_view> path;
  std::string_view want;
};

// One comma goes with the value: the one after it if another element follows, else the one before
// it. From [1,2,3], removing [1] gives [1,3] and removing [2] gives [1,2]. White space before the
// closing bracket stays, as in [1 ].
TEST(DeleteTest, Table) {
  const DeleteCase cases[] = {
      {R"({"a":1,"b":2})", {"a"}, R"({"b":2})"},
      {R"({"a":1,"b":2})", {"b"}, R"({"a":1})"},
      {R"({"a": 1, "b": 2})", {"b"}, R"({"a": 1})"},
      {R"({"a":1 ,"b":2})", {"a"}, R"({"b":2})"},
      {R"({"a":1,"b":2 })", {"b"}, R"({"a":1 })"},
      {R"({"a":1})", {"a"}, "{}"},
      // White space other than one space before the comma.
      {"{\"a\":1\n ,\"b\":2}", {"a"}, R"({"b":2})"},
      {"[1\t,2]", {"[0]"}, "[2]"},
      {"{\"a\":1,\n\"b\":2\n,\"c\":3}", {"b"}, R"({"a":1,"c":3})"},
      {"[1,2,3]", {"[1]"}, "[1,3]"},
      {"[1,2,3]", {"[2]"}, "[1,2]"},
      {"[1]", {"[0]"}, "[]"},
      {"[1 ,2]", {"[0]"}, "[2]"},
      {"[1,2 ]", {"[1]"}, "[1 ]"},
      {R"({"a":["x","y"]})", {"a", "[0]"}, R"({"a":["y"]})"},
      {R"({"a":{"b":1,"k":2}})", {"a", "b"}, R"({"a":{"k":2}})"},
      {R"({"a":{"b":1},"b":2})", {"b"}, R"({"a":{"b":1}})"},
      {R"({"a\u0062":1,"c":2})", {"ab"}, R"({"c":2})"},
      // At an object an element beginning with "[" is a key: the member goes.
      {R"({"[0]":5,"b":1})", {"[0]"}, R"({"b":1})"},
      {R"({"a":{"[x":[1,2]}})", {"a", "[x"}, R"({"a":{}})"},
      {R"({"a":{"[1]":[1,2]}})", {"a", "[1]", "[0]"}, R"({"a":{"[1]":[2]}})"},
      // Nothing found: the document unchanged.
      {R"({"a":1})", {"x"}, R"({"a":1})"},
      {R"({"a":1})", {"a", "b"}, R"({"a":1})"},
      {"[1]", {"[1]"}, "[1]"},
      {"", {"a"}, ""},
      {R"({"a":tru})", {"a"}, R"({"a":tru})"},
      // Members before a string or bracket that never closes can go; none
      // after it is a member.
      {R"({"k":1,"a":[[[)", {"k"}, R"({"a":[[[)"},
      {R"({"a":[[[,"k":1})", {"k"}, R"({"a":[[[,"k":1})"},
      // The key found first and the value the search found belong to
      // different members: nothing is removed.
      {R"({"z":"a""b":1,\"d":3,"b":2})", {"b"}, R"({"z":"a""b":1,\"d":3,"b":2})"},
      {R"({"ab":1,"a\\u0062":2})", {R"(a\u0062)"}, R"({"ab":1,"a\\u0062":2})"},
      // An empty path empties the document.
      {R"({"a":1})", {}, ""},
  };
  for (const DeleteCase& c : cases) {
    std::vector<std::uint8_t> out = Delete(B(c.doc), c.path);
    EXPECT_EQ(S(out), c.want) << c.doc;
    EXPECT_LE(out.size(), c.doc.size());
    std::vector<std::uint8_t> doc = V(c.doc);
    Delete(doc, c.path);
    EXPECT_EQ(S(doc), c.want) << c.doc;
  }
}

// Pointer equality shows that a path that is not found causes no reallocation, and that an empty
// path clears the content but keeps the buffer.
TEST(DeleteTest, OwnedFormKeepsItsStorageWhenNothingIsRemoved) {
  std::vector<std::uint8_t> doc = V(R"({"a":1})");
  const std::uint8_t* storage = doc.data();
  Delete(doc, {"x"});
  EXPECT_EQ(doc.data(), storage);
  Delete(doc, {});
  EXPECT_TRUE(doc.empty());
  EXPECT_EQ(doc.data(), storage);
}

TEST(ScanTest, BackwardScansAndKeyStarts) {
  EXPECT_EQ(findTokenStart(B("[1,2"), ','), 2);
  // Going back from the end, the brace at index 2 is met before the comma at index 1 and ends the
  // search with 0, the same result as when nothing is found.
  EXPECT_EQ(findTokenStart(B("1,{2"), ','), 0);
  EXPECT_EQ(findTokenStart(B("12"), ','), 0);
  EXPECT_EQ(tokenStart(B("a,b c")), 1);  // a space does not stop it
  EXPECT_EQ(tokenStart(B("x\ty")), 1);
  EXPECT_EQ(tokenStart(B("{ab")), 0);
  EXPECT_EQ(tokenStart(B("ab")), 0);
  // The b at index 6 lies in a nested object and is passed over. The result is the opening quote
  // of the top-level member.
  EXPECT_EQ(findKeyStart(B(R"({"a":{"b":1},"b":2})"), "b").offset, 13);
  // The "b" at index 5 is a value, with no colon after it, so the key at index 9 is the match.
  EXPECT_EQ(findKeyStart(B(R"({"x":"b","b":2})"), "b").offset, 9);
  EXPECT_EQ(findKeyStart(B(R"({"a\u0062":1})"), "ab").offset, 1);
  // The key searched for is unescaped as well, so this text finds the member ab.
  EXPECT_EQ(findKeyStart(B(R"({"ab":1})"), R"(a\u0062)").offset, 1);
  EXPECT_EQ(findKeyStart(B(R"({"a":1})"), "b").err, KeyPathNotFoundError);
  EXPECT_EQ(findKeyStart(B("  "), "b").err, KeyPathNotFoundError);
}

// A string or nested block that never closes holds everything after it, so
// no key after it is a member of the object searched; keys before it are.
TEST(ScanTest, KeyStartSearchEndsAtWhatNeverCloses) {
  const struct {
    std::string_view doc, key;
    // An offset of -1 also selects the expected error below: not found for -1, none for any other
    // offset.
    std::ptrdiff_t want;
  } cases[] = {
      {R"({"a":[ "k":1)", "k", -1},
      {R"({"a":{ "k":1)", "k", -1},
      {R"({"a":{"x":[}, "k":1})", "k", 14},  // the bracket goes with the object that closes
      {R"({"a":""k":1)", "k", -1},
      {R"({"""""k":1)", "k", -1},
      {"[[[[[[[[", "k", -1},
      {R"({"k":1,"a":[[[)", "k", 1},
      {R"({"a":[1],"k":[[)", "k", 9},
      {R"({"a":"x","k":"\)", "k", 9},
  };
  for (const auto& c : cases) {
    OffsetResult got = findKeyStart(B(c.doc), c.key);
    EXPECT_EQ(got.offset, c.want) << c.doc;
    EXPECT_EQ(got.err, c.want == -1 ? KeyPathNotFoundError : Error()) << c.doc;
  }
}

TEST(WriteToBufferTest, CopiesWhatFits) {
  std::uint8_t buf[3] = {0, 0, 0};
  // The return value is the length of the text, not the bytes copied, so a result above the
  // buffer's size tells the caller that the text was cut.
  EXPECT_EQ(WriteToBuffer(buf, "abcde"), 5u);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  std::uint8_t big[8] = {};
  EXPECT_EQ(WriteToBuffer(big, "ab"), 2u);
  EXPECT_EQ(std::string(big, big + 2), "ab");
}

TEST(FuzzEntryTest, Results) {
  // A want of 1 means success only for entries that look at an outcome. FuzzEachKey, FuzzDelete,
  // FuzzObjectEach and FuzzTokenStart return 1 for any input, which is why "not an object" still
  // expects 1.
  struct Case {
    int (*entry)(Bytes);
    std::string_view in;
    int want;
  };
  const Case cases[] = {
      {FuzzParseString, "abc", 1},
      {FuzzParseString, "", 0},
      {FuzzParseString, R"(a\x)", 0},
      {FuzzEachKey, R"({"name":1,"nested":{"a":2},"arr":[0,{"b":3}],"a\n":{"b\n":4}})", 1},
      {FuzzDelete, R"({"test":1})", 1},
      {FuzzSet, "{}", 1},
      {FuzzSet, "[]", 0},
      {FuzzObjectEach, "not an object", 1},
      {FuzzParseFloat, "1.5e3", 1},
      {FuzzParseFloat, "1e400", 0},
      {FuzzParseInt, "-12", 1},
      {FuzzParseInt, "1.5", 0},
      {FuzzParseBool, "true", 1},
      {FuzzParseBool, "yes", 0},
      {FuzzTokenStart, "a,b", 1},
      {FuzzGetString, R"({"test":"x"})", 1},
      {FuzzGetString, R"({"test":1})", 0},
      {FuzzGetFloat, R"({"test":2.5})", 1},
      {FuzzGetFloat, R"({"other":2.5})", 0},
      {FuzzGetInt, R"({"test":7})", 1},
      {FuzzGetInt, R"({"test":null})", 0},
      {FuzzGetBoolean, R"({"test":false})", 1},
      {FuzzGetBoolean, R"({"test":"false"})", 0},
      {FuzzGetUnsafeString, R"({"test":[1]})", 1},
      {FuzzGetUnsafeString, "{}", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry(B(c.in)), c.want) << c.in;
  // FuzzSet returns only a flag, so the same path and value are passed to Set here to check the
  // bytes.
  EXPECT_EQ(S(Set(B("{}"), B(R"("new value")"), {"test"}).value), R"({"test":"new value"})");
}

}  // namespace
}  // namespace tarnisol::jsonparser
