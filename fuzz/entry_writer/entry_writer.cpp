// Fuzz target: the writer's reading of an indexer's answers (confirmations
// while the ring fills, command answers, tag negotiation, the stream
// configuration echo with a switch to Snappy, ditto answers, PONGs and
// THROTTLEs among them), fed arbitrary bytes over an in-memory connection.
// No crash, no hang: the stream's end ends every wait.
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/link/entry_writer.hpp"
#include "tests/support/mem_conn.hpp"

using namespace tarnisol::ingest;
namespace entry = tarnisol::entry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  auto conn = std::make_shared<tarnisol::testing::MemConn>(in, 1 + data[0] % 64, false);
  auto w = NewEntryWriterEx({.Conn = conn,
                             .OutstandingEntryCount = 2 + data[1] % 8,
                             .BufferSize = 512,
                             .Timeout = tarnisol::platform::Second});
  if (!w) __builtin_trap();
  auto ew = *w;
  ew->setServerVersion(static_cast<uint16_t>(data[2] % 10));
  auto e = std::make_shared<entry::Entry>();
  e->Data = entry::Bytes(std::string_view("fuzzed entry"));
  // Whatever fails, the next operation reads on from where it stopped.
  for (int step = 0; step < 24; step++) {
    switch ((data[2] / 10 + step) % 8) {
      case 0:
        for (int i = 0; i < 12; i++) {
          if (ew->Write(e)) break;
        }
        break;
      case 1: ew->NegotiateTag("tag"); break;
      case 2: ew->IngestOK(); break;
      case 3: ew->ConfigureStream({CompressSnappy}); break;
      case 4: ew->Ping(); break;
      case 5: ew->WriteDittoBlock(std::vector<entry::Entry>(2)); break;
      case 6: ew->SendIngesterAPIVersion(); break;
      case 7: ew->ForceAck(); break;
    }
  }
  ew->closeTimeout(tarnisol::platform::Second);
  ew->ejectOutstandingEntries();
  return 0;
}
