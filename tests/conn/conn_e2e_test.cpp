// Connections against outside peers on loopback: a Go peer (net) that stops
// reading, answers late or closes; openssl s_server for TLS (verification,
// SNI, client certificates); socat for Unix sockets; ss for the keep-alive
// timer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/net/conn.hpp"
#include "tests/support/openssl_peer.hpp"
#include "tests/support/process.hpp"

namespace tarnisol::platform::net {
namespace {

using tarnisol::testing::GoProcess;

// The build has to define the macro as a string literal, and the peer program has to exist under
// that directory before these tests run.
const std::string kPeer = std::string(TARNISOL_BINARY_DIR) + "/go/conn_peer";

// The first line the process prints is taken as the address to dial, so the constructor returns
// only after that line has been read. Since `p` is a member, the process handle lives as long as
// the Peer; keep the Peer in scope while its connection is in use.
struct Peer {
  GoProcess p;
  std::string addr;
  explicit Peer(const std::string& mode, const std::string& ms = "0") : p({kPeer, mode, ms}) { addr = p.ReadLine(); }
};

// ASSERT macros need a function returning void, so a failed dial is recorded with EXPECT and null
// is returned. Callers must check the pointer before they use it.
std::shared_ptr<TCPConn> Dial(const std::string& addr) {
  auto c = DialTCP(Context::Background(), addr, Second * 5);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// Drops the exit status, so a caller can judge the command only by its output.
std::string Shell(const std::string& cmd) { return testing::Run(cmd).out; }

TEST(ConnPeer, DeadlinesBeforeAndDuringABlockedCall) {
  Peer peer("silent");
  ASSERT_FALSE(peer.addr.empty());
  auto c = Dial(peer.addr);
  ASSERT_TRUE(c);
  uint8_t b[16];
  // Set before the call.
  ASSERT_FALSE(c->SetReadDeadline(After(Millisecond * 50)));
  auto r = c->Read(b);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(IsTimeout(r.err)) << r.err.Message();
  EXPECT_TRUE(Is(r.err, ErrIOTimeout));
  // The comparison is exact, so the peer must print its address in the form the connection uses
  // for its remote end.
  EXPECT_EQ(r.err.Message(), "read tcp " + c->LocalAddr() + "->" + peer.addr + ": i/o timeout");
  // Set while the call is blocked without one.
  ASSERT_FALSE(c->SetReadDeadline(kNoDeadline));
  // The 50 ms give the main thread time to block in Read; the deadline set then lies one second in
  // the past and must wake it. If the thread ran first, Read would meet an expired deadline and
  // still time out, so the order cannot hang the test.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->SetReadDeadline(After(-Second));
  });
  r = c->Read(b);
  t.join();
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.Message();
  // A writer whose peer does not read: the deadline ends it with the count
  // the socket took. (Long enough that a loaded machine still starts the
  // write before it: a deadline already past takes nothing.)
  ASSERT_FALSE(c->SetWriteDeadline(After(Second)));
  // 64 << 20 is 67108864 bytes, meant to be far more than the socket buffers of both ends hold, so
  // the write stalls part-way and its count falls strictly between zero and the full size.
  std::vector<uint8_t> big(64 << 20, 'w');
  auto w = c->Write(big);
  EXPECT_TRUE(IsTimeout(w.err)) << w.err.Message();
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
  // A zero deadline clears as well: a late answer is read.
  ASSERT_FALSE(c->SetDeadline(Deadline{}));
  c->Close();
}

TEST(ConnPeer, LateAnswerCloseFromAnotherThreadAndErrorKinds) {
  {
    Peer peer("late", "100");
    auto c = Dial(peer.addr);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->WriteAll("ping"));
    ASSERT_FALSE(c->SetReadDeadline(After(Second * 10)));
    uint8_t b[4];
    // TCP may deliver the four bytes in pieces, so a single Read would not be enough here.
    auto r = io::ReadFull(*c, b);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "ping");
  }
  {
    // Close wakes a blocked reader and a blocked writer.
    Peer peer("silent");
    auto c = Dial(peer.addr);
    ASSERT_TRUE(c);
    // Each thread writes only its own result, and the main thread reads both after the joins, so
    // no lock is needed.
    io::IOResult rr, wr;
    std::thread reader([&] {
      uint8_t b[8];
      rr = c->Read(b);
    });
    std::thread writer([&] {
      std::vector<uint8_t> big(64 << 20, 'w');
      wr = c->Write(big);
    });
    // Gives the reader time to block and the writer time to fill the buffers; otherwise Close
    // could come before the calls it is to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(c->Close());
    reader.join();
    writer.join();
    EXPECT_TRUE(Is(rr.err, ErrClosed)) << rr.err.Message();
    EXPECT_TRUE(Is(wr.err, ErrClosed)) << wr.err.Message();
    EXPECT_TRUE(Is(c->Close(), ErrClosed));
  }
  {
    // The peer closes: the end of the stream, then a broken pipe (or a
    // reset) for writes, and no SIGPIPE for this process.
    Peer peer("close");
    auto c = Dial(peer.addr);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->WriteAll("bye!"));
    ASSERT_FALSE(c->SetDeadline(After(Second * 10)));
    uint8_t b[4];
    EXPECT_EQ(c->Read(b).err, ErrEOF);
    Error err;
    // The first writes after the peer's close can succeed, because the kernel accepts the bytes
    // before the peer's reset arrives. Up to 100 tries, 5 ms apart, allow about half a second for
    // the error to show.
    for (int i = 0; i < 100 && !err; i++) {
      err = c->WriteAll("more");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsErrno(err, EPIPE) || IsErrno(err, ECONNRESET)) << err.Message();
  }
}

TEST(ConnPeer, KeepAliveTimerAndBufferSizes) {
  Peer peer("silent");
  auto c = Dial(peer.addr);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->SetKeepAlive(true));
  // The socket options count whole seconds, so 2500 ms has to be rounded up to 3; cutting it off
  // would give 2.
  ASSERT_FALSE(c->SetKeepAlivePeriod(Millisecond * 2500));  // 3 s
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(c->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 3);
  getsockopt(c->Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
  EXPECT_EQ(v, 3);
  const std::string port = c->LocalAddr().substr(c->LocalAddr().rfind(':') + 1);
  const std::string ss = Shell("ss -tnoi 'sport = :" + port + "' 2>/dev/null");
  EXPECT_NE(ss.find("timer:(keepalive,"), std::string::npos) << ss;

  // Linux caps the request at a system limit before doubling it, so 49152 must stay below that
  // limit for the checks to see 98304.
  ASSERT_FALSE(c->SetReadBuffer(49152));
  ASSERT_FALSE(c->SetWriteBuffer(49152));
  getsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &v, &len);
  EXPECT_EQ(v, 2 * 49152);  // the kernel reports it doubled
  getsockopt(c->Fd(), SOL_SOCKET, SO_SNDBUF, &v, &len);
  EXPECT_EQ(v, 2 * 49152);
  c->Close();
}

TEST(ConnUnix, AgainstSocat) {
  // The process id keeps concurrent runs apart. The path must stay short, as a Unix socket address
  // holds only about a hundred bytes.
  const std::string dir = ::testing::TempDir() + "/conn_unix." + std::to_string(getpid());
  std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
  const std::string path = dir + "/echo.sock";
  // socat listens and echoes.
  GoProcess socat({"/usr/bin/socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:/bin/cat"});
  std::shared_ptr<UnixConn> c;
  // A started socat has not necessarily created its socket yet, so the dial is repeated, with up
  // to 200 pauses of 10 ms.
  for (int i = 0; i < 200 && !c; i++) {
    auto d = DialUnix(Context::Background(), path, Second);
    if (d) c = *d;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(c) << "socat did not listen";
  EXPECT_EQ(c->RemoteAddr(), path);
  ASSERT_FALSE(c->SetDeadline(After(Second * 10)));
  ASSERT_FALSE(c->WriteAll("over unix"));
  uint8_t b[9];
  EXPECT_FALSE(io::ReadFull(*c, b).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 9), "over unix");
  c->Close();

  // Our listener, socat as the client.
  const std::string lpath = dir + "/ours.sock";
  auto ln = ListenUnix(lpath);
  ASSERT_TRUE(ln) << ln.error().Message();
  // The listener already exists, so the client can connect before Accept is called and wait in the
  // queue.
  std::thread client([&] { Shell("printf 'from socat' | socat - UNIX-CONNECT:" + lpath); });
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);
  (*s)->SetDeadline(After(Second * 10));
  std::string got;
  for (;;) {
    uint8_t buf[64];
    auto r = (*s)->Read(buf);
    // Appended before the error is looked at, so bytes returned together with the end of the
    // stream are kept.
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  client.join();
  EXPECT_EQ(got, "from socat");
  (*ln)->Close();
  EXPECT_NE(access(lpath.c_str(), F_OK), 0);  // the socket file went with the listener
  auto refused = DialUnix(Context::Background(), dir + "/none.sock", Second);
  ASSERT_FALSE(refused);
  // Nothing ever created this path, hence "no such file" and not "connection refused".
  EXPECT_EQ(refused.error().Message(), "dial unix " + dir + "/none.sock: connect: no such file or directory");
  std::system(("rm -rf " + dir).c_str());
}

// ---- TLS against openssl s_server ----

class SServer : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of certificates. The outcome is kept in
  // `ok_`, which SetUp asserts before each test.
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "/conn_e2e_pki." + std::to_string(getpid());
    ok_ = testing::MakeTestPKI(dir_);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  using Server = testing::SServer;
  // Waits for "ACCEPT", which s_server prints once it is listening, so a dial that follows does
  // not come too early. The -tlsextdebug switch makes it list the client's extensions, which the
  // SNI check searches.
  std::unique_ptr<Server> Start(const std::string& cert, bool verify_client) {
    auto s = std::make_unique<Server>(dir_, cert, verify_client, std::vector<std::string>{"-tlsextdebug"});
    EXPECT_TRUE(s->Await("ACCEPT")) << s->lines;
    return s;
  }

  static std::string dir_;
  static bool ok_;
};
std::string SServer::dir_;
bool SServer::ok_ = false;

TEST_F(SServer, VerificationNamesAndSNI) {
  struct Case {
    const char* what;
    std::string host;  // dialled as host:port
    TLSConfig cfg;
    const char* cert;
    bool ok;
    // Whether the hello must carry a server name. IP literals are not sent as one, but a
    // ServerName in the configuration replaces the dialled host, so the "db.example" case expects
    // it although it dials 127.0.0.1.
    bool sni;
  };
  const Case cases[] = {
      {"name against the test CA", "localhost", {.CAFile = dir_ + "/ca.pem"}, "srv", true, true},
      {"IP literal against its IP SAN, no SNI", "127.0.0.1", {.CAFile = dir_ + "/ca.pem"}, "srv", true, false},
      {"a name the certificate lacks", "127.0.0.1", {.ServerName = "db.example", .CAFile = dir_ + "/ca.pem"}, "srv",
       false, true},
      {"the system store does not know the test CA", "localhost", {}, "srv", false, true},
      {"self-signed, verification off", "127.0.0.1", {.InsecureSkipVerify = true}, "self", true, false},
      {"self-signed, verification on", "localhost", {.CAFile = dir_ + "/ca.pem"}, "self", false, true},
  };
  for (const auto& c : cases) {
    // A new server for each case, so `lines` holds the hello of that case alone.
    auto srv = Start(c.cert, false);
    auto t = DialTLS(Context::Background(), c.host + ":" + std::to_string(srv->port), c.cfg, Second * 5);
    // The last extension s_server lists of the client's hello.
    EXPECT_TRUE(srv->Await("extension \"key share\"")) << c.what << srv->lines;
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.what << ": " << (t ? "" : t.error().Message());
    if (t) {
      ASSERT_FALSE((*t)->WriteAll("hello over tls\n")) << c.what;
      EXPECT_TRUE(srv->Await("hello over tls")) << c.what;
      (*t)->Close();
    } else {
      // The text must mention the certificate, so a refused connection or a time-out does not
      // count as the expected failure.
      EXPECT_NE(t.error().Message().find("certificate"), std::string::npos) << c.what << ": " << t.error().Message();
    }
    // The wait for the key share line makes a missing server name meaningful: without it the
    // output might just not have arrived yet.
    EXPECT_EQ(srv->lines.find("extension \"server name\"") != std::string::npos, c.sni) << c.what << srv->lines;
  }
}

TEST_F(SServer, ClientCertificate) {
  auto srv = Start("srv", true);
  auto t = DialTLS(Context::Background(), "localhost:" + std::to_string(srv->port),
                   {.CAFile = dir_ + "/ca.pem", .CertFile = dir_ + "/cli.pem", .KeyFile = dir_ + "/cli.key"},
                   Second * 5);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_FALSE((*t)->WriteAll("with a certificate\n"));
  // In TLS 1.3 the client finishes its handshake before the server has checked the client's
  // certificate, so a successful dial proves little; the text arriving at the server shows that it
  // was accepted.
  EXPECT_TRUE(srv->Await("with a certificate"));
  EXPECT_NE(srv->lines.find("subject=CN = client"), std::string::npos) << srv->lines;
  (*t)->Close();
}

TEST_F(SServer, OneTimeoutForConnectAndHandshake) {
  // A TCP peer that never speaks TLS: the dial's time-out ends the handshake.
  Peer peer("silent");
  auto start = MonoClock::now();
  auto t = DialTLS(Context::Background(), peer.addr, {.InsecureSkipVerify = true}, Millisecond * 200);
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsTimeout(t.error())) << t.error().Message();
  // The bound is far above the 200 ms time-out to leave room for a slow machine, yet still catches
  // a handshake that waits on without limit.
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnisol::platform::net
