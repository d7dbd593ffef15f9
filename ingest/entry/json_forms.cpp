/*
 * Writes entries, their enumerated values and their blocks as JSON appended to a caller's string,
 * and applies parsed JSON back onto the same types. The writers nest: an entry writes its block,
 * the block its values and each value its data, while a failure travels back up and gains the name
 * of the type that failed. The readers change the target member by member, so a failed read can
 * leave it partly updated. Inside an entry, the timestamp and the block are read by their own
 * UnmarshalJSON from text that Compact() gives.
 */
#include "ingest/entry/json_forms.hpp"

#include <cstring>

#include "ingest/entry/le.hpp"

namespace tarnisol::entry::jsonforms {

namespace json = platform::json;
using json::MarshalerError;
using json::UnmarshalTypeError;
using platform::NewError;

namespace {

// A byte list: null when nil, else Base64.
void AppendBytes(std::string& out, const Bytes& b) {
  if (b.IsNil()) out += "null";
  else json::AppendBase64(out, b.span());
}

}  // namespace

// The type tag alone decides how the raw bytes are read. For the numeric types le::ReadAs gives
// zero when the byte count is not the type's width, so a TypeUint32 holding three bytes is written
// as 0 instead of failing.
Error AppendData(std::string& out, const EnumeratedData& d) {
  const Bytes& b = d.data();
  switch (d.evtype()) {
    case TypeSlice:
    case TypeMAC: AppendBytes(out, b); return {};
    // True needs exactly one byte that is not zero: {2} is true, while {} and {1, 0} are false.
    case TypeBool: json::AppendBool(out, b.size() == 1 && b[0] != 0); return {};
    case TypeByte: json::AppendUint(out, le::ReadAs<uint8_t>(b)); return {};
    case TypeInt8: json::AppendInt(out, le::ReadAs<int8_t>(b)); return {};
    case TypeInt16: json::AppendInt(out, le::ReadAs<int16_t>(b)); return {};
    case TypeUint16: json::AppendUint(out, le::ReadAs<uint16_t>(b)); return {};
    case TypeInt32: json::AppendInt(out, le::ReadAs<int32_t>(b)); return {};
    case TypeUint32: json::AppendUint(out, le::ReadAs<uint32_t>(b)); return {};
    case TypeInt64:
    // A duration is written as its bare 64-bit count, with no unit.
    case TypeDuration: json::AppendInt(out, le::ReadAs<int64_t>(b)); return {};
    case TypeUint64: json::AppendUint(out, le::ReadAs<uint64_t>(b)); return {};
    case TypeFloat32: return json::AppendFloat32(out, le::ReadAs<float>(b));
    case TypeFloat64: return json::AppendFloat64(out, le::ReadAs<double>(b));
    case TypeString: json::AppendString(out, b.view()); return {};
    case TypeIP:
      // An empty address has a text of its own, so it must be caught before the length check,
      // which would reject it.
      if (b.empty()) {
        out += "\"\"";
      } else if (b.size() == 4 || b.size() == 16) {
        json::AppendString(out, platform::net::IP(b.span()).String());
      } else {
        return MarshalerError("net.IP", "MarshalText", NewError("address " + le::Hex(b.span()) + ": invalid IP address"));
      }
      return {};
    case TypeTS: {
      auto t = std::get<Timestamp>(d.Interface()).MarshalJSON();
      // Timestamps fail here when their year is outside 0..9999.
      if (!t) return MarshalerError(Timestamp::kTypeName, "MarshalJSON", t.error());
      out += *t;
      return {};
    }
    // A tag with no case above is written as null and is not an error.
    default: out += "null"; return {};
  }
}

// On failure out keeps the text written so far, here the opening brace and the name, so a caller
// must drop it. The Text template does so by returning just the error.
Error AppendValue(std::string& out, const EnumeratedValue& ev) {
  out += "{\"Name\":";
  json::AppendString(out, ev.Name);
  out += ",\"Value\":";
  if (Error e = AppendData(out, ev.Value)) return MarshalerError(EnumeratedData::kTypeName, "MarshalJSON", e);
  out += '}';
  return {};
}

Error AppendBlock(std::string& out, const EVBlock& b) {
  out += '[';
  bool first = true;
  for (const auto& ev : b.Values()) {
    // The comma goes before each value but the first, so an empty block gives [].
    if (!first) out += ',';
    first = false;
    if (Error e = AppendValue(out, ev)) return e;
  }
  out += ']';
  return {};
}

Error AppendEntry(std::string& out, const Entry& e) {
  out += "{\"TS\":";
  auto ts = e.TS.MarshalJSON();
  if (!ts) return MarshalerError(Timestamp::kTypeName, "MarshalJSON", ts.error());
  out += *ts;
  out += ",\"SRC\":";
  // An empty SRC is written as "", which EntryFromJSON turns back into an empty address.
  json::AppendString(out, e.SRC.empty() ? std::string() : e.SRC.String());
  out += ",\"Tag\":";
  json::AppendUint(out, e.Tag);
  out += ",\"Data\":";
  AppendBytes(out, e.Data);
  out += ",\"EVB\":";
  if (Error err = AppendBlock(out, e.EVB)) return MarshalerError(EVBlock::kTypeName, "MarshalJSON", err);
  out += '}';
  return {};
}

// The JSON kind picks the native type, so the original tag is not restored: a TypeUint16 of 7 is
// written as 7 and comes back as the double 7.0. d is assigned last and keeps its old value on
// failure.
Error DataFromJSON(const json::Value& v, EnumeratedData& d) {
  NativeValue nv;
  switch (v.kind()) {
    case json::Value::Kind::Number: {
      auto f = v.Float64();
      if (!f) return UnmarshalTypeError("number " + v.Text(), "float64");
      nv = *f;
      break;
    }
    case json::Value::Kind::String: nv = v.Text(); break;
    case json::Value::Kind::Bool: nv = v.Bool(); break;
    // Null, arrays and objects end here, so a null written by AppendData cannot be read back.
    default: return ErrUnknownType;
  }
  auto r = InferEnumeratedData(nv);
  if (!r) return r.error();
  d = std::move(*r);
  return {};
}

Error ValueFromJSON(const json::Value& v, EnumeratedValue& ev) {
  using K = json::Value::Kind;
  // Null leaves ev as it was; it does not clear it.
  if (v.kind() == K::Null) return {};
  if (v.kind() != K::Object) return UnmarshalTypeError(v.KindName(), EnumeratedValue::kTypeName);
  Error saved;
  for (const auto& [key, m] : v.Members()) {
    if (json::FieldMatch("Name", key)) {
      // A wrong kind is only noted and the loop goes on: {"Name":5,"Value":true} still sets Value,
      // then returns the error about Name.
      if (m.kind() == K::String) ev.Name = m.Text();
      else if (m.kind() != K::Null && !saved) saved = UnmarshalTypeError(m.KindName(), "string", "EnumeratedValue", "Name");
    } else if (json::FieldMatch("Value", key)) {
      // This failure ends the read at once and hides a Name error saved earlier.
      if (Error e = DataFromJSON(m, ev.Value)) return e;
    }
  }
  return saved;
}

Error ValuesFromJSON(const json::Value& v, std::vector<EnumeratedValue>& out) {
  using K = json::Value::Kind;
  // Cleared before the kind is checked, so a failed call never leaves the caller's old values in
  // place.
  out.clear();
  if (v.kind() == K::Null) return {};
  if (v.kind() != K::Array) return UnmarshalTypeError(v.KindName(), "[]entry.EnumeratedValue");
  out.reserve(v.Items().size());
  for (const auto& item : v.Items()) {
    // A fresh value for each item keeps members from leaking between items. A null item is still
    // appended, as a default value.
    EnumeratedValue ev;
    if (Error e = ValueFromJSON(item, ev)) return e;
    out.push_back(std::move(ev));
  }
  return {};
}

Error EntryFromJSON(const json::Value& v, Entry& e) {
  using K = json::Value::Kind;
  if (v.kind() == K::Null) return {};
  if (v.kind() != K::Object) return UnmarshalTypeError(v.KindName(), Entry::kTypeName);
  Error saved;
  // Keeps the first error and drops later ones.
  auto save = [&](Error err) {
    if (!saved) saved = std::move(err);
  };
  for (const auto& [key, m] : v.Members()) {
    if (json::FieldMatch("TS", key)) {
      // Compact() keeps the quotes of a string, which the timestamp reader needs. Null resets TS
      // to zero, whereas a null Tag is left unchanged.
      if (Error err = e.TS.UnmarshalJSON(m.Compact())) return err;
    } else if (json::FieldMatch("SRC", key)) {
      if (m.kind() == K::Null) {
        e.SRC = {};
      } else if (m.kind() == K::String) {
        if (m.Text().empty()) {
          e.SRC = {};
        } else {
          auto ip = platform::net::ParseIP(m.Text());
          // Text that is no address stops the read here, while a value of the wrong kind is saved
          // and later members are still applied.
          if (ip.empty()) return NewError("invalid IP address: " + m.Text());
          e.SRC = ip;
        }
      } else {
        save(UnmarshalTypeError(m.KindName(), "net.IP", "Entry", "SRC"));
      }
    } else if (json::FieldMatch("Tag", key)) {
      if (m.kind() == K::Number) {
        // The limit is the largest 16-bit tag, 65535, so the cast below loses nothing.
        auto t = m.Uint(0xFFFF);
        if (t) e.Tag = static_cast<EntryTag>(*t);
        else save(UnmarshalTypeError("number " + m.Text(), "entry.EntryTag", "Entry", "Tag"));
      } else if (m.kind() != K::Null) {
        save(UnmarshalTypeError(m.KindName(), "entry.EntryTag", "Entry", "Tag"));
      }
    } else if (json::FieldMatch("Data", key)) {
      if (m.kind() == K::Null) {
        e.Data = Bytes();
      } else if (m.kind() == K::String) {
        // Data has two accepted spellings: a Base64 string, or an array of numbers from 0 to 255.
        auto b = json::DecodeBase64(m.Text());
        if (b) e.Data = Bytes(std::move(*b));
        else save(b.error());
      } else if (m.kind() == K::Array) {
        std::vector<uint8_t> b;
        b.reserve(m.Items().size());
        // One bad item spoils the whole list but does not end the loop. For [1, 256, 3] the error
        // names 256 and Data keeps its earlier content.
        bool ok = true;
        for (const auto& item : m.Items()) {
          if (item.kind() != K::Number) {
            save(UnmarshalTypeError(item.KindName(), "uint8", "Entry", "Data"));
            ok = false;
            continue;
          }
          auto x = item.Uint(0xFF);
          if (!x) {
            save(UnmarshalTypeError("number " + item.Text(), "uint8", "Entry", "Data"));
            ok = false;
            continue;
          }
          b.push_back(static_cast<uint8_t>(*x));
        }
        if (ok) e.Data = Bytes(std::move(b));
      } else {
        save(UnmarshalTypeError(m.KindName(), "[]uint8", "Entry", "Data"));
      }
    } else if (json::FieldMatch("EVB", key)) {
      if (Error err = e.EVB.UnmarshalJSON(m.Compact())) return err;
    }
  }
  return saved;
}

}  // namespace tarnisol::entry::jsonforms
