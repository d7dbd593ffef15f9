/*
 * Turns a destination text into a running link in stages: split the text, load a certificate if
 * the scheme is tls, check the tag names, dial, learn the local address, run the challenge
 * exchange and wrap the results. Control runs from initConnection into one of three scheme
 * functions, which differ in how they dial and meet again in completeIngestConnection. What can be
 * refused without the network is refused before the dial. After it, an Owner guards the connection
 * wherever a step can still fail, so an early return closes it, and is released once the next
 * holder takes over.
 */
#include "ingest/link/link_setup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "ingest/link/timings.hpp"
#include "ingest/tags.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::ingest {

using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::NewError;
namespace net = platform::net;

Error ErrMalformedDestination = NewError("Malformed destination string");
Error ErrInvalidConnectionType = NewError("Invalid connection type");
Error ErrInvalidCerts = NewError("Failed to get certificates");
Error ErrFailedParseLocalIP = NewError("Failed to parse the local address");
Error ErrInvalidDest = NewError("Invalid destination");

namespace {

// Serves both as the period of a new link and as the fallback when EnableKeepAlive is given zero
// or less.
constexpr Duration kKeepAlivePeriod = platform::Second * 2;

// The socket's own local address in its 16-byte form (IPv4 mapped). Taken
// from the socket rather than parsed from text: a link-local address's zone
// is no part of a source address.
Result<net::IP> LocalIP(net::SocketConn& s) {
  // Large enough for either address family, so the family can be read from ss_family before
  // choosing the cast.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(ErrFailedParseLocalIP);
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    uint8_t b[4];
    std::memcpy(b, &a->sin_addr, 4);
    return net::IP::V4(b[0], b[1], b[2], b[3]);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return net::IP(std::span<const uint8_t>(a->sin6_addr.s6_addr, 16));
  }
  // A socket of another family, such as a Unix one, has no IP address to report.
  return Fail(ErrFailedParseLocalIP);
}

// Closes a dialled connection on every way out until it is released.
struct Owner {
  // Null after release, which is what keeps the destructor from closing a connection that was
  // handed on.
  std::shared_ptr<net::Conn> c;
  ~Owner() {
    if (c) c->Close();
  }
  // The result may be dropped where the caller still holds its own reference; the call then only
  // disarms the destructor.
  std::shared_ptr<net::Conn> release() { return std::move(c); }
};

// Stops at the first bad name and passes on CheckTag's own error; an empty list is accepted.
Error CheckTags(std::span<const std::string> tags) {
  for (const auto& t : tags) {
    if (Error err = CheckTag(t)) return err;
  }
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> ConnectionType(std::string_view dst) {
  const std::size_t at = dst.find("://");
  if (at == std::string_view::npos || dst.find("://", at + 3) != std::string_view::npos) {
    return Fail(ErrMalformedDestination);
  }
  std::string scheme = platform::strings::ToLower(dst.substr(0, at));
  // An empty scheme ends here and not above: "://host" does have a separator, at position 0.
  if (scheme != "tcp" && scheme != "tls" && scheme != "pipe") return Fail(ErrInvalidConnectionType);
  return std::pair{std::move(scheme), std::string(dst.substr(at + 3))};
}

Error mergeError(const Error& a, const Error& b) {
  if (a == b) return a;
  // The new error equals neither a nor b, so callers must look for either with platform::Is, not
  // with ==.
  if (a && b) return platform::WrapError(a.Message() + " " + b.Message(), {a, b});
  return a ? a : b;
}

void EnableKeepAlive(net::Conn& c, Duration period) {
  if (period <= Duration()) period = kKeepAlivePeriod;
  net::TCPConn* tcp = dynamic_cast<net::TCPConn*>(&c);
  if (!tcp) {
    // Keep-alive is a socket option, so for TLS it is set on the TCP connection underneath. If
    // something else lies there, tcp stays null and nothing is done.
    if (auto* tls = dynamic_cast<net::TLSConn*>(&c)) tcp = dynamic_cast<net::TCPConn*>(tls->Raw().get());
  }
  if (!tcp) return;
  tcp->SetKeepAlive(true);
  tcp->SetKeepAlivePeriod(period);
}

Result<TLSCerts> getCerts(std::string_view pubKey, std::string_view privKey) {
  TLSCerts out;
  // Tested before loading, so a single name is never opened and a bad path in it causes no error.
  if (pubKey.empty() || privKey.empty()) return out;
  auto c = net::LoadX509KeyPair(pubKey, privKey);
  if (!c) return Fail(ErrInvalidCerts);
  out.Cert = std::move(*c);
  return out;
}

// ---- dialling ----

Result<dialled> newTcpConn(std::string_view dst, const platform::Context& ctx, const linkTimings& t) {
  auto c = net::DialTCP(ctx, dst, t.dial);
  if (!c) return Fail(c.error());
  Owner own{*c};
  auto src = LocalIP(**c);
  // Returning here lets own close the socket that was just dialled.
  if (!src) return Fail(src.error());
  return dialled{own.release(), *src};
}

Result<dialled> newTlsConn(std::string_view dst, const TLSCerts* certs, bool verify, const platform::Context& ctx,
                           const linkTimings& t) {
  net::TLSConfig cfg;
  // The two flags have opposite senses: verify = false turns off the check of the indexer's
  // certificate.
  cfg.InsecureSkipVerify = !verify;
  if (certs) cfg.Cert = certs->Cert;
  auto c = net::DialTLS(ctx, dst, cfg, t.tlsDial);
  if (!c) return Fail(c.error());
  Owner own{*c};
  // The address is asked of the connection below the TLS layer, which is the one with the socket.
  auto src = LocalIP(*(*c)->Raw());
  if (!src) return Fail(src.error());
  return dialled{own.release(), *src};
}

Result<dialled> newPipeConn(std::string_view dst, const platform::Context& ctx, const linkTimings& t) {
  auto c = net::DialUnix(ctx, dst, t.dial);
  if (!c) return Fail(c.error());
  // A Unix socket has no IP address, so pipe links share one fixed source. No step after the dial
  // can fail, hence no Owner.
  return dialled{*c, pipeSourceAddress};
}

// ---- the set-up ----

Result<negotiated> negotiateEntryWriter(const std::shared_ptr<net::Conn>& conn, std::string_view tenant,
                                        std::span<const std::string> tags, const platform::Context& ctx,
                                        const AuthHash& auth, const linkTimings& t) {
  Owner own{conn};
  // The deadline is one moment for the whole exchange, not a wait per read: with 5 s, replies that
  // take 2 s each run out during the third.
  if (Error err = conn->SetDeadline(net::After(t.handshake))) return Fail(err);
  auto a = authenticate(*conn, tenant, tags, auth);
  if (!a) return Fail(a.error());
  // Has to be lifted before the writer takes over, or the link's later reads and writes would fail
  // once that moment had passed.
  if (Error err = conn->SetDeadline(net::kNoDeadline)) return Fail(err);
  auto ew = newEntryWriterCtx(conn, ctx, t);
  if (!ew) return Fail(ew.error());
  (*ew)->setServerVersion(a->version);
  // Released only now, because a failure to make the writer must still close the connection.
  own.release();
  return negotiated{std::move(*ew), std::move(a->tags)};
}

Result<std::shared_ptr<IngestConnection>> completeIngestConnection(std::shared_ptr<net::Conn> conn, net::IP src,
                                                                   std::string_view tenant,
                                                                   const platform::Context& ctx, const AuthHash& auth,
                                                                   std::span<const std::string> tags,
                                                                   const linkTimings& t) {
  Owner own{conn};
  EnableKeepAlive(*conn, kKeepAlivePeriod);
  auto n = negotiateEntryWriter(conn, tenant, tags, ctx, auth, t);
  if (!n) return Fail(n.error());
  // Without this, own's destructor would close the very connection that the returned link is built
  // on.
  own.release();
  return std::make_shared<IngestConnection>(std::move(conn), std::move(n->ew), src, std::move(n->tags), ctx, t);
}

Result<std::shared_ptr<IngestConnection>> newTCPConnection(std::string_view dst, std::string_view tenant,
                                                           std::span<const std::string> tags,
                                                           const platform::Context& ctx, const AuthHash& auth,
                                                           const linkTimings& t) {
  // Done before the dial, so a forbidden name costs no connection.
  if (Error err = CheckTags(tags)) return Fail(err);
  auto d = newTcpConn(dst, ctx, t);
  if (!d) return Fail(d.error());
  return completeIngestConnection(std::move(d->conn), d->src, tenant, ctx, auth, tags, t);
}

Result<std::shared_ptr<IngestConnection>> newTLSConnection(std::string_view dst, std::string_view tenant,
                                                           const TLSCerts* certs, bool verify,
                                                           std::span<const std::string> tags,
                                                           const platform::Context& ctx, const AuthHash& auth,
                                                           const linkTimings& t) {
  if (Error err = CheckTags(tags)) return Fail(err);
  auto d = newTlsConn(dst, certs, verify, ctx, t);
  if (!d) return Fail(d.error());
  return completeIngestConnection(std::move(d->conn), d->src, tenant, ctx, auth, tags, t);
}

Result<std::shared_ptr<IngestConnection>> newPipeConnection(std::string_view dst, std::string_view tenant,
                                                            std::span<const std::string> tags,
                                                            const platform::Context& ctx, const AuthHash& auth,
                                                            const linkTimings& t) {
  if (Error err = CheckTags(tags)) return Fail(err);
  auto d = newPipeConn(dst, ctx, t);
  if (!d) return Fail(d.error());
  return completeIngestConnection(std::move(d->conn), d->src, tenant, ctx, auth, tags, t);
}

Result<std::shared_ptr<IngestConnection>> initConnection(std::string_view dst, std::string_view tenant,
                                                         std::string_view secret, std::span<const std::string> tags,
                                                         std::string_view pubKey, std::string_view privKey,
                                                         bool verifyRemote, const platform::Context& ctx,
                                                         const linkTimings& t) {
  // Comes before the other checks: 65536 names with an unusable destination report errTooManyTags,
  // not the destination's error.
  if (tags.size() > kMaxLinkTags) return Fail(errTooManyTags);
  auto auth = GenAuthHash(secret);
  if (!auth) return Fail(auth.error());
  auto ct = ConnectionType(dst);
  if (!ct) return Fail(ct.error());
  // Both names refer into ct, and the string views passed on below point there too, so ct must
  // outlive those calls.
  const auto& [scheme, addr] = *ct;
  if (scheme == "tcp") return newTCPConnection(addr, tenant, tags, ctx, *auth, t);
  if (scheme == "tls") {
    // The key files matter to tls alone. They are loaded before newTLSConnection checks the tags,
    // so a bad certificate is reported ahead of a bad tag name.
    auto certs = getCerts(pubKey, privKey);
    if (!certs) return Fail(certs.error());
    return newTLSConnection(addr, tenant, &*certs, verifyRemote, tags, ctx, *auth, t);
  }
  // ConnectionType lets three schemes through, so what is left here is pipe.
  return newPipeConnection(addr, tenant, tags, ctx, *auth, t);
}

// ---- exported forms: no tenant, a context that never ends ----

Result<std::shared_ptr<IngestConnection>> InitializeConnection(std::string_view dst, std::string_view secret,
                                                               std::span<const std::string> tags,
                                                               std::string_view pubKey, std::string_view privKey,
                                                               bool verifyRemote) {
  return initConnection(dst, "", secret, tags, pubKey, privKey, verifyRemote, platform::Context::Background());
}

Result<std::shared_ptr<IngestConnection>> NewTCPConnection(std::string_view dst, const AuthHash& auth,
                                                           std::span<const std::string> tags) {
  // Enters below initConnection: the caller brings a finished hash and an address without a
  // scheme.
  return newTCPConnection(dst, "", tags, platform::Context::Background(), auth);
}

Result<std::shared_ptr<IngestConnection>> NewTLSConnection(std::string_view dst, const AuthHash& auth,
                                                           const TLSCerts* certs, bool verify,
                                                           std::span<const std::string> tags) {
  return newTLSConnection(dst, "", certs, verify, tags, platform::Context::Background(), auth);
}

Result<std::shared_ptr<IngestConnection>> NewPipeConnection(std::string_view dst, const AuthHash& auth,
                                                            std::span<const std::string> tags) {
  return newPipeConnection(dst, "", tags, platform::Context::Background(), auth);
}

}  // namespace tarnisol::ingest
