// Enumerated values: a name and a typed datum carried by an entry beside its
// payload.
//
// Binary form of one value, little-endian: total length (u16, 8 + name +
// data), name length (u16, 1..1024), data length (u16, 0..64503), type code
// (u8), reserved (u8, 0), then the name and the data.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/bytes.hpp"
#include "ingest/entry/timestamp.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::entry {

using platform::Error;

inline constexpr int MaxEvNameLength = 1024;
inline constexpr int MaxEvDataLength = 64503;
inline constexpr int MaxEvSize = 65535;
inline constexpr int EvHeaderLen = 8;

// Type codes.
inline constexpr uint8_t TypeSlice = 1;
inline constexpr uint8_t TypeBool = 2;
inline constexpr uint8_t TypeByte = 3;
inline constexpr uint8_t TypeInt8 = 4;
inline constexpr uint8_t TypeInt16 = 5;
inline constexpr uint8_t TypeUint16 = 6;
inline constexpr uint8_t TypeInt32 = 7;
inline constexpr uint8_t TypeUint32 = 8;
inline constexpr uint8_t TypeInt64 = 9;
inline constexpr uint8_t TypeUint64 = 10;
inline constexpr uint8_t TypeFloat32 = 11;
inline constexpr uint8_t TypeFloat64 = 12;
inline constexpr uint8_t TypeString = 13;
inline constexpr uint8_t TypeMAC = 14;
inline constexpr uint8_t TypeIP = 15;
inline constexpr uint8_t TypeTS = 16;
inline constexpr uint8_t TypeDuration = 17;

extern Error ErrInvalid;                   // "invalid enumerated value"
extern Error ErrInvalidName;               // "invalid enumerated value name"
extern Error ErrInvalidEnumeratedData;     // "invalid enumerated data type or data package"
extern Error ErrUnknownType;               // "unknown native type"
extern Error ErrTruncatedEnumeratedValue;  // "enumerated value buffer is truncated"
extern Error ErrCorruptedEnumeratedValue;  // "enumerated value buffer is corrupt"
extern Error ErrInvalidBufferSize;         // "Invalid buffer size, too small"
extern Error ErrFailedBodyWrite;           // "Failed to write body while encoding"
extern Error ErrFailedBodyRead;            // "Failed to read body while decoding"

namespace detail {

// The data length a fixed-width code takes, 0 for the others.
constexpr std::size_t FixedLen(uint8_t code) {
  switch (code) {
    case TypeBool:
    case TypeByte:
    case TypeInt8: return 1;
    case TypeInt16:
    case TypeUint16: return 2;
    case TypeInt32:
    case TypeUint32:
    case TypeFloat32: return 4;
    case TypeInt64:
    case TypeUint64:
    case TypeFloat64:
    case TypeDuration: return 8;
    case TypeTS: return TS_SIZE;
    default: return 0;
  }
}

// Whether n data bytes follow the rule of the code.
constexpr bool ValidData(uint8_t code, std::size_t n) {
  switch (code) {
    case TypeSlice:
    case TypeString: return n <= static_cast<std::size_t>(MaxEvDataLength);
    case TypeMAC: return n % 2 == 0 && n <= 20;
    case TypeIP: return n == 4 || n == 16;
    default: {
      std::size_t f = FixedLen(code);
      return f != 0 && n == f;
    }
  }
}

// Copies a run that is usually short without a library call for the
// shortest ones.
inline void CopyRun(uint8_t* to, const void* from, std::size_t n) {
  if (n <= Bytes::kInline) {
    Bytes::SmallCopy(to, static_cast<const uint8_t*>(from), n);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace detail

// A hardware (MAC) address; String gives "00:1a:2b:3c:4d:5e".
struct HardwareAddr {
  Bytes bytes;
  std::string String() const;
  friend bool operator==(const HardwareAddr&, const HardwareAddr&) = default;
};

// The native value of a datum, by kind. Go's int and uint are the
// 64-bit kinds; monostate is "no value".
using NativeValue = std::variant<std::monostate, bool, uint8_t, int8_t, int16_t, uint16_t, int32_t, uint32_t,
                                 int64_t, uint64_t, float, double, std::string, Bytes, HardwareAddr, platform::net::IP,
                                 platform::Time, Timestamp, platform::Duration>;

// A count of bytes and a failure, as the codecs report them.
struct NErr {
  int64_t n = 0;
  Error err;
  static constexpr bool kResults = true;  // the two results of one call
};
BOOST_DESCRIBE_STRUCT(NErr, (), (n, err))

// A type code and the datum's bytes.
class EnumeratedData {
 public:
  EnumeratedData() = default;
  EnumeratedData(uint8_t evtype, Bytes data) : data_(std::move(data)), evtype_(evtype) {}

  // The code is 1..17 and the length follows its rule.
  bool Valid() const { return detail::ValidData(evtype_, data_.size()); }
  NativeValue Interface() const;
  std::string String() const;
  platform::Result<std::string> MarshalJSON() const;
  // A JSON number gives a float64, a string a text, a boolean a boolean;
  // anything else fails with ErrUnknownType. A failure changes nothing.
  Error UnmarshalJSON(std::string_view b);

  uint8_t evtype() const { return evtype_; }
  const Bytes& data() const { return data_; }
  static constexpr std::string_view kTypeName = "entry.EnumeratedData";

 private:
  friend struct EnumeratedValue;
  Bytes data_;
  uint8_t evtype_ = 0;
};
BOOST_DESCRIBE_STRUCT(EnumeratedData, (), (Valid, Interface, String, MarshalJSON, UnmarshalJSON))

// Constructors that cannot fail. Slice, MAC and IP keep the given bytes.
EnumeratedData SliceEnumData(Bytes v);
EnumeratedData BoolEnumData(bool v);
EnumeratedData ByteEnumData(uint8_t v);
EnumeratedData Int8EnumData(int8_t v);
EnumeratedData Int16EnumData(int16_t v);
EnumeratedData Uint16EnumData(uint16_t v);
EnumeratedData Int32EnumData(int32_t v);
EnumeratedData Uint32EnumData(uint32_t v);
EnumeratedData Int64EnumData(int64_t v);
EnumeratedData IntEnumData(int64_t v);
EnumeratedData Uint64EnumData(uint64_t v);
EnumeratedData UintEnumData(uint64_t v);
EnumeratedData Float32EnumData(float v);
EnumeratedData Float64EnumData(double v);
EnumeratedData StringEnumData(std::string_view v);
// At most the last 64503 bytes, dropping whole characters from the front.
EnumeratedData StringEnumDataTail(std::string_view v);
EnumeratedData MACEnumData(HardwareAddr v);
EnumeratedData IPEnumData(const platform::net::IP& v);
EnumeratedData TSEnumData(const Timestamp& v);
EnumeratedData DurationEnumData(platform::Duration v);

// Checked constructors: the bytes must follow the code's rule.
platform::Result<EnumeratedData> NewEnumeratedData(uint8_t evtype, Bytes data);  // ErrInvalidEnumeratedData
platform::Result<EnumeratedData> RawEnumeratedData(uint8_t evtype, Bytes data);  // ErrInvalid
platform::Result<EnumeratedData> InferEnumeratedData(const NativeValue& value);

struct EnumeratedValue {
  std::string Name;
  EnumeratedData Value;

  bool Valid() const {
    return !Name.empty() && Name.size() <= static_cast<std::size_t>(MaxEvNameLength) && Value.Valid();
  }
  int64_t Size() const { return EvHeaderLen + static_cast<int64_t>(Name.size()) + static_cast<int64_t>(Value.data_.size()); }
  uint8_t TypeID() const { return Value.evtype_; }
  const Bytes& ValueBuff() const { return Value.data_; }
  // "name:text".
  std::string String() const;

  // A new buffer with the binary form; empty for an invalid value.
  std::vector<uint8_t> Encode() const;
  NErr EncodeWriter(platform::io::Writer& w) const;
  // The binary form into buf without a validity check: (Size(), none), or
  // (-1, ErrInvalidBufferSize) when buf is too short.
  NErr encode(std::span<uint8_t> buf) const;
  // The binary form at p, which has room for Size() bytes.
  void put(uint8_t* p) const {
    const std::size_t n = Name.size(), d = Value.data_.size();
    const uint16_t total = static_cast<uint16_t>(EvHeaderLen + n + d), nl = static_cast<uint16_t>(n),
                   dl = static_cast<uint16_t>(d);
    std::memcpy(p, &total, 2);
    std::memcpy(p + 2, &nl, 2);
    std::memcpy(p + 4, &dl, 2);
    p[6] = Value.evtype_;
    p[7] = 0;
    detail::CopyRun(p + EvHeaderLen, Name.data(), n);
    detail::CopyRun(p + EvHeaderLen + n, Value.data_.data(), d);
  }

  NErr Decode(std::span<const uint8_t> buf);
  // The data refers into buf (see bytes.hpp).
  NErr DecodeAlt(const Bytes& buf);
  NErr DecodeReader(platform::io::Reader& r);
  // DecodeReader of a value that may take at most `room` bytes: a longer
  // one fails with ErrCorruptedEnumeratedValue once its header is read,
  // before its name and data are.
  NErr decodeReaderWithin(platform::io::Reader& r, std::size_t room);
  // DecodeAlt of buf's bytes from `at` on.
  NErr decodeAltAt(const Bytes& buf, std::size_t at);

  Error Compare(const EnumeratedValue& other) const;

  platform::Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view b);

  static constexpr std::string_view kTypeName = "entry.EnumeratedValue";

 private:
  template <class Take>
  NErr decodeBuf(std::span<const uint8_t> buf, Take take);
};
BOOST_DESCRIBE_STRUCT(EnumeratedValue, (), (Name, Value, Valid, Size, TypeID, ValueBuff, String, Encode, EncodeWriter,
                                            Decode, DecodeAlt, DecodeReader, Compare, MarshalJSON, UnmarshalJSON))

// Builds a value by the name rule (1..1024 bytes, else ErrInvalidName) and
// InferEnumeratedData.
platform::Result<EnumeratedValue> NewEnumeratedValue(std::string_view name, const NativeValue& value);

// Writes all of b, retrying short writes; a write that takes nothing without
// a failure ends with ErrFailedBodyWrite.
Error writeAll(platform::io::Writer& w, std::span<const uint8_t> b);
// Fills all of b; a read that gives nothing without a failure ends with
// ErrFailedBodyRead. The reader's failures (ErrEOF included) pass unchanged.
Error readAll(platform::io::Reader& r, std::span<uint8_t> b);

}  // namespace tarnisol::entry
