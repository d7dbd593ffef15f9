// EVBlock: the ordered enumerated values of one entry with their running
// encoded size.
//
// Binary form: an 8-byte header (Size u32, the whole block's length; Count
// u16; reserved u16, 0), then the values in order. An empty block has no
// binary form at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/enumerated.hpp"

namespace tarnisol::entry {

inline constexpr int MaxEvBlockCount = 65535;
inline constexpr int64_t MaxEvBlockSize = 33554432;
inline constexpr int EVBlockHeaderLen = 8;

extern Error ErrEnumeratedValueBlockInvalidCount;  // "enumerated value block has too many evs"
extern Error ErrEnumeratedValueBlockInvalidSize;   // "enumerated value block is too large"
extern Error ErrEnumeratedValueBlockCorrupt;       // "enumerated value block buffer is corrupted"

struct EVBlockHeader {
  uint32_t Size = 0;
  uint16_t Count = 0;
  uint16_t Reserved = 0;
};

BOOST_DESCRIBE_STRUCT(EVBlockHeader, (), (Size, Count, Reserved))

struct EVBlockHeaderResult {
  EVBlockHeader header;
  Error err;
  static constexpr bool kResults = true;  // the two results of one call
};
BOOST_DESCRIBE_STRUCT(EVBlockHeaderResult, (), (header, err))
EVBlockHeaderResult DecodeEVBlockHeader(std::span<const uint8_t> buf);

class EVBlock {
 public:
  // Replaces a value of the same name in place, else appends. Not checked.
  void Add(const EnumeratedValue& ev);
  // On an empty block takes the list as it is (repeated names stay);
  // otherwise adds each value by the Add rule.
  void AddSet(std::span<const EnumeratedValue> list);
  // Adds every valid value of other by the Add rule.
  void Append(const EVBlock& other);
  // The first value named `name`.
  std::pair<EnumeratedValue, bool> Get(std::string_view name) const;
  const std::vector<EnumeratedValue>& Values() const { return evs_; }
  int Count() const { return static_cast<int>(evs_.size()); }
  uint64_t Size() const { return size_; }
  bool Populated() const { return !evs_.empty(); }
  void Reset();
  Error Valid() const;
  EVBlock DeepCopy() const;
  Error Compare(const EVBlock& other) const;

  // The encoders refuse a block past the count or size limit and, unlike the
  // unchecked adders, an invalid value (ErrInvalid): what they write can
  // always be read back.
  platform::Result<std::vector<uint8_t>> Encode() const;
  NErr EncodeBuffer(std::span<uint8_t> buf) const;
  NErr EncodeWriter(platform::io::Writer& w) const;

  NErr Decode(std::span<const uint8_t> buf);
  // The values' data refers into buf (see bytes.hpp).
  NErr DecodeAlt(const Bytes& buf);
  NErr DecodeReader(platform::io::Reader& r);
  // DecodeAlt of buf's bytes from `at` on.
  NErr decodeAltAt(const Bytes& buf, std::size_t at);

  // The object encoding's hooks: the binary form (no bytes when empty).
  platform::Result<std::string> GobEncode() const;
  Error GobDecode(std::string_view b);

  platform::Result<std::string> MarshalJSON() const;
  // Empty input empties the block; otherwise a JSON array of
  // {"Name": ..., "Value": ...}. A failure leaves the block unchanged.
  Error UnmarshalJSON(std::string_view b);

  // Equal when Compare finds no difference.
  friend bool operator==(const EVBlock& a, const EVBlock& b) { return !a.Compare(b); }

  static constexpr std::string_view kTypeName = "entry.EVBlock";

 private:
  template <class Dec>
  NErr decodeBuf(std::span<const uint8_t> buf, bool allowEmpty, Dec dec);
  Error checkEncode() const;

  uint64_t size_ = 0;
  std::vector<EnumeratedValue> evs_;
};
BOOST_DESCRIBE_STRUCT(EVBlock, (), (Add, AddSet, Append, Get, Values, Count, Size, Populated, Reset, Valid, DeepCopy,
                                    Compare, Encode, EncodeBuffer, EncodeWriter, Decode, DecodeAlt, DecodeReader,
                                    GobEncode, GobDecode, MarshalJSON, UnmarshalJSON))

}  // namespace tarnisol::entry

// The object encoding carries a block through its own encoder hook.
template <>
struct tarnisol::platform::gob::External<tarnisol::entry::EVBlock> {
  static constexpr ExternalKind kind = ExternalKind::GobEncoder;
  static constexpr std::string_view name = "EVBlock";
  static Result<std::string> Encode(const tarnisol::entry::EVBlock& b) { return b.GobEncode(); }
  static Error Decode(tarnisol::entry::EVBlock& b, std::string_view s) { return b.GobDecode(s); }
  static bool IsZero(const tarnisol::entry::EVBlock& b) { return !b.Populated(); }
};

template <>
struct tarnisol::platform::gob::External<tarnisol::entry::Timestamp> {
  static constexpr ExternalKind kind = ExternalKind::BinaryMarshaler;
  static constexpr std::string_view name = "Timestamp";
  static Result<std::string> Encode(const tarnisol::entry::Timestamp& t) {
    auto b = t.MarshalBinary();
    return std::string(b.begin(), b.end());
  }
  static Error Decode(tarnisol::entry::Timestamp& t, std::string_view s) {
    return t.UnmarshalBinary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  static bool IsZero(const tarnisol::entry::Timestamp& t) { return t.IsZero(); }
};
