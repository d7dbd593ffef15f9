// Certificate and key files that cannot serve, made by the openssl command
// line, each with the message that names the file and says what is wrong
// with it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnisol::testing {

struct BadKeyPair {
  std::string name;
  std::string cert, key;  // file names
  std::string message;
};

// Makes the files in dir (afresh); none when openssl failed.
inline std::vector<BadKeyPair> MakeBadKeyPairs(const std::string& dir) {
  const std::string script =
      "set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir +
      "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2'"
      "; openssl req -x509 $K -keyout a.key -out a.pem -subj /CN=a"
      "; openssl req -x509 $K -keyout b.key -out b.pem -subj /CN=b"
      "; openssl pkey -in a.key -aes256 -passout pass:secret -out encrypted.key"
      "; printf 'not a PEM file\\n' > text.txt";
  if (std::system(("( " + script + " ) > /dev/null 2>&1").c_str()) != 0) return {};
  auto f = [&](const char* name) { return dir + "/" + name; };
  return {
      {"key of another certificate", f("a.pem"), f("b.key"),
       "tls: the private key in " + f("b.key") + " does not belong to the certificate in " + f("a.pem")},
      {"key given as the certificate", f("a.key"), f("a.key"),
       "tls: " + f("a.key") + " holds a private key, not a certificate"},
      {"the two swapped", f("a.key"), f("a.pem"), "tls: " + f("a.key") + " holds a private key, not a certificate"},
      {"certificate given as the key", f("a.pem"), f("a.pem"),
       "tls: " + f("a.pem") + " holds a certificate, not a private key"},
      {"encrypted key", f("a.pem"), f("encrypted.key"),
       "tls: the private key in " + f("encrypted.key") + " is encrypted: it must have no passphrase"},
      {"no PEM in the certificate", f("text.txt"), f("a.key"),
       "tls: " + f("text.txt") + " holds no PEM data: not a certificate"},
      {"no PEM in the key", f("a.pem"), f("text.txt"), "tls: " + f("text.txt") + " holds no PEM data: not a private key"},
  };
}

// Makes the files in a folder of the test temporary directory named by
// `name`, and expects `load(cert, key)` (the message of loading the pair;
// empty when it loads) to give each case's message.
template <class Load>
void ExpectBadKeyPairsRefused(const std::string& name, Load load) {
  const auto cases = MakeBadKeyPairs(::testing::TempDir() + name + "." + std::to_string(::getpid()));
  if (cases.empty()) GTEST_SKIP() << "openssl could not make the files";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.cert, c.key), c.message);
  }
}

}  // namespace tarnisol::testing
