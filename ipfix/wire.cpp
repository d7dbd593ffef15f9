// Records of a message, the header layouts, the minimum record length and the
// codec's error values.
#include <algorithm>
#include <cstring>
#include <new>

#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {

Error ErrVersion = platform::NewError("incorrect version field in message header - out of sync?");
Error ErrRead = platform::NewError("short read - malformed packet?");
Error ErrProtocol = platform::NewError("protocol error");
Error ErrUnknownTemplate = platform::NewError("unknown template");
Error ErrTooManyTemplates = platform::NewError("too many fields for template");
Error ErrFieldOverflow = platform::NewError("encoded field overflows message");
Error ErrNilCallback = platform::NewError("nil callback");
Error ErrVirtualTemplateIDs = platform::NewError("IPFIX has run out of virtual template ids!");
Error ErrSpecifierLimit = platform::NewError("template field specifier limit reached");

void MessageHeader::Fields(platform::FieldSink& f) const {
  f("Version", Version);
  f("Length", Length);
  f("SysUptime", SysUptime);
  f("ExportTime", ExportTime);
  f("SequenceNumber", SequenceNumber);
  f("DomainID", DomainID);
}

// Reads the fields in wire order, since each read moves the cursor on. Only version 9 has
// SysUptime, so its header takes 20 bytes and any other version's 16. The version isn't checked
// here, and a short read leaves zeros, so the caller must look at the cursor's error.
MessageHeader unmarshalHeader(cursor& c) {
  MessageHeader h;
  h.Version = c.u16();
  h.Length = c.u16();
  if (h.Version == kNetflowV9Version) h.SysUptime = c.u32();
  h.ExportTime = c.u32();
  h.SequenceNumber = c.u32();
  h.DomainID = c.u32();
  return h;
}

// A variable-length field counts 1, the least its length prefix takes. The sum wraps at 16 bits:
// 65,000 + 1,000 gives 464, so a small result doesn't prove that records are short.
uint16_t minRecordLength(std::span<const TemplateFieldSpecifier> specifiers) {
  uint16_t n = 0;
  for (const TemplateFieldSpecifier& s : specifiers) {
    n = static_cast<uint16_t>(n + (s.Length == kVariableLength ? 1 : s.Length));
  }
  return n;
}

FieldSpecifierList MakeFieldSpecifierList(std::vector<TemplateFieldSpecifier> specifiers) {
  return std::make_shared<const std::vector<TemplateFieldSpecifier>>(std::move(specifiers));
}

bool operator==(const TemplateRecord& a, const TemplateRecord& b) {
  if (a.TemplateID != b.TemplateID || a.size() != b.size()) return false;
  // Two empty records return before the lists are dereferenced. Records sharing one list match by
  // pointer, without comparing elements.
  return a.size() == 0 || a.FieldSpecifiers == b.FieldSpecifiers || *a.FieldSpecifiers == *b.FieldSpecifiers;
}

namespace {
// The unit of a record's block: the views come first, then the bytes.
struct alignas(alignof(std::span<const uint8_t>)) blockUnit {
  // As large as one view, so unit i is the slot of view i.
  unsigned char b[sizeof(std::span<const uint8_t>)];
};
}  // namespace

FieldList::Block FieldList::CopyBlock(std::span<const std::span<const uint8_t>> values) {
  std::size_t total = 0;
  for (const auto& v : values) total += v.size();
  // Bytes are rounded up to whole units. With 16-byte views, values of 3, 0 and 1 bytes take 3 + 1
  // = 4 units.
  const std::size_t units = values.size() + (total + sizeof(blockUnit) - 1) / sizeof(blockUnit);
  auto block = std::make_shared_for_overwrite<blockUnit[]>(units == 0 ? 1 : units);
  auto* items = reinterpret_cast<std::span<const uint8_t>*>(block.get());
  auto* data = reinterpret_cast<uint8_t*>(block.get()) + values.size() * sizeof(blockUnit);
  for (std::size_t i = 0; i < values.size(); i++) {
    const auto& v = values[i];
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!v.empty()) std::memcpy(data, v.data(), v.size());
    // The view points into the block itself, so it stays valid while any owner holds the block,
    // whatever becomes of the input.
    new (&items[i]) std::span<const uint8_t>(data, v.size());
    data += v.size();
  }
  return Block{std::move(block), items};
}

FieldList::FieldList(std::span<const std::span<const uint8_t>> values) {
  // An empty list allocates no block.
  if (values.empty()) return;
  Block block = CopyBlock(values);
  items_ = block.items;
  n_ = values.size();
  block_ = std::move(block.owner);
}

// Compares contents, so lists in different blocks can be equal.
bool operator==(const FieldList& a, const FieldList& b) {
  if (a.n_ != b.n_) return false;
  for (std::size_t i = 0; i < a.n_; i++) {
    if (!std::ranges::equal(a.items_[i], b.items_[i])) return false;
  }
  return true;
}

}  // namespace tarnisol::ipfix
