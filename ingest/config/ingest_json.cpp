// The JSON form of the shared ingester options.
#include <array>

#include "ingest/config/ingest.hpp"
#include "platform/codec/json.hpp"

namespace tarnisol::config {

namespace {

namespace json = platform::json;

// Never written: the secret, where it comes from, and the switch that only
// Verify reads.
constexpr std::array<std::string_view, 3> kHidden = {"Ingest_Secret", "Ingest_Secret_File",
                                                     "Verify_Remote_Certificates"};
// Written even when empty.
constexpr std::array<std::string_view, 4> kAlways = {"Disable_Self_Ingest", "Disable_Multithreading",
                                                     "Timestamp_Max_Past_Delta", "Timestamp_Max_Future_Delta"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Dispatches on the reflected kind and calls itself for slice elements, so {"x", "y:1"} becomes an
// array of two strings.
void putValue(json::Writer& w, gcfg::CRef v) {
  const gcfg::TypeInfo* t = v.type;
  switch (t->kind) {
    case gcfg::Kind::Bool:
      w.Bool(t->get_bool(v.ptr));
      return;
    case gcfg::Kind::String:
      w.String(t->get_string(v.ptr));
      return;
    case gcfg::Kind::Slice: {
      // The type's len and index take a mutable pointer; the cast only satisfies them, and the
      // record is merely read here.
      void* p = const_cast<void*>(v.ptr);
      const std::size_t n = t->len(p);
      if (n == 0) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (std::size_t i = 0; i < n; i++) putValue(w, gcfg::CRef{t->elem, t->index(p, i)});
      w.EndArray();
      return;
    }
    default:
      if (gcfg::IsSignedKind(t->kind)) {
        w.Int(t->get_int(v.ptr));
      } else if (gcfg::IsUnsignedKind(t->kind)) {
        w.Uint(t->get_uint(v.ptr));
      } else {
        // The failure stays in the writer and comes to light when MarshalJSON asks for Err at the
        // end.
        w.Fail(platform::Errorf("json: unsupported type: %s", t->name));
      }
  }
}

// The members of a record, those of embedded records in their place.
void putMembers(json::Writer& w, gcfg::CRef rec) {
  for (const gcfg::Field& f : rec.type->Fields()) {
    const gcfg::CRef v = f.In(rec.ptr);
    // An embedded record opens no object and writes no key of its own, which puts
    // Enable_Compression at the top level.
    if (f.embedded) {
      putMembers(w, v);
      continue;
    }
    // The hidden names are tested before the value is looked at, so a secret that is set is still
    // left out.
    if (!f.exported || listed(kHidden, f.name)) continue;
    // A Cache_Depth of 0 is dropped while -3 is written; kAlways exempts its names from this test.
    if (!listed(kAlways, f.name) && f.type->is_zero(v.ptr)) continue;
    w.Key(f.name);
    putValue(w, v);
  }
}

}  // namespace

platform::Result<std::string> IngestConfig::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  w.BeginObject();
  putMembers(w, gcfg::CRefOf(*this));
  w.EndObject();
  // One check after the whole walk is enough; on failure the partly built text is discarded.
  if (w.Err()) return platform::Fail(w.Err());
  return out;
}

}  // namespace tarnisol::config
