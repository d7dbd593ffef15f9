// What the multiplexer takes from the rest of the ingest library and the
// options: the stream option record, the stream configuration, the ingester
// state record, the shared rate limit, and the operations of an ingest link
// that tag negotiation uses. Each is kept to what the multiplexer relies on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ingest/entry/entry.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/time.hpp"

namespace tarnisol::config {

// Ask the indexers for a Snappy-compressed stream.
struct IngestStreamConfig {
  bool Enable_Compression = false;
};

}  // namespace tarnisol::config

namespace tarnisol::ingest {

using CompressionType = uint8_t;
inline constexpr CompressionType CompressNone = 0;
inline constexpr CompressionType CompressSnappy = 0x10;

// The stream configuration a link asks the indexer for.
struct StreamConfiguration {
  CompressionType Compression = CompressNone;
};

// The ingester's state as reported to the indexers. Its JSON form: the
// members in this order, Tags [] and Children {} when empty, IP "" when
// empty, Configuration and Metadata (raw JSON) left out when empty.
struct IngesterState {
  std::string UUID;
  std::string Name;
  std::string Version;
  std::string Label;
  platform::net::IP IP;
  std::string Hostname;
  uint64_t Entries = 0;
  uint64_t Size = 0;
  platform::Duration Uptime;
  std::vector<std::string> Tags;
  std::string CacheState;
  uint64_t CacheSize = 0;
  platform::Time LastSeen;
  std::map<std::string, IngesterState> Children;
  std::shared_ptr<const std::string> Configuration;  // raw JSON; null or empty: none
  std::shared_ptr<const std::string> Metadata;

  // A deep copy; the raw members are shared.
  IngesterState Copy() const;
  platform::Result<std::string> MarshalJSON() const;
  // The bytes of the JSON form plus a line end.
  platform::Result<uint32_t> EncodedSize() const;
};

// Clears every child's Configuration and Metadata; below `depth` levels the
// children's own children are dropped.
void trimChildConfigs(std::map<std::string, IngesterState>& children, int depth);

// The shared rate limit of a multiplexer's links: a token bucket of `burst`
// bytes filled at `rate` bytes per second, full at the start.
struct rateLimiter {
  int64_t rate = 0;
  int64_t burst = 0;
};

struct parent {
  int64_t burst = 0;
  std::shared_ptr<rateLimiter> lm;
};

// The link operations that tag negotiation uses.
class IngestConnection {
 public:
  virtual ~IngestConnection() = default;
  // The indexer's number for the name; (0, false) when it has none.
  virtual std::pair<entry::EntryTag, bool> GetTag(const std::string& name) = 0;
  // Asks the indexer for a number for the name.
  virtual std::pair<entry::EntryTag, platform::Error> NegotiateTag(const std::string& name) = 0;
  virtual platform::Error Close() = 0;
};

}  // namespace tarnisol::ingest
