// Field types, the two information-element dictionaries, the lookups, and the
// codec's start-up work (environment switches, debug logger).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "ipfix/internal.hpp"
#include "platform/startup.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::ipfix {
namespace {

// The type is kept as text and resolved by buildDictionary, so a row may name a type that
// FieldTypes lacks; it then becomes Unknown.
struct builtinRow {
  uint16_t id;
  const char* name;
  const char* type;
};
#include "ipfix/dictionary_table.inc"

struct typeName {
  const char* name;
  FieldType type;
};
// Names match exactly, including case.
constexpr typeName kTypeNames[] = {
    {"unsigned8", Uint8},
    {"unsigned16", Uint16},
    {"unsigned32", Uint32},
    {"unsigned24", Uint24},
    {"unsigned64", Uint64},
    {"signed8", Int8},
    {"signed16", Int16},
    {"signed32", Int32},
    {"signed64", Int64},
    {"float32", Float32},
    {"float64", Float64},
    {"boolean", Boolean},
    {"macAddress", MacAddress},
    {"octetArray", OctetArray},
    {"string", String},
    {"dateTimeSeconds", DateTimeSeconds},
    {"dateTimeMilliseconds", DateTimeMilliseconds},
    {"dateTimeMicroseconds", DateTimeMicroseconds},
    {"dateTimeNanoseconds", DateTimeNanoseconds},
    {"ipv4Address", Ipv4Address},
    {"ipv6Address", Ipv6Address},
    {"varint", VarInt},
};

constexpr std::size_t kNetflowV9Room = 65;
// Covers the forward entries; the reverse ones added later go beyond this reservation.
constexpr std::size_t kIpfixRoom = 402;

// While FieldTypes is still empty every name gives Unknown, which is why Startup fills it before
// building the dictionaries.
FieldType typeByName(std::string_view name) {
  auto it = FieldTypes.find(std::string(name));
  return it == FieldTypes.end() ? Unknown : it->second;
}

// The caller holds d.mut exclusively. Rows go in under enterprise 0.
void buildDictionary(fieldDictionary& d, std::span<const builtinRow> rows, std::size_t room) {
  d.entries.reserve(room);
  for (const builtinRow& r : rows) {
    d.put(DictionaryEntry{r.name, r.id, 0, typeByName(r.type)});
  }
}

void addReverseEntries(fieldDictionary& d) {
  // The new entries are gathered first because put inserts into the very map being iterated, and a
  // rehash would invalidate the loop's iterators.
  std::vector<DictionaryEntry> reverse;
  for (const auto& [key, row] : d.entries) {
    if (key.EnterpriseID != 0 || reverseExcluded(key.FieldID)) continue;
    reverse.push_back(DictionaryEntry{reverseName(row.entry.Name), row.entry.FieldID, kReverseEnterpriseID, row.entry.Type});
  }
  for (const DictionaryEntry& e : reverse) d.put(e);
}

// The name is returned as a copy made under the lock, so it stays valid if the row is replaced
// afterwards.
std::pair<std::string, bool> nameOf(const fieldDictionary& d, uint32_t enterpriseID, uint16_t fieldID) {
  std::shared_lock lock(d.mut);
  if (const dictionaryRow* r = d.find(enterpriseID, fieldID)) return {r->entry.Name, true};
  return {std::string(), false};
}

// The flag separates a known field whose type is Unknown from a field that is not in the
// dictionary.
std::pair<FieldType, bool> typeOf(const fieldDictionary& d, uint32_t enterpriseID, uint16_t fieldID) {
  std::shared_lock lock(d.mut);
  if (const dictionaryRow* r = d.find(enterpriseID, fieldID)) return {r->entry.Type, true};
  return {Unknown, false};
}

// The first entry of that name in storage order.
const DictionaryEntry* byName(const fieldDictionary& d, std::string_view name) {
  // A linear scan, as entries are keyed by id. The caller must hold the lock for as long as it
  // uses the returned pointer.
  for (const auto& [key, row] : d.entries) {
    if (row.entry.Name == name) return &row.entry;
  }
  return nullptr;
}

// Continues after a short write and retries when a signal interrupts. On any other error the rest
// is dropped silently, so logging cannot fail its caller.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// std::getenv returns char*, so its own address does not fit the function pointer type
// readEnvSettings takes.
const char* processEnv(const char* name) { return std::getenv(name); }

}  // namespace

// Filled by Startup and read without a lock, so it must not change once other threads may look up
// types.
std::unordered_map<std::string, FieldType> FieldTypes;
bool debugEnabled = false;
int debugFD = STDERR_FILENO;
std::string ipHashSalt;

// An unrecognised name is no error: the value becomes Unknown.
Error FieldType::UnmarshalText(std::string_view text) {
  *this = typeByName(text);
  return Error();
}

void fieldDictionary::put(const DictionaryEntry& e) {
  dictionaryKey key{e.EnterpriseID, e.FieldID};
  auto it = entries.find(key);
  std::string_view name;
  // Putting a key again under the same name reuses the stored text, so names does not grow. A
  // changed name is appended and the old text stays. The caller holds the lock.
  if (it != entries.end() && it->second.name == e.Name) {
    name = it->second.name;
  } else {
    name = names.emplace_back(e.Name);
  }
  entries.insert_or_assign(key, dictionaryRow{e, name});
}

fieldDictionary& netflowV9Dictionary() {
  // Built on first use, so it does not depend on the initialisation order of other static objects.
  static fieldDictionary d;
  return d;
}

fieldDictionary& ipfixDictionary() {
  static fieldDictionary d;
  return d;
}

// These 24 ids get no reverse entry; addReverseEntries skips them.
bool reverseExcluded(uint16_t id) {
  return (id >= 40 && id <= 42) || id == 130 || id == 131 || id == 137 || id == 145 || id == 148 || id == 149 ||
         (id >= 163 && id <= 168) || id == 173 || (id >= 210 && id <= 217);
}

std::string reverseName(std::string_view name) {
  std::string out = "reverse";
  out += name;
  // Index 7 is the first character after "reverse". Just an ASCII lower-case letter is raised:
  // octetDeltaCount gives reverseOctetDeltaCount, while VRFname gives reverseVRFname.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') out[7] = static_cast<char>(name[0] - 'a' + 'A');
  return out;
}

envSettings readEnvSettings(const char* (*getenv)(const char*)) {
  envSettings s;
  const char* d = getenv("IPFIXDEBUG");
  // Any non-empty value switches debugging on, "0" and "false" included.
  s.debug = d != nullptr && *d != '\0';
  if (const char* h = getenv("IPFIX_IP_HASH")) s.salt = h;
  return s;
}

void debugLog(std::string_view msg) {
  // The line is put together before writing, so it normally goes out in a single write.
  // debugEnabled is not consulted here.
  std::string line = "[ipfix] ";
  platform::Time::Now().AppendFormat(line, "15:04:05.000000");
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  writeAll(debugFD, line);
}

void Startup() {
  static std::once_flag once;
  // Later calls do nothing, and a call made while the first is running waits for it to finish.
  std::call_once(once, [] {
    platform::StartupStep("ipfix");
    envSettings env = readEnvSettings(processEnv);
    debugEnabled = env.debug;  // 1. the debug switch
    // 2. the debug logger writes to debugFD, ready as it is.
    for (const typeName& t : kTypeNames) FieldTypes.emplace(t.name, t.type);  // 3.
    fieldDictionary& v9 = netflowV9Dictionary();
    fieldDictionary& ipfix = ipfixDictionary();
    // Both locks are held until the end, so a lookup that arrives during the build waits instead
    // of seeing a half-filled dictionary.
    std::unique_lock l1(v9.mut), l2(ipfix.mut);
    buildDictionary(v9, kNetflowV9Rows, kNetflowV9Room);  // 4.
    buildDictionary(ipfix, kIpfixRows, kIpfixRoom);       // 5.
    ipHashSalt = std::move(env.salt);                     // 6.
    // Derived from the forward entries, so it has to follow step 5. The NetFlow v9 dictionary gets
    // no reverse entries.
    addReverseEntries(ipfix);                             // 7.
  });
}

std::pair<std::string, bool> IpfixIDLookup(uint32_t enterpriseID, uint16_t fieldID) {
  return nameOf(ipfixDictionary(), enterpriseID, fieldID);
}

std::pair<FieldType, bool> IPfixIDTypeLookup(uint32_t enterpriseID, uint16_t fieldID) {
  return typeOf(ipfixDictionary(), enterpriseID, fieldID);
}

std::tuple<uint32_t, uint16_t, bool> IpfixNameLookup(std::string_view name) {
  const fieldDictionary& d = ipfixDictionary();
  std::shared_lock lock(d.mut);
  // The tuple is built from the entry before the lock is released, so no pointer into the
  // dictionary gets out.
  if (const DictionaryEntry* e = byName(d, name)) return {e->EnterpriseID, e->FieldID, true};
  return {0, 0, false};
}

std::pair<std::string, bool> NetflowV9IDLookup(uint16_t fieldID) {
  return nameOf(netflowV9Dictionary(), 0, fieldID);
}

std::pair<FieldType, bool> NetflowV9IDTypeLookup(uint16_t fieldID) {
  return typeOf(netflowV9Dictionary(), 0, fieldID);
}

std::pair<uint16_t, bool> NetflowV9NameLookup(std::string_view name) {
  const fieldDictionary& d = netflowV9Dictionary();
  std::shared_lock lock(d.mut);
  if (const DictionaryEntry* e = byName(d, name)) return {e->FieldID, true};
  return {0, false};
}

std::tuple<uint32_t, uint16_t, uint16_t, bool> LookupAndIdentify(std::string_view name) {
  // NetFlow v9 is tried first and would win if both dictionaries had the name. The two locks are
  // taken one after the other, not together.
  if (auto [id, ok] = NetflowV9NameLookup(name); ok) return {0, id, kNetflowV9Version, true};
  if (auto [eid, id, ok] = IpfixNameLookup(name); ok) return {eid, id, kIpfixVersion, true};
  // A miss still carries the IPFIX version, so callers have to test the flag and not the version.
  return {0, 0, kIpfixVersion, false};
}

}  // namespace tarnisol::ipfix
