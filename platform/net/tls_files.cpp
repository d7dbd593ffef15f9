/*
 * Explains why a certificate or key failed to load by looking at its PEM text again. The error
 * builders first collect the block labels and settle the plain cases from them: no block at all,
 * or only the other kind. KeyError then tries to parse the key itself and hands over to
 * MismatchError when that works. The library's own reason is passed on only when nothing more
 * specific fits.
 */
#include "platform/net/tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "platform/text/fmt.hpp"

namespace tarnisol::platform::tlsfiles {

namespace {

// The labels of the PEM blocks ("CERTIFICATE", "PRIVATE KEY", ...), in order.
std::vector<std::string_view> labels(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<std::string_view> out;
  // The results are views into `pem` and last only as long as its buffer. In "-----BEGIN
  // CERTIFICATE-----" the label starts at 11 and ends at 22; a BEGIN with no closing dashes ends
  // the scan.
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t from = at + kBegin.size();
    const std::size_t end = pem.find("-----", from);
    if (end == std::string_view::npos) break;
    out.push_back(pem.substr(from, end - from));
  }
  return out;
}

// The suffix also takes in "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY".
bool isKey(std::string_view label) { return label.ends_with("PRIVATE KEY"); }
bool isCertificate(std::string_view label) { return label.ends_with("CERTIFICATE"); }

bool any(const std::vector<std::string_view>& ls, bool (*pred)(std::string_view)) {
  for (auto l : ls) {
    if (pred(l)) return true;
  }
  return false;
}

// Whether the text holds a private key that parses without a passphrase.
bool parsesAsKey(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return false;
  // The callback supplies a passphrase of zero bytes. Without it OpenSSL's default would prompt on
  // the terminal and block the process.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(b);
  // A failed parse leaves entries in the thread's OpenSSL error queue, which a later call could
  // take for its own.
  ERR_clear_error();
  if (k == nullptr) return false;
  EVP_PKEY_free(k);
  return true;
}

}  // namespace

Error CertificateError(std::string_view file, std::string_view pem, std::string_view reason) {
  const auto ls = labels(pem);
  if (ls.empty()) return Errorf("tls: %s holds no PEM data: not a certificate", file);
  // A file with both kinds is not a mix-up, so it falls through to the library's reason.
  if (!any(ls, isCertificate) && any(ls, isKey)) {
    return Errorf("tls: %s holds a private key, not a certificate", file);
  }
  return Errorf("tls: failed to parse the certificate in %s: %s", file, reason);
}

Error KeyError(std::string_view file, std::string_view pem, std::string_view reason, std::string_view certFile) {
  const auto ls = labels(pem);
  if (ls.empty()) return Errorf("tls: %s holds no PEM data: not a private key", file);
  if (!any(ls, isKey) && any(ls, isCertificate)) {
    return Errorf("tls: %s holds a certificate, not a private key", file);
  }
  if (parsesAsKey(pem)) return MismatchError(certFile, file);
  for (auto l : ls) {
    if (l == "ENCRYPTED PRIVATE KEY") return Errorf("tls: the private key in %s is encrypted: it must have no passphrase", file);
  }
  // Keys in the traditional form keep a label such as "RSA PRIVATE KEY" when encrypted and say so
  // in this header, so the label test above misses them.
  if (pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return Errorf("tls: the private key in %s is encrypted: it must have no passphrase", file);
  }
  return Errorf("tls: failed to parse the private key in %s: %s", file, reason);
}

Error MismatchError(std::string_view certFile, std::string_view keyFile) {
  return Errorf("tls: the private key in %s does not belong to the certificate in %s", keyFile, certFile);
}

}  // namespace tarnisol::platform::tlsfiles
