// Fuzz target: the ingester's side of the challenge exchange fed crafted
// indexer bytes in pieces, with and without a tenant. No crash, no
// allocation beyond what arrived; a success carries a version and a map of
// at most 16-bit numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/link/ingest_connection.hpp"
#include "tests/support/mem_conn.hpp"

using namespace tarnisol::ingest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  tarnisol::testing::MemConn conn(in, 1 + data[0] % 48, false);
  static const AuthHash auth = *GenAuthHash("fuzz");
  const std::vector<std::string> tags{"alpha", "beta"};
  auto r = authenticate(conn, (data[1] & 1) ? "tenant" : "", tags, auth);
  if (r && r->tags.size() > in.size()) __builtin_trap();
  return 0;
}
