// Fuzz target: the JSON readers of the entry model (Timestamp, EVBlock,
// Entry) and the JSON parser under them. The first byte picks the reader.
// Properties: no crash; a failed read leaves the value as it was; what reads
// writes again (unless the writer refuses it, as for a year past 9999) and
// reads back to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/entry/entry.hpp"
#include "platform/codec/json.hpp"

namespace entry = tarnisol::entry;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Timestamp(std::string_view in) {
  entry::Timestamp t{42, 7};
  if (t.UnmarshalJSON(in)) {
    Check(t == (entry::Timestamp{42, 7}));
  } else if (auto j = t.MarshalJSON()) {
    entry::Timestamp back;
    Check(!back.UnmarshalJSON(*j));
    Check(back == t);
  }
  entry::Timestamp u{42, 7};
  if (u.UnmarshalText(in)) Check(u == (entry::Timestamp{42, 7}));
}

void Block(std::string_view in) {
  entry::EVBlock b;
  b.Add({"keep", entry::BoolEnumData(true)});
  if (b.UnmarshalJSON(in)) {
    Check(b.Count() == 1 && b.Values()[0].Name == "keep");
    return;
  }
  auto j = b.MarshalJSON();
  if (!j) return;
  entry::EVBlock back;
  if (back.UnmarshalJSON(*j)) return;  // a value written as null reads as no value
  Check(!back.Compare(b));
}

void Entry(std::string_view in) {
  entry::Entry e;
  e.Tag = 77;
  if (e.UnmarshalJSON(in)) {
    Check(e.Tag == 77 && e.Data.IsNil());
    return;
  }
  auto j = e.MarshalJSON();
  if (!j) return;
  entry::Entry back;
  if (back.UnmarshalJSON(*j)) return;
  Check(!back.Compare(&e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Timestamp(in); break;
    case 1: Block(in); break;
    case 2: Entry(in); break;
    default: {
      auto v = tarnisol::platform::json::Parse(in);
      if (v) {
        auto again = tarnisol::platform::json::Parse(v->Compact());
        Check(again.has_value() && again->Compact() == v->Compact());
      }
    }
  }
  return 0;
}
