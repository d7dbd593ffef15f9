// Free-variable sections and custom time formats.
#include "ingest/config/sections.hpp"

#include <cfloat>
#include <cmath>

#include "ingest/config/config.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::config {

namespace {

using platform::Error;
namespace strconv = platform::strconv;

// The boolean words: 1 t true 0 f false, in any case.
platform::Result<bool> parseBoolWord(std::string_view v) {
  // Narrower than ParseBool of this namespace: "yes" and "no" are not accepted here.
  return strconv::ParseBool(platform::strings::ToLower(v));
}

// One member from the values of its variable (at least one).
Error store(const gcfg::Field& f, gcfg::Ref m, const std::vector<std::string>& vals) {
  const gcfg::TypeInfo* t = m.type;
  // Needs a non-empty list, which lookup guarantees by returning null for an empty one.
  const std::string& v = vals.front();
  switch (t->kind) {
    case gcfg::Kind::Bool: {
      auto b = parseBoolWord(v);
      if (!b) return b.error();
      t->set_bool(m.ptr, *b);
      return {};
    }
    case gcfg::Kind::Float32:
    case gcfg::Kind::Float64: {
      // Parsed as 64 bits for both kinds, so that a value too large for float32 is still seen
      // whole by the range check below.
      auto x = strconv::ParseFloat(v, 64);
      if (!x) return x.error();
      // A finite value beyond float32 does not fit; the infinities do.
      if (t->kind == gcfg::Kind::Float32 && std::fabs(*x) > FLT_MAX && std::fabs(*x) <= DBL_MAX) {
        return platform::Errorf("%f overflows %s", *x, t->name);
      }
      t->set_float(m.ptr, *x);
      return {};
    }
    case gcfg::Kind::String:
      t->set_string(m.ptr, v);
      return {};
    case gcfg::Kind::Slice:
      if (t->elem->kind == gcfg::Kind::String && t->append != nullptr) {
        // Values go after those the member already holds, so mapping twice into the same record
        // repeats them.
        for (const std::string& s : vals) t->elem->set_string(t->append(m.ptr), s);
        return {};
      }
      break;
    default:
      if (gcfg::IsSignedKind(t->kind)) {
        auto n = ParseInt64(v);
        if (!n) return n.error();
        // For 8 bits hi is 127, and -128 to 127 is accepted. A 64-bit member skips the check, as
        // ParseInt64 already yields an int64_t.
        if (t->bits < 64) {
          const int64_t hi = (int64_t{1} << (t->bits - 1)) - 1;
          if (*n > hi || *n < -hi - 1) return platform::Errorf("%d overflows %s", *n, t->name);
        }
        t->set_int(m.ptr, *n);
        return {};
      }
      if (gcfg::IsUnsignedKind(t->kind)) {
        auto n = ParseUint64(v);
        if (!n) return n.error();
        // Any bit left above the width means the value does not fit: for 8 bits, 255 >> 8 is 0 and
        // passes, 256 >> 8 is 1 and fails. The width is tested first because shifting a 64-bit
        // value by 64 is undefined.
        if (t->bits < 64 && (*n >> t->bits) != 0) return platform::Errorf("%d overflows %s", *n, t->name);
        t->set_uint(m.ptr, *n);
        return {};
      }
      break;
  }
  return platform::Errorf("Cannot store into member %v: unknown type %s", f.name, t->name);
}

// The name comes from the map key, since TimeFormat does not hold it. Validate and LoadFormats
// both build their input here and so check the same values.
timegrinder::CustomFormat customFormat(const std::string& name, const TimeFormat& tf) {
  return timegrinder::CustomFormat{
      .Name = name, .Regex = tf.Regex, .Format = tf.Format, .Extraction_Regex = tf.Extraction_Regex};
}

}  // namespace

const std::vector<std::string>* VariableConfig::lookup(std::string_view name) const {
  std::string n(name);
  // Member names cannot contain '-', so Max_Size has to be turned into Max-Size before the key is
  // made.
  for (char& c : n) {
    if (c == '_') c = '-';
  }
  const gcfg::Idx key = Idx(n);
  if (key.empty()) return nullptr;
  auto it = Vals.find(key);
  // A null or empty list counts as not set, which is what lets the getters and store call front()
  // unchecked. The pointer returned belongs to Vals and lasts only as long as that list.
  if (it == Vals.end() || !it->second || it->second->empty()) return nullptr;
  return it->second.get();
}

platform::Result<std::string> VariableConfig::GetString(std::string_view name) const {
  const auto* vals = lookup(name);
  return vals ? vals->front() : std::string();
}

platform::Result<int64_t> VariableConfig::GetInt(std::string_view name) const {
  const auto* vals = lookup(name);
  // The result for an unset variable looks the same as one set to 0; an empty GetStringSlice tells
  // the two apart. A variable that is set but does not parse is a failure, not zero.
  return vals ? ParseInt64(vals->front()) : int64_t{0};
}

platform::Result<uint64_t> VariableConfig::GetUint(std::string_view name) const {
  const auto* vals = lookup(name);
  return vals ? ParseUint64(vals->front()) : uint64_t{0};
}

platform::Result<double> VariableConfig::GetFloat(std::string_view name) const {
  const auto* vals = lookup(name);
  return vals ? strconv::ParseFloat(vals->front(), 64) : 0.0;
}

platform::Result<bool> VariableConfig::GetBool(std::string_view name) const {
  const auto* vals = lookup(name);
  return vals ? parseBoolWord(vals->front()) : false;
}

// The view does not own the strings: adding values to the variable may move the list's storage and
// leave an earlier view dangling.
std::span<std::string> VariableConfig::GetStringSlice(std::string_view name) const {
  const auto* vals = lookup(name);
  if (vals == nullptr) return {};
  // The section's own list, as the caller may change its values.
  return std::span<std::string>(const_cast<std::vector<std::string>&>(*vals));
}

Error VariableConfig::MapTo(gcfg::Ref target) const {
  // Tested before the target, so an empty section gives ErrBadMap even when the reference is empty
  // too.
  if (Vals.empty()) return ErrBadMap;
  if (target.type == nullptr || target.ptr == nullptr) return ErrInvalidImportParameter;
  if (target.type->kind != gcfg::Kind::Struct) return ErrInvalidMapValueType;
  // The walk goes over members, not variables, so a variable that no member is named after is
  // passed over without an error.
  for (const gcfg::Field& f : target.type->Fields()) {
    if (!f.exported) continue;
    const auto* vals = lookup(f.name);
    if (vals == nullptr) continue;
    if (Error err = store(f, f.In(target.ptr), *vals)) return err;
  }
  return {};
}

// Stops at the first bad format. It needs no extractor, so a configuration can be checked before
// one exists.
Error CustomTimeFormat::Validate() const {
  for (const auto& [name, tf] : *this) {
    if (!tf) continue;
    timegrinder::CustomFormat cf = customFormat(name, *tf);
    if (Error err = cf.Validate()) return err;
  }
  return {};
}

Error CustomTimeFormat::LoadFormats(timegrinder::TimeGrinder& grinder) const {
  if (empty()) return {};
  // Every processor is made, and so every format validated, before the
  // first one is added: one bad format adds none.
  std::vector<timegrinder::ProcessorPtr> procs;
  procs.reserve(size());
  for (const auto& [name, tf] : *this) {
    if (!tf) continue;
    // The error is tested before the processor is used, and returning here leaves the grinder
    // untouched, as processors are so far held only in procs.
    auto [p, err] = timegrinder::NewCustomProcessor(customFormat(name, *tf));
    if (err) return err;
    procs.push_back(std::move(p));
  }
  // A failure from here on concerns adding, such as a name already taken, and not the formats
  // themselves.
  return grinder.AddProcessors(procs);
}

}  // namespace tarnisol::config
