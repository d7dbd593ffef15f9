// The ingest entry model: Entry (timestamp, source, tag, data, enumerated
// values) and its binary forms, entry blocks and entry lists.
//
// Encoded entry: a 34-byte header, the data, then (when header bit 30 is set)
// the enumerated-value block. Header, little-endian:
//   0  u32  bits 0-29 data length; bit 30 values follow; bit 31 IPv4 source
//   4  i64  TS.Sec
//   12 u32  low 32 bits of TS.Nsec
//   16 u16  Tag
//   18 16 bytes source: an IPv4 address in the first 4 when bit 31 is set,
//      else 16 address bytes; bytes the source does not fill are zero
//
// Ownership: see bytes.hpp. Decoded payloads are Bytes; the aliasing decoders
// take their buffer as a Bytes and refer into it.
//
// The object encoding knows the types "*entry.EVBlock", "*entry.Entry",
// "[]entry.Entry" and "[]*entry.Entry" as std::optional<EVBlock>,
// std::optional<Entry>, std::vector<Entry> and
// std::vector<std::optional<Entry>> from the start of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/bytes.hpp"
#include "ingest/entry/enumerated.hpp"
#include "ingest/entry/evblock.hpp"
#include "ingest/entry/timestamp.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"

namespace tarnisol::entry {

using EntryTag = uint16_t;
using EntryKey = int64_t;

inline constexpr EntryTag DefaultTagId = 0;
inline constexpr EntryTag TarnisolTagId = 0xFFFF;
extern std::string DefaultTagName;   // "default"
extern std::string TarnisolTagName;  // "tarnisol"

inline constexpr int64_t ENTRY_HEADER_SIZE = 34;
inline constexpr int64_t SRC_SIZE = 16;
inline constexpr int64_t IPV4_SRC_SIZE = 4;
inline constexpr uint32_t MaxDataSize = 0x3FFFFFFF;

extern Error ErrInvalidHeader;      // "Invalid Entry header in decode"
extern Error ErrDataSizeTooLarge;   // "Entry data size is too large, must be < 1GB"
extern Error ErrFailedHeaderWrite;  // "Failed to write header while encoding"
extern Error ErrInvalidKey;         // "Entry key does not match block"

struct Entry {
  Timestamp TS;
  platform::net::IP SRC;
  EntryTag Tag = 0;
  Bytes Data;
  EVBlock EVB;

  EntryKey Key() const { return TS.Sec; }
  // The exact length of the encoded form.
  uint64_t Size() const { return ENTRY_HEADER_SIZE + Data.size() + EVB.Size(); }
  int EVCount() const { return EVB.Count(); }
  uint64_t EVSize() const { return EVB.Size(); }
  const std::vector<EnumeratedValue>& EnumeratedValues() const { return EVB.Values(); }
  void ClearEnumeratedValues() { EVB.Reset(); }
  Error AddEnumeratedValue(const EnumeratedValue& ev);
  Error AddEnumeratedValues(std::span<const EnumeratedValue> list);
  Error AddEnumeratedValueEx(std::string_view name, const NativeValue& value);
  // The native form of the first value named `name`, and whether it has one.
  std::pair<NativeValue, bool> GetEnumeratedValue(std::string_view name) const;
  // Adds every valid value of src's block by the Add rule; nothing for null.
  void CopyEnumeratedBlock(const Entry* src);
  Entry DeepCopy() const;
  // The first difference as an error ("mismatched nil" for a null other).
  Error Compare(const Entry* other) const;

  // A new buffer of Size() bytes holding the encoded entry.
  platform::Result<std::vector<uint8_t>> MarshallBytes() const;

  struct FlagErr {
    bool hasEVs = false;
    Error err;
    static constexpr bool kResults = true;
    BOOST_DESCRIBE_CLASS(FlagErr, (), (hasEVs, err), (), ())
  };
  FlagErr EncodeHeader(std::span<uint8_t> buf) const;
  NErr Encode(std::span<uint8_t> buf) const;
  NErr EncodeWriter(platform::io::Writer& w) const;
  NErr EVEncodeWriter(platform::io::Writer& w) const { return EVB.EncodeWriter(w); }

  struct HeaderResult {
    uint32_t dataLen = 0;
    bool hasEVs = false;
    Error err;
    static constexpr bool kResults = true;
    BOOST_DESCRIBE_CLASS(HeaderResult, (), (dataLen, hasEVs, err), (), ())
  };
  HeaderResult DecodeHeader(std::span<const uint8_t> buf);
  NErr Decode(std::span<const uint8_t> buf);
  NErr DecodeAlt(const Bytes& buf);
  Error DecodeEntry(std::span<const uint8_t> buf);
  Error DecodeEntryAlt(const Bytes& buf);
  // Reads one entry in stream form; the data buffer grows in steps as the
  // bytes arrive.
  Error DecodeReader(platform::io::Reader& r);
  Error ReadEVs(platform::io::Reader& r) { return EVB.DecodeReader(r).err; }

  // JSON: {"TS":…,"SRC":…,"Tag":…,"Data":…,"EVB":[…]}.
  platform::Result<std::string> MarshalJSON() const;
  // Keys match by name ignoring case; unknown keys are skipped. A failure
  // leaves the entry unchanged.
  Error UnmarshalJSON(std::string_view b);

  // Equal when Compare finds no difference.
  friend bool operator==(const Entry& a, const Entry& b) { return !a.Compare(&b); }

  static constexpr std::string_view kTypeName = "entry.Entry";
};
BOOST_DESCRIBE_STRUCT(Entry, (), (TS, SRC, Tag, Data, EVB, Key, Size, EVCount, EVSize, EnumeratedValues,
                                  ClearEnumeratedValues, AddEnumeratedValue, AddEnumeratedValues,
                                  AddEnumeratedValueEx, GetEnumeratedValue, CopyEnumeratedBlock, DeepCopy, Compare,
                                  MarshallBytes, EncodeHeader, Encode, EncodeWriter, EVEncodeWriter, DecodeHeader,
                                  Decode, DecodeAlt, DecodeEntry, DecodeEntryAlt, DecodeReader, ReadEVs, MarshalJSON,
                                  UnmarshalJSON))

// Header readers over a buffer of at least 34 bytes (18 for the last two);
// a shorter buffer gives zero values and is not read.
struct Header {
  Timestamp TS;
  std::span<const uint8_t> SRC;  // refers into the buffer: 4 or 16 bytes
  EntryTag Tag = 0;
  bool hasEVs = false;
  uint32_t dataLen = 0;
  static constexpr bool kResults = true;  // the five results of one call
};
BOOST_DESCRIBE_STRUCT(Header, (), (TS, SRC, Tag, hasEVs, dataLen))
Header DecodeHeader(std::span<const uint8_t> buf);
std::pair<EntryTag, int64_t> DecodeHeaderTagSec(std::span<const uint8_t> buf);
struct PartialHeader {
  Timestamp TS;
  EntryTag Tag = 0;
  bool ipv4 = false;
  bool hasEVs = false;
  uint32_t dataLen = 0;
  static constexpr bool kResults = true;  // the five results of one call
};
BOOST_DESCRIBE_STRUCT(PartialHeader, (), (TS, Tag, ipv4, hasEVs, dataLen))
PartialHeader DecodePartialHeader(std::span<const uint8_t> buf);
// The length of the encoded entry at the start of buf; the value block's body
// need not be there.
std::pair<uint64_t, Error> EntrySize(std::span<const uint8_t> buf);

// ---- entry blocks ----

inline constexpr int EntryBlockHeaderSize = 16;
inline constexpr uint32_t MaxSliceCount = 0x3FFFFFFF;

extern Error ErrBadKey;              // "EntryBlock key is invalid"
extern Error ErrKeyAlreadySet;       // "Entry key for block already set"
extern Error ErrInvalidEntryBlock;   // "EntryBlock is invalid"
extern Error ErrBlockTooLarge;       // "EntryBlock is too large to encode"
extern Error ErrInvalidDestBuff;     // "EntryBlock buffer is too small"
extern Error ErrInvalidSrcBuff;      // "Buffer is invalid for an EntryBlock"
extern Error ErrPartialDecode;       // "Buffer is short/invalid for EntryBlock decode"
extern Error ErrSliceLenTooLarge;    // "Slice length is too large for encoding"
extern Error ErrSliceSizeTooLarge;   // "Slice size is too large for encoding"
extern Error ErrNilEntry;            // "Cannot add nil entry"

// An ordered batch of entries with a running encoded size and a key.
// Binary form: size (u32, the entries' bytes), count (u32), key (i64), then
// the encoded entries. The block shares its entries with whoever else holds
// them; null entries in the list are skipped by every operation.
class EntryBlock {
 public:
  EntryBlock() = default;

  void Add(std::shared_ptr<Entry> e);
  Error Merge(const EntryBlock& other);
  std::size_t Count() const { return entries_.size(); }
  std::size_t Len() const { return entries_.size(); }
  const std::vector<std::shared_ptr<::tarnisol::entry::Entry>>& Entries() const { return entries_; }
  // Null when i is out of range.
  std::shared_ptr<::tarnisol::entry::Entry> Entry(int64_t i) const;
  uint64_t Size() const { return size_; }
  uint64_t EncodedSize() const { return size_ + EntryBlockHeaderSize; }
  ::tarnisol::entry::EntryKey Key() const { return key_; }
  Error SetKey(::tarnisol::entry::EntryKey k);
  std::pair<int64_t, Error> EntryKey(int64_t i) const;
  EntryBlock Peel(int64_t count, uint64_t maxSize);
  EntryBlock DeepCopy() const;

  platform::Result<std::vector<uint8_t>> Encode() const;
  NErr EncodeInto(std::span<uint8_t> buf) const;
  NErr EncodeEntries(std::span<uint8_t> buf) const;
  platform::Result<std::vector<uint8_t>> EncodeAppend(std::vector<uint8_t> buf) const;
  // Appends the entries of an encoded block; their data refers into buf.
  Error Decode(const Bytes& buf);

 private:
  friend EntryBlock NewEntryBlock(std::vector<std::shared_ptr<::tarnisol::entry::Entry>>, uint64_t);
  friend EntryBlock NewEntryBlockNP(std::vector<::tarnisol::entry::Entry>&, uint64_t);
  friend EntryBlock NewDeepCopyEntryBlock(const std::vector<std::shared_ptr<::tarnisol::entry::Entry>>&, uint64_t);
  bool encodable() const;

  uint64_t size_ = 0;
  ::tarnisol::entry::EntryKey key_ = 0;
  std::vector<std::shared_ptr<::tarnisol::entry::Entry>> entries_;
};
BOOST_DESCRIBE_STRUCT(EntryBlock, (), (Add, Merge, Count, Len, Entries, Entry, Size, EncodedSize, Key, SetKey, EntryKey,
                                       Peel, DeepCopy, Encode, EncodeInto, EncodeEntries, EncodeAppend, Decode))

EntryBlock NewEntryBlock(std::vector<std::shared_ptr<Entry>> entries, uint64_t size);
// The block refers to the values inside `entries`, which the caller keeps
// alive and in place for as long as the block is used.
EntryBlock NewEntryBlockNP(std::vector<Entry>& entries, uint64_t size);
// Independent copies; their data shares one storage area of the block.
EntryBlock NewDeepCopyEntryBlock(const std::vector<std::shared_ptr<Entry>>& entries, uint64_t size);

// A list of entries with a stream framing: count (u32), total (u32, 8 + the
// entries' sizes), then each entry in stream form.
class EntrySlice : public std::vector<Entry> {
 public:
  using std::vector<Entry>::vector;
  Error EncodeWriter(platform::io::Writer& w) const;
  Error DecodeReader(platform::io::Reader& r);
  uint64_t Size() const;
};

// The component's start-up work: the record types' names for interface
// values of the object encoding ("*entry.Entry", "[]entry.Entry", ...). Once
// per process; a program decodes or encodes such values after it.
void Startup();

}  // namespace tarnisol::entry
