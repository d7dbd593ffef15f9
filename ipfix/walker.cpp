// The record walker: every field of every data record of one message handed
// to a callback as a view of the caller's buffer, with the filter.
#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {

// ---- filter ----

void Filter::SetVersion(uint16_t version) {
  Version = version;
  versionActive = true;
}

void Filter::ClearVersion() { versionActive = false; }

void Filter::SetDomainID(uint32_t domainID) {
  DomainID = domainID;
  domainActive = true;
}

void Filter::ClearDomainID() { domainActive = false; }

bool Filter::FilterHeader(uint32_t domainID, uint16_t version) const {
  return (domainActive && domainID != DomainID) || (versionActive && version != Version);
}

void Filter::Set(uint32_t enterpriseID, uint16_t fieldID) {
  if (enterpriseID == 0) {
    set(fieldID);
    baseEnabled = true;
    return;
  }
  for (otherFilter& o : others) {
    if (o.eid == enterpriseID) {
      o.mask.set(fieldID);
      return;
    }
  }
  others.emplace_back();
  others.back().eid = enterpriseID;
  others.back().mask.set(fieldID);
}

void Filter::Clear(uint32_t enterpriseID, uint16_t fieldID) {
  if (enterpriseID == 0) {
    clear(fieldID);
    return;
  }
  for (otherFilter& o : others) {
    if (o.eid == enterpriseID) {
      o.mask.clear(fieldID);
      return;
    }
  }
}

// ---- walker ----

Result<Walker> NewWalker(std::shared_ptr<const Filter> f, int templateCapacity, int specifierCapacity) {
  return Walker(std::move(f), templateCapacity <= 0 ? kDefaultWalkerTemplates : static_cast<std::size_t>(templateCapacity),
                specifierCapacity <= 0 ? kDefaultWalkerSpecifiers : static_cast<std::size_t>(specifierCapacity));
}

Walker::Walker(std::shared_ptr<const Filter> filter, std::size_t templates, std::size_t specifiers)
    : f(std::move(filter)), filtering(f != nullptr) {
  trbuf.reserve(templates);
  fidbuf.reserve(specifiers);
  if (filtering) passbuf.reserve(specifiers);
}

// The walk inlined whole into this entry point (its template instance for the
// function reference is not called): measured faster.
[[gnu::flatten]] Error Walker::WalkBuffer(std::span<const uint8_t> buf, RecordCallback cb) {
  return WalkBufferWith(buf, cb);
}

MessageHeader Walker::readHeader(std::span<const uint8_t> buf, const uint8_t*& p, bool& cut) {
  cursor c(buf);
  MessageHeader h = unmarshalHeader(c);
  cut = c.failed();
  p = c.pos();
  return h;
}

void Walker::startBuffer(std::size_t bytes) {
  trbuf.clear();
  passbuf.clear();
  if (known.size() >= kKnownTemplates || knownBytes.size() >= kKnownBytes) {
    known.clear();
    knownBytes.clear();
    fidbuf.clear();
  } else {
    keepKnownSpecifiers();
  }
  fieldBudget = std::max(kMinFieldBudget, bytes);
}

void Walker::keepKnownSpecifiers() {
  // Templates that did not fit among the known ones are read afresh from
  // every buffer that holds them: their specifiers of the last buffer go, so
  // that fidbuf holds the known templates' and one buffer's worth at most.
  // The known ones were appended in order; they move only when such a
  // template came between them, which happens at most once per known one.
  uint32_t kept = 0;
  for (knownTemplate& k : known) {
    if (k.t.first != kept) {
      std::copy(fidbuf.begin() + k.t.first, fidbuf.begin() + k.t.first + k.t.count, fidbuf.begin() + kept);
      k.t.first = kept;
    }
    kept += k.t.count;
  }
  fidbuf.resize(kept);
}

Error Walker::readTemplateSet(const uint8_t* p, const uint8_t* const end, bool nfv9, int64_t& records) {
  while (p != end) {
    if (end - p < 4) return Error();  // padding after the last template, as the parser reads it
    if (Error err = readTemplateRecord(p, end, nfv9)) return err;
    records++;
  }
  return Error();
}

void Walker::lookupPassingFields(walkTemplate& t, const Filter& filter) {
  // The filter does not change during a walk, so what it passes of a
  // template is looked up once per walk.
  t.passFirst = static_cast<uint32_t>(passbuf.size());
  for (uint32_t i = 0; i < t.count; i++) {
    const walkField& w = fidbuf[t.first + i];
    if (filter.IsSet(w.spec.EnterpriseID, w.spec.FieldID)) passbuf.push_back(w);
  }
  t.passCount = static_cast<uint32_t>(passbuf.size()) - t.passFirst;
  t.passKnown = true;
}

void Walker::ignoringPadding() { debugf("ignoring padding"); }

uint32_t Walker::allocateTemplateFieldSpecifiers(std::size_t count) {
  // Specifiers are kept by offset, so they stay valid however fidbuf grows;
  // it grows only when a buffer, with the known templates, holds more than its
  // capacity.
  const auto first = static_cast<uint32_t>(fidbuf.size());
  const std::size_t need = fidbuf.size() + count;
  if (need > fidbuf.capacity()) fidbuf.reserve(std::max(need, 2 * fidbuf.capacity()));
  return first;
}

Error Walker::readTemplateRecord(const uint8_t*& pos, const uint8_t* const end, bool nfv9) {
  walkTemplate t;
  const uint8_t* p = pos;
  t.TemplateID = static_cast<uint16_t>(p[0] << 8 | p[1]);
  // The same bytes give the same template: a known one is taken up as it is.
  const auto left = static_cast<std::size_t>(end - p);
  for (const knownTemplate& k : known) {
    if (k.t.TemplateID == t.TemplateID && k.nfv9 == nfv9 && k.bytesLen <= left &&
        std::memcmp(p, knownBytes.data() + k.bytesAt, k.bytesLen) == 0) {
      trbuf.push_back(k.t);
      pos = p + k.bytesLen;
      return Error();
    }
  }
  const uint16_t count = static_cast<uint16_t>(p[2] << 8 | p[3]);
  p += 4;
  // Room for the specifiers the set can still hold, not for what it claims.
  t.first = allocateTemplateFieldSpecifiers(std::min<std::size_t>(count, static_cast<std::size_t>(end - p) / 4));
  uint16_t minLength = 0;  // as minRecordLength counts it
  std::size_t fixedLength = 0;
  bool variable = false;
  for (uint16_t n = 0; n < count; n++) {
    if (end - p < 4) break;
    walkField w;
    TemplateFieldSpecifier& s = w.spec;
    const uint16_t id = static_cast<uint16_t>(p[0] << 8 | p[1]);
    s.Length = static_cast<uint16_t>(p[2] << 8 | p[3]);
    p += 4;
    if (!nfv9 && (id & kEnterpriseBit)) {
      if (end - p < 4) break;
      s.FieldID = id & ~kEnterpriseBit;
      s.EnterpriseID = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      p += 4;
    } else {
      s.FieldID = id;
    }
    // Where the value starts in a record, while every field before it has a
    // fixed length (at most 65,535 specifiers of 65,535 bytes: it fits).
    w.offset = static_cast<uint32_t>(fixedLength);
    if (s.Length == kVariableLength) {
      variable = true;
      minLength = static_cast<uint16_t>(minLength + 1);
    } else {
      fixedLength += s.Length;
      minLength = static_cast<uint16_t>(minLength + s.Length);
    }
    fidbuf.push_back(w);
  }
  if (fidbuf.size() - t.first < count) {
    // A template cut short is not kept; the set's bytes are used up.
    fidbuf.resize(t.first);
    pos = end;
    return ErrRead;
  }
  t.count = count;
  t.minLength = minLength;
  t.fixed = !variable;
  t.fixedLength = fixedLength;
  t.takesBytes = variable || fixedLength != 0;
  trbuf.push_back(t);
  const auto length = static_cast<std::size_t>(p - pos);
  if (known.size() < kKnownTemplates && knownBytes.size() + length <= kKnownBytes) {
    known.push_back({t, static_cast<uint32_t>(knownBytes.size()), static_cast<uint32_t>(length), nfv9});
    knownBytes.insert(knownBytes.end(), pos, p);
  }
  pos = p;
  return Error();
}

}  // namespace tarnisol::ipfix
