// Ingest links against outside peers on loopback: a python3 peer written from
// the protocol's tables (either end; hashlib for the digests, python3-snappy
// for compressed links), tshark watching the acknowledgement side, openssl
// s_server as a TLS end, a silent socat listener, ss and getsockopt.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ingest/link/link_setup.hpp"
#include "ingest/tags.hpp"
#include "ingest/link/timings.hpp"
#include "tests/support/process.hpp"
#include "tests/support/openssl_peer.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::ingest {
namespace {

using nlohmann::json;
using platform::Error;
using platform::Millisecond;
using platform::Second;
using tarnisol::testing::GoProcess;
using testing::TestIndexer;
using testing::TestIndexerOptions;

// The script every python3 process below runs. Its first argument picks the end it plays,
// "indexer" or "ingester", and its second the scenario.
const std::string kPeer = PEER_PY;

// Feeds the parts in order into one running SHA-256 with nothing between them, so {"ab", "c"} and
// {"a", "bc"} give the same hex. A changed byte or a different order of entries changes the
// result.
std::string Sha256Hex(const std::vector<std::string>& parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  std::string hex;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The python peer as the indexer: its port, then its report.
struct PyIndexer {
  GoProcess p;
  // Stays empty when the peer ends without printing a port, so a test can tell a peer that failed
  // to start from a link that failed.
  std::string dst;
  // Blocks until the peer prints its port, its first line of output. Report relies on that line
  // having been consumed already. The version is the one the peer announces as server.
  PyIndexer(const std::string& scenario, int version, const std::string& secret = "secret")
      : p({"/usr/bin/python3", kPeer, "indexer", scenario, std::to_string(version), secret}) {
    const std::string port = p.ReadLine();
    if (!port.empty()) dst = "tcp://127.0.0.1:" + port;
  }
  // Takes the peer's next line, waiting up to 60 s. No line gives a null value, and text that is
  // not JSON gives a discarded value instead of an exception; neither passes is_object(). Each
  // call consumes a line, so keep the result rather than asking twice.
  json Report() {
    const std::string line = p.ReadLine(std::chrono::seconds(60));
    return line.empty() ? json() : json::parse(line, nullptr, false);
  }
};

// Builds an entry from its number alone, so a test can call it again to get the expected payload.
// The padding varies the length: 3 gives "our entry 3 zzz", 200 gives no padding at all and 201 a
// single z.
std::shared_ptr<entry::Entry> Valued(int i) {
  auto e = std::make_shared<entry::Entry>();
  e->TS = entry::Timestamp{63800000000 + i, 0};
  e->Tag = 1;
  std::string data = "our entry " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 200), 'z');
  e->Data = entry::Bytes(std::string_view(data));
  // The attached value is what makes the version 8 and 9 peers report NEW+EV instead of NEW.
  e->AddEnumeratedValueEx("n", int64_t{i});
  return e;
}

// Passes the size explicitly, so a zero byte in the data does not cut the string short.
std::string DataOf(const entry::Entry& e) { return std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size()); }

// ---- our ingester against the python indexer ----

TEST(PythonIndexer, VersionGates) {
  // Each version gets a fresh peer and the same sequence of calls; only the outcome and the words
  // the peer sees may differ.
  for (int v = 1; v <= 9; v++) {
    PyIndexer idx("gates", v);
    ASSERT_FALSE(idx.dst.empty());
    const std::vector<std::string> tags{"alpha"};
    auto ic = InitializeConnection(idx.dst, "secret", tags, "", "", false);
    ASSERT_TRUE(ic) << v << ": " << ic.error().Message();
    auto link = *ic;
    EXPECT_EQ(link->ew()->serverVersion(), v);
    // An Error is true when something went wrong, so ASSERT_FALSE here means success. The call has
    // to succeed at versions 1 and 2 as well, where the peer never sees an ID.
    ASSERT_FALSE(link->IdentifyIngester("ours", "1.0", "uuid-1")) << v;
    auto ok = link->IngestOK();
    ASSERT_TRUE(ok) << v;
    // Expected to be true below version 4 too, where no INGEST_OK reaches the peer.
    EXPECT_TRUE(*ok);
    ASSERT_FALSE(link->ew()->ConfigureStream({CompressNone})) << v;
    auto tag = link->NegotiateTag("fresh");
    // Version 1 has no tag command, so the request must fail there rather than wait for an answer.
    EXPECT_EQ(static_cast<bool>(tag), v >= 2) << v;
    IngesterState st;
    st.Name = "ours";
    // Succeeds at every version although INGESTER_STATE goes out only from 6 on. The list of seen
    // words, not this result, shows whether it was sent.
    ASSERT_FALSE(link->SendIngesterState(st)) << v;
    ASSERT_FALSE(link->WriteEntry(Valued(1))) << v;
    std::vector<entry::Entry> block(1);
    block[0] = Valued(2)->DeepCopy();
    // The negation turns "no error" into true: the block must be written at version 9 and refused
    // with an error below it.
    EXPECT_EQ(!link->WriteDittoBlock(block), v >= 9) << v;
    ASSERT_FALSE(link->Close()) << v;

    // The commands the gate table lets through, in order.
    std::vector<std::string> want;
    // Appends the words only when the gate is open, so the order of the add calls is the expected
    // order on the wire. Version 1 ends up with NEW, FORCE ACK; version 3 with FORCE ACK, ID,
    // FORCE ACK, TAG, NEW, FORCE ACK.
    auto add = [&](bool on, std::initializer_list<const char*> words) {
      if (on) want.insert(want.end(), words.begin(), words.end());
    };
    add(v >= 4, {"FORCE ACK", "API_VER"});
    add(v >= 3, {"FORCE ACK", "ID"});
    add(v >= 4, {"INGEST_OK"});
    add(v >= 5, {"CONFIG 0"});
    add(v >= 2, {"FORCE ACK", "TAG"});
    add(v >= 6, {"FORCE ACK", "INGESTER_STATE"});
    want.push_back(v >= 8 ? "NEW+EV" : "NEW");
    add(v >= 9, {"DITTO_BLOCK 1"});
    want.push_back("FORCE ACK");
    // Read after Close, since the report covers the whole session including the final FORCE ACK.
    json r = idx.Report();
    ASSERT_TRUE(r.is_object()) << v;
    EXPECT_TRUE(r["auth"].get<bool>());
    EXPECT_TRUE(r["hot"].get<bool>());
    EXPECT_EQ(r["seen"].get<std::vector<std::string>>(), want) << v;
    if (v >= 4) {
      // This is the version our side announces, so it is 9 whatever version the peer runs.
      EXPECT_EQ(r["api_version"], 9);
    }
    if (v >= 3) {
      EXPECT_EQ(r["id"], json({"ours", "1.0", "uuid-1"}));
    }
    if (v >= 6) {
      EXPECT_EQ(r["state"]["Name"], "ours");
    }
  }
}

TEST(PythonIndexer, HandshakeForms) {
  {
    PyIndexer idx("gates", 7);
    const std::vector<std::string> tags{"alpha"};
    // The longer form takes a tenant and a context, which InitializeConnection has no parameter
    // for.
    auto ic = initConnection(idx.dst, "acme", "secret", tags, "", "", false, platform::Context::Background());
    ASSERT_TRUE(ic) << ic.error().Message();
    ASSERT_FALSE((*ic)->Close());
    json r = idx.Report();
    EXPECT_TRUE(r["auth"].get<bool>());
    EXPECT_EQ(r["tenant"], "acme");
    EXPECT_EQ(r["tenant_version"], 7);
  }
  // The check is a function because the failures are recognised differently: two by comparing with
  // a known error, one by its message.
  struct Case {
    const char* scenario;
    int version;
    std::string secret;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"gates", 9, "not the secret", [](const Error& e) { return e == ErrFailedAuth; }},
      {"count0", 9, "secret", [](const Error& e) { return e == ErrFailedTagNegotiation; }},
      {"unknown_state", 9, "secret", [](const Error& e) { return e.Message() == "go away"; }},
  };
  for (const auto& c : cases) {
    PyIndexer idx(c.scenario, c.version);
    auto ic = InitializeConnection(idx.dst, c.secret, std::vector<std::string>{"a"}, "", "", false);
    ASSERT_FALSE(ic) << c.scenario;
    EXPECT_TRUE(c.want(ic.error())) << c.scenario << ": " << ic.error().Message();
  }
}

TEST(PythonIndexer, AnswersThatGoWrongOrFlood) {
  {
    PyIndexer idx("tag_error", 9);
    // An empty tag list is a valid handshake; the tag under test is asked for afterwards.
    auto ic = InitializeConnection(idx.dst, "secret", {}, "", "", false);
    ASSERT_TRUE(ic) << ic.error().Message();
    EXPECT_EQ((*ic)->NegotiateTag("refused").error().Message(), "Failed to negotiate tag");
    (*ic)->Close();
  }
  {
    // An unknown word among the confirmations ends the wait for them.
    PyIndexer idx("unknown_word", 9);
    auto ic = InitializeConnection(idx.dst, "secret", {}, "", "", false);
    ASSERT_TRUE(ic);
    // The write has to succeed. The unknown word shows up only in the Sync that follows.
    ASSERT_FALSE((*ic)->WriteEntrySync(Valued(0)));
    EXPECT_EQ((*ic)->Sync().Message(), "Unknown command id");
  }
  {
    // PONGs every few milliseconds: writing and syncing go on.
    PyIndexer idx("pong_flood", 9);
    auto ic = InitializeConnection(idx.dst, "secret", {}, "", "", false);
    ASSERT_TRUE(ic);
    for (int i = 0; i < 1000; i++) ASSERT_FALSE((*ic)->WriteEntry(Valued(i))) << i;
    ASSERT_FALSE((*ic)->Sync());
    ASSERT_FALSE((*ic)->Close());
    // The peer's own count shows that no entry was lost or doubled among the PONGs.
    EXPECT_EQ(idx.Report()["entries"], 1000);
  }
}

// A full link against the python indexer; `split` has every answer arrive
// one byte at a time, `compress` has both ways in python3-snappy's framing.
void FullLink(const std::string& scenario, bool compress, int entries) {
  PyIndexer idx(scenario, 9);
  // The ASSERT macros return from the enclosing function, which is why this helper returns void.
  // They leave the helper, not the calling test, so nothing should follow the call that depends on
  // its success.
  ASSERT_FALSE(idx.dst.empty());
  auto ic = InitializeConnection(idx.dst, "secret", std::vector<std::string>{"alpha", "beta"}, "", "", false);
  ASSERT_TRUE(ic) << scenario << ": " << ic.error().Message();
  auto link = *ic;
  ASSERT_FALSE(link->IdentifyIngester("ours", "1.0", "uuid-1"));
  ASSERT_TRUE(*link->IngestOK());
  // Comes ahead of the tag request and the entries, so that these use the chosen framing.
  ASSERT_FALSE(link->ew()->ConfigureStream({compress ? CompressSnappy : CompressNone}));
  auto tag = link->NegotiateTag("gamma");
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(*tag, 3);  // the python indexer numbers after the two of the handshake
  std::vector<std::string> datas;
  for (int i = 0; i < entries; i++) {
    auto e = Valued(i);
    // Collected in writing order, because the digest below depends on order as well as content.
    datas.push_back(DataOf(*e));
    ASSERT_FALSE(link->WriteEntry(e)) << scenario << " " << i;
  }
  ASSERT_FALSE(link->Sync()) << scenario;
  ASSERT_FALSE(link->Close()) << scenario;
  json r = idx.Report();
  EXPECT_EQ(r["entries"], entries) << scenario;
  EXPECT_EQ(r["digest"], Sha256Hex(datas)) << scenario;
  if (compress) {
    // Without this the test would pass on an uncompressed link too, since count and digest would
    // be the same.
    EXPECT_GT(r["compressed_in"].get<int>(), 0);
  }
  EXPECT_EQ(r["seen"].back(), "FORCE ACK");
}

// 300 entries go past the wrap of i % 200, so every padding length from 0 to 199 occurs.
TEST(PythonIndexer, FramesSplitAtEveryByte) { FullLink("split", false, 300); }
TEST(PythonIndexer, CompressedBothWays) { FullLink("compress", true, 5000); }

// ---- the python ingester against our reader ----

std::string PythonEntryData(int i) {
  // Must match the payload the peer generates. Number 27 ends in 27 times 'b' (27 % 26 is 1), and
  // number 50 has no padding, only the trailing space.
  return "python entry " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 50), static_cast<char>('a' + i % 26));
}

// The peer runs its whole session and then prints one JSON line, which is checked first; after
// that the indexer's own record is checked against it.
void PythonIngester(const std::string& scenario) {
  TestIndexer idx;
  ASSERT_TRUE(idx.ok());
  GoProcess py({"/usr/bin/python3", kPeer, "ingester", scenario, idx.Address(), "secret"});
  const std::string line = py.ReadLine(std::chrono::seconds(60));
  ASSERT_FALSE(line.empty()) << scenario;
  json r = json::parse(line, nullptr, false);
  ASSERT_TRUE(r.is_object()) << line;
  // Has to equal the number of entries the peer sends in that scenario.
  const int count = scenario == "split" ? 40 : 2000;
  EXPECT_EQ(r["echo"], scenario == "compress" ? 0x10 : 0);
  EXPECT_EQ(r["ingest_ok"], 1);
  // nlohmann reads a list of pairs that each start with a string as an object, so this is
  // {"alpha": 1, "beta": 2} and not an array of arrays.
  EXPECT_EQ(r["tags"], json({{"alpha", 1}, {"beta", 2}}));
  // Every entry confirmed once, in reading order.
  std::vector<uint64_t> want(count);
  // Ids start at 1. Comparing with the full ordered list catches a gap, a repeat and a swap alike.
  for (int i = 0; i < count; i++) want[i] = i + 1;
  EXPECT_EQ(r["confirmed"].get<std::vector<uint64_t>>(), want) << scenario;
  // The answers: the tag, the states (the 2 MiB one dropped but confirmed),
  // the empty ditto block at once, the real one after the application.
  std::vector<std::string> answers;
  for (const auto& a : r["answers"]) answers.push_back(a[0].get<std::string>());
  std::vector<std::string> wantAnswers = {"TAG_CONFIRM", "INGESTER_STATE_CONFIRM", "INGESTER_STATE_CONFIRM",
                                          "DITTO_BLOCK_CONFIRM", "DITTO_BLOCK_CONFIRM"};
  // Index 2 is the second INGESTER_STATE_CONFIRM; the split scenario expects a single state
  // confirmation.
  if (scenario == "split") wantAnswers.erase(wantAnswers.begin() + 2);
  EXPECT_EQ(answers, wantAnswers) << scenario;
  ASSERT_TRUE(idx.WaitEntries(count, Second * 10));
  const auto got = idx.Entries();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  // The peer numbers its entries from 1, the vector from 0.
  for (int i = 0; i < count; i++) ASSERT_EQ(DataOf(*got[i]), PythonEntryData(i + 1)) << i;
  EXPECT_EQ(idx.Tags()->Tags().at("gamma"), 3);
  // Two blocks are confirmed but one is recorded: the empty one leaves nothing behind.
  ASSERT_EQ(idx.DittoBlocks().size(), 1u);
  EXPECT_EQ(DataOf(*idx.DittoBlocks()[0][1]), "ditto two");
  ASSERT_EQ(idx.States().size(), 1u);
  EXPECT_EQ(idx.States()[0].Name, "pyingest");
  EXPECT_EQ(std::get<0>(idx.Info()), "pyingest");
}

TEST(PythonIngester, Plain) { PythonIngester("plain"); }
TEST(PythonIngester, Compressed) { PythonIngester("compress"); }
TEST(PythonIngester, SplitAtEveryByte) { PythonIngester("split"); }

TEST(PythonIngester, OversizedTagEndsTheLink) {
  TestIndexer idx;
  GoProcess py({"/usr/bin/python3", kPeer, "ingester", "oversized_tag", idx.Address(), "secret"});
  json r = json::parse(py.ReadLine(std::chrono::seconds(60)), nullptr, false);
  EXPECT_EQ(r["end"], "closed");
  // Wait first, because the error list is indexed at 0 on the next line.
  ASSERT_TRUE(idx.WaitSessions(1, Second * 10));
  EXPECT_EQ(idx.SessionErrors()[0].Message(), "Tag name is too long");
}

// ---- tshark on the acknowledgement side ----

TEST(Tshark, ConfirmationsBatchedAndPongCadence) {
  TestIndexer idx;
  // Everything after the last colon. The same port selects the traffic in the capture filter and
  // later the indexer's side in tshark's filter.
  const std::string port = idx.Address().substr(idx.Address().rfind(':') + 1);
  const std::string pcap = ::testing::TempDir() + "/ingest_acks." + std::to_string(getpid()) + ".pcap";
  // dumpcap is what tshark captures with; run directly, it ends when killed.
  GoProcess cap({"/usr/bin/dumpcap", "-i", "lo", "-B", "64", "-f", "tcp port " + port, "-w", pcap, "-q"});
  // Capturing once the file has its header.
  for (int i = 0; i < 200; i++) {
    // Opened at the end, so tellg gives the file size. The loop gives up after 200 tries of 50 ms,
    // about 10 s.
    std::ifstream f(pcap, std::ios::binary | std::ios::ate);
    if (f && f.tellg() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  GoProcess py({"/usr/bin/python3", kPeer, "ingester", "batching", idx.Address(), "secret"});
  json r = json::parse(py.ReadLine(std::chrono::seconds(60)), nullptr, false);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["confirmed"].size(), 30000u);
  // Gives the last packets time to reach the capture file before dumpcap is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cap.Kill();
  // The indexer's segments: time and payload length.
  const std::string out =
      tarnisol::testing::Run("tshark -r " + pcap + " -Y 'tcp.srcport == " + port + " && tcp.len > 0' -T fields -e frame.time_relative -e tcp.len 2>/dev/null").out;
  std::istringstream in(out);
  double t;
  int len;
  std::vector<std::pair<double, int>> segs;
  while (in >> t >> len) segs.emplace_back(t, len);
  ASSERT_FALSE(segs.empty()) << out;
  // Confirmation traffic: many records per segment. (Segments need not be
  // single writes: the kernel may join writes that queue behind each other;
  // the size of one write is checked where writes are seen one by one.)
  int64_t bytes = 0;
  int segments = 0, largest = 0;
  for (auto [at, n] : segs) {
    bytes += n;
    // Shorter segments, such as the 4-byte PONGs, count towards the bytes but not as confirmation
    // segments.
    if (n < 12) continue;
    segments++;
    largest = std::max(largest, n);
  }
  std::printf("acknowledgement side: %d segments of 12 bytes or more, %lld bytes in all, the largest %d bytes\n",
              segments, static_cast<long long>(bytes), largest);
  // 30000 confirmations at 12 bytes each come to 360000 bytes. Fewer than 3000 segments then means
  // more than ten confirmations per segment on average, and the largest must hold at least 256 of
  // them, 3072 bytes.
  EXPECT_GE(bytes, 30000 * 12);
  EXPECT_LT(segments, 30000 / 10) << "confirmations were not batched";
  EXPECT_GE(largest, 12 * 256);
  // Idle at the end: PONGs (4 bytes), a second apart and never sooner.
  std::vector<double> pongs;
  for (auto [at, n] : segs) {
    if (n == 4) pongs.push_back(at);
  }
  // Also keeps pongs.size() - 2 below from wrapping around, as the size is unsigned.
  ASSERT_GE(pongs.size(), 3u) << out;
  // Compares the last two PONGs: with five of them i starts at 3, checks pongs[4] - pongs[3] and
  // stops. The limit of 0.95 leaves 50 ms for timing jitter.
  for (std::size_t i = pongs.size() - 2; i + 1 < pongs.size(); i++) EXPECT_GE(pongs[i + 1] - pongs[i], 0.95);
  std::remove(pcap.c_str());
}

// ---- TLS: openssl s_server as the far end, then a whole TLS link ----

class TLS : public ::testing::Test {
 protected:
  // Runs once for the suite, so all tests share one set of certificates. The outcome is kept in
  // ok_ and asserted before each test by SetUp, where a failure keeps the test body from running.
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "/ingest_pki." + std::to_string(getpid());
    ok_ = testing::MakeTestPKI(dir_);
    // Verification trusts the test CA through the platform layer's default store.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  // Returns only once s_server has printed ACCEPT, so a client can connect straight away. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<testing::SServer> Start(const std::string& cert, bool verifyClient) {
    auto s = std::make_unique<testing::SServer>(dir_, cert, verifyClient);
    EXPECT_TRUE(s->Await("ACCEPT")) << s->lines;
    return s;
  }

  static std::string dir_;
  static bool ok_;
};
std::string TLS::dir_;
bool TLS::ok_ = false;

TEST_F(TLS, AgainstOpensslServer) {
  struct Case {
    const char* what;
    const char* cert;
    bool verify;
    bool clientCert;
    bool verifyClient;
    bool ok;
  };
  // The first and third rows use the same certificate and differ only in verification, so the
  // third must fail because of the check itself.
  const Case cases[] = {
      {"self-signed, verification off", "self", false, false, false, true},
      {"CA-signed, verified", "srv", true, false, false, true},
      {"self-signed, verified", "self", true, false, false, false},
      {"client certificate asked for and given", "srv", true, true, true, true},
  };
  for (const auto& c : cases) {
    auto srv = Start(c.cert, c.verifyClient);
    TLSCerts certs;
    if (c.clientCert) {
      auto got = getCerts(dir_ + "/cli.pem", dir_ + "/cli.key");
      ASSERT_TRUE(got) << got.error().Message();
      certs = *got;
    }
    auto d = newTlsConn("127.0.0.1:" + std::to_string(srv->port), &certs, c.verify, platform::Context::Background());
    EXPECT_EQ(static_cast<bool>(d), c.ok) << c.what << ": " << (d ? "" : d.error().Message());
    // The row that must fail ends here; there is no connection to use.
    if (!d) continue;
    EXPECT_TRUE(d->src.Equal(defaultSourceAddress)) << d->src.String();
    ASSERT_FALSE(d->conn->WriteAll("hello from the ingester\n"));
    // s_server prints what it decrypts, so finding the text there shows that the data crossed the
    // TLS connection.
    EXPECT_TRUE(srv->Await("hello from the ingester")) << c.what << srv->lines;
    if (c.verifyClient) {
      EXPECT_NE(srv->lines.find("CN = client"), std::string::npos) << srv->lines;
    }
    d->conn->Close();
  }
  // The mismatch is caught when the pair is loaded, before any connection is made.
  EXPECT_EQ(getCerts(dir_ + "/cli.pem", dir_ + "/srv.key").error(), ErrInvalidCerts);  // a key of another
}

TEST_F(TLS, WholeLinkWithClientCertificate) {
  // A new indexer for each framing, so entries from the first pass cannot satisfy the second.
  for (bool compress : {false, true}) {
    TestIndexer idx({.kind = TestIndexerOptions::Kind::TLS,
                     .certFile = dir_ + "/srv.pem",
                     .keyFile = dir_ + "/srv.key",
                     .clientCAFile = dir_ + "/ca.pem"});
    ASSERT_TRUE(idx.ok());
    auto ic = InitializeConnection(idx.Destination(), "secret", std::vector<std::string>{"alpha"}, dir_ + "/cli.pem",
                                   dir_ + "/cli.key", true);
    ASSERT_TRUE(ic) << ic.error().Message();
    auto link = *ic;
    ASSERT_FALSE(link->IdentifyIngester("ours", "1.0", "u"));
    ASSERT_TRUE(*link->IngestOK());
    ASSERT_FALSE(link->ew()->ConfigureStream({compress ? CompressSnappy : CompressNone}));
    for (int i = 0; i < 3000; i++) ASSERT_FALSE(link->WriteEntry(Valued(i))) << i;
    ASSERT_FALSE(link->Sync());
    ASSERT_FALSE(link->Close());
    ASSERT_TRUE(idx.WaitEntries(3000, Second * 10));
    const auto got = idx.Entries();
    for (int i = 0; i < 3000; i++) ASSERT_EQ(DataOf(*got[i]), DataOf(*Valued(i))) << i;
    EXPECT_TRUE(got[0]->SRC.Equal(defaultSourceAddress));
  }
}

// ---- a listener that accepts and never speaks ----

TEST(Socat, SilentIndexerCostsTheHandshakeDeadlineAndLeavesNoSocket) {
  // Port 0 lets the kernel choose a free port. The listener is closed again so that socat can take
  // over the number.
  auto l = platform::net::ListenTCP("127.0.0.1:0");
  const std::string addr = (*l)->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  (*l)->Close();
  // The sleep holds the accepted connection open without sending a byte, and at 30 s it outlasts
  // the handshake deadline.
  GoProcess socat({"/usr/bin/socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr", "SYSTEM:sleep 30"});
  for (int i = 0; i < 200; i++) {
    // Looks at the socket table instead of connecting: without its fork option socat accepts one
    // connection, and a trial connect would use it up.
    if (tarnisol::testing::Run("ss -tln 'sport = :" + port + "'").out.find(":" + port) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = platform::MonoClock::now();
  auto ic = InitializeConnection("tcp://" + addr, "secret", std::vector<std::string>{"a"}, "", "", false);
  const auto took = platform::MonoClock::now() - start;
  ASSERT_FALSE(ic);
  EXPECT_TRUE(platform::IsTimeout(ic.error())) << ic.error().Message();
  // The 100 ms below the deadline are tolerance for timers.
  EXPECT_GE(took, std::chrono::milliseconds(4900));  // the handshake's 5 s deadline
  // Our end of the connection belongs to no process any more.
  const std::string ss = tarnisol::testing::Run("ss -tnp 'dport = :" + port + "'").out;
  // The comma after the pid matters: without it pid 12 would also match pid 123.
  EXPECT_EQ(ss.find("pid=" + std::to_string(getpid()) + ","), std::string::npos) << ss;
}

}  // namespace
}  // namespace tarnisol::ingest
