// Flow record codec: IPFIX (version 10) and NetFlow version 9 export messages.
//
//   ipfix::Startup();                               // once, at process start
//   auto s = ipfix::NewSession({ipfix::WithIDAliasing(true)});
//   auto [msg, err] = s->ParseBuffer(datagram);     // templates are remembered
//   ipfix::Interpreter in = ipfix::NewInterpreter(s);
//   std::vector<ipfix::InterpretedField> fields;
//   for (const ipfix::DataRecord& r : msg.DataRecords)
//     for (const ipfix::InterpretedField& f : in.InterpretInto(r, fields)) ...
//   auto bytes = s->Marshal(msg);                   // back to wire form
//
// A Session caches the templates of one stream of messages, keyed by the
// exporter's template ids or, with ID aliasing, by virtual ids of its own that
// every distinct field list receives. Parsed records own their bytes; the
// input may be reused as soon as a parse call returns. The Walker reads a
// message without a session and without copies, handing each field to a
// callback as a view of the caller's buffer.
//
// All wire integers are unsigned big-endian. Failures are the fixed error
// values below (compared by identity), the platform layer's "unexpected EOF", or
// what a byte stream reports.
#pragma once

#include <algorithm>
#include <array>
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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/time/time.hpp"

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
// Marshal of Session: a data record with more fields than its template. Its
// text is that of ErrTooManyTemplates, but it is another error.
extern Error ErrSessionTooManyFields;
// Marshal: a data record with fewer fields than its template, or a fixed-length
// value of another length than its specifier's: "data record does not match
// its template".
extern Error ErrTemplateMismatch;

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
  // A named integer for run-time descriptions.
  static constexpr auto kNamedScalar = &FieldType::value;

  // Text decoding: the row of FieldTypes named by `text`, Unknown when there is
  // none. Never fails.
  Error UnmarshalText(std::string_view text);

  // The shortest field the type's conversion accepts; a shorter one is handed
  // back as its bytes.
  constexpr std::size_t minLength() const {
    switch (value) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 12: case 22:
        return 1;
      case 10: case 16: case 20:
        return 4;
      case 13:
        return 6;
      case 11: case 17: case 18: case 19:
        return 8;
      case 21:
        return 16;
      default:
        return 0;
    }
  }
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
BOOST_DESCRIBE_STRUCT(DictionaryEntry, (), (Name, FieldID, EnterpriseID, Type))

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
BOOST_DESCRIBE_STRUCT(MessageHeader, (), (Version, Length, SysUptime, ExportTime, SequenceNumber, DomainID))

struct TemplateFieldSpecifier {
  uint32_t EnterpriseID = 0;  // 0: the IANA space
  uint16_t FieldID = 0;
  uint16_t Length = 0;        // 0xFFFF: variable length

  bool operator==(const TemplateFieldSpecifier&) const = default;
};
BOOST_DESCRIBE_STRUCT(TemplateFieldSpecifier, (), (EnterpriseID, FieldID, Length))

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
BOOST_DESCRIBE_STRUCT(TemplateRecord, (), (TemplateID, FieldSpecifiers))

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

// A parsed record's Fields share one block with every other record of its
// message (one allocation per message, not per record): a record kept after
// its message keeps all of the message's values alive, up to the whole
// message for a record of one byte. A caller that keeps a few records of many
// copies each into a block of its own:
//   DataRecord kept{r.TemplateID, FieldList(std::span(r.Fields.begin(), r.Fields.size()))};
struct DataRecord {
  uint16_t TemplateID = 0;
  FieldList Fields;

  bool operator==(const DataRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(DataRecord, (), (TemplateID, Fields))

struct Message {
  MessageHeader Header;
  std::vector<DataRecord> DataRecords;          // in wire order
  std::vector<TemplateRecord> TemplateRecords;  // in wire order

  bool operator==(const Message&) const = default;

  // The message in wire form (version 10 or 9), the templates of its data
  // records taken from its own template records. Errors: ErrUnknownTemplate,
  // ErrTooManyTemplates, ErrTemplateMismatch, ErrFieldOverflow (a length or id
  // that does not fit its field), ErrProtocol (a data record under a template
  // id below 256, which no data set can carry), ErrVersion; no bytes then.
  Result<std::vector<uint8_t>> Marshal() const;

  // The specifiers of the first of its template records with this id.
  FieldSpecifierList lookupTemplateFieldSpecifiers(uint16_t id) const;
};
BOOST_DESCRIBE_STRUCT(Message, (), (Header, DataRecords, TemplateRecords, Marshal))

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

// A session serves one exporter's one observation domain (NetFlow v9: its
// source id): templates are keyed by template id alone, so two domains that
// both define id 256 on one session decode each other's records with the
// wrong template. A collector keeps one session per exporter address and
// DomainID, and picks it by the header before parsing: bytes 12-15 of an
// IPFIX header, 16-19 of a NetFlow v9 one (a header-only Walker reads both).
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

  // The message in wire form, the templates of its data records taken from
  // the session under exactly their ids (virtual ids with aliasing). Errors as
  // Marshal of Message, with ErrSessionTooManyFields for a record with more
  // fields than its template.
  Result<std::vector<uint8_t>> Marshal(const Message& m) const;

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
BOOST_DESCRIBE_STRUCT(Session, (), (Version, ParseBuffer, ParseReader, ParseBufferAll, LookupTemplateRecords,
                                    ExportTemplateRecords, LoadTemplateRecords, Marshal))

// Reads one whole IPFIX message from a stream into `buf` (replaced by a new
// 65,536-byte buffer when too short) and returns a view of its bytes in `buf`,
// its header and no error; or no bytes, the header read so far and the error:
// the stream's (ErrEOF when it held nothing, ErrUnexpectedEOF when cut short),
// ErrVersion for a version other than 10, ErrUnexpectedEOF for a Length under
// 16.
std::tuple<std::span<const uint8_t>, MessageHeader, Error> Read(platform::io::Reader& r,
                                                                 std::vector<uint8_t>& buf);


// ---- interpreter ----

// An IP address value: a view of the field's bytes, of any length (4 and 16
// bytes are IPv4 and IPv6).
struct IPAddress {
  std::span<const uint8_t> Bytes;
  // "192.0.2.1", "2001:db8::1"; other lengths "?" and the bytes in hex.
  std::string String() const;
  bool operator==(const IPAddress& o) const;
};
BOOST_DESCRIBE_STRUCT(IPAddress, (), (Bytes, String))

// A converted field value; its alternative tells the kind. Byte strings and
// addresses are views of the record's bytes; the rest are values of their own.
using FieldValue = std::variant<std::monostate,  // no value
                                uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, float,
                                double, bool,
                                std::string,                // text (and address digests)
                                platform::Time,             // in the process's local zone
                                IPAddress,
                                std::span<const uint8_t>>;  // byte string

// One field of an interpreted record. Name is a view into the dictionary's
// names, which live as long as the process (empty when the dictionary has no
// entry); then Value is empty and RawValue the field's bytes.
struct InterpretedField {
  std::string_view Name;
  uint32_t EnterpriseID = 0;
  uint16_t FieldID = 0;
  FieldValue Value;
  std::span<const uint8_t> RawValue;
};
BOOST_DESCRIBE_STRUCT(InterpretedField, (), (Name, EnterpriseID, FieldID, Value, RawValue))

struct InterpretedTemplateFieldSpecifier {
  std::string_view Name;  // as InterpretedField::Name
  uint32_t EnterpriseID = 0;
  uint16_t FieldID = 0;
  uint16_t Length = 0;
};
BOOST_DESCRIBE_STRUCT(InterpretedTemplateFieldSpecifier, (), (Name, EnterpriseID, FieldID, Length))

struct fieldDictionary;
class cursor;

// Names and converts the fields of records parsed by one session through the
// dictionary of one protocol version. Any number of threads may use one
// interpreter at once.
class Interpreter {
 public:
  // A new list of the record's fields.
  std::vector<InterpretedField> Interpret(const DataRecord& r) const;
  // The record's fields in the first entries of `fields`, which grows when it
  // is shorter than the record's template; the returned view holds exactly
  // those entries. A record whose template the session lacks gives an empty
  // view and leaves `fields` as it was.
  std::span<InterpretedField> InterpretInto(const DataRecord& r, std::vector<InterpretedField>& fields) const;
  std::vector<InterpretedTemplateFieldSpecifier> InterpretTemplate(const TemplateRecord& t) const;
  // Puts the entry into the interpreter's dictionary under its (EnterpriseID,
  // FieldID), replacing what was there; every interpreter and lookup of that
  // dictionary sees it at once. No reverse entry is made.
  void AddDictionaryEntry(const DictionaryEntry& e);

  // ---- inside the codec ----
  Interpreter(fieldDictionary* dict, std::shared_ptr<Session> s) : dict_(dict), session_(std::move(s)) {}
  const fieldDictionary* dictionary() const { return dict_; }

 private:
  fieldDictionary* dict_;
  std::shared_ptr<Session> session_;
};
BOOST_DESCRIBE_STRUCT(Interpreter, (), (Interpret, InterpretInto, InterpretTemplate, AddDictionaryEntry))

// The NetFlow v9 dictionary when the session's Version is 9 now, the IPFIX one
// otherwise.
Interpreter NewInterpreter(std::shared_ptr<Session> s);
// Version 9 or 10; any other: "Invalid version".
Result<Interpreter> NewInterpreterVersion(std::shared_ptr<Session> s, uint16_t version);

// The conversion of one field's bytes by a type.
FieldValue interpretBytes(FieldType t, std::span<const uint8_t> b);

// ---- record walker and filter ----

// A callable referred to, not owned: it must outlive the call it is given to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  FunctionRef() = default;
  FunctionRef(std::nullptr_t) {}  // NOLINT: no callable
  template <class F, class T = std::remove_reference_t<F>>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, T&, A...>)
  FunctionRef(F&& f)  // NOLINT: from any callable; a temporary lives as long as the call it is given to
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<T*>(o))(std::forward<A>(a)...);
        }) {}
  explicit operator bool() const { return call_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

// The state of one walk, updated in place between callback calls.
struct Record : MessageHeader {
  int64_t SetID = 0;         // position of the set in the message, from 0
  int64_t DataRecordID = 0;  // position of the record in its set, from 0
  bool EndOfRecord = false;  // the end-of-record call and the header-only call
  Error Err;
};
BOOST_DESCRIBE_STRUCT(Record, (MessageHeader), (SetID, DataRecordID, EndOfRecord, Err))

// The record callback's function reference. It is called once per field, so
// its call takes every argument in a register and returns only whether there
// was an error (the error itself, when there is one, goes to `out`): no error
// value passes through memory on a call that returns none.
template <>
class FunctionRef<Error(Record&, uint32_t, uint16_t, std::span<const uint8_t>)> {
 public:
  FunctionRef() = default;
  FunctionRef(std::nullptr_t) {}  // NOLINT: no callable
  template <class F, class T = std::remove_reference_t<F>>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<Error, T&, Record&, uint32_t, uint16_t, std::span<const uint8_t>>)
  FunctionRef(F&& f)  // NOLINT: from any callable; a temporary lives as long as the call it is given to
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Record& r, uint64_t field, const uint8_t* data, std::size_t size, Error* out) -> bool {
          Error err = (*static_cast<T*>(o))(r, static_cast<uint32_t>(field), static_cast<uint16_t>(field >> 32),
                                            std::span<const uint8_t>(data, size));
          if (!err) return false;
          *out = std::move(err);
          return true;
        }) {}
  explicit operator bool() const { return call_ != nullptr; }
  Error operator()(Record& r, uint32_t enterpriseID, uint16_t fieldID, std::span<const uint8_t> value) const {
    Error err;
    (void)call(err, r, enterpriseID, fieldID, value);
    return err;
  }
  // The call as the walker makes it: true when the callable returned an
  // error, which is then in `out`.
  bool call(Error& out, Record& r, uint32_t enterpriseID, uint16_t fieldID, std::span<const uint8_t> value) const {
    return call_(obj_, r, uint64_t{fieldID} << 32 | enterpriseID, value.data(), value.size(), &out);
  }

 private:
  void* obj_ = nullptr;
  bool (*call_)(void*, Record&, uint64_t, const uint8_t*, std::size_t, Error*) = nullptr;
};

// Called with the walk's record, a field's enterprise number, its id and its
// value (a view of the walked buffer); an error stops the walk.
using RecordCallback = FunctionRef<Error(Record&, uint32_t, uint16_t, std::span<const uint8_t>)>;

struct HeaderFilter {
  uint16_t Version = 0;
  bool versionActive = false;
  uint32_t DomainID = 0;
  bool domainActive = false;
};
BOOST_DESCRIBE_STRUCT(HeaderFilter, (), (Version, versionActive, DomainID, domainActive))

// One bit per 16-bit field id: id n is bit n mod 8 of byte n div 8.
struct uint16Bitmask {
  std::array<uint8_t, 8192> bits{};
  void set(uint16_t id) { bits[id >> 3] |= static_cast<uint8_t>(1u << (id & 7)); }
  bool isset(uint16_t id) const { return bits[id >> 3] >> (id & 7) & 1u; }
  void clear(uint16_t id) { bits[id >> 3] &= static_cast<uint8_t>(~(1u << (id & 7))); }
};
BOOST_DESCRIBE_STRUCT(uint16Bitmask, (), (bits))

struct otherFilter {
  uint16Bitmask mask;
  uint32_t eid = 0;
};
BOOST_DESCRIBE_STRUCT(otherFilter, (), (mask, eid))

// Which messages and fields reach a walker's callback. A Filter as made
// (everything zero) passes every message and every field; each enterprise's
// fields all pass until its first Set.
struct Filter : HeaderFilter, uint16Bitmask {
  bool baseEnabled = false;
  std::vector<otherFilter> others;

  void SetVersion(uint16_t version);
  void ClearVersion();
  void SetDomainID(uint32_t domainID);
  void ClearDomainID();
  // True: skip the message.
  bool FilterHeader(uint32_t domainID, uint16_t version) const;
  void Set(uint32_t enterpriseID, uint16_t fieldID);
  bool IsSet(uint32_t enterpriseID, uint16_t fieldID) const {
    if (enterpriseID == 0) return !baseEnabled || isset(fieldID);
    for (const otherFilter& o : others) {
      if (o.eid == enterpriseID) return o.mask.isset(fieldID);
    }
    return true;
  }
  void Clear(uint32_t enterpriseID, uint16_t fieldID);
};
BOOST_DESCRIBE_STRUCT(Filter, (HeaderFilter, uint16Bitmask),
                      (baseEnabled, others, SetVersion, ClearVersion, SetDomainID, ClearDomainID, FilterHeader, Set,
                       IsSet, Clear))

// Walks one message in a buffer and hands every field of every data record to
// a callback, as views of the buffer; it knows only the templates that come
// earlier in the same buffer. One walk at a time.
class Walker {
 public:
  void SetHeaderOnly(bool enabled) { headerOnly = enabled; }
  // The walk with a function reference: one indirect call per field.
  Error WalkBuffer(std::span<const uint8_t> buf, RecordCallback cb);
  // The same walk with the callable itself (a lambda, say), which the compiler
  // can inline into the field loop. A null function pointer, FunctionRef or
  // std::function is ErrNilCallback.
  template <class F>
    requires std::is_invocable_r_v<Error, F&, Record&, uint32_t, uint16_t, std::span<const uint8_t>>
  Error WalkBufferWith(std::span<const uint8_t> buf, F&& cb);

  // ---- inside the codec ----
  // A specifier and, in a template without variable-length fields, where its
  // value starts in a record.
  struct walkField {
    TemplateFieldSpecifier spec;
    uint32_t offset = 0;
  };
  // A template read from the current buffer: its specifiers are
  // fidbuf[first, first + count).
  struct walkTemplate {
    uint16_t TemplateID = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    uint16_t minLength = 0;
    bool takesBytes = false;  // some field takes a byte (a record cannot be empty)
    bool fixed = false;       // no variable-length field: every record takes fixedLength bytes
    std::size_t fixedLength = 0;
    // With a filter, for this walk: the fields that pass it are
    // passbuf[passFirst, passFirst + passCount) (passKnown: looked up).
    bool passKnown = false;
    uint32_t passFirst = 0;
    uint32_t passCount = 0;
    // Every record takes exactly minLength bytes, which is not 0: a set is a
    // run of whole records and its padding.
    bool wholeRecords() const { return fixed && fixedLength == minLength && fixedLength != 0; }
  };
  Walker(std::shared_ptr<const Filter> f, std::size_t templates, std::size_t specifiers);
  std::size_t templateCapacity() const { return trbuf.capacity(); }
  std::size_t specifierCapacity() const { return fidbuf.capacity(); }

 private:
  static constexpr uint16_t kV9 = 9;
  static constexpr uint16_t kIpfix = 10;
  static constexpr std::size_t kSetHeader = 4;

  // The message header; `p` is set to the position after it, `cut` tells
  // whether it was cut short. (The record of a walk is never handed to a
  // function the compiler cannot see, so that an inlined callable's reads of
  // it need not go through memory.)
  static MessageHeader readHeader(std::span<const uint8_t> buf, const uint8_t*& p, bool& cut);
  // Forgets the previous buffer's templates (not the known ones); `bytes`
  // follow the header.
  void startBuffer(std::size_t bytes);
  // Drops the specifiers of every template but the known ones.
  void keepKnownSpecifiers();
  // The records of a template set; `records` counts those read.
  Error readTemplateSet(const uint8_t* p, const uint8_t* end, bool nfv9, int64_t& records);
  // The fields of `t` that pass the filter, once per walk.
  void lookupPassingFields(walkTemplate& t, const Filter& filter);
  static void ignoringPadding();

  template <class F>
  [[gnu::always_inline]] inline Error walkIpfixBuffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, const Filter* filter, F& cb);
  template <class F>
  [[gnu::always_inline]] inline Error walkNfv9Buffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, const Filter* filter, F& cb);
  template <class F>
  [[gnu::always_inline]] inline Error walkBuffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, bool nfv9, const Filter* filter, F& cb);
  template <class F>
  [[gnu::always_inline]] inline Error walkIPFixSet(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, const Filter* filter, F& cb);
  template <class F>
  [[gnu::always_inline]] inline Error walkNFv9Set(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, const Filter* filter, F& cb);
  template <class F>
  [[gnu::always_inline]] inline Error walkSet(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, bool nfv9,
                                       const Filter* filter, F& cb);
  // One template record at `p` (at least 4 bytes before `end`); `p` moves past
  // it, or to `end` with ErrRead when it is cut short.
  Error readTemplateRecord(const uint8_t*& p, const uint8_t* end, bool nfv9);
  uint32_t allocateTemplateFieldSpecifiers(std::size_t count);
  walkTemplate* lookupTemplateRecord(uint16_t id) {
    for (walkTemplate& t : trbuf) {
      if (t.TemplateID == id) return &t;
    }
    return nullptr;
  }
  template <class F>
  [[gnu::always_inline]] inline Error handleDataRecord(Record& r, const walkTemplate& t, const uint8_t*& p,
                                                const uint8_t* end, const Filter* filter, F& cb);
  // A data set of `t` (wholeRecords) holding at least one record.
  template <class F>
  [[gnu::always_inline]] inline Error walkWholeRecords(Record& r, walkTemplate& t, const uint8_t* p, const uint8_t* end,
                                                const Filter* filter, F& cb);

  std::shared_ptr<const Filter> f;
  bool filtering = false;
  bool headerOnly = false;
  std::vector<walkTemplate> trbuf;
  std::vector<walkField> fidbuf;
  std::vector<walkField> passbuf;  // see walkTemplate::passFirst; emptied with trbuf
  std::size_t fieldBudget = 0;
  // Template records read before, kept by their bytes: an exporter sends the
  // same ones message after message, and one read before is taken up again
  // without reading its specifiers, which stay in fidbuf. Bounded; forgotten
  // all at once at the start of a buffer when full.
  struct knownTemplate {
    walkTemplate t;
    uint32_t bytesAt = 0;  // its bytes: knownBytes[bytesAt, bytesAt + bytesLen)
    uint32_t bytesLen = 0;
    bool nfv9 = false;
  };
  static constexpr std::size_t kKnownTemplates = 64;
  static constexpr std::size_t kKnownBytes = 16384;
  std::vector<knownTemplate> known;
  std::vector<uint8_t> knownBytes;
};
BOOST_DESCRIBE_STRUCT(Walker, (), (SetHeaderOnly, WalkBuffer))

// ---- the walk itself (a template, so that a callable is inlined) ----

namespace walk_detail {
template <class F>
bool isNull(const F& f) {
  if constexpr (std::is_pointer_v<F>) {
    return f == nullptr;
  } else if constexpr (requires { static_cast<bool>(f); } && !std::is_convertible_v<F, bool>) {
    return !static_cast<bool>(f);  // FunctionRef, std::function
  } else {
    return false;
  }
}
// One callback call: true when it returned an error, which is then in `err`.
template <class F>
[[gnu::always_inline]] inline bool call(F& cb, Error& err, Record& r, uint32_t enterpriseID, uint16_t fieldID,
                                        std::span<const uint8_t> value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<F>, RecordCallback>) {
    return cb.call(err, r, enterpriseID, fieldID, value);
  } else {
    if (Error e = cb(r, enterpriseID, fieldID, value)) {
      err = std::move(e);
      return true;
    }
    return false;
  }
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The walk reads the whole buffer front to back, and what it reads next
// depends on what it read last (each set's length): ask for the buffer's
// cache lines (up to a datagram's worth that fits the first-level cache) at
// once rather than one after the other as the loop reaches them. A buffer
// already in the cache costs one instruction a line. Into the second-level
// cache: that measured faster than the first-level one (a datagram has more
// lines than the first level takes in at a time). On x86-64 the instruction
// is written out, as g++ 12 may drop a loop of __builtin_prefetch as if it did
// nothing (it did with the bound taken by std::min).
inline void prefetch(std::span<const uint8_t> buf) {
  constexpr std::size_t kLine = 64, kAhead = 16384;
  const std::size_t n = buf.size() < kAhead ? buf.size() : kAhead;
  for (std::size_t off = 0; off < n; off += kLine) {
#if defined(__x86_64__)
    asm volatile("prefetcht1 %0" : : "m"(buf.data()[off]));
#else
    __builtin_prefetch(buf.data() + off, 0, 2);
#endif
  }
}
}  // namespace walk_detail

template <class F>
  requires std::is_invocable_r_v<Error, F&, Record&, uint32_t, uint16_t, std::span<const uint8_t>>
Error Walker::WalkBufferWith(std::span<const uint8_t> buf, F&& cb) {
  if (walk_detail::isNull(cb)) return ErrNilCallback;
  walk_detail::prefetch(buf);
  bool cut = false;
  const uint8_t* p = nullptr;
  const MessageHeader header = readHeader(buf, p, cut);
  Record r;
  static_cast<MessageHeader&>(r) = header;
  const uint8_t* const end = buf.data() + buf.size();
  // Kept in a register: the callback may write to memory between fields.
  const Filter* const filter = filtering ? f.get() : nullptr;
  if (filter != nullptr && filter->FilterHeader(r.DomainID, r.Version)) return Error();
  if (headerOnly) {
    r.EndOfRecord = true;
    return cb(r, uint32_t{0}, uint16_t{0}, std::span<const uint8_t>());
  }
  if (r.Version == kV9) return walkNfv9Buffer(r, p, end, cut, filter, cb);
  if (r.Version == kIpfix) return walkIpfixBuffer(r, p, end, cut, filter, cb);
  return ErrVersion;
}

template <class F>
Error Walker::walkIpfixBuffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, const Filter* filter, F& cb) {
  return walkBuffer(r, p, end, cut, false, filter, cb);
}

template <class F>
Error Walker::walkNfv9Buffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, const Filter* filter, F& cb) {
  return walkBuffer(r, p, end, cut, true, filter, cb);
}

// The sets after the header, which ends at `p` (`cut`: the header was cut
// short, and that is ErrRead once a set header has been read).
template <class F>
Error Walker::walkBuffer(Record& r, const uint8_t* p, const uint8_t* end, bool cut, bool nfv9, const Filter* filter,
                         F& cb) {
  startBuffer(static_cast<std::size_t>(end - p));
  for (;;) {
    const auto left = static_cast<std::size_t>(end - p);
    if (left == 0) return cut ? ErrRead : Error();
    if (left < kSetHeader) return platform::ErrUnexpectedEOF;
    const uint16_t setID = walk_detail::be16(p);
    const uint16_t length = walk_detail::be16(p + 2);
    if (length < kSetHeader) return platform::ErrUnexpectedEOF;
    if (cut || length > left) return ErrRead;
    const uint8_t* const setEnd = p + length;
    if (Error err = nfv9 ? walkNFv9Set(r, setID, p + kSetHeader, setEnd, filter, cb)
                         : walkIPFixSet(r, setID, p + kSetHeader, setEnd, filter, cb)) {
      return err;
    }
    p = setEnd;
    r.SetID++;
  }
}

template <class F>
Error Walker::walkIPFixSet(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, const Filter* filter,
                           F& cb) {
  return walkSet(r, setID, p, end, false, filter, cb);
}

template <class F>
Error Walker::walkNFv9Set(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, const Filter* filter,
                          F& cb) {
  return walkSet(r, setID, p, end, true, filter, cb);
}

template <class F>
Error Walker::walkSet(Record& r, uint16_t setID, const uint8_t* p, const uint8_t* end, bool nfv9,
                      const Filter* filter, F& cb) {
  r.DataRecordID = 0;
  if (setID >= 256) {
    // A data set's template is looked up once: no template arrives inside it.
    // A template this buffer has not defined: the set is skipped. A record
    // that would take no bytes ends its set, as padding does.
    walkTemplate* t = lookupTemplateRecord(setID);
    if (p == end || t == nullptr || !t->takesBytes) return Error();
    if (t->wholeRecords() && static_cast<std::size_t>(end - p) >= t->fixedLength) {
      return walkWholeRecords(r, *t, p, end, filter, cb);
    }
    // The first record is read whatever its length; after it, fewer bytes
    // than a record's least are padding.
    for (bool first = true; p != end; first = false) {
      if (!first && static_cast<std::size_t>(end - p) < t->minLength) {
        ignoringPadding();
        return Error();
      }
      if (Error err = handleDataRecord(r, *t, p, end, filter, cb)) return err;
      r.DataRecordID++;
    }
    return Error();
  }
  const uint16_t templateSet = nfv9 ? 0 : 2, optionsSet = nfv9 ? 1 : 3;
  if (p != end && setID != templateSet && setID != optionsSet) return ErrProtocol;
  if (setID == templateSet) {
    int64_t records = 0;
    Error err = readTemplateSet(p, end, nfv9, records);
    r.DataRecordID += records;
    return err;
  }
  if (p != end) r.DataRecordID++;  // an options set is skipped whole
  return Error();
}

// The records of a set whose template gives every record the same length, as
// the loop of walkSet and handleDataRecord would walk them: the whole records
// the set holds (at least one), then padding. The fields come from
// a table made when the template was read (with a filter, the ones that pass
// it), so a field costs no length arithmetic, no bounds check and no filter
// test.
template <class F>
Error Walker::walkWholeRecords(Record& r, walkTemplate& t, const uint8_t* p, const uint8_t* end,
                               const Filter* filter, F& cb) {
  const std::size_t length = t.fixedLength;
  const walkField* fields = fidbuf.data() + t.first;
  std::size_t count = t.count;
  if (filter != nullptr) {
    if (!t.passKnown) lookupPassingFields(t, *filter);
    fields = passbuf.data() + t.passFirst;
    count = t.passCount;
  }
  // The walk's field budget, spent record by record as handleDataRecord
  // spends it; kept in a register while the callback runs.
  std::size_t budget = fieldBudget;
  Error err;
  for (; static_cast<std::size_t>(end - p) >= length; p += length) {
    if (t.count > budget) {
      fieldBudget = budget;
      return ErrProtocol;
    }
    budget -= t.count;
    if (count != 0) {  // no field passes the filter: no call at all
      r.Err = Error();
      r.EndOfRecord = false;
      // Unrolled: a field takes only a few instructions, so the loop's own
      // step, compare and jump weigh.
#pragma GCC unroll 4
      for (std::size_t i = 0; i < count; i++) {
        const walkField& w = fields[i];
        if (walk_detail::call(cb, err, r, w.spec.EnterpriseID, w.spec.FieldID,
                              std::span<const uint8_t>(p + w.offset, w.spec.Length))) {
          fieldBudget = budget;
          return err;
        }
      }
      r.Err = Error();
      r.EndOfRecord = true;
      if (walk_detail::call(cb, err, r, uint32_t{0}, uint16_t{0}, std::span<const uint8_t>())) err = Error();
    }
    r.DataRecordID++;
  }
  fieldBudget = budget;
  if (p != end) ignoringPadding();
  return Error();
}

template <class F>
Error Walker::handleDataRecord(Record& r, const walkTemplate& t, const uint8_t*& pos, const uint8_t* end,
                               const Filter* filter, F& cb) {
  r.Err = Error();
  r.EndOfRecord = false;
  if (t.count > fieldBudget) return ErrProtocol;
  fieldBudget -= t.count;
  bool called = false;
  Error err;
  const walkField* specs = fidbuf.data() + t.first;
  const walkField* const last = specs + t.count;
  const uint8_t* p = pos;
  for (; specs != last; ++specs) {
    const TemplateFieldSpecifier& s = specs->spec;
    std::size_t len = s.Length;
    if (len == kVariableLength) {
      if (p == end) return ErrRead;
      len = *p++;
      if (len == 255) {
        if (end - p < 2) return ErrRead;
        len = walk_detail::be16(p);
        p += 2;
      }
    }
    if (static_cast<std::size_t>(end - p) < len) return ErrRead;
    const std::span<const uint8_t> value(p, len);
    p += len;
    if (filter != nullptr && !filter->IsSet(s.EnterpriseID, s.FieldID)) continue;
    called = true;
    if (walk_detail::call(cb, err, r, s.EnterpriseID, s.FieldID, value)) return err;
  }
  pos = p;
  if (called) {
    r.Err = Error();
    r.EndOfRecord = true;
    (void)walk_detail::call(cb, err, r, uint32_t{0}, uint16_t{0}, std::span<const uint8_t>());
  }
  return Error();
}

inline constexpr std::size_t kDefaultWalkerTemplates = 32;
inline constexpr std::size_t kDefaultWalkerSpecifiers = 1024;

// A walker with the filter (may be null: no filtering) and room for that many
// templates and specifiers (0 or less: 32 and 1,024). The error is always
// empty.
Result<Walker> NewWalker(std::shared_ptr<const Filter> f, int templateCapacity, int specifierCapacity);

}  // namespace tarnisol::ipfix
