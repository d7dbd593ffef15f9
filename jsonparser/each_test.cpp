// Multi-path reads and object iteration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {
namespace {

// Checks EachKey and ObjectEach by recording what their callbacks receive and comparing it, order
// included, with expected lists. Call and Member hold copies of what one callback got, and
// RunEachKey turns plain string lists into paths. The tables cover ordinary and broken documents;
// separate tests cover inputs larger than the fixed stack room, a callback that returns an error,
// and a long escaped key.
Bytes B(std::string_view s) { return StringToBytes(s); }

struct Call {
  int path;
  std::string value;
  ValueType type;
  const Error* err;  // nullptr for none
  // Errors compare by address, which works because Fixed returns the same objects that the
  // expected rows point to.
  bool operator==(const Call& o) const {
    return path == o.path && value == o.value && type == o.type && err == o.err;
  }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.path << ", " << c.value << ", " << String(c.type) << ", "
            << (c.err ? c.err->Message() : "none") << ")";
}

// Maps an error to the address of the constant it equals, and no error to null. An error that
// equals none of the listed ones comes back as MalformedValueError.
const Error* Fixed(const Error& e) {
  for (const Error* f : {&KeyPathNotFoundError, &UnknownValueTypeError, &MalformedJsonError, &MalformedStringError,
                         &MalformedArrayError, &MalformedObjectError, &MalformedValueError}) {
    if (e == *f) return f;
  }
  return e ? &MalformedValueError : nullptr;
}

// Appends to calls without clearing it, so a caller that runs it twice with one vector must empty
// it in between.
std::ptrdiff_t RunEachKey(std::string_view doc, const std::vector<std::vector<std::string_view>>& raw,
                   std::vector<Call>& calls) {
  std::vector<KeyPath> paths(raw.begin(), raw.end());
  return EachKey(
      B(doc),
      [&](int idx, Bytes v, ValueType t, const Error& e) { calls.push_back({idx, std::string(asText(v)), t, Fixed(e)}); },
      paths);
}

TEST(EachKeyTest, Table) {
  using VT = ValueType;
  struct Case {
    std::string_view doc;
    std::vector<std::vector<std::string_view>> paths;
    std::vector<Call> calls;
    std::ptrdiff_t result;
  };
  // In {"arr":[1,"s"]} the "[" at offset 7 resolves the path, so the result is 7. In {"a":1,"a":2}
  // the colon at offset 4 ends the read, and the second "a" is not reached.
  const Case cases[] = {
      {R"({"a":1,"b":{"k":2}})", {{"a"}, {"b", "k"}}, {{0, "1", VT::Number, nullptr}, {1, "2", VT::Number, nullptr}}, 15},
      {R"({"a":{"x":1}})", {{"x"}}, {}, -1},
      {R"({"a":1,"a":2})", {{"a"}}, {{0, "1", VT::Number, nullptr}}, 4},
      {R"({"arr":[{"b":1},{"b":2}]})", {{"arr", "[1]", "b"}}, {{0, "2", VT::Number, nullptr}}, 7},
      {R"({"arr":[1,"s"]})", {{"arr", "[1]"}}, {{0, "s", VT::String, nullptr}}, 7},
      // Resolved though the inner search fails.
      {R"({"arr":[{"b":1}]})", {{"arr", "[0]", "zz"}}, {}, 7},
      {R"({"arr":[1,2]})", {{"arr", "[5]"}}, {}, -1},
      {R"({"arr":[1,2]})", {{"arr", "[x]"}}, {}, -1},
      {R"({"arr":[1,2]})", {{"arr", "["}}, {}, -1},
      // A key outside any object, an array at a negative depth.
      {R"("a":1)", {{"a"}}, {{-1, "", VT::Unknown, &MalformedJsonError}}, -1},
      {R"(}[1])", {{"[0]"}}, {{-1, "", VT::Unknown, &MalformedJsonError}}, -1},
      // Deeper than the longest path: the key takes part in nothing.
      {R"({"a":{"b":{"c":1}},"z":2})", {{"z"}}, {{0, "2", VT::Number, nullptr}}, 22},
      // The "]" after a walked array lowers the depth again.
      {R"({"arr":[1,2],"b":3})", {{"arr", "[0]"}, {"b"}}, {{0, "1", VT::Number, nullptr}, {1, "3", VT::Number, nullptr}}, 16},
      {R"([1,{"a":[7,8]}])", {{"[1]", "a", "[1]"}}, {{0, "8", VT::Number, nullptr}}, 0},
      // Errors of reading a value go to the callback and the scan goes on.
      {R"({"a":tru,"b":1})", {{"a"}, {"b"}}, {{0, "", VT::Unknown, &UnknownValueTypeError}, {1, "1", VT::Number, nullptr}}, 12},
      // Escaped keys at several depths.
      {R"({"\u0061":{"\u0062":{"c\u0021":1}}})", {{"a", "b", "c!"}}, {{0, "1", VT::Number, nullptr}}, 30},
      // Index elements enter only under the exact chain of keys.
      {R"({"a":1,"q":[5]})", {{"a", "[0]"}}, {}, -1},
      {R"({"a":{"b":1,"c":[7]}})", {{"a", "b", "[0]"}}, {}, -1},
      // Current keys start empty.
      {R"({{"y":1}})", {{"x", "y"}}, {}, -1},
      {R"({{"y":1}})", {{"", "y"}}, {{0, "1", VT::Number, nullptr}}, 5},
      // No paths: the whole document is walked.
      {R"({"a":[1,{"b":2}],"c":{"d":3}})", {}, {}, -1},
      // Unterminated string, a string with nothing after it, a bad key escape.
      {R"({"a":1,"b)", {{"a"}, {"b"}}, {{0, "1", VT::Number, nullptr}}, -1},
      {R"({"a":1,"b")", {{"a"}, {"b"}}, {{0, "1", VT::Number, nullptr}}, -1},
      {R"({"a":1,"b\q":2})", {{"a"}, {"b"}}, {{0, "1", VT::Number, nullptr}}, -1},
  };
  for (const Case& c : cases) {
    std::vector<Call> calls;
    std::ptrdiff_t r = RunEachKey(c.doc, c.paths, calls);
    // Calls come in the order of the document, whatever the order of the paths.
    EXPECT_EQ(calls, c.calls) << c.doc;
    EXPECT_EQ(r, c.result) << c.doc;
  }
}

TEST(EachKeyTest, BeyondTheStackRoom) {
  // 200 paths.
  std::string doc = "{";
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++) {
    keys.push_back("k" + std::to_string(i));
    if (i) doc += ",";
    doc += "\"" + keys.back() + "\":" + std::to_string(i);
  }
  doc += "}";
  std::vector<std::vector<std::string_view>> raw;
  // The paths run from k199 down to k0 while the document runs upward, so call i must carry path
  // index 199 - i. An index counted in document order would fail.
  for (int i = 199; i >= 0; i--) raw.push_back({keys[static_cast<std::size_t>(i)]});
  std::vector<Call> calls;
  std::ptrdiff_t r = RunEachKey(doc, raw, calls);
  // A wrong count stops the test here, because the loop below indexes 200 calls.
  ASSERT_EQ(calls.size(), 200u);
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(calls[static_cast<std::size_t>(i)].path, 199 - i);
    EXPECT_EQ(calls[static_cast<std::size_t>(i)].value, std::to_string(i));
  }
  // The document's last key resolves the last open path, so the result is the last colon in the
  // text.
  EXPECT_EQ(r, static_cast<std::ptrdiff_t>(doc.rfind(':')));

  // A path of 130 elements, matched at depth 130, with escaped keys on the way.
  std::string deep;
  std::vector<std::string_view> path;
  for (int d = 0; d < 130; d++) {
    deep += d % 2 ? R"({"k":)" : R"({"\u006b":)";
    path.push_back("k");
  }
  deep += "42" + std::string(130, '}');
  calls.clear();
  RunEachKey(deep, {path}, calls);
  EXPECT_EQ(calls, (std::vector<Call>{{0, "42", ValueType::Number, nullptr}}));
}

struct Member {
  std::string key;
  std::string value;
  ValueType type;
  // The position just after the value in the document.
  std::ptrdiff_t offset;
  bool operator==(const Member&) const = default;
};

TEST(ObjectEachTest, Table) {
  using VT = ValueType;
  // The members are those reported before the walk ends, so a failing document can have some:
  // {"a":1 x} reports a, then fails at the x.
  struct Case {
    std::string_view doc;
    std::vector<std::string_view> path;
    std::vector<Member> members;
    const Error* err;
  };
  // With path "x" in {"x":{"k":1},"y":2}, the value 1 ends at offset 11 of the whole document, not
  // at 6 within the inner object.
  const Case cases[] = {
      {R"({"a":"xy","b":[1]})", {}, {{"a", "xy", VT::String, 9}, {"b", "[1]", VT::Array, 17}}, nullptr},
      {" { } ", {}, {}, nullptr},
      {R"({"a":1,})", {}, {{"a", "1", VT::Number, 6}}, nullptr},
      {R"({ "a" : 1 , "b" : null })", {}, {{"a", "1", VT::Number, 9}, {"b", "null", VT::Null, 22}}, nullptr},
      {"{a:1}", {}, {}, &MalformedObjectError},
      {R"({"a" 1})", {}, {}, &MalformedJsonError},
      {R"({"a":})", {}, {}, &UnknownValueTypeError},
      {R"({"a":1)", {}, {{"a", "1", VT::Number, 6}}, &MalformedObjectError},
      {R"({"a":1 x})", {}, {{"a", "1", VT::Number, 6}}, &MalformedObjectError},
      {R"({"a":1,  )", {}, {{"a", "1", VT::Number, 6}}, &MalformedObjectError},
      {R"({"a\u0062":1})", {}, {{"ab", "1", VT::Number, 12}}, nullptr},
      {R"({"a\q":1})", {}, {}, &MalformedStringEscapeError},
      {R"({"a)", {}, {}, &MalformedJsonError},
      {"{", {}, {}, &MalformedJsonError},
      {"[1]", {}, {}, &MalformedObjectError},
      {"", {}, {}, &MalformedObjectError},
      {R"({"x":{"k":1},"y":2})", {"x"}, {{"k", "1", VT::Number, 11}}, nullptr},
      {R"({"x":{"k":1}})", {"y"}, {}, &KeyPathNotFoundError},
  };
  for (const Case& c : cases) {
    std::vector<Member> got;
    Error err = ObjectEach(
        B(c.doc),
        [&](Bytes k, Bytes v, ValueType t, std::ptrdiff_t off) {
          got.push_back({std::string(asText(k)), std::string(asText(v)), t, off});
          return Error();
        },
        c.path);
    EXPECT_EQ(got, c.members) << c.doc;
    if (c.err) {
      EXPECT_EQ(err, *c.err) << c.doc << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.doc << ": " << err.Message();
    }
  }
}

// The error comes back on the first member, so "b" must not be reported and the caller must
// receive that same error.
TEST(ObjectEachTest, CallbackErrorStopsTheWalk) {
  const Error stop = platform::NewError("stop");
  int calls = 0;
  Error err = ObjectEach(B(R"({"a":1,"b":2})"), [&](Bytes, Bytes, ValueType, std::ptrdiff_t) {
    calls++;
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 1);
}

TEST(ObjectEachTest, LongEscapedKeyStaysValidForTheCall) {
  std::string key(90, 'q');
  // The raw string puts a backslash and an n into the document, while the expected key ends in one
  // newline byte: 92 bytes are read as 91.
  std::string doc = R"({")" + key + R"(\n":1,"b":2})";
  std::vector<std::string> keys;
  Error err = ObjectEach(B(doc), [&](Bytes k, Bytes, ValueType, std::ptrdiff_t) {
    // Copied inside the callback, since the storage of an unescaped key does not outlast it.
    keys.emplace_back(asText(k));
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(keys, (std::vector<std::string>{key + "\n", "b"}));
}

}  // namespace
}  // namespace tarnisol::jsonparser
