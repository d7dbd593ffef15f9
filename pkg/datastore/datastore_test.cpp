// The authentication exchange and the client against an in-process fake
// datastore on loopback (timings scaled down). The same behaviour against
// Go's own RPC server (net/rpc) is tested in tests/datastore.
#include "pkg/datastore/datastore.hpp"

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "pkg/search/search_api/search_api.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::datastore {
namespace {

using platform::Millisecond;
using platform::MonoClock;
using platform::Second;
namespace gob = platform::gob;
namespace net = platform::net;
namespace rpc = platform::rpc;

// The first entry must match exactly and the second is the version the client compares with its
// own; the failure table shows that a list of one or three entries is refused too.
const std::vector<uint32_t> kGoodVersions = {0x5441524E, 12};

std::vector<uint8_t> Sha512(std::string_view s) {
  std::vector<uint8_t> d(64);
  SHA512(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// The encoder writes through a reference, so the connection must outlive it. An encoder stands for
// one gob stream and remembers which type definitions it has sent, so values of one stream must
// share one encoder.
gob::Encoder EncoderOn(net::Conn& c) {
  return gob::Encoder([&c](std::string_view b) { return c.WriteAll(b); });
}
// Two decoders may follow each other on one connection only if the first took no bytes beyond its
// own values. Session can do so because the client sends nothing between its response and the
// verdict.
gob::Decoder DecoderOn(net::Conn& c) {
  return gob::Decoder([&c](std::span<uint8_t> out) { return net::ReadSome(c, out); });
}

// Runs the client side of the exchange against `server`, which gets the
// accepted connection.
Error RunHandshake(const std::function<void(net::TCPConn&)>& server, std::string_view secret, Duration limit,
                   std::shared_ptr<net::TCPConn>* keep = nullptr) {
  // Port 0 lets the kernel pick a free port, which Addr() then reports, so tests running side by
  // side do not collide.
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  // The exchange blocks on both ends, so the server side needs its own thread while handshake runs
  // on the caller's.
  std::thread t([&] {
    auto c = (*ln)->Accept();
    if (c) server(**c);
  });
  auto c = net::DialTCP(platform::Context::Background(), (*ln)->Addr(), Second * 5);
  EXPECT_TRUE(c);
  Error err = handshake(**c, secret, limit);
  // Closing comes before the join because a server function may still be reading and ends when the
  // client's end goes away. With keep the connection stays open, so the server function has to
  // finish by itself.
  if (keep) *keep = *c;
  else (*c)->Close();
  t.join();
  return err;
}

TEST(Handshake, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    std::vector<uint32_t> versions;
    std::vector<uint8_t> challenge;
    std::string secret;
    std::string want;
  };
  // Each row spoils one thing and leaves what precedes it valid, so the text shows which check
  // failed. The third entry row, for instance, starts with the good pair and fails on its length
  // alone.
  const Case cases[] = {
      {"third entry", {0x5441524E, 12, 0}, {1}, "s", "Unknown client API version"},
      {"one entry", {0x5441524E}, {1}, "s", "Unknown client API version"},
      {"wrong magic", {0x5441524F, 12}, {1}, "s", "Unknown client API version"},
      {"old version", {0x5441524E, 11}, {1}, "s", "Wrong client API version: 11 (remote) != 12 (local)"},
      {"empty challenge", kGoodVersions, {}, "s", "empty salt is disallowed"},
      {"empty secret", kGoodVersions, {1, 2}, "", "empty auth disallowed"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> wrote{false};
    Error err = RunHandshake(
        [&](net::TCPConn& s) {
          auto enc = EncoderOn(s);
          // Encode results are ignored here: in the version rows the client may already have given
          // up and closed while the challenge is being written.
          enc.Encode(c.versions);
          enc.Encode(c.challenge);
          // Nothing comes back after a failure.
          s.SetReadDeadline(net::After(Millisecond * 200));
          uint8_t b[1];
          auto r = net::ReadSome(s, b);
          // The read result holds a value only when bytes arrived; the end of the stream or the
          // 200 ms deadline leaves wrote false. RunHandshake joins this thread, so the flag is
          // final when it is checked.
          wrote = static_cast<bool>(r);
        },
        c.secret, Second * 2);
    // An Error converts to true when it holds a failure, so ASSERT_TRUE here demands one and
    // ASSERT_FALSE elsewhere demands success.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_FALSE(wrote) << c.what << ": the client wrote after failing";
  }
  // The wrapped version error is found inside.
  Error err = RunHandshake(
      [](net::TCPConn& s) {
        auto enc = EncoderOn(s);
        enc.Encode(std::vector<uint32_t>{0x5441524E, 11});
      },
      "s", Second * 2);
  // Callers can recognise a version mismatch by identity through the chain of causes, without
  // comparing the text, which contains the version numbers.
  EXPECT_TRUE(platform::Is(err, search_api::ErrWrongClientAPIVersion));
}

TEST(Handshake, VerdictsAndTheResponse) {
  const std::vector<uint8_t> challenge = {9, 8, 7, 6, 5};
  struct Case {
    const char* what;
    int verdict;  // 1 true, 0 false, -1 close instead
    std::string want;
  };
  const Case cases[] = {{"accepted", 1, ""}, {"refused", 0, "Authentication failed"},
                        {"closed instead of a verdict", -1, "Authentication failed"}};
  for (const auto& c : cases) {
    std::string raw;
    Error err = RunHandshake(
        [&](net::TCPConn& s) {
          auto enc = EncoderOn(s);
          enc.Encode(kGoodVersions);
          enc.Encode(challenge);
          // The response: a []byte singleton of 64 bytes, 68 bytes in all.
          raw.resize(68);
          std::size_t got = 0;
          // TCP may deliver the 68 bytes in several pieces, so reading goes on at offset got until
          // all have come. An early end leaves zero bytes in raw, and the prefix check below then
          // fails.
          while (got < raw.size()) {
            auto n = net::ReadSome(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(raw.data()) + got, raw.size() - got));
            if (!n) return;
            got += *n;
          }
          // For -1 nothing is sent and the server function returns, ending its use of the
          // connection; the client must report this just as it reports a refusal.
          if (c.verdict >= 0) enc.Encode(c.verdict == 1);
        },
        "the secret", Second * 2);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.what;
    // The gob header reads: 0x43 = 67 bytes follow, 0x0a is the type number 5 ([]byte) in signed
    // form, 0x00 marks a value that is not a struct, 0x40 = 64 data bytes. That is 3 + 64 = 67,
    // plus the length byte 68. The explicit 4 is needed because the literal contains a zero byte.
    ASSERT_EQ(raw.substr(0, 4), std::string("\x43\x0a\x00\x40", 4)) << c.what;
    // The expected digest is SHA-512 over the challenge followed by the SHA-512 of the secret,
    // here 5 + 64 = 69 bytes. The order matters: swapping the two parts gives another digest.
    std::vector<uint8_t> joined = challenge;
    auto d = Sha512("the secret");
    joined.insert(joined.end(), d.begin(), d.end());
    std::vector<uint8_t> want(64);
    SHA512(joined.data(), joined.size(), want.data());
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 4, raw.end()), want) << c.what;
  }
}

TEST(Handshake, OneDeadlineClearedAfterwardsAndBytesAfterTheVerdictKept) {
  // A silent datastore: the exchange fails when its deadline passes, on the
  // socket's real time, well before the datastore would give up itself (a
  // loaded machine's lateness stays within that).
  static constexpr Duration kLimit = Millisecond * 150, kSilentFor = Second * 3;
  auto start = MonoClock::now();
  Error err = RunHandshake(
      [](net::TCPConn& s) {
        uint8_t b[64];
        s.SetReadDeadline(net::After(kSilentFor));
        // Reading on keeps the connection open without answering. If this function returned at
        // once, the client would see a closed connection instead of a timeout. The loop ends when
        // the client closes or after 3 s.
        while (net::ReadSome(s, b)) {
        }
      },
      "s", kLimit);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsTimeout(err)) << err.Message();
  EXPECT_LT(MonoClock::now() - start, kSilentFor.Chrono());

  // Success: no deadline is left, and what follows the verdict (sent in the
  // same write) is the start of the next stream.
  std::shared_ptr<net::TCPConn> conn;
  err = RunHandshake(
      [&](net::TCPConn& s) {
        auto enc = EncoderOn(s);
        enc.Encode(kGoodVersions);
        enc.Encode(std::vector<uint8_t>{1, 2, 3});
        // The verdict has to wait for the client's response, as in the real exchange; the decoded
        // bytes themselves are not checked here.
        auto dec = DecoderOn(s);
        std::vector<uint8_t> resp;
        dec.Decode(resp);
        // The verdict and the first value of the next stream are joined into one write so that
        // they can arrive together. A client that read ahead while decoding the verdict would
        // swallow the start of "after", and the decode below would fail.
        std::string out;
        gob::Encoder verdictEnc;
        verdictEnc.EncodeTo(out, true);
        gob::Encoder next;  // a fresh stream after the exchange
        next.EncodeTo(out, std::string("after"));
        s.WriteAll(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // longer than the exchange's limit
        // This continues the stream begun by next, encoded by hand: 3 bytes follow, type number 2
        // (int) is sent as 4, 0 marks a plain value, and 7 is sent as 14 = 0x0e because gob
        // doubles non-negative signed numbers.
        s.WriteAll(std::string("\x03\x04\x00\x0e", 4));               // int 7
      },
      "s", Millisecond * 500, &conn);
  ASSERT_FALSE(err) << err.Message();
  // RunHandshake has joined the server, so both values are already waiting and at least 800 ms
  // have passed since the verdict. A leftover 500 ms deadline would have expired and would fail
  // these reads.
  auto dec = DecoderOn(*conn);
  std::string after;
  ASSERT_FALSE(dec.Decode(after));
  EXPECT_EQ(after, "after");
  int64_t seven = 0;
  ASSERT_FALSE(dec.Decode(seven)) << "a deadline was left on the connection";
  EXPECT_EQ(seven, 7);
}

TEST(ClientError, TextForms) {
  Error cause = platform::NewError("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(ClientError("dial", "", cause).Message(), "[dial] : dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(ClientError("auth", "Datastore handshake failed", ErrAuthenticationFailed).Message(),
            "[auth] Datastore handshake failed : Authentication failed");
  // Empty parts vanish together with their punctuation: no action means no brackets, and no info
  // and no action leave the bare cause.
  EXPECT_EQ(ClientError("", "", cause).Message(), cause.Message());
  EXPECT_EQ(ClientError("", "info", cause).Message(), "info : " + cause.Message());
  // Without a cause the whole text is "<nil>", and the action is dropped even though it is set.
  EXPECT_EQ(ClientError("dial", "", Error()).Message(), "<nil>");
  Error wrapped(std::make_shared<ClientError>("auth", "x", ErrAuthenticationFailed));
  EXPECT_TRUE(platform::Is(wrapped, ErrAuthenticationFailed));
}

// ---- the client against a fake datastore ----

struct Empty {
  // The fake sends this empty struct after the header of an error response, so that header and
  // body still come in pairs and the stream stays in step.
  static constexpr std::string_view kTypeName = "main.Empty";
};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

class FakeDatastore {
 public:
  // Session threads read secret and list without a lock, so a test that changes them must do so
  // before a client connects. The atomics below may be changed at any time.
  std::string secret = "good secret";
  std::vector<std::string> list = {"10.0.0.1:443", "web2"};
  // accepted counts connections, including those whose exchange is then refused, so tests use it
  // to tell whether the client has redialled.
  std::atomic<int> accepted{0}, in_flight{0}, max_in_flight{0};
  std::atomic<int> slow_ms{0};         // Datastore.Slow sleeps this long
  std::atomic<int> handshake_delay_ms{0};
  // Guards logs, which session threads append to while a test may be reading.
  std::mutex mu;
  std::vector<utils::StringTagEntry> logs;

  FakeDatastore() {
    ln_ = std::move(*net::ListenTCP("127.0.0.1:0"));
    accept_ = std::thread([this] { Serve(); });
  }
  // The order matters. Closing the listener ends Serve, and joining it ensures that no connection
  // or thread is added afterwards. Closing the connections then fails the blocked reads, so the
  // sessions return and can be joined. Holding conns_mu_ over the joins cannot deadlock because
  // Session does not take it.
  ~FakeDatastore() {
    ln_->Close();
    accept_.join();
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return ln_->Addr(); }

 private:
  void Serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      accepted++;
      std::lock_guard lock(conns_mu_);
      conns_.push_back(*c);
      // The thread holds its own shared pointer to the connection but a bare pointer to the fake,
      // which is why the destructor must join every session.
      threads_.emplace_back([this, conn = *c] { Session(*conn); });
    }
  }

  void Session(net::TCPConn& c) {
    // The delay spares the first connection: accepted is 1 in its session and at least 2 by the
    // time a redial reaches this line. Tests can thus connect quickly and still stretch the
    // redial.
    if (int d = handshake_delay_ms.load(); d > 0 && accepted > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    auto enc = EncoderOn(c);
    auto dec = DecoderOn(c);
    std::vector<uint8_t> challenge(32, 0x42);
    enc.Encode(kGoodVersions);
    enc.Encode(challenge);
    std::vector<uint8_t> resp;
    if (dec.Decode(resp)) return;
    // The check takes the digest of the secret, not the secret, matching how the client builds its
    // response.
    bool ok = search_api::CheckChallengeHash(challenge, Sha512(secret), resp);
    enc.Encode(ok);
    if (!ok) {
      c.Close();
      return;
    }
    // The RPC traffic is a new gob stream after the exchange, hence a new encoder and decoder.
    // Both live across the loop because type definitions are sent once per stream and later values
    // rely on them.
    gob::Encoder renc;
    auto rdec = DecoderOn(c);
    for (;;) {
      rpc::Request req;
      if (rdec.Decode(req)) return;
      // The sequence number is echoed so that the client can match the response to its call; an
      // empty error text means success.
      rpc::Response r{req.ServiceMethod, req.Seq, ""};
      std::string out;
      int now = ++in_flight;
      int prev = max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads prev with the current value,
      // so the loop ends either when now is stored or when another session has recorded as much.
      // With now = 2 and prev = 1 it stores 2; if another session stored 3 first, it stops.
      while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {
      }
      if (req.ServiceMethod == "Datastore.GetWebserverList") {
        int64_t arg = -1;
        // The argument must be consumed before the next header is read, or the decoder would take
        // it for a request.
        if (rdec.Decode(arg)) return;
        renc.EncodeTo(out, r, ClientList{list});
      } else if (req.ServiceMethod == "Datastore.AddLogs") {
        std::vector<utils::StringTagEntry> entries;
        if (rdec.Decode(entries)) return;
        {
          std::lock_guard lock(mu);
          logs.insert(logs.end(), entries.begin(), entries.end());
        }
        // The client throws this reply away, so false does not make AddLogs fail.
        renc.EncodeTo(out, r, false);
      } else if (req.ServiceMethod == "Datastore.Slow") {
        // Skip drops the argument whatever its type, which lets tests call this method with any
        // argument.
        rdec.Skip();
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
        renc.EncodeTo(out, r, ClientList{list});
      } else {
        rdec.Skip();
        r.Error = "unknown method " + req.ServiceMethod;
        renc.EncodeTo(out, r, Empty{});
      }
      in_flight--;
      // Header and body were encoded into one buffer and go out in one write; a failure means the
      // client has gone, for instance after its call timed out.
      if (c.WriteAll(out)) return;
    }
  }

  std::unique_ptr<net::TCPListener> ln_;
  std::thread accept_;
  // Guards conns_ and threads_, which the accept thread fills and the destructor empties out.
  std::mutex conns_mu_;
  std::vector<std::shared_ptr<net::TCPConn>> conns_;
  std::vector<std::thread> threads_;
};

// DefaultCall, Poll and the clock keep their defaults, so a call given a limit of 0 still gets 5
// s.
Timings Fast() {
  Timings t;
  t.Redial = Millisecond * 200;
  t.Connect = Millisecond * 500;
  t.Handshake = Millisecond * 500;
  return t;
}

struct Callbacks {
  std::mutex mu;
  std::vector<std::string> connects, disconnects;
  void Add(std::vector<std::string>& to, const Error& e) {
    std::lock_guard lock(mu);
    // An Error without a failure is recorded as "<nil>", which is how the first connection appears
    // in the lists.
    to.push_back(e.Message());
  }
  // Returns a copy made under the lock, so a test can compare it while the connection task goes on
  // adding entries.
  std::vector<std::string> Get(std::vector<std::string>& from) {
    std::lock_guard lock(mu);
    return from;
  }
};

// The client is built but not started. TLS is off because the fake speaks plain TCP. The callbacks
// keep the bare pointer cb, so the Callbacks object must outlive the client; tests declare it
// first.
std::shared_ptr<RPCDatastoreClient> MakeClient(const std::string& addr, const std::string& secret,
                                               std::shared_ptr<testing::RecordingLogger> lg = nullptr,
                                               Callbacks* cb = nullptr, Timings t = Fast()) {
  RPCDatastoreClientConfig cfg{.Logger = lg, .RPCDialString = addr, .Secret = secret, .DisableTLS = true};
  if (cb) {
    cfg.ConnectCallback = [cb](const Error& e) { cb->Add(cb->connects, e); };
    cfg.DisconnectCallback = [cb](const Error& e) { cb->Add(cb->disconnects, e); };
  }
  return *NewRPCDatastoreClient(cfg, t);
}

TEST(DatastoreClient, LifecycleErrors) {
  RPCDatastoreClient bare;
  EXPECT_EQ(bare.Start(), ErrClientNotReady);
  auto c = MakeClient("127.0.0.1:1", "s");
  EXPECT_EQ(c->Close(), ErrNotStarted);
  EXPECT_EQ(c->WaitForConnection(Second), ErrNotStarted);
  EXPECT_EQ(c->GetWebserverList(Second).error(), ErrNotConnected);
  ASSERT_FALSE(c->Start());
  EXPECT_EQ(c->Start(), ErrAlreadyStarted);
  // A call while the link is down fails at once, without waiting its limit.
  auto start = MonoClock::now();
  EXPECT_EQ(c->GetWebserverList(Second * 30).error(), ErrNotConnected);
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->WaitForConnection(Second), ErrClosed);
  EXPECT_EQ(c->AddLogs({}, Second), ErrNotConnected);
  // Close does not make the client startable again; a new connection after Close needs a new
  // client.
  EXPECT_EQ(c->Start(), ErrAlreadyStarted);
}

TEST(DatastoreClient, ConnectsListsAndKeepsTheLinkAfterAServerError) {
  FakeDatastore ds;
  auto lg = std::make_shared<testing::RecordingLogger>();
  Callbacks cb;
  auto c = MakeClient(ds.Addr(), ds.secret, lg, &cb);
  ASSERT_FALSE(c->Start());
  ASSERT_FALSE(c->WaitForConnection(Second * 5));
  auto list = c->GetWebserverList(Second * 5);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, ds.list);
  EXPECT_EQ(cb.Get(cb.connects), std::vector<std::string>{"<nil>"});
  // The first dial has no cause, so it triggers no disconnect callback.
  EXPECT_TRUE(cb.Get(cb.disconnects).empty());

  ClientList reply;
  Error err = c->DoRPCWithTimeout(Second * 5, "Datastore.Nope", 0, &reply);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rpc::IsServerError(err));
  EXPECT_EQ(err.Message(), "unknown method Datastore.Nope");
  auto info = lg->WithId(0x200000ad);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].msg, "datastore RPC call error");
  EXPECT_EQ(info[0].Get("function"), "Datastore.Nope");
  EXPECT_EQ(info[0].Get("error"), "unknown method Datastore.Nope");
  // Same connection.
  ASSERT_TRUE(c->GetWebserverList(Second * 5));
  // Still one accepted connection: an error reported by the datastore does not cost the link,
  // unlike a timeout.
  EXPECT_EQ(ds.accepted.load(), 1);

  utils::StringTagEntry e;
  // The odd 10 ns and the offset of -4 h (-14400 s) show whether the encoding keeps both; the
  // offset is compared separately below.
  e.TS = platform::Time::Date(2024, platform::Month::May, 6, 7, 8, 9, 10, platform::FixedZone("", -4 * 3600));
  e.Tag = "tarnisol";
  e.SRC = net::ParseIP("10.1.2.3");
  e.Data = {'l', 'i', 'n', 'e'};
  e.Enumerated = {{"k", "v", {7, {1, 2}}}};
  // The second record is wholly default, covering empty and zero fields on their way through the
  // encoding.
  std::vector<utils::StringTagEntry> sent = {e, utils::StringTagEntry{}};
  ASSERT_FALSE(c->AddLogs(sent, Second * 5));
  {
    std::lock_guard lock(ds.mu);
    ASSERT_EQ(ds.logs.size(), 2u);
    EXPECT_TRUE(ds.logs[0].Equal(e));
    EXPECT_EQ(ds.logs[0].TS.Zone().second, -4 * 3600);
    EXPECT_EQ(ds.logs[0].SRC.size(), 16u);
    EXPECT_TRUE(ds.logs[1].Equal(utils::StringTagEntry{}));
  }
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->GetWebserverList(Second).error(), ErrNotConnected);
}

TEST(DatastoreClient, TimeoutMarksTheLinkDownAndRedials) {
  // The call's limit cuts it on real time (the socket's deadline), before
  // the datastore's answer would have come.
  constexpr int kSlowMs = 1000;
  FakeDatastore ds;
  ds.slow_ms = kSlowMs;
  ds.handshake_delay_ms = 300;  // the redial takes a while
  auto lg = std::make_shared<testing::RecordingLogger>();
  Callbacks cb;
  auto c = MakeClient(ds.Addr(), ds.secret, lg, &cb);
  ASSERT_FALSE(c->Start());
  ASSERT_FALSE(c->WaitForConnection(Second * 5));
  ClientList reply;
  auto start = MonoClock::now();
  Error err = c->DoRPCWithTimeout(Millisecond * 100, "Datastore.Slow", int64_t{0}, &reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "RPC timed out for function Datastore.Slow with args int, *datastore.ClientList");
  EXPECT_LT(MonoClock::now() - start, std::chrono::milliseconds(kSlowMs));
  // Before the redial completes.
  EXPECT_EQ(c->GetWebserverList(Second).error(), ErrNotConnected);
  auto timedOut = lg->WithId(0x80000284);
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0].msg, "RPC timed out");
  EXPECT_EQ(timedOut[0].Get("function"), "Datastore.Slow");
  ASSERT_FALSE(c->WaitForConnection(Second * 5));
  EXPECT_EQ(ds.accepted.load(), 2);
  // The cause given to the callbacks is shorter than the error the caller gets, and the same cause
  // reaches the disconnect callback and then the connect callback of the redial.
  EXPECT_EQ(cb.Get(cb.disconnects), std::vector<std::string>{"RPC Timeout"});
  EXPECT_EQ(cb.Get(cb.connects), (std::vector<std::string>{"<nil>", "RPC Timeout"}));
  ds.slow_ms = 0;
  ASSERT_TRUE(c->GetWebserverList(Second * 5));
  // A limit of 0 is the default 5 s: a call of 300 ms succeeds.
  ds.slow_ms = 300;
  // The call takes about 300 ms, so it would fail if 0 meant no time at all.
  EXPECT_FALSE(c->DoRPCWithTimeout(Duration(), "Datastore.Slow", 0, &reply));
  EXPECT_FALSE(c->Close());
}

TEST(DatastoreClient, CallersAreServedOneAfterTheOther) {
  FakeDatastore ds;
  ds.slow_ms = 150;
  auto c = MakeClient(ds.Addr(), ds.secret);
  ASSERT_FALSE(c->Start());
  ASSERT_FALSE(c->WaitForConnection(Second * 5));
  auto start = MonoClock::now();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++) {
    callers.emplace_back([&] {
      ClientList r;
      if (!c->DoRPCWithTimeout(Second * 5, "Datastore.Slow", 0, &r)) ok++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(ds.max_in_flight.load(), 1);
  // Three calls of 150 ms, one after another, take at least 450 ms.
  EXPECT_GE(MonoClock::now() - start, std::chrono::milliseconds(450));
  EXPECT_FALSE(c->Close());
}

TEST(DatastoreClient, WrongSecretRetriesApartAndNeverConnects) {
  FakeDatastore ds;
  auto lg = std::make_shared<testing::RecordingLogger>();
  Callbacks cb;
  auto c = MakeClient(ds.Addr(), "wrong", lg, &cb);
  ASSERT_FALSE(c->Start());
  // With a redial wait of 200 ms, 700 ms leave room for attempts at roughly 0, 200, 400 and 600
  // ms, enough for the two or more records required below.
  EXPECT_EQ(c->WaitForConnection(Millisecond * 700), ErrRequestTimedOut);
  EXPECT_FALSE(c->Close());
  auto auth = lg->WithId(0x800001eb);
  ASSERT_GE(auth.size(), 2u);
  EXPECT_EQ(auth[0].msg, "Datastore client handshake");
  EXPECT_EQ(auth[0].Get("error"), "Authentication failed");
  auto redials = lg->WithId(0x20000072);
  ASSERT_GE(redials.size(), 2u);
  EXPECT_EQ(redials[0].msg, "Datastore connectionManager redialing");
  EXPECT_EQ(redials[0].Get("address"), ds.Addr());
  // Each attempt starts the redial wait after the previous one failed.
  for (std::size_t i = 1; i < redials.size(); i++) {
    // The configured wait is 200 ms; the bound of 190 allows 10 ms of tolerance.
    EXPECT_GE(redials[i].at - auth[i - 1].at, std::chrono::milliseconds(190));
  }
  auto d = cb.Get(cb.disconnects);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], "[auth] Datastore handshake failed : Authentication failed");
  // A TCP connection alone does not count: the connect callback waits for an accepted exchange.
  EXPECT_TRUE(cb.Get(cb.connects).empty());
}

TEST(DatastoreClient, DialFailuresAreLoggedAndRetried) {
  std::string addr;
  {
    // Takes a free port and gives it up at the end of the block, so that dialling it is refused.
    auto ln = net::ListenTCP("127.0.0.1:0");
    addr = (*ln)->Addr();
  }
  auto lg = std::make_shared<testing::RecordingLogger>();
  Callbacks cb;
  auto c = MakeClient(addr, "s", lg, &cb);
  ASSERT_FALSE(c->Start());
  EXPECT_EQ(c->WaitForConnection(Millisecond * 500), ErrRequestTimedOut);
  EXPECT_FALSE(c->Close());
  auto dial = lg->WithId(0x800001ea);
  ASSERT_GE(dial.size(), 1u);
  EXPECT_EQ(dial[0].msg, "Datastore dial error");
  EXPECT_EQ(dial[0].Get("error"), "dial tcp " + addr + ": connect: connection refused");
  auto d = cb.Get(cb.disconnects);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], "[dial] : dial tcp " + addr + ": connect: connection refused");
}

TEST(DatastoreClient, CloseEndsTheRedialPause) {
  FakeDatastore ds;
  auto time = std::make_shared<testing::SimulatedTime>();  // never advanced
  Timings t = Fast();
  // Simulated time stands still, so the redial pause cannot run out and only Close can end it.
  t.Clock = time;
  auto c = MakeClient(ds.Addr(), "wrong", nullptr, nullptr, t);
  ASSERT_FALSE(c->Start());
  ASSERT_TRUE(time->AwaitSleeps(1));  // pausing after the refused exchange
  testing::BoundedCall<Error> close([&] { return c->Close(); });
  ASSERT_TRUE(close.ReturnedWithin(testing::kWaitBound));
  EXPECT_FALSE(close.Result());
  // One connection in total: Close ended the pause without letting another dial through.
  EXPECT_EQ(ds.accepted.load(), 1);
}

TEST(DatastoreClient, CloseCancelsAPendingConnect) {
  // A listener whose queue is full: connects stay pending.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 0);
  socklen_t len = sizeof a;
  // Binding to port 0 let the kernel choose, so the real port is read back here for the dial
  // string.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, because once the queue is full a blocking connect would hang the test itself.
    // The sockets stay open to the end so that they keep their places.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Timings t = Fast();
  // Both limits are long, so neither a connect timeout nor an elapsed pause can explain a quick
  // return from Close.
  t.Connect = Second * 30;
  t.Redial = Second * 30;
  auto c = MakeClient("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "s", nullptr, nullptr, t);
  ASSERT_FALSE(c->Start());
  // Gives the connection task time to enter the connect, so that Close meets it there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Far sooner than the connect's own limit.
  testing::BoundedCall<Error> closed([&] { return c->Close(); });
  ASSERT_TRUE(closed.ReturnedWithin(testing::kWaitBound));
  EXPECT_FALSE(closed.Result());
  // These are calls to the system's close; a local variable of that name in this scope would hide
  // it.
  for (int f : fillers) close(f);
  close(fd);
}

}  // namespace
}  // namespace tarnisol::datastore
