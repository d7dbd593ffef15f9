#include "ingest/link/entry_reader.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ingest/tags.hpp"
#include "platform/codec/snappy.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/mem_conn.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Duration;
using platform::Error;
using platform::Millisecond;
using platform::Second;
using testing::RawPeer;

// The link's waits scaled down, as every link of these tests runs.
const linkTimings kQuick = testing::QuickLinkTimings();

// Frames as the ingester sends them, from the protocol's tables.
std::string Word(uint32_t w) { return RawPeer::LE32(w); }
std::string Text(std::string_view s) { return RawPeer::LE32(static_cast<uint32_t>(s.size())) + std::string(s); }

// A NEW frame: the word, the 34-byte header (length, seconds, nanoseconds,
// tag, an IPv4 source in the first 4 of 16 bytes with bit 31 set), the id,
// the data.
std::string NewFrame(uint64_t id, std::string_view data, uint16_t tag = 3) {
  std::string f = Word(0xC7C95ACB);
  f += RawPeer::LE32(static_cast<uint32_t>(data.size()) | 0x80000000u);
  f += RawPeer::LE64(63800000000);
  f += RawPeer::LE32(250);
  f += RawPeer::LE16(tag);
  f += std::string("\xC0\x00\x02\x09", 4) + std::string(12, '\0');
  f += RawPeer::LE64(id);
  f += data;
  return f;
}

// A NEW frame with the value flag, and a block of n values of 9 bytes (a
// one-letter name, an empty byte slice) behind its data.
std::string WithValues(uint64_t id, std::string_view data, std::size_t n) {
  std::string f = NewFrame(id, data);
  f[7] = static_cast<char>(f[7] | 0x40);  // the value flag, bit 30 of the length word
  f += RawPeer::LE32(static_cast<uint32_t>(8 + 9 * n)) + RawPeer::LE16(static_cast<uint16_t>(n)) + RawPeer::LE16(0);
  const std::string value = RawPeer::LE16(9) + RawPeer::LE16(1) + RawPeer::LE16(0) + std::string("\x01\x00v", 3);
  for (std::size_t i = 0; i < n; i++) f += value;
  return f;
}

std::string Ditto(const std::vector<std::string>& frames) {
  std::string b = Word(0xDDCCBBAA) + RawPeer::LE64(frames.size());
  for (const auto& f : frames) b += f;
  return b;
}

struct Link {
  testing::LoopbackPair pair = testing::MakeLoopbackPair();
  std::shared_ptr<EntryReader> er;
  std::unique_ptr<RawPeer> ingester;
  std::shared_ptr<testing::MapTagManager> tags = std::make_shared<testing::MapTagManager>();
  explicit Link(Duration timeout = Duration()) {
    auto r = timeout > Duration() ? NewEntryReaderEx({.Conn = pair.server, .Timeout = timeout, .Timings = kQuick})
                                  : newEntryReader(pair.server, kQuick);
    if (r) er = *r;
    ingester = std::make_unique<RawPeer>(pair.client);
  }
  // Starts the reader and takes an ingester of API version 9 through the
  // set-up up to the ingest permission; the two answers stay unread.
  void SetUpToIngestOK() {
    ASSERT_FALSE(er->Start());
    ingester->Write(Word(0x22334400) + RawPeer::LE16(9) + Word(0x33445500));
    ASSERT_FALSE(er->SetupConnection());
    ASSERT_FALSE(er->IngestOK(true));
  }
  // The next acknowledgement record: a word, with a value for the 12-byte
  // kinds.
  // PONGs, which an idle second brings (a slow machine may take that long
  // between two steps), are passed over unless asked for.
  std::pair<uint32_t, uint64_t> NextAck(Duration limit = Second * 5, bool pongs = false) {
    uint32_t w = ingester->U32(limit);
    while (!pongs && w == 0x88770008u) w = ingester->U32(limit);
    switch (w) {
      case 0x18675301:
      case 0x33445501:
      case 0x55667788:
      case 0xBDEACC1E:
      case 0xF6E0307E: return {w, ingester->U64(limit)};
      default: return {w, 0};
    }
  }
};

TEST(EntryReader, SetupIdentityAndIngestPermission) {
  Link l;
  ASSERT_TRUE(l.er);
  ASSERT_FALSE(l.er->Start());
  EXPECT_EQ(l.er->Start().Message(), "Already started");
  l.ingester->Write(Word(0x1ADF7350) + Word(0x22334400) + RawPeer::LE16(9) + Word(0x1ADF7350) + Word(0x22793400) +
                    Text("relay") + Text("1.2.3") + Text("0b5f6c1e-5d41-4a22-9a57-6f3c2b1a0e99") + Word(0x33445500));
  ASSERT_FALSE(l.er->SetupConnection());
  EXPECT_EQ(l.er->GetIngesterAPIVersion(), 9);
  auto [name, version, uuid] = l.er->GetIngesterInfo();
  EXPECT_EQ(name, "relay");
  EXPECT_EQ(version, "1.2.3");
  EXPECT_EQ(uuid, "0b5f6c1e-5d41-4a22-9a57-6f3c2b1a0e99");
  // Confirmations go at once; FORCE ACK writes nothing itself.
  EXPECT_EQ(l.NextAck().first, 0x22334401u);
  EXPECT_EQ(l.NextAck().first, 0x22793401u);
  ASSERT_FALSE(l.er->IngestOK(false));
  EXPECT_EQ(l.NextAck(), std::pair(0x33445501u, uint64_t{0}));
  l.ingester->Write(Word(0x33445500) + NewFrame(1, "x"));
  ASSERT_FALSE(l.er->IngestOK(true));
  EXPECT_EQ(l.NextAck(), std::pair(0x33445501u, uint64_t{1}));
  // Any other word is left for the reading that follows.
  EXPECT_EQ(l.er->IngestOK(true).Message(), "Unknown message when looking for IngestOK, exiting");
  auto e = l.er->Read();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Data, entry::Bytes(std::string_view("x")));
}

TEST(EntryReader, WithoutAPIVersionNoStreamBlockIsRead) {
  Link l;
  ASSERT_FALSE(l.er->Start());
  l.ingester->Write(NewFrame(1, "first"));
  ASSERT_FALSE(l.er->SetupConnection());
  EXPECT_EQ(l.er->GetIngesterAPIVersion(), 3);
  ASSERT_FALSE(l.er->ConfigureStream());
  auto e = l.er->Read();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Data, entry::Bytes(std::string_view("first")));
  EXPECT_EQ((*e)->Tag, 3);
  EXPECT_EQ((*e)->SRC.String(), "192.0.2.9");
  EXPECT_EQ((*e)->TS.Sec, 63800000000);
  EXPECT_EQ((*e)->TS.Nsec, 250);
}

TEST(EntryReader, CommandLoop) {
  struct Case {
    const char* what;
    std::string input;
    std::string err;  // "" : an entry
    std::vector<std::pair<uint32_t, uint64_t>> acks;
    bool manager = true;
  };
  const std::string bad_state = "not json at all";
  const Case cases[] = {
      {"PING and unknown words are skipped", Word(0x88770001) + Word(0x12345678) + NewFrame(5, "d"), "",
       {{0xF6E0307E, 5}}},
      {"empty data", NewFrame(6, ""), "", {{0xF6E0307E, 6}}},
      {"a tag", Word(0x18675300) + Text("syslog") + NewFrame(7, "d"), "", {{0x18675301, 1}, {0xF6E0307E, 7}}},
      {"a forbidden tag", Word(0x18675300) + Text("a|b") + NewFrame(8, "d"), "", {{0x18675302, 0}, {0xF6E0307E, 8}}},
      {"a tag without a manager", Word(0x18675300) + Text("syslog") + NewFrame(9, "d"), "",
       {{0x18675302, 0}, {0xF6E0307E, 9}}, false},
      {"a tag of 4097 bytes", Word(0x18675300) + Text(std::string(4097, 'a')), "Tag name is too long", {}},
      {"a state of length 0", Word(0x44556600) + RawPeer::LE32(0), "Invalid ingest state header", {}},
      {"a state of 64 MiB and a byte", Word(0x44556600) + RawPeer::LE32(0x4000001),
       "ingester state block absurdly large", {}},
      {"a state that is no JSON", Word(0x44556600) + Text(bad_state) + NewFrame(10, "d"), "",
       {{0x44556601, 0}, {0xF6E0307E, 10}}},
      {"a 2 MiB state", Word(0x44556600) + Text(std::string(2 << 20, ' ')) + NewFrame(11, "d"), "",
       {{0x44556601, 0}, {0xF6E0307E, 11}}},
      {"an empty ditto block is answered at once", Ditto({}) + NewFrame(12, "d"), "",
       {{0x55667788, 0}, {0xF6E0307E, 12}}},
      {"a ditto block inside one", Ditto({Ditto({NewFrame(1, "a")})}), "Ditto block inside a ditto block", {}},
      {"a frame cut short", NewFrame(13, "abc").substr(0, 30), "Failed to read full buffer", {}},
  };
  for (const auto& c : cases) {
    Link l;
    if (c.manager) l.er->SetTagManager(l.tags);
    ASSERT_FALSE(l.er->Start());
    std::thread feed([&] {
      l.ingester->Write(c.input);
      if (!c.err.empty()) l.pair.client->Close();  // so a cut frame ends
    });
    auto e = l.er->Read();
    feed.join();
    if (c.err.empty()) {
      ASSERT_TRUE(e) << c.what << ": " << e.error().Message();
    } else {
      ASSERT_FALSE(e) << c.what;
      EXPECT_EQ(e.error().Message(), c.err) << c.what;
      continue;
    }
    // Answers at once, the entry's confirmation when the timer fires.
    for (const auto& want : c.acks) EXPECT_EQ(l.NextAck(), want) << c.what;
  }
}

TEST(EntryReader, StatesReachEveryCallback) {
  Link l;
  std::vector<IngesterState> a, b;
  l.er->AddIngesterStateCallback([&](IngesterState s) { a.push_back(std::move(s)); });
  l.er->AddIngesterStateCallback([&](IngesterState s) { b.push_back(std::move(s)); });
  ASSERT_FALSE(l.er->Start());
  const std::string state = R"({"UUID":"u-1","Name":"relay","Tags":["x","y"],"Children":{"c":{"Name":"kid"}}})";
  const auto before = platform::Time::Now();
  l.ingester->Write(Word(0x44556600) + Text(state) + NewFrame(1, "d"));
  ASSERT_TRUE(l.er->Read());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].Name, "relay");
  EXPECT_EQ(b[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a[0].Children.at("c").Name, "kid");
  EXPECT_FALSE(a[0].LastSeen.Before(before));
  EXPECT_EQ(l.er->GetIngesterState().UUID, "u-1");
  EXPECT_EQ(l.NextAck().first, 0x44556601u);
}

TEST(EntryReader, DittoBlocks) {
  Link l;
  ASSERT_FALSE(l.er->Start());
  l.ingester->Write(Ditto({NewFrame(1, "a"), Word(0x88770001) + NewFrame(2, "bb"), NewFrame(3, "ccc")}));
  auto e = l.er->Read();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "Received ditto block");
  auto block = l.er->GetPendingDittoBlock();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 3u);
  EXPECT_EQ((*block)[2]->Data, entry::Bytes(std::string_view("ccc")));
  ASSERT_TRUE(l.er->GetPendingDittoBlock());  // still pending
  ASSERT_FALSE(l.er->AckDittoBlock());
  EXPECT_EQ(l.er->AckDittoBlock().Message(), "No pending block");
  EXPECT_EQ(l.NextAck(), std::pair(0x55667788u, uint64_t{0}));  // no entry confirmations
  l.ingester->Write(Ditto({NewFrame(4, "d")}));
  ASSERT_FALSE(l.er->Read());
  ASSERT_FALSE(l.er->NackDittoBlock());
  EXPECT_EQ(l.NextAck(), std::pair(0x55667788u, uint64_t{1}));
}

TEST(EntryReader, LimitsOnWhatAnIngesterAnnounces) {
  struct Case {
    const char* what;
    EntryReaderLimits limits;
    std::string input;
    bool setup;  // read by SetupConnection, else by Read
    std::string err;
  };
  const Case cases[] = {
      {"an ID text past the cap", {.MaxIDLength = 8}, Word(0x22793400) + Text("123456789"), true,
       "Ingester identity field is too long"},
      {"a ditto block of too many entries", {.MaxDittoEntries = 2}, Ditto({NewFrame(1, "a"), NewFrame(2, "b"), ""}),
       false, "Ditto block holds too many entries"},
      {"a ditto block of too much data", {.MaxDittoBytes = 5}, Ditto({NewFrame(1, "abc"), NewFrame(2, "def")}),
       false, "Ditto block is too large"},
      // Values count against the cap as data does, and each with what it
      // holds beyond its bytes on the wire: here the wire bytes alone would
      // just fit.
      {"a ditto block of too many values", {.MaxDittoBytes = 1000}, Ditto({WithValues(1, "", 200)}), false,
       "Ditto block is too large"},
      {"a ditto block of values held larger than sent", {.MaxDittoBytes = 2 * (8 + 9 * 100)},
       Ditto({WithValues(1, "", 100), WithValues(2, "", 100)}), false, "Ditto block is too large"},
      // Announced without the bytes: the connection's end, not an allocation.
      {"a 1 GiB entry that never comes", {}, NewFrame(1, "").substr(0, 4) + RawPeer::LE32(0x3FFFFFFF) +
       NewFrame(1, "").substr(8), false, "Failed to read full buffer"},
      {"a ditto block announcing 2^63 entries", {}, Word(0xDDCCBBAA) + RawPeer::LE64(uint64_t{1} << 63), false,
       "Ditto block holds too many entries"},
  };
  for (const auto& c : cases) {
    Link l;
    l.er->SetLimits(c.limits);
    ASSERT_FALSE(l.er->Start());
    l.ingester->Write(c.input);
    l.pair.client->Close();
    Error err = c.setup ? l.er->SetupConnection() : l.er->Read().error();
    EXPECT_EQ(err.Message(), c.err) << c.what;
  }
}

TEST(EntryReader, AcknowledgementTask) {
  Link l;
  ASSERT_FALSE(l.er->Start());
  // No API version: no stream configuration to wait for.
  ASSERT_FALSE(l.er->ConfigureStream());
  // Idle: PONG.
  EXPECT_EQ(l.NextAck(Second * 5, true).first, 0x88770008u);
  // The task asked for a send buffer of one batch.
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  getsockopt(l.pair.server->Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  EXPECT_EQ(sndbuf, 2 * 49152);  // the kernel doubles what it is given
  // A lone confirmation waits for the timer; FORCE ACK pushes two out at once.
  l.ingester->Write(NewFrame(1, "a"));
  ASSERT_TRUE(l.er->Read());
  EXPECT_EQ(l.NextAck(), std::pair(0xF6E0307Eu, uint64_t{1}));
  l.ingester->Write(NewFrame(2, "b") + NewFrame(3, "c") + Word(0x1ADF7350) + NewFrame(4, "d"));
  ASSERT_TRUE(l.er->Read());
  ASSERT_TRUE(l.er->Read());
  ASSERT_TRUE(l.er->Read());
  EXPECT_EQ(l.NextAck(), std::pair(0xF6E0307Eu, uint64_t{2}));
  EXPECT_EQ(l.NextAck(), std::pair(0xF6E0307Eu, uint64_t{3}));
  // A run of confirmations, in reading order.
  std::string run;
  for (uint64_t id = 5; id < 5005; id++) run += NewFrame(id, "r");
  std::thread feed([&] { l.ingester->Write(run + Word(0x1ADF7350)); });
  for (int i = 0; i < 5000; i++) ASSERT_TRUE(l.er->Read()) << i;
  feed.join();
  EXPECT_EQ(l.NextAck(), std::pair(0xF6E0307Eu, uint64_t{4}));
  for (uint64_t id = 5; id < 5005; id++) ASSERT_EQ(l.NextAck(), std::pair(0xF6E0307Eu, id));
  // THROTTLE on request.
  ASSERT_FALSE(l.er->SendThrottle(Millisecond * 1500));
  EXPECT_EQ(l.NextAck(), std::pair(0xBDEACC1Eu, uint64_t{1500000000}));
}

TEST(EntryReader, ConfirmationsQueuedWhileAWriteWaitsGoOutAsOneFullBatch) {
  std::string input;
  for (uint64_t id = 1; id <= 10000; id++) input += NewFrame(id, "b");
  auto conn = std::make_shared<testing::MemConn>(input);
  auto r = newEntryReader(conn, kQuick);
  ASSERT_TRUE(r);
  auto er = *r;
  conn->HoldWrites(true);
  ASSERT_FALSE(er->Start());
  std::atomic<int> reads{0};
  std::thread reading([&] {
    for (int i = 0; i < 10000; i++) {
      ASSERT_TRUE(er->Read()) << i;
      reads++;
    }
  });
  // The first batch's write waits; the queue (4,096 places) fills behind it.
  for (int i = 0; i < 2000 && reads < 4097; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The reader stops once the queue is full, a little after that count.
  for (int i = 0, last = -1; i < 200 && reads != last; i++) {
    last = reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  conn->HoldWrites(false);
  reading.join();
  ASSERT_FALSE(er->Close());
  std::size_t confirmations = 0, largest = 0;
  for (std::size_t n : conn->Writes()) {
    if (n == 4) continue;  // a PONG
    EXPECT_EQ(n % 12, 0u) << n;
    confirmations += n / 12;
    largest = std::max(largest, n);
  }
  EXPECT_EQ(confirmations, 10000u);
  EXPECT_EQ(largest, 49152u);  // 4096 confirmations in one write, no more
}

TEST(EntryReader, ReadTimeOutIsTheEndOfTheStream) {
  Link l(Millisecond * 200);
  ASSERT_FALSE(l.er->Start());
  auto e = l.er->Read();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), platform::ErrEOF);
}

TEST(EntryReader, LifeAndWhatFailsAfterClose) {
  {
    Link l;
    l.ingester->Write(NewFrame(1, "early"));
    EXPECT_EQ(l.er->Read().error().Message(), "Ack writer is closed");  // read before Start: lost
    EXPECT_EQ(l.er->SendThrottle(Second).Message(), "Ack writer is closed");
  }
  Link l;
  ASSERT_FALSE(l.er->Start());
  ASSERT_FALSE(l.er->Close());
  EXPECT_EQ(l.er->Close().Message(), "Close on closed EntryTransport");
  EXPECT_EQ(l.er->Start().Message(), "EntryReader closed");
  EXPECT_EQ(l.er->Read().error().Message(), "Ack writer is closed");
  EXPECT_EQ(l.er->SendThrottle(Second).Message(), "Ack writer is closed");
  EXPECT_EQ(l.er->IngestOK(true).Message(), "Ack writer is closed");
  EXPECT_EQ(l.er->SetupConnection().Message(), "Ack writer is closed");
  EXPECT_EQ(l.er->AckDittoBlock().Message(), "Ack writer is closed");
  // The connection stays the caller's.
  EXPECT_FALSE(l.pair.server->WriteAll("still open"));
  EXPECT_EQ(l.ingester->Read(10), "still open");
}

TEST(EntryReader, CloseAfterAFailedFlushRetriesOnlyTheFlush) {
  Link l;
  ASSERT_FALSE(l.er->Start());
  l.pair.client->Close();
  // The ingester is gone: the task's writes fail, it records that and
  // closes the connection.
  Error err;
  for (int i = 0; i < 200 && !err; i++) {
    err = l.er->SendThrottle(Millisecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(err);
  Error first = l.er->Close();
  EXPECT_TRUE(first) << "the flush cannot succeed";
  Error second = l.er->Close();  // neither closes the queue again nor waits for the task
  EXPECT_TRUE(second);
  EXPECT_NE(second.Message(), "Close on closed EntryTransport");
}

TEST(EntryReader, CloseEndsAWriteToAnIngesterThatStoppedReading) {
  Link l;
  ASSERT_FALSE(l.er->Start());
  // Answers sent at once, none read: the socket fills, the task's write
  // waits, the queue fills behind it.
  std::atomic<bool> stop{false};
  std::thread spam([&] {
    while (!stop && !l.er->SendThrottle(Millisecond)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = platform::MonoClock::now();
  Error err = l.er->Close();  // its deadline ends the waiting write
  const auto took = platform::MonoClock::now() - start;
  stop = true;
  spam.join();
  EXPECT_TRUE(err);  // the flush cannot succeed
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(EntryReader, CompressedStream) {
  Link l;
  ASSERT_NO_FATAL_FAILURE(l.SetUpToIngestOK());
  EXPECT_EQ(l.NextAck().first, 0x22334401u);
  EXPECT_EQ(l.NextAck(), std::pair(0x33445501u, uint64_t{1}));
  // The ingester asks for Snappy once it is allowed in.
  l.ingester->Write(RawPeer::LE32(1) + "\x10");
  ASSERT_FALSE(l.er->ConfigureStream());
  EXPECT_EQ(l.ingester->Read(5), std::string("\x01\x00\x00\x00\x10", 5));  // the echo, plain
  // From here on both ways are framed: the stream identifier comes first.
  platform::snappy::Writer zw(l.pair.client.get());
  ASSERT_FALSE(zw.Write(platform::io::AsBytes(NewFrame(1, "compressed"))).err);
  ASSERT_FALSE(zw.Flush());
  auto e = l.er->Read();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Data, entry::Bytes(std::string_view("compressed")));
  EXPECT_EQ(l.ingester->Read(10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  const std::string chunk = l.ingester->Read(1);  // then the confirmation's chunk
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_TRUE(chunk[0] == 0x00 || chunk[0] == 0x01) << int(chunk[0]);
}

TEST(EntryReader, CompressedBytesThatCameWithTheConfigurationAreRead) {
  Link l(Second * 2);  // were they lost, the read would end with its time-out
  ASSERT_NO_FATAL_FAILURE(l.SetUpToIngestOK());
  // The configuration block and the first compressed frame in one write.
  platform::io::VectorWriter zout;
  platform::snappy::Writer zw(&zout);
  ASSERT_FALSE(zw.Write(platform::io::AsBytes(NewFrame(1, "right behind"))).err);
  ASSERT_FALSE(zw.Flush());
  l.ingester->Write(RawPeer::LE32(1) + "\x10" + std::string(zout.view()));
  ASSERT_FALSE(l.er->ConfigureStream());
  auto e = l.er->Read();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Data, entry::Bytes(std::string_view("right behind")));
}

// An ingester that paused 1.5 s (one and a half PONG intervals) between
// the ingest permission and the stream configuration.
Duration PauseBeforeConfigureStream() { return kQuick.pongInterval * 3 / 2; }

TEST(EntryReader, NoPongBeforeTheStreamIsConfigured) {
  Link l;
  ASSERT_NO_FATAL_FAILURE(l.SetUpToIngestOK());
  EXPECT_EQ(l.ingester->Read(4), Word(0x22334401));
  EXPECT_EQ(l.ingester->Read(12), Word(0x33445501) + RawPeer::LE64(1));
  std::this_thread::sleep_for(PauseBeforeConfigureStream().Chrono());
  l.ingester->Write(RawPeer::LE32(1) + "\x10");
  ASSERT_FALSE(l.er->ConfigureStream());
  // Right behind the confirmation the plain echo, then only compressed
  // bytes: the stream identifier first (the PONG that idleness brings).
  EXPECT_EQ(l.ingester->Read(5), std::string("\x01\x00\x00\x00\x10", 5));
  EXPECT_EQ(l.ingester->Read(10), std::string("\xff\x06\x00\x00sNaPpY", 10));
}

TEST(EntryReader, CompressedLinkAfterAPauseBeforeConfigureStream) {
  auto pair = testing::MakeLoopbackPair();
  auto r = newEntryReader(pair.server, kQuick);
  auto w = newEntryWriterCtx(pair.client, platform::Context::Background(), kQuick);
  ASSERT_TRUE(r && w);
  auto er = *r;
  auto ew = *w;
  ew->setServerVersion(VERSION);
  constexpr int kEntries = 100;
  std::vector<std::string> got;
  Error readEnd;
  std::thread indexer([&] {
    Error err = er->Start();
    if (!err) err = er->SetupConnection();
    if (!err) err = er->IngestOK(true);
    if (!err) err = er->ConfigureStream();
    while (!err && got.size() < kEntries) {
      auto e = er->Read();
      if (!e) err = e.error();
      else got.emplace_back(reinterpret_cast<const char*>((*e)->Data.data()), (*e)->Data.size());
    }
    readEnd = err;
  });
  Error err = ew->SendIngesterAPIVersion();
  if (!err) {
    auto ok = ew->IngestOK();
    err = !ok ? ok.error() : *ok ? Error() : platform::NewError("ingest not allowed");
  }
  if (!err) {
    std::this_thread::sleep_for(PauseBeforeConfigureStream().Chrono());
    err = ew->ConfigureStream({CompressSnappy});
  }
  for (int i = 0; !err && i < kEntries; i++) {
    auto e = std::make_shared<entry::Entry>();
    e->Data = entry::Bytes(std::string_view("entry " + std::to_string(i)));
    err = ew->Write(e);
  }
  if (!err) err = ew->ForceAck();
  if (err) pair.client->Close();  // so that the reading ends
  indexer.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(readEnd) << readEnd.Message();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(got[kEntries - 1], "entry " + std::to_string(kEntries - 1));
  EXPECT_FALSE(er->Close());
  EXPECT_FALSE(ew->Close());
}

}  // namespace
}  // namespace tarnisol::ingest
