#include "platform/net/tls_context.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/conn.hpp"

namespace tarnisol::platform {
namespace {

// A self-signed certificate and its key, and a second key, made by the
// openssl command line.
class TLSContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "tls_context_test." + std::to_string(::getpid()));
    const std::string script = "set -e; rm -rf " + *dir_ + "; mkdir -p " + *dir_ + "; cd " + *dir_ +
                               "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2'"
                               "; openssl req -x509 $K -keyout a.key -out a.pem -subj /CN=a"
                               "; openssl req -x509 $K -keyout b.key -out b.pem -subj /CN=b";
    made_ = std::system(("( " + script + " ) > /dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (made_) std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "openssl could not make the files";
  }
  static std::string Path(const char* name) { return *dir_ + "/" + name; }
  static std::string Read(const char* name) {
    std::ifstream f(Path(name));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static TLSContextOptions Front() {
    TLSContextOptions o;
    o.role = TLSRole::kServer;
    o.profile = TLSProfile::kFrontServer;
    o.pair = TLSKeyPair{Read("a.pem"), Read("a.key"), "a.pem", "a.key", TLSReasons::kWithLibrary};
    return o;
  }

  static std::string* dir_;
  static bool made_;
};

std::string* TLSContextTest::dir_ = nullptr;
bool TLSContextTest::made_ = false;

// A block after the leaf that does not parse.
const std::string kCorruptBlock = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";

TEST_F(TLSContextTest, ProfilesSetTheirOptions) {
  struct Case {
    const char* name;
    TLSRole role;
    TLSProfile profile;
    uint64_t options, notOptions;
    long mode, notMode;
  };
  constexpr uint64_t kConnOptions = SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION;
  constexpr long kConnMode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
  constexpr uint64_t kFrontOptions = SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION;
  const std::vector<Case> cases = {
      {"plain client", TLSRole::kClient, TLSProfile::kPlain, 0,
       SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE, 0,
       kConnMode | SSL_MODE_RELEASE_BUFFERS},
      {"connection client", TLSRole::kClient, TLSProfile::kConn, kConnOptions, SSL_OP_CIPHER_SERVER_PREFERENCE,
       kConnMode, SSL_MODE_RELEASE_BUFFERS},
      {"connection server", TLSRole::kServer, TLSProfile::kConn, kConnOptions, SSL_OP_CIPHER_SERVER_PREFERENCE,
       kConnMode, SSL_MODE_RELEASE_BUFFERS},
      {"front server", TLSRole::kServer, TLSProfile::kFrontServer, kFrontOptions, SSL_OP_IGNORE_UNEXPECTED_EOF,
       SSL_MODE_RELEASE_BUFFERS, kConnMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSContextOptions o;
    o.role = c.role;
    o.profile = c.profile;
    auto ctx = NewTLSContext(o);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    SSL_CTX* h = ctx->get();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(h), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_options(h) & c.options, c.options);
    EXPECT_EQ(SSL_CTX_get_options(h) & c.notOptions, 0u);
    EXPECT_EQ(SSL_CTX_get_mode(h) & c.mode, c.mode);
    EXPECT_EQ(SSL_CTX_get_mode(h) & c.notMode, 0);
  }
}

// What a client saw of one handshake, driven in memory.
struct Handshaken {
  bool done = false;
  std::string alpn;
  long verify = -1;
  int chain = 0;  // certificates the server sent
};

Handshaken Handshake(SSL_CTX* server, SSL_CTX* client, const std::string& offered) {
  Handshaken out;
  SSL* s = SSL_new(server);
  SSL* k = SSL_new(client);
  BIO *sb = nullptr, *kb = nullptr;
  if (!s || !k || BIO_new_bio_pair(&sb, 0, &kb, 0) != 1) {
    SSL_free(s);
    SSL_free(k);
    return out;
  }
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(k, kb, kb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(k);
  SSL_set1_host(k, "a");
  if (!offered.empty()) {
    SSL_set_alpn_protos(k, reinterpret_cast<const unsigned char*>(offered.data()),
                        static_cast<unsigned>(offered.size()));
  }
  // Both ends in turn until both are done or one fails (a few rounds).
  constexpr int kRounds = 10;
  int rs = 0, rk = 0;
  for (int i = 0; i < kRounds && (rs != 1 || rk != 1); i++) {
    rk = SSL_do_handshake(k);
    rs = SSL_do_handshake(s);
    if ((rk != 1 && SSL_get_error(k, rk) == SSL_ERROR_SSL) || (rs != 1 && SSL_get_error(s, rs) == SSL_ERROR_SSL)) break;
  }
  ERR_clear_error();
  out.done = rs == 1 && rk == 1;
  out.verify = SSL_get_verify_result(k);
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(k, &p, &n);
  if (p) out.alpn.assign(reinterpret_cast<const char*>(p), n);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(k)) out.chain = sk_X509_num(chain);
  SSL_free(s);
  SSL_free(k);
  return out;
}

TEST_F(TLSContextTest, FrontServerAnswersHTTP11ByALPNWithItsSuites) {
  TLSContextOptions so = Front();
  so.pair->chainPEM = Read("a.pem") + Read("b.pem");
  auto server = NewTLSContext(so);
  ASSERT_TRUE(server) << server.error().Message();
  struct Case {
    const char* name;
    std::string offered;  // ALPN wire list
    const char* suite;    // the client's only TLS 1.3 suite
    bool handshakes;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"h2 and http/1.1", std::string("\x02h2\x08http/1.1", 12), "TLS_AES_128_GCM_SHA256", true, "http/1.1"},
      {"h2 only", std::string("\x02h2", 3), "TLS_AES_256_GCM_SHA384", true, ""},
      {"none", "", "TLS_CHACHA20_POLY1305_SHA256", true, ""},
      {"a suite the front does not take", "", "TLS_AES_128_CCM_SHA256", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSContextOptions co;
    co.verify = TLSVerify::kCAFile;
    co.caFile = Path("a.pem");
    auto client = NewTLSContext(co);
    ASSERT_TRUE(client) << client.error().Message();
    SSL_CTX_set_min_proto_version(client->get(), TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(client->get(), c.suite), 1);
    const Handshaken h = Handshake(server->get(), client->get(), c.offered);
    EXPECT_EQ(h.done, c.handshakes);
    if (c.handshakes) {
      EXPECT_EQ(h.alpn, c.chosen);
      EXPECT_EQ(h.verify, X509_V_OK);
      EXPECT_EQ(h.chain, 2) << "the whole chain is sent";
    }
  }
}

TEST_F(TLSContextTest, ClientVerifiesAgainstItsRoots) {
  TLSContextOptions so = Front();
  auto server = NewTLSContext(so);
  ASSERT_TRUE(server) << server.error().Message();
  struct Case {
    const char* name;
    TLSVerify verify;
    std::string caFile, rootsFile, rootsDir;
    bool handshakes;
  };
  const std::string missing = Path("missing");
  const std::vector<Case> cases = {
      {"the CA file", TLSVerify::kCAFile, Path("a.pem"), "", "", true},
      {"another CA file", TLSVerify::kCAFile, Path("b.pem"), "", "", false},
      {"roots named", TLSVerify::kSystemRoots, "", Path("a.pem"), missing, true},
      {"roots named that are missing: nothing trusted", TLSVerify::kSystemRoots, "", missing, missing, false},
      {"no verification", TLSVerify::kNone, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSContextOptions co;
    co.verify = c.verify;
    co.caFile = c.caFile;
    co.rootsFile = c.rootsFile;
    co.rootsDir = c.rootsDir;
    auto client = NewTLSContext(co);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(Handshake(server->get(), client->get(), "").done, c.handshakes);
  }
  TLSContextOptions co;
  co.verify = TLSVerify::kCAFile;
  co.caFile = missing;
  auto client = NewTLSContext(co);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("tls: ")) << client.error().Message();
  EXPECT_TRUE(client.error().Message().ends_with(" (" + missing + ")")) << client.error().Message();
}

TEST_F(TLSContextTest, KeyPairsRefusedInEachWording) {
  struct Case {
    const char* name;
    std::string chain, key;
    TLSReasons reasons;
    std::string message;  // empty: the pair loads
  };
  const std::string bad = "-----BEGIN CERTIFICATE-----\nMIIBAAAAgarbage\n-----END CERTIFICATE-----\n";
  const std::string badKey = "-----BEGIN PRIVATE KEY-----\nMIIBAAAAgarbage\n-----END PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"a pair", Read("a.pem"), Read("a.key"), TLSReasons::kBare, ""},
      {"a chain of two", Read("a.pem") + Read("b.pem"), Read("a.key"), TLSReasons::kBare, ""},
      {"key of another certificate", Read("a.pem"), Read("b.key"), TLSReasons::kBare,
       "tls: the private key in K does not belong to the certificate in C"},
      {"key of another certificate, library named", Read("a.pem"), Read("b.key"), TLSReasons::kWithLibrary,
       "tls: the private key in K does not belong to the certificate in C"},
      {"leaf that does not parse", bad, Read("a.key"), TLSReasons::kBare,
       "tls: failed to parse the certificate in C: bad base64 decode"},
      {"leaf that does not parse, library named", bad, Read("a.key"), TLSReasons::kWithLibrary,
       "tls: failed to parse the certificate in C: PEM lib"},
      {"chain block that does not parse", Read("a.pem") + kCorruptBlock, Read("a.key"), TLSReasons::kBare,
       "tls: failed to parse the certificate in C: too long"},
      {"chain block that does not parse, library named", Read("a.pem") + kCorruptBlock, Read("a.key"),
       TLSReasons::kWithLibrary, "tls: failed to parse the certificate in C: too long (asn1 encoding routines)"},
      {"key that does not parse", Read("a.pem"), badKey, TLSReasons::kBare,
       "tls: failed to parse the private key in K: unsupported"},
      {"key that does not parse, library named", Read("a.pem"), badKey, TLSReasons::kWithLibrary,
       "tls: failed to parse the private key in K: unsupported (DECODER routines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSContextOptions o = Front();
    o.pair = TLSKeyPair{c.chain, c.key, "C", "K", c.reasons};
    auto ctx = NewTLSContext(o);
    EXPECT_EQ(ctx ? std::string() : ctx.error().Message(), c.message);
    EXPECT_EQ(ERR_peek_error(), 0u) << "the failure queue is left clear";
  }
}

// A chain whose second block is damaged is refused, not served without it.
TEST_F(TLSContextTest, LoadX509KeyPairRefusesADamagedChain) {
  {
    std::ofstream f(Path("damaged.pem"));
    f << Read("a.pem") << kCorruptBlock;
  }
  auto pair = net::LoadX509KeyPair(Path("damaged.pem"), Path("a.key"));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(), "tls: failed to parse the certificate in " + Path("damaged.pem") + ": too long");
}

}  // namespace
}  // namespace tarnisol::platform
