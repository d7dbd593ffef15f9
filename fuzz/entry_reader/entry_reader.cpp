// Fuzz target: the reader's command stream from an ingester, through the
// set-up (FORCE ACK, API_VER, ID), INGEST_OK, the stream configuration and
// reading until the stream ends, over an in-memory connection handing out
// the bytes in pieces, with the acknowledgement task running. No crash, no
// hang, allocation bounded by what arrived rather than by what a length
// announces.
#include <cstdint>
#include <string>

#include "ingest/link/entry_reader.hpp"
#include "tests/support/mem_conn.hpp"
#include "tests/support/test_indexer.hpp"

using namespace tarnisol::ingest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto conn = std::make_shared<tarnisol::testing::MemConn>(in, 1 + data[0] % 64, false);
  auto r = NewEntryReaderEx({.Conn = conn, .OutstandingEntryCount = 1 + data[1] % 64, .BufferSize = 1024});
  if (!r) __builtin_trap();
  auto er = *r;
  if (data[1] & 0x80) er->SetTagManager(std::make_shared<tarnisol::testing::MapTagManager>());
  er->SetLimits({.MaxIDLength = 256, .MaxDittoEntries = 64, .MaxDittoBytes = 1 << 16});
  if (er->Start()) __builtin_trap();
  er->SetupConnection();
  er->IngestOK((data[0] & 1) != 0);
  er->ConfigureStream();
  for (int i = 0; i < 4096; i++) {
    auto e = er->Read();
    if (e) continue;
    if (e.error().Message() != "Received ditto block") break;
    auto block = er->GetPendingDittoBlock();
    if (!block || block->empty()) __builtin_trap();
    (i & 1) ? er->AckDittoBlock() : er->NackDittoBlock();
  }
  er->GetIngesterState();
  er->Close();
  return 0;
}
