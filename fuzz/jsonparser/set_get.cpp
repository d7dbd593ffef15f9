// Edits of valid documents: Set at a key-only path gives valid JSON from
// which Get reads the value back; Delete gives valid JSON.
#include "fuzz/jsonparser/paths.hpp"

namespace {

using namespace tarnisol::jsonparser;
using fuzzing::Require;

// Every check here goes through this one test, on the input as well as on the results, so an edit
// is only held to the standard its document already met.
bool Valid(Bytes b) { return fuzzing::IsJSON(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in = fuzzing::ReadInput(data, size, 24);
  if (!Valid(in.doc)) return 0;
  static const std::string_view kValues[] = {"1", R"("s\n")", R"({"x":[1,{}]})", "[]", "null"};
  for (const auto& p : in.paths) {
    std::vector<std::string_view> path = fuzzing::Views(p);
    std::vector<std::uint8_t> deleted = Delete(in.doc, path);
    Require(Valid(Bytes(deleted)), "Delete made invalid JSON");
    // Paths with array elements are tested with Delete alone.
    if (!fuzzing::IsKeyOnly(p)) continue;
    bool utf8 = true;
    for (const std::string& k : p) utf8 = utf8 && fuzzing::IsUTF8(k);
    if (!utf8) continue;
    for (std::string_view v : kValues) {
      SetResult s = Set(in.doc, StringToBytes(v), path);
      // Set may refuse an edit; only the ones it reports as done are checked.
      if (s.err) continue;
      Require(Valid(Bytes(s.value)), "Set made invalid JSON");
      GetResult g = Get(Bytes(s.value), path);
      Require(!g.err, "Get does not find what Set wrote");
      // Get gives a string without its quotes and with its escapes untouched: the five characters
      // "s\n" are compared as the three characters s\n.
      std::string_view want = v.front() == '"' ? v.substr(1, v.size() - 2) : v;
      Require(asText(g.value) == want, "Get reads another value than Set wrote");
    }
  }
  return 0;
}
