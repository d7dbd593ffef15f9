// Opening an authenticated link to one indexer: the destination text
// ("tcp://host:port", "tls://host:port", "pipe:///path/to/socket", the scheme
// in any case), the dial with its fixed time-outs, keep-alive, the challenge
// exchange under one 5 s deadline and the entry writer, wrapped into a
// running IngestConnection.
//
//   auto ic = InitializeConnection("tls://indexer:4024", secret, {"syslog"},
//                                  "client.pem", "client.key", true);
//
// Every failure is one of the package's error values, returned unwrapped
// (the multiplexer compares them by identity), or platform/net's own dial,
// time-out and certificate errors. A failed set-up leaves no socket open.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/class.hpp>

#include "ingest/link/auth.hpp"
#include "ingest/link/entry_writer.hpp"
#include "ingest/link/ingest_connection.hpp"
#include "ingest/link/timings.hpp"
#include "platform/net/conn.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/net/net.hpp"

namespace tarnisol::ingest {

inline constexpr std::string_view DEFAULT_PIPE_PATH = "/opt/tarnisol/comms/pipe";
inline constexpr int64_t DEFAULT_CLEAR_PORT = 4023;
inline constexpr int64_t DEFAULT_TLS_PORT = 4024;

extern platform::Error ErrMalformedDestination;   // "Malformed destination string"
extern platform::Error ErrInvalidConnectionType;  // "Invalid connection type"
extern platform::Error ErrInvalidCerts;           // "Failed to get certificates"
extern platform::Error ErrFailedParseLocalIP;     // "Failed to parse the local address"
// Offered to callers; no set-up step returns it (a destination that cannot be
// used fails with one of the two above or with its dial error).
extern platform::Error ErrInvalidDest;            // "Invalid destination"

// The client certificate offered to an indexer; empty offers none.
struct TLSCerts {
  platform::net::Certificate Cert;
};

// The lower-cased scheme ("tcp", "tls" or "pipe") and the address as written.
platform::Result<std::pair<std::string, std::string>> ConnectionType(std::string_view dst);

platform::Result<std::shared_ptr<IngestConnection>> InitializeConnection(std::string_view dst, std::string_view secret,
                                                                         std::span<const std::string> tags,
                                                                         std::string_view pubKey,
                                                                         std::string_view privKey, bool verifyRemote);
platform::Result<std::shared_ptr<IngestConnection>> NewTCPConnection(std::string_view dst, const AuthHash& auth,
                                                                     std::span<const std::string> tags);
// certs may be null: no client certificate.
platform::Result<std::shared_ptr<IngestConnection>> NewTLSConnection(std::string_view dst, const AuthHash& auth,
                                                                     const TLSCerts* certs, bool verify,
                                                                     std::span<const std::string> tags);
platform::Result<std::shared_ptr<IngestConnection>> NewPipeConnection(std::string_view dst, const AuthHash& auth,
                                                                      std::span<const std::string> tags);
// TCP keep-alive with the period (<= 0: 2 s) on TCP and TLS-over-TCP
// connections; others are left alone, and failures are ignored.
void EnableKeepAlive(platform::net::Conn& c, platform::Duration period);

// ---- the set-up, in calling order ----
// Each step takes the link's waits t (the protocol's defaults unless a
// caller scales them); the exported forms above use the defaults.

platform::Result<std::shared_ptr<IngestConnection>> initConnection(std::string_view dst, std::string_view tenant,
                                                                   std::string_view secret,
                                                                   std::span<const std::string> tags,
                                                                   std::string_view pubKey, std::string_view privKey,
                                                                   bool verifyRemote, const platform::Context& ctx,
                                                                   const linkTimings& t = {});
// Both names given: the pair loaded (any failure: ErrInvalidCerts); either
// empty: no certificate.
platform::Result<TLSCerts> getCerts(std::string_view pubKey, std::string_view privKey);

platform::Result<std::shared_ptr<IngestConnection>> newTCPConnection(std::string_view dst, std::string_view tenant,
                                                                     std::span<const std::string> tags,
                                                                     const platform::Context& ctx,
                                                                     const AuthHash& auth, const linkTimings& t = {});
platform::Result<std::shared_ptr<IngestConnection>> newTLSConnection(std::string_view dst, std::string_view tenant,
                                                                     const TLSCerts* certs, bool verify,
                                                                     std::span<const std::string> tags,
                                                                     const platform::Context& ctx,
                                                                     const AuthHash& auth, const linkTimings& t = {});
platform::Result<std::shared_ptr<IngestConnection>> newPipeConnection(std::string_view dst, std::string_view tenant,
                                                                      std::span<const std::string> tags,
                                                                      const platform::Context& ctx,
                                                                      const AuthHash& auth, const linkTimings& t = {});

// A dialled link and its source address.
struct dialled {
  std::shared_ptr<platform::net::Conn> conn;
  platform::net::IP src;
};
platform::Result<dialled> newTcpConn(std::string_view dst, const platform::Context& ctx, const linkTimings& t = {});
platform::Result<dialled> newTlsConn(std::string_view dst, const TLSCerts* certs, bool verify,
                                     const platform::Context& ctx, const linkTimings& t = {});
platform::Result<dialled> newPipeConn(std::string_view dst, const platform::Context& ctx, const linkTimings& t = {});

// Takes the connection: it is closed on every failure.
platform::Result<std::shared_ptr<IngestConnection>> completeIngestConnection(std::shared_ptr<platform::net::Conn> conn,
                                                                             platform::net::IP src,
                                                                             std::string_view tenant,
                                                                             const platform::Context& ctx,
                                                                             const AuthHash& auth,
                                                                             std::span<const std::string> tags,
                                                                             const linkTimings& t = {});

struct negotiated {
  std::shared_ptr<EntryWriter> ew;
  tagMap tags;
};
// The challenge exchange under a 5 s deadline, then the entry writer bound
// to ctx and told the indexer's version. Closes the connection on failure.
platform::Result<negotiated> negotiateEntryWriter(const std::shared_ptr<platform::net::Conn>& conn,
                                                  std::string_view tenant, std::span<const std::string> tags,
                                                  const platform::Context& ctx, const AuthHash& auth,
                                                  const linkTimings& t = {});

// ---- utilities ----

// One error for two: the first when both are the same (none included), the
// one present when only one is, else a new error "a b" that wraps both.
platform::Error mergeError(const platform::Error& a, const platform::Error& b);

// Descriptions for the run-time type records: members.
BOOST_DESCRIBE_STRUCT(TLSCerts, (), (Cert))

}  // namespace tarnisol::ingest
