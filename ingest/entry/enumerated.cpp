/*
 * Turns native values into typed data (a type code plus raw bytes), pairs a datum with a name, and
 * moves the pair to and from a binary form, display text and JSON. Data enters through the
 * unchecked constructors, the two checked ones or InferEnumeratedData, which picks a constructor
 * by the native type. The buffer decoders run through decodeBuf, and the stream decoder takes
 * similar steps on bytes fetched by readAll. Both paths let CheckHeader judge the lengths first
 * and ask Valid() about the type code last.
 */
#include "ingest/entry/enumerated.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "ingest/entry/json_forms.hpp"
#include "ingest/entry/le.hpp"
#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::entry {

namespace json = platform::json;
using platform::Fail;
using platform::NewError;
using platform::Result;

// ErrInvalid serves both RawEnumeratedData and EncodeWriter. ErrCorruptedEnumeratedValue covers a
// bad header, data that breaks its type's rule and a value too long for its room, so the error
// alone doesn't tell these apart.
Error ErrInvalid = NewError("invalid enumerated value");
Error ErrInvalidName = NewError("invalid enumerated value name");
Error ErrInvalidEnumeratedData = NewError("invalid enumerated data type or data package");
Error ErrUnknownType = NewError("unknown native type");
Error ErrTruncatedEnumeratedValue = NewError("enumerated value buffer is truncated");
Error ErrCorruptedEnumeratedValue = NewError("enumerated value buffer is corrupt");
Error ErrInvalidBufferSize = NewError("Invalid buffer size, too small");
Error ErrFailedBodyWrite = NewError("Failed to write body while encoding");
Error ErrFailedBodyRead = NewError("Failed to read body while decoding");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies v as it lies in memory, so the bytes match the little-endian form on a little-endian
// host. sizeof(T) becomes the data length and must equal detail::FixedLen(code): an int16_t under
// TypeInt16 makes 2 bytes.
template <class T>
EnumeratedData Fixed(uint8_t code, T v) {
  return EnumeratedData(code, Bytes::Make(sizeof(T), [&](uint8_t* p) { std::memcpy(p, &v, sizeof(T)); }));
}

// A length that is neither 0, 4 nor 16 prints as a question mark and the bytes in hex: 01 02 03 04
// 05 gives ?0102030405.
std::string IPText(const Bytes& d) {
  if (d.empty()) return "<nil>";
  if (d.size() == 4 || d.size() == 16) return platform::net::IP(d.span()).String();
  return "?" + le::Hex(d.span());
}

// Gives up to 12 significant digits and switches to an exponent beyond that: 123456789012 stays
// plain while 1e12 gives 1E+12.
std::string FloatText(double v) { return platform::FormatFloat(v, 'G', 12, 64); }

}  // namespace

std::string HardwareAddr::String() const {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i) s += ':';
    // High digit first: 0x1a gives index 1, then 10, so the text is "1a".
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  return s;
}

// ---- constructors ----

EnumeratedData SliceEnumData(Bytes v) { return EnumeratedData(TypeSlice, std::move(v)); }
// Going through uint8_t fixes the datum at one byte holding 1 or 0.
EnumeratedData BoolEnumData(bool v) { return Fixed<uint8_t>(TypeBool, v ? 1 : 0); }
EnumeratedData ByteEnumData(uint8_t v) { return Fixed(TypeByte, v); }
EnumeratedData Int8EnumData(int8_t v) { return Fixed(TypeInt8, v); }
EnumeratedData Int16EnumData(int16_t v) { return Fixed(TypeInt16, v); }
EnumeratedData Uint16EnumData(uint16_t v) { return Fixed(TypeUint16, v); }
EnumeratedData Int32EnumData(int32_t v) { return Fixed(TypeInt32, v); }
EnumeratedData Uint32EnumData(uint32_t v) { return Fixed(TypeUint32, v); }
EnumeratedData Int64EnumData(int64_t v) { return Fixed(TypeInt64, v); }
// Shares TypeInt64 with Int64EnumData, so Interface() can't tell the two apart; UintEnumData does
// the same with TypeUint64.
EnumeratedData IntEnumData(int64_t v) { return Fixed(TypeInt64, v); }
EnumeratedData Uint64EnumData(uint64_t v) { return Fixed(TypeUint64, v); }
EnumeratedData UintEnumData(uint64_t v) { return Fixed(TypeUint64, v); }
EnumeratedData Float32EnumData(float v) { return Fixed(TypeFloat32, v); }
EnumeratedData Float64EnumData(double v) { return Fixed(TypeFloat64, v); }
EnumeratedData StringEnumData(std::string_view v) {
  return EnumeratedData(TypeString, Bytes::Make(v.size(), [&](uint8_t* p) {
                          // An empty string_view may hold a null pointer, which memcpy must not
                          // get even for zero bytes.
                          if (!v.empty()) std::memcpy(p, v.data(), v.size());
                        }));
}
EnumeratedData StringEnumDataTail(std::string_view v) {
  // Drops one character per round until the rest fits, so the result can fall short of the limit:
  // with 64504 bytes left and a two-byte character in front, 64502 remain.
  while (v.size() > static_cast<std::size_t>(MaxEvDataLength)) {
    auto d = platform::utf8::DecodeRune(v);
    v.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return StringEnumData(v);
}
// Neither this nor IPEnumData checks the length, so a wrong one gives a datum whose Valid() is
// false. InferEnumeratedData checks before it calls them.
EnumeratedData MACEnumData(HardwareAddr v) { return EnumeratedData(TypeMAC, std::move(v.bytes)); }
EnumeratedData IPEnumData(const platform::net::IP& v) { return EnumeratedData(TypeIP, Bytes(v.bytes())); }
EnumeratedData TSEnumData(const Timestamp& v) {
  return EnumeratedData(TypeTS, Bytes::Make(TS_SIZE, [&](uint8_t* p) { v.Encode({p, TS_SIZE}); }));
}
EnumeratedData DurationEnumData(platform::Duration v) { return Fixed<int64_t>(TypeDuration, v.Nanoseconds()); }

// Applies the same test as RawEnumeratedData; the two differ in the error they return.
Result<EnumeratedData> NewEnumeratedData(uint8_t evtype, Bytes data) {
  if (!detail::ValidData(evtype, data.size())) return Fail(ErrInvalidEnumeratedData);
  return EnumeratedData(evtype, std::move(data));
}

Result<EnumeratedData> RawEnumeratedData(uint8_t evtype, Bytes data) {
  if (!detail::ValidData(evtype, data.size())) return Fail(ErrInvalid);
  return EnumeratedData(evtype, std::move(data));
}

Result<EnumeratedData> InferEnumeratedData(const NativeValue& value) {
  using platform::Duration;
  using platform::Time;
  using platform::net::IP;
  // Branches match the exact alternative held, with no conversions, so an int8_t becomes TypeInt8
  // and not a wider code.
  return std::visit(
      [](const auto& v) -> Result<EnumeratedData> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return Fail(ErrUnknownType);
        else if constexpr (std::is_same_v<T, bool>) return BoolEnumData(v);
        else if constexpr (std::is_same_v<T, uint8_t>) return ByteEnumData(v);
        else if constexpr (std::is_same_v<T, int8_t>) return Int8EnumData(v);
        else if constexpr (std::is_same_v<T, int16_t>) return Int16EnumData(v);
        else if constexpr (std::is_same_v<T, uint16_t>) return Uint16EnumData(v);
        else if constexpr (std::is_same_v<T, int32_t>) return Int32EnumData(v);
        else if constexpr (std::is_same_v<T, uint32_t>) return Uint32EnumData(v);
        else if constexpr (std::is_same_v<T, int64_t>) return Int64EnumData(v);
        else if constexpr (std::is_same_v<T, uint64_t>) return Uint64EnumData(v);
        else if constexpr (std::is_same_v<T, float>) return Float32EnumData(v);
        else if constexpr (std::is_same_v<T, double>) return Float64EnumData(v);
        else if constexpr (std::is_same_v<T, std::string>) {
          // Exactly 64503 bytes still pass. With the longest name the total is then 8 + 1024 +
          // 64503 = 65535, the most its 16-bit field can hold.
          if (v.size() > static_cast<std::size_t>(MaxEvDataLength)) return Fail(NewError("Enumerated Data string is too large"));
          return StringEnumData(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (v.size() > static_cast<std::size_t>(MaxEvDataLength))
            return Fail(NewError("Enumerated Data byteslice is too large"));
          return SliceEnumData(v);
        } else if constexpr (std::is_same_v<T, HardwareAddr>) {
          // Stricter than detail::ValidData, which accepts an empty MAC: here the length must be
          // even and from 2 to 20.
          if (v.bytes.empty() || v.bytes.size() > 20 || v.bytes.size() % 2 != 0)
            return Fail(NewError("invalid HardwareAddr length"));
          return MACEnumData(v);
        } else if constexpr (std::is_same_v<T, IP>) {
          if (v.size() != 4 && v.size() != 16) return Fail(NewError("invalid IP length"));
          return IPEnumData(v);
        } else if constexpr (std::is_same_v<T, Time>) {
          // The datum doesn't remember that it came from a Time: Interface() later returns a
          // Timestamp.
          return TSEnumData(FromStandard(v));
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return TSEnumData(v);
        } else {
          // Duration is the one alternative left, so adding a type to NativeValue without a branch
          // here stops the build.
          static_assert(std::is_same_v<T, Duration>);
          return DurationEnumData(v);
        }
      },
      value);
}

Result<EnumeratedValue> NewEnumeratedValue(std::string_view name, const NativeValue& value) {
  // The name is tested first, so a bad name hides a bad value.
  if (name.empty() || name.size() > static_cast<std::size_t>(MaxEvNameLength)) return Fail(ErrInvalidName);
  auto d = InferEnumeratedData(value);
  if (!d) return Fail(d.error());
  return EnumeratedValue{std::string(name), std::move(*d)};
}

// ---- EnumeratedData ----


NativeValue EnumeratedData::Interface() const {
  switch (evtype_) {
    case TypeSlice: return data_;
    case TypeBool: return data_.size() == 1 && data_[0] != 0;
    case TypeByte: return le::ReadAs<uint8_t>(data_);
    case TypeInt8: return le::ReadAs<int8_t>(data_);
    case TypeInt16: return le::ReadAs<int16_t>(data_);
    case TypeUint16: return le::ReadAs<uint16_t>(data_);
    case TypeInt32: return le::ReadAs<int32_t>(data_);
    case TypeUint32: return le::ReadAs<uint32_t>(data_);
    case TypeInt64: return le::ReadAs<int64_t>(data_);
    case TypeUint64: return le::ReadAs<uint64_t>(data_);
    case TypeFloat32: return le::ReadAs<float>(data_);
    case TypeFloat64: return le::ReadAs<double>(data_);
    case TypeString: return std::string(data_.view());
    case TypeMAC: return HardwareAddr{data_};
    case TypeIP: return platform::net::IP(data_.span());
    case TypeTS: {
      Timestamp t;
      // Data that is too short is kept from Decode, and t stays the default Timestamp.
      if (data_.size() >= static_cast<std::size_t>(TS_SIZE)) t.Decode(data_.span());
      return t;
    }
    case TypeDuration: return platform::Duration(le::ReadAs<int64_t>(data_));
    default: return std::monostate{};
  }
}

std::string EnumeratedData::String() const {
  // Guards the numeric types: a wrong length prints as empty text. TypeDuration goes without it,
  // so a single byte prints as "0s".
  auto fixed = [&](std::size_t n) { return data_.size() == n; };
  switch (evtype_) {
    case TypeSlice:
    case TypeString: return std::string(data_.view());
    case TypeBool: return data_.size() == 1 && data_[0] != 0 ? "true" : "false";
    case TypeByte: return fixed(1) ? std::to_string(le::ReadAs<uint8_t>(data_)) : "";
    case TypeInt8: return fixed(1) ? std::to_string(le::ReadAs<int8_t>(data_)) : "";
    case TypeInt16: return fixed(2) ? std::to_string(le::ReadAs<int16_t>(data_)) : "";
    case TypeUint16: return fixed(2) ? std::to_string(le::ReadAs<uint16_t>(data_)) : "";
    case TypeInt32: return fixed(4) ? std::to_string(le::ReadAs<int32_t>(data_)) : "";
    case TypeUint32: return fixed(4) ? std::to_string(le::ReadAs<uint32_t>(data_)) : "";
    case TypeInt64: return fixed(8) ? std::to_string(le::ReadAs<int64_t>(data_)) : "";
    case TypeUint64: return fixed(8) ? std::to_string(le::ReadAs<uint64_t>(data_)) : "";
    case TypeFloat32: return fixed(4) ? FloatText(static_cast<double>(le::ReadAs<float>(data_))) : "";
    case TypeFloat64: return fixed(8) ? FloatText(le::ReadAs<double>(data_)) : "";
    case TypeMAC: return HardwareAddr{data_}.String();
    case TypeIP: return IPText(data_);
    // std::get can't throw here, since Interface() returns a Timestamp for TypeTS whatever the
    // data length.
    case TypeTS: return std::get<Timestamp>(Interface()).String();
    case TypeDuration: return platform::Duration(le::ReadAs<int64_t>(data_)).String();
    default: return "";
  }
}

Result<std::string> EnumeratedData::MarshalJSON() const { return jsonforms::Text(jsonforms::AppendData, *this); }

Error EnumeratedData::UnmarshalJSON(std::string_view b) {
  auto v = json::Parse(b);
  if (!v) return v.error();
  return jsonforms::DataFromJSON(*v, *this);
}

// ---- EnumeratedValue ----

std::string EnumeratedValue::String() const { return Name + ":" + Value.String(); }

NErr EnumeratedValue::encode(std::span<uint8_t> buf) const {
  int64_t sz = Size();
  if (buf.size() < static_cast<std::size_t>(sz)) return {-1, ErrInvalidBufferSize};
  put(buf.data());
  return {sz, {}};
}

std::vector<uint8_t> EnumeratedValue::Encode() const {
  // Must precede put, which narrows the lengths to 16 bits; an oversized name or datum would wrap
  // there.
  if (!Valid()) return {};
  std::vector<uint8_t> b(static_cast<std::size_t>(Size()));
  encode(b);
  return b;
}

// Writes header, name and data in turn without building a buffer. A failure returns -1 even when
// earlier pieces have already gone into w.
NErr EnumeratedValue::EncodeWriter(platform::io::Writer& w) const {
  if (!Valid()) return {-1, ErrInvalid};
  uint8_t h[EvHeaderLen];
  le::Put16(h, static_cast<uint16_t>(Size()));
  le::Put16(h + 2, static_cast<uint16_t>(Name.size()));
  le::Put16(h + 4, static_cast<uint16_t>(Value.data_.size()));
  h[6] = Value.evtype_;
  h[7] = 0;
  if (Error e = writeAll(w, h)) return {-1, e};
  if (Error e = writeAll(w, platform::io::AsBytes(Name))) return {-1, e};
  if (Error e = writeAll(w, Value.data_.span())) return {-1, e};
  return {Size(), {}};
}

namespace {

struct EvHeader {
  uint16_t total, nameLen, dataLen;
  uint8_t code;
};

// Fills h before judging it, so its fields can be relied on just when no error comes back. The
// type code isn't tested here.
Error CheckHeader(std::span<const uint8_t> b, EvHeader& h) {
  if (b.size() < static_cast<std::size_t>(EvHeaderLen)) return ErrTruncatedEnumeratedValue;
  h.total = le::Get16(b.data());
  h.nameLen = le::Get16(b.data() + 2);
  h.dataLen = le::Get16(b.data() + 4);
  h.code = b[6];
  // The ranges are tested before the sum, so the sum is at most 65535 and the cast can't wrap. A
  // name of 2 and data of 1 need a total of 11.
  if (b[7] != 0 || h.nameLen == 0 || h.nameLen > MaxEvNameLength || h.dataLen > MaxEvDataLength ||
      h.total != static_cast<uint16_t>(EvHeaderLen + h.nameLen + h.dataLen))
    return ErrCorruptedEnumeratedValue;
  return {};
}

}  // namespace

// take receives the target, the data's offset from the start of buf and its length, and decides
// whether the bytes are copied or referred to.
template <class Take>
NErr EnumeratedValue::decodeBuf(std::span<const uint8_t> buf, Take take) {
  const Bytes keep = Value.data_;  // the input may lie in it
  EvHeader h;
  if (Error e = CheckHeader(buf, h)) return {-1, e};
  // Bytes beyond the total are ignored; the returned count lets a caller step to what follows.
  if (buf.size() < h.total) return {-1, ErrTruncatedEnumeratedValue};
  Name = std::string(reinterpret_cast<const char*>(buf.data()) + EvHeaderLen, h.nameLen);
  take(Value.data_, static_cast<std::size_t>(EvHeaderLen) + h.nameLen, h.dataLen);
  Value.evtype_ = h.code;
  // Name and Value already hold the new content here. The count 0 instead of -1 marks a sound
  // header whose data breaks the type's rule.
  if (!Valid()) return {0, ErrCorruptedEnumeratedValue};
  return {h.total, {}};
}

NErr EnumeratedValue::Decode(std::span<const uint8_t> buf) {
  return decodeBuf(buf, [&](Bytes& to, std::size_t off, std::size_t n) {
    if (n == 0) to = Bytes();
    else to.SetCopy(buf.subspan(off, n));
  });
}

NErr EnumeratedValue::DecodeAlt(const Bytes& buf) { return decodeAltAt(buf, 0); }

// at must not exceed buf.size(), as subspan requires. decodeBuf counts offsets from at while
// SetSub gets the whole buf, so at is added back: at 100 with a one-byte name puts the data at
// 109.
NErr EnumeratedValue::decodeAltAt(const Bytes& buf, std::size_t at) {
  return decodeBuf(buf.span().subspan(at), [&](Bytes& to, std::size_t off, std::size_t n) { to.SetSub(buf, at + off, n); });
}

NErr EnumeratedValue::DecodeReader(platform::io::Reader& r) { return decodeReaderWithin(r, SIZE_MAX); }

NErr EnumeratedValue::decodeReaderWithin(platform::io::Reader& r, std::size_t room) {
  uint8_t hb[EvHeaderLen];
  if (Error e = readAll(r, hb)) return {-1, e};
  EvHeader h;
  if (Error e = CheckHeader(hb, h)) return {-1, e};
  if (h.total > room) return {-1, ErrCorruptedEnumeratedValue};
  // Name and data go into locals, so a stream failure leaves this value as it was. CheckHeader has
  // already capped both sizes.
  std::string name(h.nameLen, '\0');
  if (Error e = readAll(r, {reinterpret_cast<uint8_t*>(name.data()), name.size()})) return {-1, e};
  std::vector<uint8_t> data(h.dataLen);
  if (Error e = readAll(r, data)) return {-1, e};
  Name = std::move(name);
  Value.data_ = Bytes(std::move(data));
  Value.evtype_ = h.code;
  if (!Valid()) return {-1, ErrCorruptedEnumeratedValue};
  return {h.total, {}};
}

Error EnumeratedValue::Compare(const EnumeratedValue& other) const {
  if (Name != other.Name) return NewError("Names do not");
  if (Value.evtype_ != other.Value.evtype_)
    return platform::Errorf("evtypes do not match: %d != %d", Value.evtype_, other.Value.evtype_);
  if (!(Value.data_ == other.Value.data_)) return NewError("data buffers do not match");
  return {};
}

Result<std::string> EnumeratedValue::MarshalJSON() const { return jsonforms::Text(jsonforms::AppendValue, *this); }

Error EnumeratedValue::UnmarshalJSON(std::string_view b) {
  auto v = json::Parse(b);
  if (!v) return v.error();
  // Works on a copy, so a failure half-way leaves *this untouched.
  EnumeratedValue tmp = *this;
  if (Error e = jsonforms::ValueFromJSON(*v, tmp)) return e;
  *this = std::move(tmp);
  return {};
}

// ---- stream helpers ----

Error writeAll(platform::io::Writer& w, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto r = w.Write(b);
    if (r.err) return r.err;
    // Without this test a writer that takes nothing would keep the loop running on the same bytes.
    if (r.n == 0) return ErrFailedBodyWrite;
    b = b.subspan(std::min(r.n, b.size()));
  }
  return {};
}

Error readAll(platform::io::Reader& r, std::span<uint8_t> b) {
  while (!b.empty()) {
    auto res = r.Read(b);
    // The count is used before the error, because a reader may hand over the last bytes together
    // with ErrEOF; a filled b is then a success and the error is dropped.
    b = b.subspan(std::min(res.n, b.size()));
    if (b.empty()) return {};
    if (res.err) return res.err;
    if (res.n == 0) return ErrFailedBodyRead;
  }
  return {};
}

}  // namespace tarnisol::entry
