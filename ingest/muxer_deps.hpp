// What the multiplexer takes from the rest of the library and the options
// beyond the records of the wire format and the link writers: the stream
// option record, and the operations of an ingest link that tag negotiation
// uses. Each is kept to what the multiplexer relies on.
#pragma once

#include <string>
#include <utility>

#include "ingest/entry/entry.hpp"
#include "platform/error.hpp"

namespace tarnisol::config {

// Ask the indexers for a Snappy-compressed stream.
struct IngestStreamConfig {
  bool Enable_Compression = false;
};

}  // namespace tarnisol::config

namespace tarnisol::ingest {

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
