// One authenticated link from an ingester to one indexer: the connection,
// its entry writer, the link's source address, the tag numbers this indexer
// gave, a running flag and a reader/writer lock. The link set-up
// (link_setup.hpp) makes it; the multiplexer writes, negotiates tags, reports
// state and syncs through it.
//
//   auto ic = InitializeConnection("tcp://10.0.0.1:4023", secret, {"syslog"}, "", "", false);
//   (*ic)->IdentifyIngester("name", "1.0", uuid);
//   (*ic)->IngestOK();
//   auto [tag, ok] = (*ic)->GetTag("syslog");
//   (*ic)->WriteEntry(e);       // e without a source gets the link's
//   (*ic)->Sync();
//   (*ic)->Close();             // "Already closed" the second time
//
// Writes, state reports, lookups and syncs share the lock; tag negotiation
// and closing take it alone. The entry writer outlives the close, so the
// entries it still holds can be taken back with ejectOutstandingEntries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/entry/entry.hpp"
#include "ingest/link/auth.hpp"
#include "ingest/link/entry_writer.hpp"
#include "ingest/link/wire.hpp"
#include "platform/net/conn.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/sync/rwlock.hpp"

namespace tarnisol::ingest {

extern platform::Error ErrNotRunning;             // "Not running"
extern platform::Error ErrFailedAuth;             // "Failed authentication, bad secret"
extern platform::Error ErrFailedTagNegotiation;   // "Failed to negotiate tags"
extern platform::Error ErrNilChallengeResponse;   // "Got a nil challenge response"
extern platform::Error ErrTenantAuthUnsupported;  // "authentication endpoint does not support tenants"
extern platform::Error errTooManyTags;            // "All tag IDs exhausted, too many tags"

// The most names one link's tag map holds.
inline constexpr std::size_t kMaxLinkTags = 65535;

using tagMap = std::map<std::string, entry::EntryTag>;

// What the client side of the challenge exchange learns.
struct authResult {
  tagMap tags;           // name to the indexer's number
  uint16_t version = 0;  // the indexer's protocol version (its challenge's)
};

// The ingester's side of the exchange on a fresh connection: the challenge,
// the answer (with the tenant from version 7 on; a tenant for an older
// indexer fails before anything is sent), the verdict, the tag request and
// response, the closing HOT state. Read and write failures come unchanged;
// a verdict other than yes or no fails with its Info as the text.
platform::Result<authResult> authenticate(platform::net::Conn& c, std::string_view tenant,
                                          std::span<const std::string> tags, const AuthHash& auth);

class IngestConnection {
 public:
  IngestConnection(std::shared_ptr<platform::net::Conn> conn, std::shared_ptr<EntryWriter> ew, platform::net::IP src,
                   tagMap tags, platform::Context ctx, const linkTimings& t = {});
  IngestConnection(const IngestConnection&) = delete;
  IngestConnection& operator=(const IngestConnection&) = delete;
  virtual ~IngestConnection() = default;

  // The remote address, or "disconnected".
  std::string String() const;
  // "Already closed" once closed; else the entry writer's close (10 s).
  virtual platform::Error Close();
  // d <= 0 means Close.
  virtual platform::Error closeTimeout(platform::Duration d);
  // The API version, then the identity.
  platform::Error IdentifyIngester(std::string_view name, std::string_view version, std::string_view uuid);
  platform::Result<bool> IngestOK();
  // The unconfirmed entries, oldest first; the writer forgets them.
  virtual std::vector<std::shared_ptr<entry::Entry>> ejectOutstandingEntries();
  // An entry with the link's source and no values.
  platform::Error Write(entry::Timestamp ts, entry::EntryTag tag, entry::Bytes data);
  // An entry without a source gets the link's (in the caller's entry).
  virtual platform::Error WriteEntry(const std::shared_ptr<entry::Entry>& ent);
  platform::Error WriteEntrySync(const std::shared_ptr<entry::Entry>& ent);
  // Sources are left as they are.
  platform::Error WriteBatchEntry(std::span<const std::shared_ptr<entry::Entry>> ents);
  virtual std::pair<int, platform::Error> writeBatchEntry(std::span<const std::shared_ptr<entry::Entry>> ents);
  virtual platform::Error WriteDittoBlock(std::span<const entry::Entry> ents);
  // (0, false) for a name the indexer has not numbered.
  virtual std::pair<entry::EntryTag, bool> GetTag(std::string_view name);
  // A known name answers at once (even closed); then the 65535-name limit,
  // then the running flag, then the indexer.
  virtual platform::Result<entry::EntryTag> NegotiateTag(std::string_view name);
  virtual platform::Error SendIngesterState(const IngesterState& state);
  virtual platform::Error Sync();
  // The sync bounded by d (d <= 0: by the link's context alone); with
  // `expired`, whether the sync ended because d passed.
  virtual platform::Error syncTimeout(platform::Duration d, bool* expired = nullptr);
  bool Running();
  virtual platform::Result<platform::net::IP> Source();

  // For the multiplexer's connection routine: the entry writer (its version,
  // link writer, flush settings, stream configuration).
  std::shared_ptr<EntryWriter> ew() const { return ew_; }

 protected:
  // For stand-ins that answer the link operations themselves (the
  // multiplexer's tests): no connection, no writer.
  IngestConnection() = default;

 private:
  platform::Error writeEntry(const std::shared_ptr<entry::Entry>& ent, bool flush);

  std::shared_ptr<platform::net::Conn> conn_;
  std::shared_ptr<EntryWriter> ew_;
  platform::net::IP src_;
  tagMap tags_;
  bool running_ = true;
  mutable platform::RWMutex mtx_;
  platform::Context ctx_;
  linkTimings timings_;
};

// "nil" for no connection object, else its String.
std::string connectionString(const IngestConnection* igst);

// Descriptions for the run-time type records: operations.
BOOST_DESCRIBE_STRUCT(IngestConnection, (),
                      (String, Close, IdentifyIngester, IngestOK, Write, WriteEntry, WriteEntrySync, WriteBatchEntry,
                       WriteDittoBlock, GetTag, NegotiateTag, SendIngesterState, Sync, Running, Source))

}  // namespace tarnisol::ingest
