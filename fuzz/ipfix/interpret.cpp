// Fuzz target: the interpreter on records parsed from the input, against
// sessions that keep the templates of earlier inputs (one per mode and a
// NetFlow v9 dictionary), and the template naming. The interpreter may read
// only the bytes a record holds.
#include <cstdint>
#include <memory>

#include "ipfix/ipfix.hpp"

namespace ipfix = tarnisol::ipfix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ipfix::Startup(), true);
  static auto plain = ipfix::NewSession();
  static auto aliased = ipfix::NewSession({ipfix::WithIDAliasing(true)});
  static std::vector<ipfix::InterpretedField> reused;
  (void)started;
  std::span<const uint8_t> in(data, size);
  for (auto* s : {&plain, &aliased}) {
    auto [m, err] = (*s)->ParseBuffer(in);
    ipfix::Interpreter byVersion = ipfix::NewInterpreter(*s);
    ipfix::Interpreter v9 = *ipfix::NewInterpreterVersion(*s, 9);
    for (const ipfix::DataRecord& r : m.DataRecords) {
      (void)byVersion.Interpret(r);
      (void)v9.InterpretInto(r, reused);
    }
    for (const ipfix::TemplateRecord& t : m.TemplateRecords) (void)byVersion.InterpretTemplate(t);
    // Any bytes under any type.
    for (int64_t t = -1; t <= 23; t++) (void)ipfix::interpretBytes(ipfix::FieldType(t), in.first(std::min<size_t>(size, 20)));
  }
  return 0;
}
