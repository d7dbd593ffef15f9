#include "platform/net/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/net/tls_files.hpp"

namespace tarnisol::platform {

namespace {

// An encrypted key fails to load instead of asking for a passphrase on the
// terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string ReasonOf(unsigned long e, TLSReasons style) {
  if (style == TLSReasons::kWithLibrary && ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (!r) return "unknown failure";
  std::string out = r;
  if (style == TLSReasons::kWithLibrary) {
    if (const char* lib = ERR_lib_error_string(e)) out = out + " (" + lib + ")";
  }
  return out;
}

// The reason at the head of the failure queue, which this clears.
std::string TakeReason(TLSReasons style) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  return ReasonOf(e, style);
}

struct Bio {
  BIO* b;
  ~Bio() { BIO_free(b); }
};

// Puts the PEM chain and key into ctx.
Error UsePair(SSL_CTX* ctx, const TLSKeyPair& o) {
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  Bio chain{BIO_new_mem_buf(o.chainPEM.data(), static_cast<int>(o.chainPEM.size()))};
  Bio key{BIO_new_mem_buf(o.keyPEM.data(), static_cast<int>(o.keyPEM.size()))};
  auto chainError = [&](std::string reason) { return tlsfiles::CertificateError(o.chainName, o.chainPEM, reason); };
  if (!chain.b || !key.b) return chainError(TakeReason(o.reasons));
  ERR_clear_error();
  X509* leaf = PEM_read_bio_X509_AUX(chain.b, nullptr, NoPassphrase, nullptr);
  if (!leaf) {
    // The HTTP server has always named the PEM library here.
    if (o.reasons == TLSReasons::kWithLibrary) {
      ERR_clear_error();
      return chainError(ReasonOf(ERR_R_PEM_LIB, o.reasons));
    }
    return chainError(TakeReason(o.reasons));
  }
  const bool ok = SSL_CTX_use_certificate(ctx, leaf) == 1 && ERR_peek_error() == 0;
  X509_free(leaf);
  if (!ok || SSL_CTX_clear_chain_certs(ctx) != 1) return chainError(TakeReason(o.reasons));
  while (X509* ca = PEM_read_bio_X509(chain.b, nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return chainError(TakeReason(o.reasons));
    }
  }
  // The chain ends where no PEM block starts; a block that does not parse
  // is refused rather than left out of the chain.
  const unsigned long end = ERR_peek_last_error();
  if (ERR_GET_LIB(end) != ERR_LIB_PEM || ERR_GET_REASON(end) != PEM_R_NO_START_LINE) {
    return chainError(TakeReason(o.reasons));
  }
  ERR_clear_error();
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(key.b, nullptr, NoPassphrase, nullptr);
  const bool kok = pk && SSL_CTX_use_PrivateKey(ctx, pk) == 1;
  EVP_PKEY_free(pk);
  if (!kok) return tlsfiles::KeyError(o.keyName, o.keyPEM, TakeReason(o.reasons), o.chainName);
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return tlsfiles::MismatchError(o.chainName, o.keyName);
  }
  return {};
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProto[] = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, kProto, 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void ApplyProfile(SSL_CTX* ctx, TLSProfile p) {
  switch (p) {
    case TLSProfile::kPlain: break;
    case TLSProfile::kConn:
      SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      break;
    case TLSProfile::kFrontServer:
      SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
      SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
      break;
  }
}

// The roots of kSystemRoots.
Error LoadRoots(SSL_CTX* ctx, const TLSContextOptions& o) {
  if (o.rootsFile.empty() && o.rootsDir.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return NewError(SslText("cannot load the trusted certificates") + " ()");
    }
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
    X509_LOOKUP_load_file(l, o.rootsFile.c_str(), X509_FILETYPE_PEM);
  }
  if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(l, o.rootsDir.c_str(), X509_FILETYPE_PEM);
  }
  ERR_clear_error();
  return {};
}

}  // namespace

std::string SslText(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string("tls: ") + fallback;
  const char* r = ERR_reason_error_string(e);
  return std::string("tls: ") + (r ? r : fallback);
}

Result<std::shared_ptr<SSL_CTX>> NewTLSContext(const TLSContextOptions& o) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(o.role == TLSRole::kServer ? TLS_server_method() : TLS_client_method());
  if (!raw) return Fail(NewError(SslText("cannot make a context")));
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, o.minVersion);
  ApplyProfile(raw, o.profile);
  if (o.role == TLSRole::kServer) {
    if (!o.clientCAFile.empty()) {
      if (SSL_CTX_load_verify_locations(raw, o.clientCAFile.c_str(), nullptr) != 1) {
        return Fail(NewError(SslText("cannot load the client CAs") + " (" + o.clientCAFile + ")"));
      }
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  } else {
    switch (o.verify) {
      case TLSVerify::kNone: SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr); break;
      case TLSVerify::kSystemRoots:
        if (Error e = LoadRoots(raw, o)) return Fail(e);
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        break;
      case TLSVerify::kCAFile:
        if (SSL_CTX_load_verify_locations(raw, o.caFile.c_str(), nullptr) != 1) {
          return Fail(NewError(SslText("cannot load the trusted certificates") + " (" + o.caFile + ")"));
        }
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        break;
    }
  }
  if (o.pair) {
    if (Error e = UsePair(raw, *o.pair)) return Fail(e);
  }
  return ctx;
}

}  // namespace tarnisol::platform
