/*
 * Exercises TCP connections, listeners, dialing and TLS ends over real loopback sockets, checking
 * transferred bytes, exact error texts and time limits. Most TCP tests start from a connected
 * pair, made by accepting on one thread while dialing on another. The TLS tests run against
 * in-process servers and need certificates that the suite setup makes once with the openssl
 * command; they are skipped when that fails. Blocking cases use a helper thread that sleeps
 * briefly and then closes, cancels or sets a deadline while the main thread waits. Elapsed time is
 * checked against bounds of seconds where the limits are milliseconds, so a slow machine does not
 * fail them.
 */
#include "platform/net/conn.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bad_key_pairs.hpp"

namespace tarnisol::platform::net {
namespace {

// Makes a single Read of at most 256 bytes, so it suits short messages only. A failure comes back
// as text, which makes a failed comparison print the reason.
std::string ReadText(Conn& c) {
  uint8_t buf[256];
  auto [n, err] = c.Read(buf);
  if (err) return "error: " + err.Message();
  return std::string(reinterpret_cast<char*>(buf), n);
}

// Either connection stays null when its half of the setup failed, so tests assert both before
// using them.
struct Pair {
  std::unique_ptr<TCPListener> ln;
  std::shared_ptr<TCPConn> client, server;
};

// Port 0 lets the kernel pick a free port. Accept needs its own thread because the dial runs here
// at the same time, and the join before returning makes the write to p.server visible to the
// caller.
Pair Connect() {
  Pair p;
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Message();
  p.ln = std::move(*ln);
  std::thread t([&] {
    auto s = p.ln->Accept();
    EXPECT_TRUE(s);
    if (s) p.server = *s;
  });
  auto c = DialTCP(Context::Background(), p.ln->Addr(), Second * 5);
  EXPECT_TRUE(c) << c.error().Message();
  if (c) p.client = *c;
  t.join();
  return p;
}

TEST(TCP, RoundTripAndAddresses) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  // Both ends see the same pair of addresses mirrored: the port the kernel gave the client is the
  // one the server reports as remote.
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  ASSERT_FALSE(p.client->WriteAll("ping"));
  EXPECT_EQ(ReadText(*p.server), "ping");
  ASSERT_FALSE(p.server->WriteAll("pong"));
  EXPECT_EQ(ReadText(*p.client), "pong");
  ASSERT_FALSE(p.server->Close());
  uint8_t b[4];
  // "pong" has already been drained, so nothing stands between this read and the end of the
  // stream.
  EXPECT_EQ(p.client->Read(b).err, ErrEOF);
  // An Error is true when it holds a failure, so this expects the second Close to report one.
  EXPECT_TRUE(p.server->Close());  // twice
}

TEST(TCP, DeadlinesExpireAndMoveWhileBlocked) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  uint8_t b[4];
  // An absolute deadline in the past fails at once.
  ASSERT_FALSE(p.client->SetReadDeadline(After(-Second)));
  auto r = p.client->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsTimeout(r.err));
  // The text must carry the operation, the network and both ends, in the source->address form.
  EXPECT_EQ(r.err.Message(),
            "read tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": i/o timeout");
  // Cleared: data is read again.
  ASSERT_FALSE(p.client->SetDeadline(kNoDeadline));
  ASSERT_FALSE(p.server->WriteAll("x"));
  EXPECT_EQ(ReadText(*p.client), "x");
  // A deadline set while a read is blocked without one ends that read.
  std::thread t([&] {
    // Gives the main thread time to enter Read, so that the deadline arrives while the read is
    // already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.client->SetReadDeadline(After(Millisecond * 10));
  });
  auto start = MonoClock::now();
  r = p.client->Read(b);
  t.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(5));

  // A writer whose peer does not read times out too.
  ASSERT_FALSE(p.server->SetWriteDeadline(After(Millisecond * 200)));
  std::string big(1 << 20, 'z');
  Error err;
  // Offers up to 64 MiB, meant to be far more than the socket buffers take, so that a write has to
  // wait. The deadline is one absolute moment for the whole loop, not 200 ms per call, and the
  // loop stops at the first error.
  for (int i = 0; i < 64 && !err; i++) err = p.server->WriteAll(big);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(err));
}

TEST(TCP, WriteRenewingGivesEachBlockItsOwnTime) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // A reader that takes a block every 10 ms keeps a write with 500 ms per
  // 64 KiB block going beyond 500 ms in all. Small socket buffers keep the
  // writer's progress in step with the reader's.
  ASSERT_FALSE(p.server->SetReadBuffer(65536));
  ASSERT_FALSE(p.client->SetWriteBuffer(65536));
  std::atomic<std::size_t> got{0};
  std::thread slow([&] {
    std::vector<uint8_t> buf(65536);
    // 4 MiB is 64 blocks of 64 KiB, and each is followed by a 10 ms pause, so the reader needs at
    // least 640 ms. That is longer than the 500 ms given to a block, which is what separates a
    // renewed deadline from one set once.
    while (got < (4u << 20)) {
      p.server->SetReadDeadline(After(Second * 5));  // the test ends even when the write fails
      auto r = io::ReadFull(*p.server, buf);
      got += r.n;
      if (r.err) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<uint8_t> data(4 << 20, 'r');
  const auto start = MonoClock::now();
  auto w = p.client->WriteRenewing(data, 65536, Millisecond * 500);
  const auto took = MonoClock::now() - start;
  // The reader has to be finished before the checks, and from here on nobody reads on the server
  // side, which the last part of the test relies on.
  slow.join();
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, data.size());
  // Guards the test itself: a write that finished within 500 ms would also pass with a single
  // deadline and prove nothing.
  EXPECT_GT(took, std::chrono::milliseconds(500)) << "the reader did not hold the write back";
  // Cleared afterwards: a later plain write, once the last block's time
  // would have run out, has no deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_FALSE(p.client->WriteAll("after"));
  // A reader that takes nothing: the first block's time runs out.
  std::vector<uint8_t> more(64 << 20, 'n');
  w = p.client->WriteRenewing(more, 65536, Millisecond * 200);
  EXPECT_TRUE(IsTimeout(w.err)) << w.err.Message();
  // The socket buffers take some data before the write stalls, so the count must be partial: more
  // than nothing, less than all 64 MiB.
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, more.size());
}

TEST(TCP, CloseWakesABlockedReader) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::thread t([&] {
    // The pause lets the main thread block in Read first; otherwise the test would only show that
    // reading a closed connection fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.client->Close();
  });
  uint8_t b[4];
  auto r = p.client->Read(b);
  t.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrClosed));
  EXPECT_NE(r.err.Message().find("use of closed network connection"), std::string::npos);
  // Writing after the close must fail as well, not only the read that was interrupted.
  EXPECT_TRUE(p.client->WriteAll("x"));
}

TEST(TCP, ListenerCloseWakesAccept) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (*ln)->Close();
  });
  // Waits with no client coming, so only the Close from the other thread can end it.
  auto c = (*ln)->Accept();
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrClosed));
}

// A port with a listener that accepts nothing and whose queue is full, so
// that further connects stay pending.
struct Stuck {
  // Descriptors are raw and owned here: the destructor closes the fillers and then the listener.
  int fd = -1;
  std::vector<int> fillers;
  std::string addr;
  Stuck() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel chooses one; getsockname below reads it
    // back for addr.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Linux still queues a connection with a backlog of 0, which is why the fillers below are
    // needed to use up the room.
    listen(fd, 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (int i = 0; i < 4; i++) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    // Lets the fillers' handshakes settle, so that the queue is full before a test dials.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Stuck() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

TEST(TCPDial, Failures) {
  // A port nobody listens on.
  std::string refused;
  {
    // Borrows a free port from the kernel and gives it up at the end of the scope, which leaves an
    // address where a connect is refused.
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    refused = (*ln)->Addr();
  }
  struct Case {
    std::string addr;
    // Compared as a whole. Only the refused connect has an address after "dial tcp"; the other two
    // fail before there is one to connect to, so the colon follows at once.
    std::string want;
  };
  const Case cases[] = {
      {refused, "dial tcp " + refused + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"no-such-host.invalid:1", "dial tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    auto r = DialTCP(Context::Background(), c.addr, Second);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(TCPDial, TimeoutAndCancelEndAPendingConnect) {
  Stuck s;
  auto start = MonoClock::now();
  // The server never accepts and its queue is full, so the 100 ms limit is what has to end the
  // connect.
  auto r = DialTCP(Context::Background(), s.addr, Millisecond * 100);
  ASSERT_FALSE(r) << "the connect was expected to stay pending";
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().Message(), "dial tcp " + s.addr + ": i/o timeout");
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(5));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Holds its own copy of the cancel function, so the thread does not refer to the structured
  // binding.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  start = MonoClock::now();
  // With a limit of 30 s, coming back in under 5 s can only be due to the cancel at about 50 ms.
  r = DialTCP(ctx, s.addr, Second * 30);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp " + s.addr + ": operation was canceled");
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(5));
  // Already cancelled: nothing is tried.
  r = DialTCP(ctx, s.addr, Second);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOperationCanceled));
}

// ---- TLS, against an in-process OpenSSL server ----

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "/conn_test_pki." + std::to_string(getpid());
    std::string d = dir_;
    // "set -e" stops the script at the first failing command, so its exit status speaks for all of
    // them. $K is used without quotes on purpose: the shell has to split it into separate options.
    // The doubled backslash leaves \n for printf to turn into a newline.
    std::string script =
        "set -e; rm -rf " + d + "; mkdir -p " + d + "; cd " + d +
        "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
        "; openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
        "; openssl req $K -keyout other.key -out other.pem -x509 -days 2 -subj /CN=OtherCA"
        "; openssl req $K -keyout srv.key -out srv.csr -subj /CN=localhost"
        "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile srv.ext"
        "; openssl req $K -keyout cli.key -out cli.csr -subj /CN=client"
        "; openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2"
        " > /dev/null 2>&1";
    // The subshell groups the commands so that one redirection silences them all.
    ok_ = std::system(("( " + script + " ) > /dev/null 2>&1").c_str()) == 0;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
  }

  // Serves one TLS connection: echoes what it reads, once.
  struct Server {
    std::unique_ptr<TCPListener> ln;
    std::thread t;
    std::atomic<bool> handshook{false};
    std::string peer_cn;
    // The order matters: closing the listener wakes an Accept that is still waiting, and only then
    // can the join return. Without the join, destroying a running std::thread would end the
    // process.
    ~Server() {
      if (ln) ln->Close();
      if (t.joinable()) t.join();
    }
  };

  // Returns with the listener already open, so the caller can dial at once. The thread keeps a
  // plain pointer to the Server; that holds because the object lives on the heap and its
  // destructor joins the thread before the members go. With silent set, the server takes in the
  // client's bytes but never answers, so a handshake cannot finish.
  std::unique_ptr<Server> Serve(bool require_client_cert, bool silent = false) {
    auto s = std::make_unique<Server>();
    auto ln = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    s->ln = std::move(*ln);
    Server* sp = s.get();
    std::string d = dir_;
    s->t = std::thread([sp, d, require_client_cert, silent] {
      auto c = sp->ln->Accept();
      if (!c) return;
      if (silent) {
        uint8_t b[512];
        while (!(*c)->Read(b).err) {
        }  // until the client gives up
        return;
      }
      int fd = (*c)->Fd();
      // The OpenSSL calls below are written for a blocking descriptor: on a non-blocking one
      // SSL_accept would return early, asking to be called again, and be taken for a failed
      // handshake.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, (d + "/srv.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, (d + "/srv.key").c_str(), SSL_FILETYPE_PEM);
      if (require_client_cert) {
        SSL_CTX_load_verify_locations(ctx, (d + "/ca.pem").c_str(), nullptr);
        // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
        // makes the handshake fail.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      SSL* ssl = SSL_new(ctx);
      // SSL_set_fd does not take ownership, so SSL_free leaves the descriptor open and the
      // connection object c still closes it.
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        sp->handshook = true;
        // The get1 form hands over a reference of its own, which has to be freed here.
        if (X509* pc = SSL_get1_peer_certificate(ssl)) {
          char cn[64] = {0};
          X509_NAME_get_text_by_NID(X509_get_subject_name(pc), NID_commonName, cn, sizeof cn);
          sp->peer_cn = cn;
          X509_free(pc);
        }
        char buf[64];
        // One read of at most 64 bytes, so test messages have to stay short to come back whole.
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) SSL_write(ssl, buf, n);
        // Sends the TLS close notice, which lets the client see a regular end of stream after the
        // echo.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    });
    return s;
  }

  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  static std::string dir_;
  static bool ok_;
};
std::string TLSTest::dir_;
bool TLSTest::ok_ = false;

TEST_F(TLSTest, VerifiesNamesAndAuthorities) {
  struct Case {
    const char* what;
    TLSConfig cfg;
    bool ok;
    const char* want;  // part of the failure
  };
  const Case cases[] = {
      {"name and CA", {.ServerName = "localhost", .CAFile = dir_ + "/ca.pem"}, true, ""},
      {"IP literal against its IP address", {.ServerName = "127.0.0.1", .CAFile = dir_ + "/ca.pem"}, true, ""},
      {"wrong name", {.ServerName = "db.example", .CAFile = dir_ + "/ca.pem"}, false, "failed to verify"},
      {"unknown authority", {.ServerName = "localhost", .CAFile = dir_ + "/other.pem"}, false, "failed to verify"},
      {"system store does not know the test CA", {.ServerName = "localhost"}, false, "failed to verify"},
      {"skip verification", {.ServerName = "db.example", .InsecureSkipVerify = true}, true, ""},
  };
  for (const auto& c : cases) {
    // A server handles one connection, so each case gets a fresh one.
    auto srv = Serve(false);
    auto raw = DialTCP(Context::Background(), srv->ln->Addr(), Second * 5);
    ASSERT_TRUE(raw);
    // Set on the TCP connection under the TLS end, so it bounds the handshake and the echo and a
    // stuck case ends after 5 s.
    ASSERT_FALSE((*raw)->SetDeadline(After(Second * 5)));
    auto t = TLSClient(*raw, c.cfg);
    ASSERT_TRUE(t) << c.what << ": " << t.error().Message();
    Error err = (*t)->Handshake();
    if (c.ok) {
      ASSERT_FALSE(err) << c.what << ": " << err.Message();
      ASSERT_FALSE((*t)->WriteAll("hello")) << c.what;
      EXPECT_EQ(ReadText(**t), "hello") << c.what;
      uint8_t b[4];
      // The server shuts TLS down after its echo, and that must read as a plain end of stream, not
      // as an error.
      EXPECT_EQ((*t)->Read(b).err, ErrEOF) << c.what;
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.what << ": " << err.Message();
      // The failure sticks.
      EXPECT_TRUE((*t)->WriteAll("x"));
    }
    (*t)->Close();
  }
}

TEST_F(TLSTest, ClientCertificateAndConfigurationErrors) {
  {
    auto srv = Serve(true);
    auto raw = DialTCP(Context::Background(), srv->ln->Addr(), Second * 5);
    ASSERT_TRUE(raw);
    (*raw)->SetDeadline(After(Second * 5));
    auto t = TLSClient(*raw, {.ServerName = "localhost",
                              .CAFile = dir_ + "/ca.pem",
                              .CertFile = dir_ + "/cli.pem",
                              .KeyFile = dir_ + "/cli.key"});
    ASSERT_TRUE(t);
    // No Handshake call comes first: the write has to run the handshake itself, client certificate
    // included.
    ASSERT_FALSE((*t)->WriteAll("with cert"));
    EXPECT_EQ(ReadText(**t), "with cert");
    // The server thread stores the name before it sends the echo, so having read the echo means it
    // is set, although the thread has not been joined.
    EXPECT_EQ(srv->peer_cn, "client");
  }
  // Declared before raw, so the client's connection is released first on the way out. That ends
  // the server's wait in SSL_accept before ~Server joins its thread.
  auto srv = Serve(false);
  auto raw = DialTCP(Context::Background(), srv->ln->Addr(), Second * 5);
  ASSERT_TRUE(raw);
  // The refusal comes when the TLS end is made, before any handshake. The same TCP connection is
  // then used for the next attempt.
  auto t = TLSClient(*raw, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  t = TLSClient(*raw, {.ServerName = "localhost", .CAFile = dir_ + "/missing.pem"});
  ASSERT_FALSE(t);
}

// A certificate and key that cannot be used are refused with a message that
// names the file and says what is wrong with it: when loaded as a pair, and
// when a TLS end is made with them.
TEST(KeyPair, WhatIsWrongWithWhichFile) {
  // The callback gives back the error text, or an empty string when the pair was accepted.
  tarnisol::testing::ExpectBadKeyPairsRefused("conn_test_pairs", [](const std::string& cert, const std::string& key) {
    auto pair = LoadX509KeyPair(cert, key);
    return pair ? std::string() : pair.error().Message();
  });
  tarnisol::testing::ExpectBadKeyPairsRefused("conn_test_ends", [](const std::string& cert, const std::string& key) {
    // TLSServer needs a connection to wrap, but no handshake is run: the bad pair has to be
    // refused when the end is made.
    Pair p = Connect();
    auto end = TLSServer(p.server, {.CertFile = cert, .KeyFile = key});
    return end ? std::string() : end.error().Message();
  });
}

TEST_F(TLSTest, HandshakeIsBoundedByTheRawDeadline) {
  auto srv = Serve(false, /*silent=*/true);
  auto raw = DialTCP(Context::Background(), srv->ln->Addr(), Second * 5);
  ASSERT_TRUE(raw);
  // The deadline is put on the TCP connection before it is wrapped, and none is set on the TLS
  // end. The silent server never answers, so only this limit can end the handshake.
  ASSERT_FALSE((*raw)->SetDeadline(After(Millisecond * 100)));
  auto t = TLSClient(*raw, {.ServerName = "localhost", .CAFile = dir_ + "/ca.pem"});
  ASSERT_TRUE(t);
  auto start = MonoClock::now();
  Error err = (*t)->Handshake();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(err)) << err.Message();
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(5));
  (*t)->Close();
}

}  // namespace
}  // namespace tarnisol::platform::net

namespace tarnisol::platform::net {
namespace {

// Our TLS server end, echoing, for the tests below.
struct EchoTLS {
  std::unique_ptr<TCPListener> ln;
  std::thread t;
  std::atomic<bool> reading{true};
  // With echo set, sends back what arrives until an error. Without it, finishes the handshake and
  // then leaves the client's data unread, so that the client's writes fill up and stall. The
  // thread uses this object directly, so the destructor has to join it.
  EchoTLS(const std::string& dir, bool echo) {
    ln = std::move(*ListenTCP("127.0.0.1:0"));
    t = std::thread([this, dir, echo] {
      auto c = ln->Accept();
      if (!c) return;
      auto s = TLSServer(*c, {.CertFile = dir + "/srv.pem", .KeyFile = dir + "/srv.key"});
      if (!s) return;
      if (!echo) {
        // Handshake, then read nothing until the client is gone.
        (*s)->Handshake();
        while (reading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (*s)->Close();
        return;
      }
      uint8_t buf[16384];
      for (;;) {
        auto r = (*s)->Read(buf);
        // Data that arrives together with an error is still echoed before the error ends the loop.
        if (r.n > 0 && (*s)->Write(std::span(buf, r.n)).err) break;
        if (r.err) break;
      }
      (*s)->Close();
    });
  }
  // Clearing the flag ends the non-reading mode and closing the listener wakes a waiting Accept,
  // so both come before the join. In echo mode the thread ends once the client's connection is
  // gone; tests declare the server first, so the client goes before it.
  ~EchoTLS() {
    reading = false;
    ln->Close();
    t.join();
  }
};

TEST_F(TLSTest, ReaderAndWriterThreadsWithMovingDeadlinesSoakClean) {
  EchoTLS srv(dir_, true);
  auto t = DialTLS(Context::Background(), srv.ln->Addr(), {.CAFile = dir_ + "/ca.pem"}, Second * 5);
  ASSERT_TRUE(t) << t.error().Message();
  auto c = *t;
  constexpr std::size_t kTotal = 4 << 20;
  std::atomic<bool> done{false};
  Error werr, rerr;
  std::thread writer([&] {
    std::vector<uint8_t> chunk;
    std::size_t sent = 0;
    for (int i = 0; sent < kTotal; i++) {
      // Varies the size from 1 to 40000 bytes: i = 0 gives 1, i = 1 gives 7920, i = 6 gives 7515.
      // The minimum trims the last chunk so that exactly kTotal bytes are sent.
      chunk.resize(std::min<std::size_t>(1 + (i * 7919) % 40000, kTotal - sent));
      // A byte's value follows from its offset in the whole stream, so the reader can check it
      // without a copy. 251 does not divide power-of-two sizes: a shift by 256 bytes, for example,
      // changes the value by 5 and is noticed.
      for (std::size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<uint8_t>((sent + k) % 251);
      c->SetWriteDeadline(After(Second * 20 + Millisecond * (i % 5)));
      auto r = c->Write(chunk);
      sent += r.n;
      if (r.err) {
        werr = r.err;
        return;
      }
    }
  });
  // A third thread keeps moving the read deadline while the reader blocks.
  std::thread mover([&] {
    while (!done) {
      c->SetReadDeadline(After(Second * 20));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // Reading goes on while the writer runs. If the echoes were left unread, the server would block
  // in its own write, stop reading, and stall the writer too.
  std::size_t got = 0;
  std::vector<uint8_t> buf(30000);
  while (got < kTotal) {
    auto r = c->Read(buf);
    for (std::size_t k = 0; k < r.n; k++) {
      if (buf[k] != static_cast<uint8_t>((got + k) % 251)) {
        rerr = NewError("corrupt stream at " + std::to_string(got + k));
        break;
      }
    }
    got += r.n;
    // The inner break only leaves the byte check, so the mismatch has to be looked at again here.
    if (rerr) break;
    if (r.err) {
      rerr = r.err;
      break;
    }
  }
  done = true;
  mover.join();
  // werr is a plain variable written by the writer thread, so it may be read only after this join.
  writer.join();
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(got, kTotal);
  c->Close();
}

TEST_F(TLSTest, ATimedOutWriteFailsEveryLaterWrite) {
  EchoTLS srv(dir_, false);
  auto t = DialTLS(Context::Background(), srv.ln->Addr(), {.CAFile = dir_ + "/ca.pem"}, Second * 5);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_FALSE((*t)->SetWriteDeadline(After(Millisecond * 200)));
  std::vector<uint8_t> big(64 << 20, 'x');
  auto r = (*t)->Write(big);
  ASSERT_TRUE(IsTimeout(r.err)) << r.err.Message();
  EXPECT_LT(r.n, big.size());
  // Takes the deadline away, so that a failure of the next write can only come from the earlier
  // one.
  ASSERT_FALSE((*t)->SetWriteDeadline(kNoDeadline));
  // A timeout can cut a TLS record in the middle, and the peer could not make sense of anything
  // sent after it. Even a single byte must therefore be refused, with the same error and nothing
  // counted as written.
  auto again = (*t)->Write(std::span(big.data(), 1));
  EXPECT_EQ(again.err, r.err);
  EXPECT_EQ(again.n, 0u);
  (*t)->Close();
}

}  // namespace
}  // namespace tarnisol::platform::net
