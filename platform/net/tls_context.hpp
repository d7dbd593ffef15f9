// The one place where TLS contexts are made, for the socket connections
// (conn.hpp) and for the HTTP server and client (platform/http): the role,
// the lowest version, how the peer is verified, the key pair, and the
// settings of each use.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tarnisol::platform {

enum class TLSRole { kClient, kServer };

// How a client checks the server's certificate.
enum class TLSVerify {
  kNone,         // not at all
  kSystemRoots,  // against the system's roots (or those of rootsFile/rootsDir)
  kCAFile,       // against the CAs in caFile only
};

// The settings that go with a use of the context.
enum class TLSProfile {
  kPlain,  // nothing beyond the version and verification
  // A connection read and written by two threads: a clean end of the socket
  // ends the stream, renegotiation is refused, a write may be partial and
  // resumed from another buffer.
  kConn,
  // The HTTP front server: its cipher list and suites, the server's cipher
  // preference, no compression, no renegotiation, buffers released while
  // idle, and ALPN answering "http/1.1" only.
  kFrontServer,
};

// How the TLS library's reason reads in a key pair's parse failure: the
// reason alone, or followed by the library that gave it (the HTTP server's
// wording, which its operators already see).
enum class TLSReasons { kBare, kWithLibrary };

struct TLSKeyPair {
  std::string chainPEM, keyPEM;
  // What errors call the two (the files they were read from, or words).
  std::string chainName, keyName;
  TLSReasons reasons = TLSReasons::kBare;
};

struct TLSContextOptions {
  TLSRole role = TLSRole::kClient;
  TLSProfile profile = TLSProfile::kPlain;
  int minVersion = TLS1_2_VERSION;

  TLSVerify verify = TLSVerify::kNone;
  std::string caFile;  // kCAFile
  // kSystemRoots from these instead of the default paths; a missing file or
  // folder is no error (nothing trusted).
  std::string rootsFile, rootsDir;

  // Server: ask for a client certificate and verify it against these CAs.
  std::string clientCAFile;

  // The key pair to serve or offer; the key must belong to the chain's
  // first certificate.
  std::optional<TLSKeyPair> pair;
};

// A new context; errors name what failed ("tls: ...").
Result<std::shared_ptr<SSL_CTX>> NewTLSContext(const TLSContextOptions& o);

// The head of the TLS library's failure queue, which this clears, as
// "tls: <reason>" (`fallback` when the queue is empty).
std::string SslText(const char* fallback);

}  // namespace tarnisol::platform
