// Fuzz target: the message parser on arbitrary bytes. One session per mode is
// kept across inputs, so templates of one input meet the data of later ones;
// the same bytes also go through ParseBufferAll and, as a byte stream,
// through ParseReader. Every outcome must be a result or an error value:
// no crash, no read outside the input, no endless loop, bounded memory.
#include <cstdint>
#include <memory>

#include "ipfix/ipfix.hpp"

namespace ipfix = tarnisol::ipfix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ipfix::Startup(), true);
  static auto plain = ipfix::NewSession();
  static auto aliased = ipfix::NewSession({ipfix::WithIDAliasing(true)});
  static auto stream = ipfix::NewSession({ipfix::WithIDAliasing(true)});
  (void)started;
  std::span<const uint8_t> in(data, size);

  for (auto* s : {&plain, &aliased}) {
    auto [m, err] = (*s)->ParseBuffer(in);
    // What a parse gives can be looked up and listed again.
    if (!err) (void)(*s)->LookupTemplateRecords(m);
    auto [all, errAll] = (*s)->ParseBufferAll(in);
    (void)all;
    (void)errAll;
  }
  tarnisol::platform::io::SpanReader r(in);
  for (int i = 0; i < 64; i++) {
    auto [m, err] = stream->ParseReader(r);
    if (err && r.Len() == 0) break;
    if (err == tarnisol::platform::ErrEOF) break;
  }
  (void)plain->ExportTemplateRecords();
  return 0;
}
