// Pieces shared by the codec's own files (and its unit tests): the byte
// cursor, the debug switch and logger, the address-hash salt, the dictionaries
// behind the lookups, and the set and template headers.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipfix/ipfix.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::ipfix {

// ---- byte cursor ----

// Reads through a view of bytes it does not own. A read that finds too few
// bytes left sets the pending error (ErrRead), which is never cleared; later
// reads are still served when enough bytes are left.
class cursor {
 public:
  cursor() = default;
  explicit cursor(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}

  std::size_t Len() const { return static_cast<std::size_t>(end_ - p_); }
  bool failed() const { return failed_; }
  Error Err() const { return failed_ ? ErrRead : Error(); }
  const uint8_t* pos() const { return p_; }

  uint8_t u8() {
    if (Len() < 1) return fail();
    return *p_++;
  }
  uint16_t u16() {
    if (Len() < 2) return fail();
    uint16_t v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return v;
  }
  uint32_t u32() {
    if (Len() < 4) return fail();
    uint32_t v = uint32_t{p_[0]} << 24 | uint32_t{p_[1]} << 16 | uint32_t{p_[2]} << 8 | p_[3];
    p_ += 4;
    return v;
  }
  // n bytes, or all that are left with ErrRead pending.
  std::span<const uint8_t> cut(std::size_t n) {
    if (n > Len()) {
      failed_ = true;
      n = Len();
    }
    std::span<const uint8_t> out(p_, n);
    p_ += n;
    return out;
  }
  void skipRest() { p_ = end_; }
  const uint8_t* end() const { return end_; }
  // Moves to `p`, which must lie between the position and the end.
  void seek(const uint8_t* p) { p_ = p; }

 private:
  uint8_t fail() {
    failed_ = true;
    return 0;
  }
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool failed_ = false;
};

// The header reader: the NetFlow v9 layout when the version is 9, the 16-byte
// IPFIX layout for any other. Fields not reached stay 0, with ErrRead pending.
MessageHeader unmarshalHeader(cursor& c);

// Big-endian stores into a buffer the caller has sized.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct setHeader {
  uint16_t SetID = 0;
  uint16_t Length = 0;
  void Fields(platform::FieldSink& f) const {
    f("SetID", SetID);
    f("Length", Length);
  }
};

struct templateHeader {
  uint16_t TemplateID = 0;
  uint16_t FieldCount = 0;
  void Fields(platform::FieldSink& f) const {
    f("TemplateID", TemplateID);
    f("FieldCount", FieldCount);
  }
};

inline constexpr uint16_t kNetflowV9Version = 9;
inline constexpr uint16_t kIpfixVersion = 10;
inline constexpr std::size_t kIpfixHeaderLen = 16;
inline constexpr std::size_t kNetflowV9HeaderLen = 20;
inline constexpr std::size_t kSetHeaderLen = 4;
inline constexpr std::size_t kBufferSize = 65536;  // pooled and replacement buffers
inline constexpr std::size_t kPooledBuffers = 16;  // free buffers a session keeps
inline constexpr uint16_t kFirstDataSetID = 256;  // ids below are template, options or reserved sets
inline constexpr uint16_t kFirstVirtualID = 256;
inline constexpr uint16_t kLastVirtualID = 0xFFFD;
inline constexpr uint16_t kEnterpriseBit = 0x8000;
inline constexpr uint32_t kReverseEnterpriseID = 29305;

// Field values one parsed message may hold at least; beyond that, as many as
// the message has bytes. Exporters send no field without bytes, so only
// templates of zero-length fields reach the limit.
inline constexpr std::size_t kMinFieldBudget = 65536;

// ---- debug lines ----

// On when IPFIXDEBUG held any text at start-up.
extern bool debugEnabled;
// Where debug lines go (standard error).
extern int debugFD;
// Writes "[ipfix] HH:MM:SS.uuuuuu msg\n" in one write.
void debugLog(std::string_view msg);

template <class... A>
inline void debugf(std::string_view format, const A&... args) {
  if (debugEnabled) debugLog(platform::Sprintf(format, args...));
}

// ---- address-hash salt ----

// The bytes of IPFIX_IP_HASH at start-up; empty leaves addresses as they are.
extern std::string ipHashSalt;

// The environment settings Startup reads, from a lookup of variables (null:
// unset).
struct envSettings {
  bool debug = false;
  std::string salt;
};
envSettings readEnvSettings(const char* (*getenv)(const char*));

// ---- dictionaries ----

struct dictionaryKey {
  uint32_t EnterpriseID = 0;
  uint16_t FieldID = 0;
  bool operator==(const dictionaryKey&) const = default;
};
struct dictionaryKeyHash {
  std::size_t operator()(const dictionaryKey& k) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{k.EnterpriseID} << 16 | k.FieldID);
  }
};

// A dictionary row and a view of its name that stays valid for the life of
// the process, even after the row is replaced (names are never freed).
struct dictionaryRow {
  DictionaryEntry entry;
  std::string_view name;
};

// One of the two process-wide dictionaries, with its own reader/writer lock.
struct fieldDictionary {
  mutable std::shared_mutex mut;
  std::unordered_map<dictionaryKey, dictionaryRow, dictionaryKeyHash> entries;
  std::deque<std::string> names;  // every name ever stored

  // Under the caller's lock.
  const dictionaryRow* find(uint32_t enterpriseID, uint16_t fieldID) const {
    auto it = entries.find(dictionaryKey{enterpriseID, fieldID});
    return it == entries.end() ? nullptr : &it->second;
  }
  // Under the caller's write lock.
  void put(const DictionaryEntry& e);
};

fieldDictionary& netflowV9Dictionary();
fieldDictionary& ipfixDictionary();

// Field ids of forward elements that get no reverse element.
bool reverseExcluded(uint16_t fieldID);
// "reverse" and the name with its first character in upper case.
std::string reverseName(std::string_view name);

}  // namespace tarnisol::ipfix
