// EachKey and Get agree on valid documents: every path that EachKey reports
// without an error and that Get also finds has the same type and bytes from
// both. (On malformed bytes the two count brackets differently by design:
// EachKey lowers its depth at every "]".)
#include "fuzz/jsonparser/paths.hpp"

namespace {

using namespace tarnisol::jsonparser;
using fuzzing::Require;

struct Report {
  bool seen = false;
  std::string value;
  ValueType type = ValueType::NotExist;
  bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in = fuzzing::ReadInput(data, size);
  if (!fuzzing::IsJSON(in.doc)) return 0;
  std::vector<std::vector<std::string_view>> views;
  for (const auto& p : in.paths) views.push_back(fuzzing::Views(p));
  std::vector<KeyPath> paths(views.begin(), views.end());
  std::vector<Report> reports(paths.size());
  EachKey(
      in.doc,
      [&](int idx, Bytes v, ValueType t, const Error& e) {
        if (idx < 0) return;
        Report& r = reports[static_cast<std::size_t>(idx)];
        Require(!r.seen, "EachKey reported a path twice");
        r = {true, std::string(asText(v)), t, static_cast<bool>(e)};
      },
      paths);
  for (std::size_t i = 0; i < paths.size(); i++) {
    const Report& r = reports[i];
    if (!r.seen || r.failed) continue;
    GetResult g = Get(in.doc, paths[i]);
    if (g.err) continue;
    Require(g.type == r.type, "EachKey and Get disagree on the type");
    Require(asText(g.value) == r.value, "EachKey and Get disagree on the value");
  }
  return 0;
}
