// Fuzz target: the encoder on messages parsed from the input (which must
// parse back to the same records), and on caller-made records built from the
// input: templates of odd lengths, records with missing and extra fields,
// values of any length. Nothing may be written outside the encoding.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ipfix/ipfix.hpp"

namespace ipfix = tarnisol::ipfix;

namespace {

// Reads small numbers off the input.
struct Source {
  std::span<const uint8_t> in;
  std::size_t at = 0;
  unsigned byte() { return at < in.size() ? in[at++] : 0; }
  unsigned u16() { return byte() << 8 | byte(); }
  std::span<const uint8_t> take(std::size_t n) {
    n = std::min(n, in.size() - at);
    auto out = in.subspan(at, n);
    at += n;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ipfix::Startup(), true);
  static auto session = ipfix::NewSession();
  (void)started;
  std::span<const uint8_t> in(data, size);

  auto [m, err] = session->ParseBuffer(in);
  if (!err && (m.Header.Version == 9 || m.Header.Version == 10)) {
    auto enc = session->Marshal(m);
    if (enc) {
      auto [back, err2] = ipfix::NewSession()->ParseBuffer(*enc);
      // A message whose templates are all in it comes back record for record.
      bool own = true;
      for (const auto& r : m.DataRecords) own = own && m.lookupTemplateFieldSpecifiers(r.TemplateID) != nullptr;
      if (own && (err2 || back.DataRecords != m.DataRecords)) std::abort();
    }
    (void)m.Marshal();
  }

  Source src{in};
  ipfix::Message made;
  made.Header.Version = static_cast<uint16_t>(src.byte() & 1 ? 10 : src.byte() % 12);
  const unsigned templates = src.byte() % 4;
  for (unsigned t = 0; t < templates; t++) {
    std::vector<ipfix::TemplateFieldSpecifier> specs(src.byte() % 6);
    for (auto& f : specs) {
      f.EnterpriseID = src.byte() & 1 ? 29305 : 0;
      f.FieldID = static_cast<uint16_t>(src.u16());
      f.Length = src.byte() & 1 ? ipfix::kVariableLength : static_cast<uint16_t>(src.byte() % 9);
    }
    made.TemplateRecords.push_back({static_cast<uint16_t>(256 + t), ipfix::MakeFieldSpecifierList(std::move(specs))});
  }
  const unsigned records = src.byte() % 8;
  for (unsigned r = 0; r < records; r++) {
    std::vector<std::span<const uint8_t>> values(src.byte() % 7);
    for (auto& v : values) v = src.take(src.byte() % 300);
    made.DataRecords.push_back({static_cast<uint16_t>(256 + src.byte() % 5), ipfix::FieldList(values)});
  }
  auto a = made.Marshal();
  auto b = session->Marshal(made);
  // Records that take no bytes are not read back (they end their set).
  bool bytesEach = true;
  for (const auto& r : made.DataRecords) {
    auto l = made.lookupTemplateFieldSpecifiers(r.TemplateID);
    bool any = false;
    if (l) {
      for (const auto& f : *l) any = any || f.Length != 0;
    }
    bytesEach = bytesEach && any;
  }
  if (a && bytesEach) {
    auto [back, err3] = ipfix::NewSession()->ParseBuffer(*a);
    if (err3 || back.DataRecords != made.DataRecords) std::abort();
  }
  (void)b;
  return 0;
}
