// Flow record codec: IPFIX (version 10) and NetFlow version 9 export messages.
//
//   ipfix::Startup();                               // once, at process start
//   auto s = ipfix::NewSession({ipfix::WithIDAliasing(true)});
//   auto [msg, err] = s->ParseBuffer(datagram);     // templates are remembered
//   for (const ipfix::DataRecord& r : msg.DataRecords)
//     for (std::span<const uint8_t> v : r.Fields) ...
//
// A Session caches the templates of one stream of messages, keyed by the
// exporter's template ids or, with ID aliasing, by virtual ids of its own that
// every distinct field list receives. Parsed records own their bytes; the
// input may be reused as soon as a parse call returns.
//
// All wire integers are unsigned big-endian. Failures are the fixed error
// values below (compared by identity), the platform's "unexpected EOF", or
// what a byte stream reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/io.hpp"

namespace tarnisol::platform::fmt_detail {
struct FieldSink;
}

namespace tarnisol::ipfix {

using platform::Error;
template <class T>
using Result = platform::Result<T>;

// ---- errors ----

extern Error ErrVersion;           // "incorrect version field in message header - out of sync?"
extern Error ErrRead;              // "short read - malformed packet?"
extern Error ErrProtocol;          // "protocol error"
extern Error ErrUnknownTemplate;   // "unknown template"
extern Error ErrTooManyTemplates;  // "too many fields for template"
extern Error ErrFieldOverflow;     // "encoded field overflows message"
extern Error ErrNilCallback;       // "nil callback"
// A session with ID aliasing has handed out every virtual id up to 0xFFFD and
// a new field list arrives: "IPFIX has run out of virtual template ids!".
extern Error ErrVirtualTemplateIDs;
// A new template would take the session beyond its limit on stored field
// specifiers (WithSpecifierLimit): "template field specifier limit reached".
extern Error ErrSpecifierLimit;

// ---- start-up ----

// The codec's start-up work, run once from the process's start-up list before
// any other call: reads IPFIXDEBUG and IPFIX_IP_HASH (only here; later changes
// of the environment have no effect), fills FieldTypes and builds both
// dictionaries with the reverse elements. Later calls do nothing.
void Startup();

// ---- field types and dictionaries ----

// The value types the codec converts. Uint32 is 3 and Uint24 is 4: the values
// do not follow the widths.
struct FieldType {
  int64_t value = 0;

  constexpr FieldType() = default;
  constexpr FieldType(int64_t v) : value(v) {}  // NOLINT: the enumeration's numbers
  constexpr operator int64_t() const { return value; }

  // Text decoding: the row of FieldTypes named by `text`, Unknown when there is
  // none. Never fails.
  Error UnmarshalText(std::string_view text);
};

inline constexpr FieldType Unknown{0};
inline constexpr FieldType Uint8{1};
inline constexpr FieldType Uint16{2};
inline constexpr FieldType Uint32{3};
inline constexpr FieldType Uint24{4};
inline constexpr FieldType Uint64{5};
inline constexpr FieldType Int8{6};
inline constexpr FieldType Int16{7};
inline constexpr FieldType Int32{8};
inline constexpr FieldType Int64{9};
inline constexpr FieldType Float32{10};
inline constexpr FieldType Float64{11};
inline constexpr FieldType Boolean{12};
inline constexpr FieldType MacAddress{13};
inline constexpr FieldType OctetArray{14};
inline constexpr FieldType String{15};
inline constexpr FieldType DateTimeSeconds{16};
inline constexpr FieldType DateTimeMilliseconds{17};
inline constexpr FieldType DateTimeMicroseconds{18};
inline constexpr FieldType DateTimeNanoseconds{19};
inline constexpr FieldType Ipv4Address{20};
inline constexpr FieldType Ipv6Address{21};
inline constexpr FieldType VarInt{22};

// Text name to type: the 22 named types ("unsigned8" ... "varint"). Filled by
// Startup, only read afterwards.
extern std::unordered_map<std::string, FieldType> FieldTypes;

// One dictionary row.
struct DictionaryEntry {
  std::string Name;
  uint16_t FieldID = 0;
  uint32_t EnterpriseID = 0;
  FieldType Type;

  bool operator==(const DictionaryEntry&) const = default;
};

// Lookups in the two process-wide dictionaries, as they stand at the call
// (entries added through an Interpreter included). Names compare exactly.
// The dictionaries take a reader/writer lock of their own, so entries may be
// added while other threads look up.
std::pair<std::string, bool> IpfixIDLookup(uint32_t enterpriseID, uint16_t fieldID);
std::pair<FieldType, bool> IPfixIDTypeLookup(uint32_t enterpriseID, uint16_t fieldID);
// (enterprise number, field id, found)
std::tuple<uint32_t, uint16_t, bool> IpfixNameLookup(std::string_view name);
std::pair<std::string, bool> NetflowV9IDLookup(uint16_t fieldID);
std::pair<FieldType, bool> NetflowV9IDTypeLookup(uint16_t fieldID);
std::pair<uint16_t, bool> NetflowV9NameLookup(std::string_view name);
// NetFlow v9 first, then IPFIX: (enterprise number, field id, version, found);
// (0, 0, 10, false) when neither knows the name.
std::tuple<uint32_t, uint16_t, uint16_t, bool> LookupAndIdentify(std::string_view name);

// ---- records of a message ----

struct MessageHeader {
  uint16_t Version = 0;         // 10 IPFIX, 9 NetFlow v9
  uint16_t Length = 0;          // IPFIX: message length; NetFlow v9: the record count
  uint32_t SysUptime = 0;       // NetFlow v9 only
  uint32_t ExportTime = 0;
  uint32_t SequenceNumber = 0;
  uint32_t DomainID = 0;        // observation domain / source id

  bool operator==(const MessageHeader&) const = default;
  void Fields(platform::fmt_detail::FieldSink& f) const;
};

struct TemplateFieldSpecifier {
  uint32_t EnterpriseID = 0;  // 0: the IANA space
  uint16_t FieldID = 0;
  uint16_t Length = 0;        // 0xFFFF: variable length

  bool operator==(const TemplateFieldSpecifier&) const = default;
};

inline constexpr uint16_t kVariableLength = 0xFFFF;

// A template's field specifiers, shared read-only by the session that stores
// them and every record parsed with them.
using FieldSpecifierList = std::shared_ptr<const std::vector<TemplateFieldSpecifier>>;

FieldSpecifierList MakeFieldSpecifierList(std::vector<TemplateFieldSpecifier> specifiers);

struct TemplateRecord {
  uint16_t TemplateID = 0;
  FieldSpecifierList FieldSpecifiers;  // may be null: no specifiers

  std::size_t size() const { return FieldSpecifiers ? FieldSpecifiers->size() : 0; }
  // Same id and equal specifiers.
  friend bool operator==(const TemplateRecord& a, const TemplateRecord& b);
};

// The values of one data record, in template order, without length prefixes:
// byte strings kept in one shared, immutable block, so that copies of a record
// share them and stay valid.
class FieldList {
 public:
  using value_type = std::span<const uint8_t>;

  FieldList() = default;
  // Copies the values into a block of their own (one allocation).
  explicit FieldList(std::span<const std::span<const uint8_t>> values);
  FieldList(std::initializer_list<std::span<const uint8_t>> values)
      : FieldList(std::span<const std::span<const uint8_t>>(values.begin(), values.size())) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const uint8_t> operator[](std::size_t i) const { return items_[i]; }
  const std::span<const uint8_t>* begin() const { return items_; }
  const std::span<const uint8_t>* end() const { return items_ + n_; }

  // Equal values in the same order.
  friend bool operator==(const FieldList& a, const FieldList& b);

  // Copies of `values` in one allocation that several lists may share (the
  // parser gives all records of a message one): views at `items`, kept alive
  // by `owner`.
  struct Block {
    std::shared_ptr<const void> owner;
    const std::span<const uint8_t>* items = nullptr;
  };
  static Block CopyBlock(std::span<const std::span<const uint8_t>> values);
  // `n` views at `items`, kept alive by `owner`.
  FieldList(std::shared_ptr<const void> owner, const std::span<const uint8_t>* items, std::size_t n)
      : block_(std::move(owner)), items_(items), n_(n) {}

 private:
  std::shared_ptr<const void> block_;
  const std::span<const uint8_t>* items_ = nullptr;
  std::size_t n_ = 0;
};

struct DataRecord {
  uint16_t TemplateID = 0;
  FieldList Fields;

  bool operator==(const DataRecord&) const = default;
};

struct Message {
  MessageHeader Header;
  std::vector<DataRecord> DataRecords;          // in wire order
  std::vector<TemplateRecord> TemplateRecords;  // in wire order

  bool operator==(const Message&) const = default;
};

// The minimum length of a record of these specifiers: the sum of the fixed
// lengths, 1 for each variable-length field, in 16-bit arithmetic (wraps).
uint16_t minRecordLength(std::span<const TemplateFieldSpecifier> specifiers);

// ---- template session ----

class Session;

// Applied to a session under construction by NewSession, in order.
using Option = std::function<void(Session&)>;

// ID aliasing on or off (off by default).
Option WithIDAliasing(bool enabled);

// The most field specifiers the session's templates may hold together
// (default kDefaultSpecifierLimit); a template beyond it is refused with
// ErrSpecifierLimit and the session keeps what it had.
Option WithSpecifierLimit(std::size_t limit);
inline constexpr std::size_t kDefaultSpecifierLimit = 1'000'000;

std::shared_ptr<Session> NewSession(const std::vector<Option>& options = {});

// A session may be shared by threads: registrations take its lock for
// writing, lookups for reading, each for its own step only.
class Session {
 public:
  explicit Session(const std::vector<Option>& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 9 after the last header ParseBuffer decoded said 9; 10 otherwise.
  uint16_t Version() const;

  // One message of either version. Every byte after the header belongs to
  // it (the header's Length is not used). On failure the lists are empty.
  std::pair<Message, Error> ParseBuffer(std::span<const uint8_t> buf);
  // One IPFIX message read from a byte stream.
  std::pair<Message, Error> ParseReader(platform::io::Reader& r);
  // All IPFIX messages that follow one another in `buf`; on failure the
  // messages before the failing one.
  std::pair<std::vector<Message>, Error> ParseBufferAll(std::span<const uint8_t> buf);

  // The templates needed to encode the message's data records: its own, then
  // those of the session for ids it lacks. ErrUnknownTemplate when neither has
  // one.
  Result<std::vector<TemplateRecord>> LookupTemplateRecords(const Message& m) const;
  // Every template the session decodes with (with aliasing: one per wire id,
  // with its virtual template's list). In no particular order.
  std::vector<TemplateRecord> ExportTemplateRecords() const;
  // Registers copies of the records, in order, as if read from the wire. The
  // first registration that fails stops the load with its error.
  Error LoadTemplateRecords(const std::vector<TemplateRecord>& records);

  // ---- inside the codec ----
  Error registerTemplateRecord(TemplateRecord& rec);
  FieldSpecifierList lookupTemplateFieldSpecifiers(uint16_t id) const;
  FieldSpecifierList lookupUnaliasedTemplateFieldSpecifiers(uint16_t id) const;
  // The list that records and templates carrying `id` were parsed with: by
  // the virtual id with aliasing, by the wire id without.
  FieldSpecifierList lookupRecordFieldSpecifiers(uint16_t id) const;
  uint16_t getMinRecLen(uint16_t id) const;
  uint16_t unaliasTemplateID(uint16_t id) const;
  bool aliasing() const { return withIDAliasing; }
  void setVersion(uint16_t v) { version.store(v, std::memory_order_relaxed); }
  std::vector<uint8_t> getBuffer();
  void putBuffer(std::vector<uint8_t> buf);

 private:
  friend Option WithIDAliasing(bool);
  friend Option WithSpecifierLimit(std::size_t);

  using Signature = std::array<uint8_t, 20>;
  struct SignatureHash {
    std::size_t operator()(const Signature& s) const noexcept;
  };

  Error registerUnaliasedTemplateRecord(TemplateRecord& rec);
  Error registerAliasedTemplateRecord(TemplateRecord& rec);
  uint16_t withdrawAliasedTemplateRecord(uint16_t wireID);
  Result<uint16_t> aliasTemplateRecord(const TemplateRecord& rec);

  bool withIDAliasing = false;
  std::size_t specifierLimit = kDefaultSpecifierLimit;
  // Written by ParseBuffer, read by Version and NewInterpreter on any thread.
  std::atomic<uint16_t> version{0};

  mutable std::shared_mutex mut;  // guards the maps, nextID and stored
  std::unordered_map<uint16_t, uint16_t> minRecord;
  std::unordered_map<Signature, uint16_t, SignatureHash> signatures;
  std::unordered_map<uint16_t, FieldSpecifierList> specifiers;
  std::unordered_map<uint16_t, uint16_t> aliases;
  uint16_t nextID = 0;
  std::size_t stored = 0;  // field specifiers held in `specifiers`

  std::mutex buffersMut;
  std::vector<std::vector<uint8_t>> buffers;  // free 65,536-byte buffers
};

// Reads one whole IPFIX message from a stream into `buf` (replaced by a new
// 65,536-byte buffer when too short) and returns a view of its bytes in `buf`,
// its header and no error; or no bytes, the header read so far and the error:
// the stream's (ErrEOF when it held nothing, ErrUnexpectedEOF when cut short),
// ErrVersion for a version other than 10, ErrUnexpectedEOF for a Length under
// 16.
std::tuple<std::span<const uint8_t>, MessageHeader, Error> Read(platform::io::Reader& r,
                                                                 std::vector<uint8_t>& buf);

}  // namespace tarnisol::ipfix
