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

bool Filter::IsSet(uint32_t enterpriseID, uint16_t fieldID) const {
  if (enterpriseID == 0) return !baseEnabled || isset(fieldID);
  for (const otherFilter& o : others) {
    if (o.eid == enterpriseID) return o.mask.isset(fieldID);
  }
  return true;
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
}

Error Walker::WalkBuffer(std::span<const uint8_t> buf, RecordCallback callback) {
  Record r;
  if (!callback) return ErrNilCallback;
  cb = callback;
  cursor c(buf);
  static_cast<MessageHeader&>(r) = unmarshalHeader(c);
  Error err;
  if (filtering && f->FilterHeader(r.DomainID, r.Version)) {
    err = Error();
  } else if (headerOnly) {
    r.EndOfRecord = true;
    err = cb(r, 0, 0, {});
  } else if (r.Version == kNetflowV9Version) {
    err = walkNfv9Buffer(r, c);
  } else if (r.Version == kIpfixVersion) {
    err = walkIpfixBuffer(r, c);
  } else {
    err = ErrVersion;
  }
  cb = nullptr;  // the callback may not outlive this call
  return err;
}

Error Walker::walkIpfixBuffer(Record& r, cursor& c) { return walkBuffer(r, c, false); }

Error Walker::walkNfv9Buffer(Record& r, cursor& c) { return walkBuffer(r, c, true); }

// The sets after the header; `c` has read the header (and holds ErrRead when
// the header was cut short).
Error Walker::walkBuffer(Record& r, cursor& c, bool nfv9) {
  trbuf.clear();
  fidbuf.clear();
  fieldBudget = std::max(kMinFieldBudget, c.Len());
  for (;;) {
    if (c.Len() == 0) return c.Err();
    if (c.Len() < kSetHeaderLen) return platform::ErrUnexpectedEOF;
    uint16_t setID = c.u16();
    uint16_t length = c.u16();
    if (length < kSetHeaderLen) return platform::ErrUnexpectedEOF;
    std::span<const uint8_t> body = c.cut(length - kSetHeaderLen);
    if (c.failed()) return c.Err();
    if (Error err = nfv9 ? walkNFv9Set(r, setID, body) : walkIPFixSet(r, setID, body)) return err;
    r.SetID++;
  }
}

Error Walker::walkIPFixSet(Record& r, uint16_t setID, std::span<const uint8_t> body) {
  return walkSet(r, setID, body, false);
}

Error Walker::walkNFv9Set(Record& r, uint16_t setID, std::span<const uint8_t> body) {
  return walkSet(r, setID, body, true);
}

Error Walker::walkSet(Record& r, uint16_t setID, std::span<const uint8_t> bytes, bool nfv9) {
  r.DataRecordID = 0;
  uint16_t min = 0;
  const uint16_t templateSet = nfv9 ? 0 : 2, optionsSet = nfv9 ? 1 : 3;
  // A data set's template is looked up once: no template arrives inside it.
  const walkTemplate* t = setID >= 256 ? lookupTemplateRecord(setID) : nullptr;
  cursor body(bytes);
  while (body.Len() > 0 && !body.failed()) {
    if (body.Len() < min) {
      debugf("ignoring padding");
      return Error();
    }
    if (setID == templateSet) {
      if (body.Len() < 4) return Error();  // padding after the last template, as the parser reads it
      if (Error err = readTemplateRecord(body, nfv9)) return err;
    } else if (setID == optionsSet) {
      body.skipRest();
    } else if (setID < 256) {
      return ErrProtocol;
    } else {
      // A template this buffer has not defined: the set is skipped. A record
      // that would take no bytes ends its set, as padding does.
      if (t == nullptr || !t->takesBytes) return Error();
      if (min == 0) min = t->minLength;
      if (Error err = handleDataRecord(r, *t, body)) return err;
    }
    r.DataRecordID++;
  }
  return Error();
}

uint32_t Walker::allocateTemplateFieldSpecifiers(std::size_t count) {
  // Specifiers are kept by offset, so they stay valid however fidbuf grows;
  // it grows only when a buffer holds more than its capacity.
  const auto first = static_cast<uint32_t>(fidbuf.size());
  const std::size_t need = fidbuf.size() + count;
  if (need > fidbuf.capacity()) fidbuf.reserve(std::max(need, 2 * fidbuf.capacity()));
  return first;
}

Error Walker::readTemplateRecord(cursor& body, bool nfv9) {
  walkTemplate t;
  t.TemplateID = body.u16();
  const uint16_t count = body.u16();
  if (body.failed()) return body.Err();
  // Room for the specifiers the set can still hold, not for what it claims.
  t.first = allocateTemplateFieldSpecifiers(std::min<std::size_t>(count, body.Len() / 4));
  const uint8_t* p = body.pos();
  const uint8_t* const end = body.end();
  for (uint16_t n = 0; n < count; n++) {
    if (end - p < 4) break;
    TemplateFieldSpecifier s;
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
    fidbuf.push_back(s);
  }
  if (fidbuf.size() - t.first < count) {
    // A template cut short is not kept; the set's bytes are used up.
    fidbuf.resize(t.first);
    body.skipRest();
    (void)body.u8();
    return body.Err();
  }
  body.seek(p);
  t.count = count;
  std::span<const TemplateFieldSpecifier> specs(fidbuf.data() + t.first, count);
  t.minLength = minRecordLength(specs);
  for (const auto& s : specs) t.takesBytes |= s.Length != 0;
  trbuf.push_back(t);
  return Error();
}

const Walker::walkTemplate* Walker::lookupTemplateRecord(uint16_t id) const {
  for (const walkTemplate& t : trbuf) {
    if (t.TemplateID == id) return &t;
  }
  return nullptr;
}

Error Walker::handleDataRecord(Record& r, const walkTemplate& t, cursor& body) {
  r.Err = Error();
  r.EndOfRecord = false;
  if (t.count > fieldBudget) return ErrProtocol;
  fieldBudget -= t.count;
  bool called = false;
  const TemplateFieldSpecifier* specs = fidbuf.data() + t.first;
  const uint8_t* p = body.pos();
  const uint8_t* const end = body.end();
  for (uint32_t i = 0; i < t.count; i++) {
    const TemplateFieldSpecifier& s = specs[i];
    std::size_t len = s.Length;
    if (len == kVariableLength) {
      if (p == end) return ErrRead;
      len = *p++;
      if (len == 255) {
        if (end - p < 2) return ErrRead;
        len = static_cast<std::size_t>(p[0] << 8 | p[1]);
        p += 2;
      }
    }
    if (static_cast<std::size_t>(end - p) < len) return ErrRead;
    const std::span<const uint8_t> value(p, len);
    p += len;
    if (filtering && !f->IsSet(s.EnterpriseID, s.FieldID)) continue;
    called = true;
    if (Error err = cb(r, s.EnterpriseID, s.FieldID, value)) return err;
  }
  body.seek(p);
  if (called) {
    r.Err = body.Err();
    r.EndOfRecord = true;
    (void)cb(r, 0, 0, {});
  }
  return body.Err();
}

}  // namespace tarnisol::ipfix
