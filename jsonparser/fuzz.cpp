// The fuzz entry points: each drives one operation with one input and its
// fixed paths, returning 1 or 0.
#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {

namespace {

// Feeds one input to a parser, read or edit, drops the value it yields and reports only a flag.
// The key paths are constants, so the input bytes are all that varies between runs. Where an
// outcome is ignored, the entry returns 1 for any input.
constexpr std::string_view kTest[] = {"test"};

constexpr std::string_view kName[] = {"name"};
constexpr std::string_view kOrder[] = {"order"};
constexpr std::string_view kNestedA[] = {"nested", "a"};
constexpr std::string_view kNestedB[] = {"nested", "b"};
constexpr std::string_view kNested2A[] = {"nested2", "a"};
constexpr std::string_view kNested3B[] = {"nested", "nested3", "b"};
constexpr std::string_view kArr1B[] = {"arr", "[1]", "b"};
constexpr std::string_view kArrInt3[] = {"arrInt", "[3]"};
constexpr std::string_view kArrInt5[] = {"arrInt", "[5]"};
constexpr std::string_view kNested[] = {"nested"};
constexpr std::string_view kArrOpen[] = {"arr", "["};
constexpr std::string_view kLines[] = {"a\n", "b\n"};

// A KeyPath only views its texts, so the arrays above must have static storage. The set mixes
// plain and nested keys, array indexes, an element that starts with a bracket but is no index, and
// keys holding a line feed.
constexpr KeyPath kEachKeyPaths[] = {
    kName, kOrder, kNestedA, kNestedB, kNested2A, kNested3B, kArr1B, kArrInt3, kArrInt5, kNested, kArrOpen, kLines,
};

}  // namespace

int FuzzParseString(Bytes data) {
  Parsed<std::string> r = ParseString(data);
  // An empty result counts as 0 even when no error is set.
  return !r.err && !r.value.empty() ? 1 : 0;
}

int FuzzEachKey(Bytes data) {
  // The callback does nothing, since the scan itself is what is exercised.
  EachKey(data, [](int, Bytes, ValueType, const Error&) {}, kEachKeyPaths);
  return 1;
}

int FuzzDelete(Bytes data) {
  Delete(data, kTest);
  return 1;
}

int FuzzSet(Bytes data) {
  return Set(data, StringToBytes("\"new value\""), kTest).err ? 0 : 1;
}

int FuzzObjectEach(Bytes data) {
  ObjectEach(data, [](Bytes, Bytes, ValueType, std::ptrdiff_t) { return Error(); });
  return 1;
}

int FuzzParseFloat(Bytes data) { return ParseFloat(data).err ? 0 : 1; }
int FuzzParseInt(Bytes data) { return ParseInt(data).err ? 0 : 1; }
int FuzzParseBool(Bytes data) { return ParseBoolean(data).err ? 0 : 1; }

int FuzzTokenStart(Bytes data) {
  tokenStart(data);
  return 1;
}

int FuzzGetString(Bytes data) { return GetString(data, kTest).err ? 0 : 1; }
int FuzzGetFloat(Bytes data) { return GetFloat(data, kTest).err ? 0 : 1; }
int FuzzGetInt(Bytes data) { return GetInt(data, kTest).err ? 0 : 1; }
int FuzzGetBoolean(Bytes data) { return GetBoolean(data, kTest).err ? 0 : 1; }
int FuzzGetUnsafeString(Bytes data) { return GetUnsafeString(data, kTest).err ? 0 : 1; }

}  // namespace tarnisol::jsonparser
