// The interpreter: names the fields of parsed records and templates from a
// dictionary and converts their bytes by the element's type.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {
namespace {

// The whole field as one big-endian number; 0 beyond 8 bytes.
uint64_t number(std::span<const uint8_t> b) {
  if (b.size() > 8) return 0;
  uint64_t v = 0;
  // Shorter fields need no padding: {0x01, 0x02} gives 1 * 256 + 2 = 258, and an empty field gives
  // 0.
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// The first n bytes as a big-endian number; later bytes are ignored. There is no bounds check, so
// the caller must know that b holds n bytes; interpretBytes relies on its minLength test for that.
uint64_t be(std::span<const uint8_t> b, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; i++) v = v << 8 | b[i];
  return v;
}

// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr int64_t kNTPToUnix = 2208988800LL;

// An NTP timestamp (RFC 7011 6.1.9-6.1.10): seconds since 1900 and a binary
// fraction, rounded to the unit the type carries. dateTimeMicroseconds
// ignores the 11 low bits of the fraction.
platform::Time ntpTime(std::span<const uint8_t> b, bool micro) {
  // Negative for times before 1970; 0x83AA7E80 is 2208988800 and gives 0.
  const int64_t sec = static_cast<int64_t>(be(b, 4)) - kNTPToUnix;
  uint64_t frac = be(b.subspan(4), 4);
  int64_t nsec;
  if (micro) {
    frac &= ~uint64_t{0x7FF};
    // The fraction counts units of 2^-32 s. Adding 2^31 before the shift rounds to the nearest
    // microsecond: 0x0197A248 is masked to 0x0197A000, about 6219.86 µs, and gives 6220000 ns. A
    // fraction close to 1 rounds up to a full 1000000000 ns, which Time::Unix carries into the
    // seconds.
    nsec = static_cast<int64_t>((frac * 1000000 + (uint64_t{1} << 31)) >> 32) * 1000;
  } else {
    // The product stays below 2^62, so neither it nor the added half overflows 64 bits.
    nsec = static_cast<int64_t>((frac * 1000000000 + (uint64_t{1} << 31)) >> 32);
  }
  return platform::Time::Unix(sec, nsec);
}

// The MD5 of the salt followed by the address bytes, as 32 lower-case hex digits. Equal addresses
// give equal text under one salt, so records can still be matched by address.
std::string addressDigest(std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[16];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, ipHashSalt.data(), ipHashSalt.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; i++) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 15];
  }
  return out;
}

// Sets every member of an entry from one specifier and one field.
void interpretField(const fieldDictionary& d, InterpretedField& out, const TemplateFieldSpecifier& spec,
                    std::span<const uint8_t> bytes) {
  // The caller holds the dictionary's lock. Both branches write Name, Value and RawValue because
  // `out` may be a reused element with old content. A known element gets a converted Value and no
  // RawValue; an unknown one gets the reverse and an empty name.
  out.EnterpriseID = spec.EnterpriseID;
  out.FieldID = spec.FieldID;
  if (const dictionaryRow* row = d.find(spec.EnterpriseID, spec.FieldID)) {
    out.Name = row->name;
    out.Value = interpretBytes(row->entry.Type, bytes);
    out.RawValue = {};
  } else {
    out.Name = {};
    out.Value = std::monostate{};
    out.RawValue = bytes;
  }
}

}  // namespace

// The number of bytes picks the notation, whatever the element's type. A length other than 4 or 16
// gives "?" and hex digits, so five bytes 1 to 5 print as "?0102030405".
std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Bytes.size() == 4 && ::inet_ntop(AF_INET, Bytes.data(), buf, sizeof buf)) return buf;
  if (Bytes.size() == 16 && ::inet_ntop(AF_INET6, Bytes.data(), buf, sizeof buf)) return buf;
  static const char* digits = "0123456789abcdef";
  std::string out = "?";
  for (uint8_t c : Bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Compares the bytes viewed, not where they lie.
bool IPAddress::operator==(const IPAddress& o) const { return std::ranges::equal(Bytes, o.Bytes); }

FieldValue interpretBytes(FieldType t, std::span<const uint8_t> b) {
  // Too short for the type: the raw bytes are returned. The fixed-width reads below depend on this
  // test.
  if (b.size() < t.minLength()) return b;
  switch (t.value) {
    case Uint8.value:
      // The cast keeps the low byte, so {0x01, 0x02} gives 2. The other integer types narrow in
      // the same way.
      return static_cast<uint8_t>(number(b));
    case Uint16.value:
      return static_cast<uint16_t>(number(b));
    case Uint32.value:
    case Uint24.value:
      return static_cast<uint32_t>(number(b));
    case Uint64.value:
    case VarInt.value:
      return number(b);
    case Int8.value:
      return static_cast<int8_t>(static_cast<uint8_t>(number(b)));
    case Int16.value:
      // The sign comes from bit 15 of the number, with no extension of shorter fields: {0xFF,
      // 0xFE} is -2, but {0xFF} alone is 255.
      return static_cast<int16_t>(static_cast<uint16_t>(number(b)));
    case Int32.value:
      return static_cast<int32_t>(static_cast<uint32_t>(number(b)));
    case Int64.value:
      return static_cast<int64_t>(number(b));
    case Float32.value:
      return std::bit_cast<float>(static_cast<uint32_t>(be(b, 4)));
    case Float64.value:
      // Floats and times read from the front and ignore extra bytes, while an integer field of
      // more than 8 bytes gives 0.
      return std::bit_cast<double>(be(b, 8));
    case Boolean.value:
      return b[0] == 1;
    case String.value:
      // A copy, zero bytes included, unlike the address and raw-byte results, which are views of b
      // and must not outlive its bytes.
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    case DateTimeSeconds.value:
      return platform::Time::Unix(static_cast<int64_t>(be(b, 4)), 0);
    case DateTimeMilliseconds.value:
      // The count of milliseconds as nanoseconds, wrapping beyond 64 bits.
      return platform::Time::Unix(0, static_cast<int64_t>(be(b, 8) * 1000000u));
    case DateTimeMicroseconds.value:
      return ntpTime(b, true);
    case DateTimeNanoseconds.value:
      return ntpTime(b, false);
    case Ipv4Address.value:
    case Ipv6Address.value:
      if (!ipHashSalt.empty()) return addressDigest(b);
      return IPAddress{b};
    default:  // MacAddress, OctetArray, Unknown and numbers outside the enumeration
      return b;
  }
}

Interpreter NewInterpreter(std::shared_ptr<Session> s) {
  // Chosen once, from the version the session has now; a later change of version does not reach
  // this interpreter. Anything but 9 gets the IPFIX dictionary. The session is asked before it is
  // moved away.
  fieldDictionary* d = s->Version() == kNetflowV9Version ? &netflowV9Dictionary() : &ipfixDictionary();
  return Interpreter(d, std::move(s));
}

Result<Interpreter> NewInterpreterVersion(std::shared_ptr<Session> s, uint16_t version) {
  if (version == kNetflowV9Version) return Interpreter(&netflowV9Dictionary(), std::move(s));
  if (version == kIpfixVersion) return Interpreter(&ipfixDictionary(), std::move(s));
  return platform::Fail(platform::NewError("Invalid version"));
}

std::vector<InterpretedField> Interpreter::Interpret(const DataRecord& r) const {
  std::vector<InterpretedField> out;
  (void)InterpretInto(r, out);
  return out;
}

std::span<InterpretedField> Interpreter::InterpretInto(const DataRecord& r,
                                                       std::vector<InterpretedField>& fields) const {
  // Found by the id the record carries, which is the virtual id when the session aliases ids. An
  // unknown id leaves `fields` untouched.
  FieldSpecifierList list = session_->lookupRecordFieldSpecifiers(r.TemplateID);
  if (!list) return {};
  // A record parsed under an older definition may hold fewer fields than the
  // template has now: only the fields it holds are read.
  const std::size_t n = std::min(list->size(), r.Fields.size());
  // Grows but never shrinks, so one vector can serve many records. Elements from n on keep their
  // old content; the returned span covers just the fields of this record.
  if (fields.size() < n) fields.resize(n);
  // Held for the whole loop, because find returns a pointer to a row that a writer could replace.
  std::shared_lock lock(dict_->mut);
  for (std::size_t i = 0; i < n; i++) interpretField(*dict_, fields[i], (*list)[i], r.Fields[i]);
  return std::span<InterpretedField>(fields.data(), n);
}

std::vector<InterpretedTemplateFieldSpecifier> Interpreter::InterpretTemplate(const TemplateRecord& t) const {
  std::vector<InterpretedTemplateFieldSpecifier> out;
  if (!t.FieldSpecifiers) return out;
  out.reserve(t.FieldSpecifiers->size());
  std::shared_lock lock(dict_->mut);
  for (const TemplateFieldSpecifier& f : *t.FieldSpecifiers) {
    const dictionaryRow* row = dict_->find(f.EnterpriseID, f.FieldID);
    // An element the dictionary lacks keeps its place in the list, with an empty name.
    out.push_back({row ? row->name : std::string_view(), f.EnterpriseID, f.FieldID, f.Length});
  }
  return out;
}

void Interpreter::AddDictionaryEntry(const DictionaryEntry& e) {
  // The dictionary is shared by the whole process, so other interpreters that use it see the new
  // entry too.
  std::unique_lock lock(dict_->mut);
  dict_->put(e);
}

}  // namespace tarnisol::ipfix
