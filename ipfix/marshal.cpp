// Message encoding: a Message in IPFIX or NetFlow v9 wire form, sized in one
// pass and written into one zero-filled allocation.
#include <cstring>

#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {

Error ErrSessionTooManyFields = platform::NewError("too many fields for template");
Error ErrTemplateMismatch = platform::NewError("data record does not match its template");

namespace {

using templateLookup = FunctionRef<FieldSpecifierList(uint16_t)>;

// What the length pass found: the total, the template set's length, and the
// template of each run of data records with one template id, which the
// writing pass uses as they are.
struct marshalPlan {
  std::size_t total = 0;
  std::size_t templatePart = 0;
  std::vector<FieldSpecifierList> runs;
};

constexpr std::size_t kMaxLength = 0xFFFF;  // 16-bit lengths and counts

std::size_t specifierSize(const TemplateFieldSpecifier& f, bool nfv9) { return !nfv9 && f.EnterpriseID ? 8 : 4; }

// Whether the wire can carry the specifier: an IPFIX id has 15 bits beside the
// enterprise bit; a NetFlow v9 type has 16 bits and no enterprise number.
bool specifierFits(const TemplateFieldSpecifier& f, bool nfv9) {
  return nfv9 ? f.EnterpriseID == 0 : (f.FieldID & kEnterpriseBit) == 0;
}

std::size_t valueSize(std::size_t n) { return n < 255 ? n + 1 : n + 3; }

Result<marshalPlan> calculateMarshalledLength(const Message& m, templateLookup lookup, const Error& tooManyFields) {
  const uint16_t version = m.Header.Version;
  if (version != kIpfixVersion && version != kNetflowV9Version) return platform::Fail(ErrVersion);
  const bool nfv9 = version == kNetflowV9Version;
  marshalPlan plan;
  plan.runs.reserve(8);  // a datagram seldom holds more data sets
  if (!m.TemplateRecords.empty()) {
    plan.templatePart = kSetHeaderLen;
    for (const TemplateRecord& t : m.TemplateRecords) {
      if (t.size() > kMaxLength) return platform::Fail(ErrFieldOverflow);
      plan.templatePart += 4;
      if (!t.FieldSpecifiers) continue;
      for (const TemplateFieldSpecifier& f : *t.FieldSpecifiers) {
        if (!specifierFits(f, nfv9)) return platform::Fail(ErrFieldOverflow);
        plan.templatePart += specifierSize(f, nfv9);
      }
    }
  }
  std::size_t dataPart = 0;
  const std::vector<TemplateFieldSpecifier>* list = nullptr;
  for (std::size_t i = 0; i < m.DataRecords.size(); i++) {
    const DataRecord& r = m.DataRecords[i];
    if (i == 0 || r.TemplateID != m.DataRecords[i - 1].TemplateID) {
      // The set id of a data set is its template id: below 256 it would name
      // a template, options or reserved set, which no reader takes for data.
      if (r.TemplateID < kFirstDataSetID) return platform::Fail(ErrProtocol);
      FieldSpecifierList l = lookup(r.TemplateID);
      if (!l || l->empty()) return platform::Fail(ErrUnknownTemplate);
      list = l.get();
      plan.runs.push_back(std::move(l));
      dataPart += kSetHeaderLen;
    }
    if (r.Fields.size() > list->size()) return platform::Fail(tooManyFields);
    if (r.Fields.size() < list->size()) return platform::Fail(ErrTemplateMismatch);
    for (std::size_t k = 0; k < r.Fields.size(); k++) {
      const std::size_t n = r.Fields[k].size();
      const uint16_t len = (*list)[k].Length;
      if (len == kVariableLength) {
        if (n > kMaxLength) return platform::Fail(ErrFieldOverflow);
        dataPart += valueSize(n);
      } else {
        if (n != len) return platform::Fail(ErrTemplateMismatch);
        dataPart += n;
      }
    }
    if (dataPart > kMaxLength) return platform::Fail(ErrFieldOverflow);  // stop counting early
  }
  plan.total = (nfv9 ? kNetflowV9HeaderLen : kIpfixHeaderLen) + plan.templatePart + dataPart;
  if (plan.total > kMaxLength) return platform::Fail(ErrFieldOverflow);
  if (nfv9 && m.DataRecords.size() + m.TemplateRecords.size() > kMaxLength) return platform::Fail(ErrFieldOverflow);
  return plan;
}

// Writes into the encoding; every write is checked against its end.
class encoder {
 public:
  explicit encoder(std::vector<uint8_t>& out) : p_(out.data()), n_(out.size()) {}
  std::size_t offset() const { return off_; }
  bool ok() const { return ok_; }
  void u16(uint16_t v) {
    if (room(2)) put16(p_ + off_, v), off_ += 2;
  }
  void u32(uint32_t v) {
    if (room(4)) put32(p_ + off_, v), off_ += 4;
  }
  void u8(uint8_t v) {
    if (room(1)) p_[off_++] = v;
  }
  void bytes(std::span<const uint8_t> b) {
    if (!room(b.size())) return;
    if (!b.empty()) std::memcpy(p_ + off_, b.data(), b.size());
    off_ += b.size();
  }
  void at16(std::size_t off, uint16_t v) {
    if (off + 2 <= n_) {
      put16(p_ + off, v);
    } else {
      ok_ = false;
    }
  }

 private:
  bool room(std::size_t k) {
    if (ok_ && k <= n_ - off_) return true;
    ok_ = false;
    return false;
  }
  uint8_t* p_;
  std::size_t n_, off_ = 0;
  bool ok_ = true;
};

void marshalHeader(encoder& w, const Message& m, std::size_t total) {
  const MessageHeader& h = m.Header;
  if (h.Version == kIpfixVersion) {
    w.u16(kIpfixVersion);
    w.u16(static_cast<uint16_t>(total));
  } else {
    w.u16(h.Version);
    w.u16(static_cast<uint16_t>(m.DataRecords.size() + m.TemplateRecords.size()));
    w.u32(h.SysUptime);
  }
  w.u32(h.ExportTime);
  w.u32(h.SequenceNumber);
  w.u32(h.DomainID);
}

void marshalTemplates(encoder& w, const Message& m, std::size_t templatePart) {
  if (m.TemplateRecords.empty()) return;
  const bool nfv9 = m.Header.Version == kNetflowV9Version;
  w.u16(nfv9 ? 0 : 2);
  w.u16(static_cast<uint16_t>(templatePart));
  for (const TemplateRecord& t : m.TemplateRecords) {
    w.u16(t.TemplateID);
    w.u16(static_cast<uint16_t>(t.size()));
    if (!t.FieldSpecifiers) continue;
    for (const TemplateFieldSpecifier& f : *t.FieldSpecifiers) {
      if (!nfv9 && f.EnterpriseID != 0) {
        w.u16(f.FieldID | kEnterpriseBit);
        w.u16(f.Length);
        w.u32(f.EnterpriseID);
      } else {
        w.u16(f.FieldID);
        w.u16(f.Length);
      }
    }
  }
}

// The data sets, one per run of records with one template id, each with its
// true length (4 and more).
void marshalRecords(encoder& w, const Message& m, const std::vector<FieldSpecifierList>& runs) {
  std::size_t run = 0, setStart = 0;
  const std::vector<TemplateFieldSpecifier>* list = nullptr;
  auto close = [&] { w.at16(setStart + 2, static_cast<uint16_t>(w.offset() - setStart)); };
  for (std::size_t i = 0; i < m.DataRecords.size(); i++) {
    const DataRecord& r = m.DataRecords[i];
    if (i == 0 || r.TemplateID != m.DataRecords[i - 1].TemplateID) {
      if (i != 0) close();
      list = runs[run++].get();
      setStart = w.offset();
      w.u16(r.TemplateID);
      w.u16(0);
    }
    for (std::size_t k = 0; k < r.Fields.size(); k++) {
      std::span<const uint8_t> v = r.Fields[k];
      if ((*list)[k].Length == kVariableLength) {
        if (v.size() < 255) {
          w.u8(static_cast<uint8_t>(v.size()));
        } else {
          w.u8(255);
          w.u16(static_cast<uint16_t>(v.size()));
        }
      }
      w.bytes(v);
    }
  }
  if (!m.DataRecords.empty()) close();
}

Result<std::vector<uint8_t>> marshal(const Message& m, templateLookup lookup, const Error& tooManyFields) {
  Result<marshalPlan> plan = calculateMarshalledLength(m, lookup, tooManyFields);
  if (!plan) return platform::Fail(plan.error());
  std::vector<uint8_t> out(plan->total);
  encoder w(out);
  marshalHeader(w, m, plan->total);
  marshalTemplates(w, m, plan->templatePart);
  marshalRecords(w, m, plan->runs);
  if (!w.ok() || w.offset() != out.size()) return platform::Fail(ErrFieldOverflow);
  return out;
}

}  // namespace

FieldSpecifierList Message::lookupTemplateFieldSpecifiers(uint16_t id) const {
  for (const TemplateRecord& t : TemplateRecords) {
    if (t.TemplateID == id) return t.FieldSpecifiers;
  }
  return nullptr;
}

Result<std::vector<uint8_t>> Message::Marshal() const {
  auto lookup = [this](uint16_t id) { return lookupTemplateFieldSpecifiers(id); };
  return marshal(*this, lookup, ErrTooManyTemplates);
}

Result<std::vector<uint8_t>> Session::Marshal(const Message& m) const {
  auto lookup = [this](uint16_t id) { return lookupUnaliasedTemplateFieldSpecifiers(id); };
  return marshal(m, lookup, ErrSessionTooManyFields);
}

}  // namespace tarnisol::ipfix
