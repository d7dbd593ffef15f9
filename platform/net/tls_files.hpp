// What is wrong with a certificate or key file that the TLS library would not
// take, in words that name the file: a key given as the certificate (or the
// other way round), no PEM data, a key that is encrypted, a key that belongs
// to another certificate. The TLS library's own reasons ("PEM lib", "key
// values mismatch") say neither.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace tarnisol::platform::tlsfiles {

// A certificate (chain) in `file`, of contents `pem`, failed to load with
// the TLS library's `reason`.
Error CertificateError(std::string_view file, std::string_view pem, std::string_view reason);
// A private key in `file`, of contents `pem`, failed to load with `reason`:
// when it parses on its own, it does not belong to the certificate in
// `certFile`.
Error KeyError(std::string_view file, std::string_view pem, std::string_view reason, std::string_view certFile);
// The key in keyFile is not the certificate's.
Error MismatchError(std::string_view certFile, std::string_view keyFile);

}  // namespace tarnisol::platform::tlsfiles
