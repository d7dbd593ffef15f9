// The template session: registration (plain and with ID aliasing), lookups,
// export and load of templates, and the pool of read buffers.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {

Option WithIDAliasing(bool enabled) {
  return [enabled](Session& s) { s.withIDAliasing = enabled; };
}

Option WithSpecifierLimit(std::size_t limit) {
  return [limit](Session& s) { s.specifierLimit = limit; };
}

std::shared_ptr<Session> NewSession(const std::vector<Option>& options) {
  return std::make_shared<Session>(options);
}

// The options must run first, since they decide whether IDs are aliased and so whether the virtual
// id counter is set.
Session::Session(const std::vector<Option>& options) {
  for (const Option& o : options) {
    if (o) o(*this);
  }
  if (withIDAliasing) nextID = kFirstVirtualID;
}

uint16_t Session::Version() const {
  return version.load(std::memory_order_relaxed) == kNetflowV9Version ? kNetflowV9Version : kIpfixVersion;
}

// The key is already a SHA-1 digest, so its leading bytes are spread well enough to serve as the
// hash. Copying them avoids an unaligned read.
std::size_t Session::SignatureHash::operator()(const Signature& s) const noexcept {
  std::size_t h;
  std::memcpy(&h, s.data(), sizeof h);
  return h;
}

Error Session::registerTemplateRecord(TemplateRecord& rec) {
  return withIDAliasing ? registerAliasedTemplateRecord(rec) : registerUnaliasedTemplateRecord(rec);
}

// A template with a minimum length of 0, meaning no fields or just zero-length ones, is treated as
// a withdrawal and removed.
Error Session::registerUnaliasedTemplateRecord(TemplateRecord& rec) {
  const std::size_t n = rec.size();
  const uint16_t min = rec.FieldSpecifiers ? minRecordLength(*rec.FieldSpecifiers) : 0;
  std::unique_lock lock(mut);
  auto it = specifiers.find(rec.TemplateID);
  const std::size_t old = it == specifiers.end() ? 0 : it->second->size();
  if (min != 0) {
    // A redefinition is charged for the difference: replacing 10 specifiers by 12 adds 2 to
    // `stored`. When the limit is exceeded, the old template stays in force.
    if (stored - old + n > specifierLimit) return ErrSpecifierLimit;
    specifiers.insert_or_assign(rec.TemplateID, rec.FieldSpecifiers);
    stored = stored - old + n;
  } else if (it != specifiers.end()) {
    specifiers.erase(it);  // a withdrawal
    stored -= old;
  }
  minRecord[rec.TemplateID] = min;
  return Error();
}

// Rewrites rec.TemplateID to the virtual id, so the template that readSet then adds to the message
// matches the ids of its data records. A withdrawal keeps the wire id.
Error Session::registerAliasedTemplateRecord(TemplateRecord& rec) {
  const uint16_t wire = rec.TemplateID;
  uint16_t id;
  if (rec.size() == 0) {
    id = withdrawAliasedTemplateRecord(wire);
  } else {
    Result<uint16_t> r = aliasTemplateRecord(rec);
    if (!r) return r.error();
    id = *r;
  }
  debugf("Mapped template id %d -> %d", wire, id);
  rec.TemplateID = id;
  return Error();
}

// Removes just the alias. The virtual template, its signature and its share of `stored` remain, so
// records already decoded can still be looked up and the same fields sent again get the same
// virtual id.
uint16_t Session::withdrawAliasedTemplateRecord(uint16_t wireID) {
  std::unique_lock lock(mut);
  aliases.erase(wireID);
  return wireID;
}

// Equal field lists share one virtual template, whatever their wire ids. The caller handles empty
// lists, so there is at least one specifier here. Hashing happens before the lock is taken.
Result<uint16_t> Session::aliasTemplateRecord(const TemplateRecord& rec) {
  const std::vector<TemplateFieldSpecifier>& list = *rec.FieldSpecifiers;
  // The signature: 8 bytes per specifier, the template id left out.
  std::vector<uint8_t> enc(list.size() * 8);
  for (std::size_t i = 0; i < list.size(); i++) {
    put32(&enc[i * 8], list[i].EnterpriseID);
    put16(&enc[i * 8 + 4], list[i].FieldID);
    put16(&enc[i * 8 + 6], list[i].Length);
  }
  Signature sig{};
  unsigned int len = 0;
  EVP_Digest(enc.data(), enc.size(), sig.data(), &len, EVP_sha1(), nullptr);
  const uint16_t min = minRecordLength(list);

  std::unique_lock lock(mut);
  uint16_t id;
  if (auto it = signatures.find(sig); it != signatures.end()) {
    id = it->second;
  } else {
    // Both limits apply to new field lists alone; a known signature succeeds even when ids or
    // specifiers are used up. They are tested before anything is stored, so a failure leaves the
    // old alias in place.
    if (nextID > kLastVirtualID || nextID < kFirstVirtualID) return platform::Fail(ErrVirtualTemplateIDs);
    if (stored + list.size() > specifierLimit) return platform::Fail(ErrSpecifierLimit);
    id = nextID++;
    signatures.emplace(sig, id);
    specifiers.emplace(id, rec.FieldSpecifiers);
    stored += list.size();
    minRecord[id] = min;
  }
  // The alias follows the newest definition of the wire id; the virtual
  // template it had stays for the other wire ids that use it.
  aliases[rec.TemplateID] = id;
  return id;
}

FieldSpecifierList Session::lookupTemplateFieldSpecifiers(uint16_t id) const {
  std::shared_lock lock(mut);
  if (withIDAliasing) {
    auto a = aliases.find(id);
    if (a == aliases.end()) return nullptr;
    id = a->second;
  }
  auto it = specifiers.find(id);
  return it == specifiers.end() ? nullptr : it->second;
}

FieldSpecifierList Session::lookupUnaliasedTemplateFieldSpecifiers(uint16_t id) const {
  std::shared_lock lock(mut);
  auto it = specifiers.find(id);
  return it == specifiers.end() ? nullptr : it->second;
}

// Data records carry virtual ids under aliasing, so the alias table must be bypassed: looking up
// 256 there would treat it as a wire id.
FieldSpecifierList Session::lookupRecordFieldSpecifiers(uint16_t id) const {
  return withIDAliasing ? lookupUnaliasedTemplateFieldSpecifiers(id) : lookupTemplateFieldSpecifiers(id);
}

// Returns 0 for an unknown id. readSet then treats no bytes as padding and skips the set on the
// missing field list.
uint16_t Session::getMinRecLen(uint16_t id) const {
  std::shared_lock lock(mut);
  if (withIDAliasing) {
    auto a = aliases.find(id);
    id = a == aliases.end() ? 0 : a->second;
  }
  auto it = minRecord.find(id);
  return it == minRecord.end() ? 0 : it->second;
}

uint16_t Session::unaliasTemplateID(uint16_t id) const {
  if (!withIDAliasing) return id;
  std::shared_lock lock(mut);
  auto a = aliases.find(id);
  return a == aliases.end() ? 0 : a->second;
}

// The message's own templates take precedence over the session's, and each id is added once. One
// record without a usable template fails the whole call.
Result<std::vector<TemplateRecord>> Session::LookupTemplateRecords(const Message& m) const {
  std::vector<TemplateRecord> out = m.TemplateRecords;
  for (const DataRecord& r : m.DataRecords) {
    bool have = std::ranges::any_of(out, [&](const TemplateRecord& t) { return t.TemplateID == r.TemplateID; });
    if (have) continue;
    FieldSpecifierList list = lookupRecordFieldSpecifiers(r.TemplateID);
    if (!list || list->empty()) return platform::Fail(ErrUnknownTemplate);
    out.push_back(TemplateRecord{r.TemplateID, std::move(list)});
  }
  return out;
}

// With aliasing the wire ids are exported, so that loading can alias them anew. Two wire ids
// sharing a virtual template give two records.
std::vector<TemplateRecord> Session::ExportTemplateRecords() const {
  std::shared_lock lock(mut);
  std::vector<TemplateRecord> out;
  if (!withIDAliasing) {
    out.reserve(specifiers.size());
    for (const auto& [id, list] : specifiers) out.push_back(TemplateRecord{id, list});
    return out;
  }
  out.reserve(aliases.size());
  for (const auto& [wire, id] : aliases) {
    auto it = specifiers.find(id);
    if (it != specifiers.end()) out.push_back(TemplateRecord{wire, it->second});
  }
  return out;
}

Error Session::LoadTemplateRecords(const std::vector<TemplateRecord>& records) {
  for (const TemplateRecord& r : records) {
    // Registration may rewrite the id, so it works on a copy and the caller's records stay as they
    // are. Records loaded before an error remain registered.
    TemplateRecord copy = r;
    if (Error err = registerTemplateRecord(copy)) return err;
  }
  return Error();
}

// ParseReader shrinks a buffer to its message before returning it, so the full size has to be
// restored here. A new buffer is allocated after the lock is released.
std::vector<uint8_t> Session::getBuffer() {
  {
    std::lock_guard lock(buffersMut);
    if (!buffers.empty()) {
      std::vector<uint8_t> b = std::move(buffers.back());
      buffers.pop_back();
      b.resize(b.capacity());  // the length it had when new; no allocation
      return b;
    }
  }
  return std::vector<uint8_t>(kBufferSize);
}

// When the pool is full the buffer is simply freed, which bounds the memory kept after many
// parallel reads.
void Session::putBuffer(std::vector<uint8_t> buf) {
  std::lock_guard lock(buffersMut);
  if (buffers.size() < kPooledBuffers) buffers.push_back(std::move(buf));
}

}  // namespace tarnisol::ipfix
