// The word-at-a-time scans against the same rules written out one byte at a
// time (reference.hpp), on any bytes: string ends and block ends at every
// quote and bracket, the key search for every path, and EachKey's calls and
// result; with the widest and with the baseline classification in turn.
#include "fuzz/jsonparser/paths.hpp"
#include "fuzz/jsonparser/reference.hpp"
#include "jsonparser/structure.hpp"

namespace {

using namespace tarnisol::jsonparser;
using fuzzing::Require;

struct Call {
  int path;
  const std::uint8_t* data;
  std::size_t size;
  ValueType type;
  Error err;
  bool operator==(const Call& o) const {
    return path == o.path && data == o.data && size == o.size && type == o.type && err == o.err;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every other input runs the baseline classification instead of the
  // widest one the machine has.
  static bool baseline = false;
  baseline = !baseline;
  Structure::baselineOnly() = baseline;
  fuzzing::Input in = fuzzing::ReadInput(data, size);
  const Bytes doc = in.doc;
  for (std::size_t i = 0; i < doc.size(); i++) {
    const std::uint8_t c = doc[i];
    if (c == '"') {
      StringEnd a = stringEnd(doc.subspan(i + 1)), b = reference::stringEnd(doc.subspan(i + 1));
      Require(a.end == b.end && (a.end == -1 || a.escaped == b.escaped), "stringEnd");
    } else if (c == '{' || c == '[') {
      const std::uint8_t close = c == '{' ? '}' : ']';
      Require(blockEnd(doc.subspan(i), c, close) == reference::blockEnd(doc.subspan(i), c, close), "blockEnd");
    }
  }
  std::vector<std::vector<std::string_view>> views;
  for (const auto& p : in.paths) views.push_back(fuzzing::Views(p));
  for (const auto& path : views) {
    Require(searchKeys(doc, path) == reference::searchKeys(doc, path), "searchKeys");
  }
  std::vector<KeyPath> paths(views.begin(), views.end());
  std::vector<Call> fast, slow;
  std::ptrdiff_t a = EachKey(
      doc, [&](int k, Bytes v, ValueType t, const Error& e) { fast.push_back({k, v.data(), v.size(), t, e}); }, paths);
  std::ptrdiff_t b = reference::EachKey(
      doc, [&](int k, Bytes v, ValueType t, const Error& e) { slow.push_back({k, v.data(), v.size(), t, e}); }, paths);
  Require(a == b, "EachKey result");
  Require(fast == slow, "EachKey calls");
  return 0;
}
