// Every operation on arbitrary bytes: views lie inside the document, offsets
// do not pass its end, Delete never grows it and Set grows it by no more than
// the value and the keys it writes.
#include "fuzz/jsonparser/paths.hpp"

namespace {

using namespace tarnisol::jsonparser;
using fuzzing::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in = fuzzing::ReadInput(data, size);
  const Bytes doc = in.doc;
  const auto n = static_cast<std::ptrdiff_t>(doc.size());
  auto inside = [&](Bytes v) {
    return v.empty() || (v.data() >= doc.data() && v.data() + v.size() <= doc.data() + doc.size());
  };
  static const Bytes kValue = StringToBytes(R"({"v":1})");

  std::vector<std::vector<std::string_view>> views;
  for (const auto& p : in.paths) views.push_back(fuzzing::Views(p));
  views.emplace_back();  // the empty path
  for (const auto& path : views) {
    GetResult g = Get(doc, path);
    Require(g.offset <= n, "Get offset past the end");
    Require(inside(g.value), "Get view outside the document");
    if (!g.err) Require(g.offset >= 0 && g.value.data() + g.value.size() <= doc.data() + g.offset, "Get value past its end offset");

    OffsetResult a = ArrayEach(
        doc,
        [&](Bytes v, ValueType, std::ptrdiff_t off, const Error&) {
          Require(inside(v), "ArrayEach view outside the document");
          Require(off >= 0 && off <= n, "ArrayEach element offset");
        },
        path);
    Require(a.offset <= n, "ArrayEach offset past the end");

    Error oe = ObjectEach(
        doc,
        [&](Bytes, Bytes v, ValueType, std::ptrdiff_t off) {
          Require(inside(v), "ObjectEach view outside the document");
          Require(off >= 0 && off <= n, "ObjectEach offset");
          return Error();
        },
        path);
    (void)oe;

    Parsed<std::string_view> u = GetUnsafeString(doc, path);
    Require(inside(StringToBytes(u.value)), "GetUnsafeString outside the document");
    (void)GetString(doc, path);
    (void)GetInt(doc, path);
    (void)GetFloat(doc, path);
    (void)GetBoolean(doc, path);

    Require(Delete(doc, path).size() <= doc.size(), "Delete grew the document");
    std::vector<std::uint8_t> owned(doc.begin(), doc.end());
    Delete(owned, path);
    Require(owned.size() <= doc.size(), "Delete grew the owned document");

    SetResult s = Set(doc, kValue, path);
    if (!s.err) {
      std::size_t keys = 0;
      for (std::string_view k : path) keys += 6 * k.size() + 5;
      Require(s.value.size() <= doc.size() + kValue.size() + keys + 2, "Set wrote more than it inserts");
    }
  }

  std::vector<KeyPath> paths(views.begin(), views.end());
  std::ptrdiff_t r = EachKey(
      doc,
      [&](int idx, Bytes v, ValueType, const Error& e) {
        Require(idx >= -1 && idx < static_cast<int>(paths.size()), "EachKey path index");
        Require(idx >= 0 || (v.empty() && e == MalformedJsonError), "EachKey failure report");
        Require(inside(v), "EachKey view outside the document");
      },
      paths);
  Require(r >= -1 && r < n, "EachKey result past the end");
  return 0;
}
