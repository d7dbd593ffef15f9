/*
 * Checks the link set-up and the links it yields, with a counterpart suited to each question.
 * RawIndexer lets a test script the handshake from a second thread, including answers that end it
 * early. TestIndexer plays the whole protocol for the end-to-end runs and records what arrives.
 * RawLink skips the handshake and starts from a given tag map, with a peer that confirms nothing,
 * to show how a link behaves when closed or full. Errors that callers compare by identity are
 * checked with ==, others by their text or kind.
 */
#include "ingest/link/link_setup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "ingest/tags.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Duration;
using platform::Error;
using platform::Millisecond;
using platform::Second;
using testing::RawPeer;
using testing::TestIndexer;
using testing::TestIndexerOptions;

// The link's waits scaled down, as every link of these tests runs.
const linkTimings kQuick = testing::QuickLinkTimings();

// An empty err marks a destination that must be accepted. The rows show that only the scheme is
// lower-cased ("Indexer.Example" keeps its capitals), that an empty address passes, and that a
// missing separator and an unknown scheme give different errors.
TEST(LinkSetup, ConnectionType) {
  struct Case {
    const char* dst;
    Error err;
    const char* scheme;
    const char* addr;
  };
  const Case cases[] = {
      {"tcp://10.0.0.1:4023", {}, "tcp", "10.0.0.1:4023"},
      {"TLS://Indexer.Example:4024", {}, "tls", "Indexer.Example:4024"},
      {"Pipe:///opt/tarnisol/comms/pipe", {}, "pipe", "/opt/tarnisol/comms/pipe"},
      {"tcp://", {}, "tcp", ""},
      {"10.0.0.1:4023", ErrMalformedDestination, "", ""},
      {"tcp://a://b", ErrMalformedDestination, "", ""},
      {"udp://10.0.0.1:4023", ErrInvalidConnectionType, "", ""},
      {"://10.0.0.1:4023", ErrInvalidConnectionType, "", ""},
      {"", ErrMalformedDestination, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ConnectionType(c.dst);
    if (c.err) {
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error(), c.err) << c.dst;  // the value itself, unwrapped
      continue;
    }
    ASSERT_TRUE(r) << c.dst;
    EXPECT_EQ(r->first, c.scheme);
    EXPECT_EQ(r->second, c.addr);
  }
}

// The same error twice must come back as itself, not as "first first"; two different ones must
// both remain findable in the merged error.
TEST(LinkSetup, MergeError) {
  Error a = platform::NewError("first"), b = platform::NewError("second");
  EXPECT_FALSE(mergeError({}, {}));
  EXPECT_EQ(mergeError(a, a), a);
  EXPECT_EQ(mergeError(a, {}), a);
  EXPECT_EQ(mergeError({}, b), b);
  Error m = mergeError(a, b);
  EXPECT_EQ(m.Message(), "first second");
  EXPECT_TRUE(platform::Is(m, a));
  EXPECT_TRUE(platform::Is(m, b));
}

TEST(LinkSetup, RefusedBeforeAnyDial) {
  // A port nothing listens on: any dial would fail with a refusal.
  auto l = platform::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The address is kept and the listener closed, which leaves a port that was free a moment ago.
  const std::string dead = (*l)->Addr();
  (*l)->Close();
  // One name more than kMaxLinkTags. The names are all equal, so the limit counts list entries,
  // not distinct names.
  std::vector<std::string> many(65536, "t");
  struct Case {
    std::string dst;
    std::vector<std::string> tags;
    std::string cert, key;
    Error err;
  };
  // Each row would end in a refused connection if the set-up dialled first, so getting the listed
  // error proves that the check came earlier. The first row is wrong in two ways, its destination
  // and its tag count, and fixes which of them is reported.
  const Case cases[] = {
      {"no scheme", many, "", "", errTooManyTags},
      {"tcp://" + dead, {"ok", "not/ok"}, "", "", ErrForbiddenTag},
      {"tcp://" + dead, {""}, "", "", ErrEmptyTag},
      {"tls://" + dead, {"ok"}, "/nonexistent.pem", "/nonexistent.key", ErrInvalidCerts},
      {"ftp://" + dead, {"ok"}, "", "", ErrInvalidConnectionType},
  };
  for (const auto& c : cases) {
    auto ic = InitializeConnection(c.dst, "secret", c.tags, c.cert, c.key, false);
    ASSERT_FALSE(ic) << c.dst;
    EXPECT_EQ(ic.error(), c.err) << c.dst << ": " << ic.error().Message();
  }
  // One file name alone offers no certificate: the set-up goes on to dial.
  auto ic = InitializeConnection("tls://" + dead, "secret", {}, "/nonexistent.pem", "", false);
  ASSERT_FALSE(ic);
  EXPECT_NE(ic.error(), ErrInvalidCerts);
  // The refusal shows that the dial was really tried.
  EXPECT_NE(ic.error().Message().find("connection refused"), std::string::npos) << ic.error().Message();
}

// An indexer played by the test over a raw socket.
struct RawIndexer {
  std::unique_ptr<platform::net::TCPListener> l;
  std::shared_ptr<platform::net::TCPConn> c;
  std::unique_ptr<RawPeer> peer;
  // A failed listen leaves l null; tests must check it before calling Dst or Accept, which use it
  // unchecked.
  RawIndexer() {
    auto ln = platform::net::ListenTCP("127.0.0.1:0");
    if (ln) l = std::move(*ln);
  }
  std::string Dst() const { return "tcp://" + l->Addr(); }
  // Blocks until the client dials, so it has to run on another thread than the set-up.
  bool Accept() {
    auto a = l->Accept();
    if (!a) return false;
    c = *a;
    peer = std::make_unique<RawPeer>(c);
    return true;
  }
  // The challenge with the given version, then the answer read (the plain
  // form).
  void Challenge(uint16_t version) {
    // Only writes: the version goes last, in two little-endian bytes, and callers read the
    // client's 32-byte answer themselves.
    peer->Write(RawPeer::LE16(1) + std::string(32, 'c') + RawPeer::LE16(version));
  }
  void State(uint32_t id, std::string_view info) {
    // The text goes in unescaped, so info must hold no quotes or backslashes.
    const std::string js = "{\"ID\":" + std::to_string(id) + ",\"Info\":\"" + std::string(info) + "\"}";
    // A state has a 16-bit length in front of its JSON, unlike the tag messages below, which use
    // 32 bits.
    peer->Write(RawPeer::LE16(static_cast<uint16_t>(js.size())) + js);
  }
  // Accepts the answer, takes the tag request and answers it with `js`.
  void TagResponse(const std::string& js) {
    Challenge(9);
    peer->Read(32);
    State(STATE_AUTHENTICATED, "");
    // The request's length has to be read first to know how much to take off the stream; its
    // content is then dropped, as the reply is fixed by the caller.
    const uint32_t n = peer->U32();
    peer->Read(n);
    peer->Write(RawPeer::LE32(static_cast<uint32_t>(js.size())) + js);
  }
};

// A tag response naming n tags, all numbered 1.
std::string TagMapResponse(std::size_t n) {
  std::string js = R"({"Count":1,"Tags":{)";
  // The comma is left out before the first name only: n = 2 gives
  // {"Count":1,"Tags":{"t0":1,"t1":1}}. Count stays 1 whatever n is, so it is the map's size that
  // gets tested.
  for (std::size_t i = 0; i < n; i++) js += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":1";
  return js + "}}";
}

// Each case pairs a script for the indexer's side with a test of the error that the client must
// return.
TEST(LinkSetup, HandshakeOutcomes) {
  struct Case {
    const char* what;
    std::function<void(RawIndexer&)> indexer;
    std::string tenant;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"refused",
       [](RawIndexer& x) {
         x.Challenge(9);
         x.peer->Read(32);
         x.State(STATE_NOT_AUTHENTICATED, "");
       },
       "", [](const Error& e) { return e == ErrFailedAuth; }},
      {"another verdict",
       [](RawIndexer& x) {
         x.Challenge(9);
         x.peer->Read(32);
         x.State(0x12345678, "license expired");
       },
       "", [](const Error& e) { return e.Message() == "license expired"; }},
      {"a tag response counting 0", [](RawIndexer& x) { x.TagResponse(R"({"Count":0,"Tags":{}})"); }, "",
       [](const Error& e) { return e == ErrFailedTagNegotiation; }},
      {"a tag number past 16 bits", [](RawIndexer& x) { x.TagResponse(R"({"Count":1,"Tags":{"a":65536}})"); }, "",
       [](const Error& e) { return e && e.Message().find("65536") != std::string::npos; }},
      // A link's map never holds more names than there are tag numbers.
      {"a tag map of 65536 names", [](RawIndexer& x) { x.TagResponse(TagMapResponse(65536)); }, "",
       [](const Error& e) { return e.Message() == "Tag response names more than 65535 tags"; }},
      {"a tenant for version 6: nothing is answered",
       [](RawIndexer& x) {
         x.Challenge(6);
         // An empty read that ends in EOF shows two things: the client sent no answer, and it
         // closed the socket when it gave up.
         EXPECT_EQ(x.peer->Read(1), "");
         EXPECT_EQ(x.peer->LastError(), platform::ErrEOF);
       },
       "acme", [](const Error& e) { return e == ErrTenantAuthUnsupported; }},
      {"silence: the deadline, and the socket closed",
       [](RawIndexer& x) {
         // The 10 s is only an upper limit for the test; the client's scaled-down handshake
         // deadline should pass well before it, and its close then ends this read with EOF.
         EXPECT_EQ(x.peer->Read(1, Second * 10), "");
         EXPECT_EQ(x.peer->LastError(), platform::ErrEOF);
       },
       "", [](const Error& e) { return platform::IsTimeout(e); }},
  };
  for (const auto& c : cases) {
    RawIndexer x;
    ASSERT_TRUE(x.l);
    std::thread t([&] {
      if (x.Accept()) c.indexer(x);
    });
    const std::vector<std::string> tags{"a"};
    auto ic = initConnection(x.Dst(), c.tenant, "secret", tags, "", "", false, platform::Context::Background(), kQuick);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable ends the program. The script also uses x, which must live
    // until it is done.
    t.join();
    ASSERT_FALSE(ic) << c.what;
    EXPECT_TRUE(c.want(ic.error())) << c.what << ": " << ic.error().Message();
  }
}

// Makes an entry that can be told from its neighbours by time, text and length, so a lost, swapped
// or cut entry shows up in the comparison.
std::shared_ptr<entry::Entry> Numbered(int i, entry::EntryTag tag, bool values) {
  auto e = std::make_shared<entry::Entry>();
  e->TS = entry::Timestamp{63800000000 + i, i};
  e->Tag = tag;
  std::string data = "entry " + std::to_string(i) + " ";
  // Adds 0 to 299 copies of one letter: i = 305 gives "entry 305 " and five times 't', since 305 %
  // 300 is 5 and 305 % 26 is 19.
  data.append(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
  e->Data = entry::Bytes(std::string_view(data));
  if (values) {
    e->AddEnumeratedValueEx("i", int64_t{i});
    e->AddEnumeratedValueEx("s", std::string("v") + std::to_string(i));
  }
  return e;
}

// Takes one link through its whole life over the given transport, then compares what the indexer
// recorded with what was sent. The order matters: the refusals set in the options are used up by
// the first IngestOK and the second ditto block.
void EndToEnd(TestIndexerOptions::Kind kind, bool compress) {
  const std::string what = std::string(kind == TestIndexerOptions::Kind::TCP ? "tcp" : "pipe") +
                           (compress ? " compressed" : " plain");
  TestIndexerOptions opts{.kind = kind, .secret = "s3cret", .refuseIngestOK = 1, .link = kQuick};
  opts.path = ::testing::TempDir() + "/ingest_link." + std::to_string(getpid()) + ".sock";
  // Clears a socket file left by an earlier run, which would keep the indexer from listening
  // there.
  unlink(opts.path.c_str());
  // Accepts the first block only, so that the second shows how a refusal reaches the caller.
  opts.acceptDitto = [](int i) { return i == 0; };
  TestIndexer idx(opts);
  ASSERT_TRUE(idx.ok()) << what;
  const std::vector<std::string> tags{"alpha", "beta"};
  auto ic = initConnection(idx.Destination(), "", "s3cret", tags, "", "", false, platform::Context::Background(), kQuick);
  ASSERT_TRUE(ic) << what << ": " << ic.error().Message();
  auto link = *ic;
  EXPECT_TRUE(link->Running());
  ASSERT_FALSE(link->IdentifyIngester("relay", "1.0.0", "0b5f6c1e-5d41-4a22-9a57-6f3c2b1a0e99"));
  auto ok = link->IngestOK();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);  // refused once
  ok = link->IngestOK();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  ASSERT_FALSE(link->ew()->ConfigureStream({compress ? CompressSnappy : CompressNone})) << what;

  auto src = link->Source();
  ASSERT_TRUE(src);
  // Over TCP the address comes from the dialled socket; over a pipe it is the fixed one from
  // newPipeConn.
  EXPECT_TRUE(src->Equal(kind == TestIndexerOptions::Kind::Pipe ? pipeSourceAddress : defaultSourceAddress))
      << src->String();
  auto [alpha, found] = link->GetTag("alpha");
  ASSERT_TRUE(found);
  EXPECT_EQ(alpha, idx.Tags()->Tags().at("alpha"));
  // A lookup does not ask the indexer, so the name stays unknown until NegotiateTag brings its
  // number into the link's map.
  EXPECT_FALSE(link->GetTag("gamma").second);
  auto gamma = link->NegotiateTag("gamma");
  ASSERT_TRUE(gamma) << gamma.error().Message();
  EXPECT_EQ(*gamma, idx.Tags()->Tags().at("gamma"));
  EXPECT_EQ(link->GetTag("gamma"), std::pair(*gamma, true));

  // 20,000 entries: one by one without a source, in batches with one, and
  // synchronously.
  std::vector<std::shared_ptr<entry::Entry>> sent;
  const entry::EntryTag tagsById[3] = {alpha, link->GetTag("beta").first, *gamma};
  // Tags rotate through the two names from the set-up and the one negotiated later; even numbers
  // carry enumerated values, odd ones none.
  for (int i = 0; i < 20000; i++) sent.push_back(Numbered(i, tagsById[i % 3], i % 2 == 0));
  for (int i = 0; i < 10000; i++) ASSERT_FALSE(link->WriteEntry(sent[i])) << i;
  const auto other = platform::net::ParseIP("198.51.100.4");
  for (int i = 10000; i < 18000; i += 100) {
    // The source has to be set by hand here, because batches do not fill in the link's.
    for (int j = i; j < i + 100; j++) sent[j]->SRC = other;
    ASSERT_FALSE(link->WriteBatchEntry(std::span(sent).subspan(i, 100))) << i;
  }
  for (int i = 18000; i < 20000; i++) ASSERT_FALSE(link->WriteEntrySync(sent[i])) << i;

  IngesterState st;
  st.Name = "relay";
  st.UUID = "0b5f6c1e-5d41-4a22-9a57-6f3c2b1a0e99";
  st.Tags = tags;
  ASSERT_FALSE(link->SendIngesterState(st));

  std::vector<entry::Entry> block(3);
  // The block takes entries by value, so each is copied out of its shared pointer. None gets a
  // source, which is checked at the end.
  for (int i = 0; i < 3; i++) block[i] = Numbered(100000 + i, alpha, true)->DeepCopy();
  ASSERT_FALSE(link->WriteDittoBlock(block)) << what;
  // The refusal concerns this block alone: the link goes on working, as the next write shows.
  EXPECT_EQ(link->WriteDittoBlock(block).Message(), "Indexer returned error for ditto block");

  // A 10 s THROTTLE: the writer pauses no longer than its cap.
  ASSERT_FALSE(link->WriteEntry(Numbered(20000, alpha, false)));
  ASSERT_FALSE(idx.Reader()->SendThrottle(Second * 10));
  const auto start = platform::MonoClock::now();
  ASSERT_FALSE(link->Sync());
  EXPECT_LT(platform::MonoClock::now() - start, std::chrono::seconds(10));

  // 20000 entries from the loops and the one written before the throttle; the ditto blocks are
  // recorded apart and do not count.
  ASSERT_TRUE(idx.WaitEntries(20001, Second * 30));
  // After a successful Sync no entry awaits confirmation, so there is nothing to take back.
  EXPECT_TRUE(link->ejectOutstandingEntries().empty());
  ASSERT_FALSE(link->Close()) << what;
  EXPECT_EQ(link->Close().Message(), "Already closed");

  const auto got = idx.Entries();
  ASSERT_EQ(got.size(), 20001u);
  for (int i = 0; i < 20000; i++) {
    const auto& want = *sent[i];
    // Comparing by index also demands that entries arrive in the order they were written, across
    // all three ways of writing.
    const auto& have = *got[i];
    ASSERT_EQ(have.Data, want.Data) << what << " " << i;
    ASSERT_EQ(have.Tag, want.Tag) << i;
    ASSERT_EQ(have.TS.Sec, want.TS.Sec) << i;
    ASSERT_EQ(have.TS.Nsec, want.TS.Nsec) << i;
    // Only the batches, 10000 to 17999, keep the foreign source; the single and synchronous writes
    // were given the link's.
    ASSERT_TRUE(have.SRC.Equal(i >= 10000 && i < 18000 ? other : *src)) << i << " " << have.SRC.String();
    // Compare returns an error that describes the difference, so false means equal.
    ASSERT_FALSE(have.EVB.Compare(want.EVB)) << i;
  }
  const auto dittos = idx.DittoBlocks();
  // The refused block was received too: 2 blocks here, though only one was accepted.
  ASSERT_EQ(dittos.size(), 2u);
  ASSERT_EQ(dittos[0].size(), 3u);
  EXPECT_EQ(dittos[0][2]->Data, block[2].Data);
  EXPECT_TRUE(dittos[0][2]->SRC.empty() || dittos[0][2]->SRC.IsUnspecified());  // not filled in
  const auto states = idx.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Name, "relay");
  EXPECT_EQ(std::get<0>(idx.Info()), "relay");
  EXPECT_EQ(idx.APIVersion(), VERSION);
  ASSERT_TRUE(idx.WaitSessions(1, Second * 10));
  // EOF means the indexer saw the link end with a plain close, not in the middle of a message.
  EXPECT_EQ(idx.SessionErrors()[0], platform::ErrEOF) << idx.SessionErrors()[0].Message();
  unlink(opts.path.c_str());
}

TEST(LinkSetup, EndToEndTCP) {
  EndToEnd(TestIndexerOptions::Kind::TCP, false);
  EndToEnd(TestIndexerOptions::Kind::TCP, true);
}

TEST(LinkSetup, EndToEndPipe) {
  EndToEnd(TestIndexerOptions::Kind::Pipe, false);
  EndToEnd(TestIndexerOptions::Kind::Pipe, true);
}

TEST(LinkSetup, WrongSecret) {
  TestIndexer idx({.secret = "right", .link = kQuick});
  const std::vector<std::string> tags{"a"};
  auto ic = initConnection(idx.Destination(), "", "wrong", tags, "", "", false, platform::Context::Background(), kQuick);
  ASSERT_FALSE(ic);
  EXPECT_EQ(ic.error(), ErrFailedAuth);
}

// Version 7 is the lowest that takes a tenant; the version 6 case in HandshakeOutcomes covers the
// other side of that border.
TEST(LinkSetup, TenantFormFromVersion7) {
  TestIndexer idx({.version = 7, .link = kQuick});
  const std::vector<std::string> tags{"a"};
  auto ic = initConnection(idx.Destination(), "acme", "secret", tags, "", "", false, platform::Context::Background(), kQuick);
  ASSERT_TRUE(ic) << ic.error().Message();
  EXPECT_EQ((*ic)->ew()->serverVersion(), 7);
  EXPECT_FALSE((*ic)->Close());
}

// Exercises the IPv6 branch of LocalIP: the source must keep its 16 bytes and not turn into an
// IPv4 form. Hosts without an IPv6 loopback skip it.
TEST(LinkSetup, IPv6LoopbackSource) {
  TestIndexer idx({.listen = "[::1]:0", .link = kQuick});
  if (!idx.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::vector<std::string> tags{"a"};
  auto ic = initConnection(idx.Destination(), "", "secret", tags, "", "", false, platform::Context::Background(), kQuick);
  ASSERT_TRUE(ic) << ic.error().Message();
  auto src = (*ic)->Source();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->String(), "::1");
  EXPECT_EQ(src->size(), 16u);
  EXPECT_FALSE((*ic)->Close());
}

// A link over a raw indexer with a map given beforehand.
struct RawLink {
  // Must be declared before indexer, whose initializer uses pair.server; members are initialized
  // in order of declaration.
  testing::LoopbackPair pair = testing::MakeLoopbackPair();
  std::unique_ptr<RawPeer> indexer = std::make_unique<RawPeer>(pair.server);
  std::shared_ptr<IngestConnection> ic;
  explicit RawLink(tagMap tags = {{"known", 7}}) {
    auto ew = newEntryWriterCtx(pair.client, platform::Context::Background(), kQuick);
    // Leaves ic null, so a test has to check it before use.
    if (!ew) return;
    (*ew)->setServerVersion(VERSION);
    ic = std::make_shared<IngestConnection>(pair.client, *ew, platform::net::ParseIP("10.1.2.3"), std::move(tags),
                                            platform::Context::Background(), kQuick);
  }
};

// Fixes what a closed link still does: it names known tags and gives back its entries, while
// anything that needs the indexer fails.
TEST(IngestConnection, AfterClose) {
  RawLink l;
  ASSERT_TRUE(l.ic);
  EXPECT_EQ(connectionString(nullptr), "nil");
  // The link names its remote end, which is the server's local address.
  EXPECT_EQ(connectionString(l.ic.get()), l.pair.server->LocalAddr());
  // Three entries never confirmed: the close reports it and keeps them.
  auto e = std::make_shared<entry::Entry>();
  ASSERT_FALSE(l.ic->WriteEntry(e));
  EXPECT_TRUE(e->SRC.Equal(platform::net::ParseIP("10.1.2.3")));  // filled in, in the caller's entry
  ASSERT_FALSE(l.ic->WriteEntry(std::make_shared<entry::Entry>()));
  // Succeeds although nobody confirms the entry, so a synchronous write does not wait for
  // confirmation.
  ASSERT_FALSE(l.ic->WriteEntrySync(std::make_shared<entry::Entry>()));
  // An error is expected: with no confirmations coming, the close gives up after the 300 ms.
  EXPECT_TRUE(l.ic->closeTimeout(Millisecond * 300));
  EXPECT_FALSE(l.ic->Running());
  EXPECT_EQ(l.ic->Close().Message(), "Already closed");
  EXPECT_EQ(l.ic->ejectOutstandingEntries().size(), 3u);

  Error w = l.ic->WriteEntry(std::make_shared<entry::Entry>());
  EXPECT_EQ(w.Message(), "Not running");
  EXPECT_NE(w, ErrNotRunning);  // a new error, not the package's
  // An empty batch fails as well, so the running state is checked even when there is nothing to
  // write.
  EXPECT_EQ(l.ic->WriteBatchEntry({}).Message(), "Not running");
  EXPECT_EQ(l.ic->WriteDittoBlock({}).Message(), "Not running");
  EXPECT_EQ(l.ic->writeBatchEntry({}).first, 0);
  EXPECT_EQ(l.ic->Sync(), ErrNotRunning);
  EXPECT_EQ(l.ic->syncTimeout(Second), ErrNotRunning);
  EXPECT_EQ(l.ic->SendIngesterState({}), ErrNotRunning);
  EXPECT_EQ(l.ic->Source().error().Message(), "not running");
  EXPECT_EQ(l.ic->GetTag("known"), std::pair(entry::EntryTag{7}, true));
  auto known = l.ic->NegotiateTag("known");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, 7);
  EXPECT_EQ(l.ic->NegotiateTag("unknown").error(), ErrNotRunning);
  // The name is checked before the running state, otherwise this would be ErrNotRunning.
  EXPECT_EQ(l.ic->NegotiateTag("for|bidden").error(), ErrForbiddenTag);
}

TEST(IngestConnection, FullTagMapAndPartialBatches) {
  tagMap full;
  // Fills the map to exactly kMaxLinkTags names, numbered 0 to 65534, so a single further name is
  // too many.
  for (int i = 0; i < 65535; i++) full.emplace("t" + std::to_string(i), static_cast<entry::EntryTag>(i));
  RawLink l(full);
  EXPECT_EQ(l.ic->NegotiateTag("fresh").error(), errTooManyTags);
  EXPECT_EQ(l.indexer->Some(64, Millisecond * 100), "");  // nothing was sent

  static const uint8_t byte = 0;
  std::vector<std::shared_ptr<entry::Entry>> ten;
  for (int i = 0; i < 10; i++) ten.push_back(std::make_shared<entry::Entry>());
  // Claims 0x40000000 bytes, 1 GiB, over a single real byte to avoid the allocation. This works
  // only as long as the size is refused before the data is read.
  ten[3]->Data = entry::Bytes::Borrow(std::span<const uint8_t>(&byte, std::size_t{0x40000000}));
  auto [n, err] = l.ic->writeBatchEntry(ten);
  // Counts the entries written before the failure, which are those at 0, 1 and 2; a caller can go
  // on from there.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(err, ErrOversizedEntry);
  EXPECT_TRUE(ten[0]->SRC.empty());  // batches keep their sources
}

}  // namespace
}  // namespace tarnisol::ingest
