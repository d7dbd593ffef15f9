// The operations of an ingest link that tag negotiation uses, kept to what
// the multiplexer relies on.
#pragma once

#include <string>
#include <utility>

#include "ingest/entry/entry.hpp"
#include "platform/error.hpp"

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
