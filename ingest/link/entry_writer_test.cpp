/*
 * Drives an EntryWriter over a real loopback socket, with the test playing the indexer on the
 * other end: it reads raw frames and writes raw answer words. Link builds both ends with shortened
 * waits, MakeEntry makes the input and ReadFrame decodes what reached the wire. Where the writer
 * needs an answer, the test either queues it on the socket before the call or runs the indexer
 * side in a thread, joined before the test ends. The confirmation ring, the configuration and the
 * snappy wrapper are also checked without any exchange with a peer.
 */
#include "ingest/link/entry_writer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ingest/tags.hpp"
#include "platform/codec/snappy.hpp"
#include "tests/support/loopback.hpp"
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

std::shared_ptr<entry::Entry> MakeEntry(std::string data, entry::EntryTag tag = 1) {
  auto e = std::make_shared<entry::Entry>();
  e->TS = entry::Timestamp{63800000000, 5};
  e->Tag = tag;
  e->SRC = platform::net::ParseIP("192.0.2.7");
  e->Data = entry::Bytes(std::string_view(data));
  return e;
}

// One NEW frame as the indexer reads it, from the frame table: the word, the
// 34-byte header (length with two flag bits, seconds, nanoseconds, tag,
// source), the id, the data and, when flagged, the value block.
struct Frame {
  uint32_t word = 0;
  uint32_t len = 0;
  bool evs = false;
  uint16_t tag = 0;
  uint64_t id = 0;
  std::string data;
};

// evBytes must be the encoded size of the value block, because the frame is not parsed for it; a
// wrong size leaves the stream out of step and the next frame is misread. A short read gives a
// default Frame, whose word and id of 0 fail the callers' checks.
Frame ReadFrame(RawPeer& p, std::size_t evBytes = 0) {
  Frame f;
  // 4 bytes of word, 34 of header and 8 of id.
  std::string h = p.Read(46);
  if (h.size() != 46) return f;
  // Little endian: the word 0xC7C95ACB arrives as CB 5A C9 C7. The cast to uint8_t comes before
  // the widening, since a signed char above 0x7F would otherwise spread ones over the higher
  // bytes.
  auto le = [&](std::size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t(static_cast<uint8_t>(h[at + i])) << (8 * i);
    return v;
  };
  f.word = static_cast<uint32_t>(le(0, 4));
  const uint32_t first = static_cast<uint32_t>(le(4, 4));
  // The low 30 bits are the length and bit 30 announces a value block, so 0x40000005 means 5 data
  // bytes followed by values.
  f.len = first & 0x3FFFFFFF;
  f.evs = (first >> 30) & 1;
  // Tag offset 20 is the word (4), the length (4), the seconds (8) and the nanoseconds (4).
  f.tag = static_cast<uint16_t>(le(4 + 16, 2));
  f.id = le(38, 8);
  f.data = p.Read(f.len);
  if (f.evs) p.Read(evBytes);
  return f;
}

// No handshake runs here, so the server version is set by hand. With outstanding at 0 the writer
// has its usual ring of 4096 slots; a positive number goes through the full configuration to get a
// ring of that size. If creation fails, ew stays null.
struct Link {
  testing::LoopbackPair pair = testing::MakeLoopbackPair();
  std::shared_ptr<EntryWriter> ew;
  std::unique_ptr<RawPeer> peer;
  explicit Link(uint16_t version = VERSION, int outstanding = 0) {
    if (outstanding > 0) {
      auto w = NewEntryWriterEx({.Conn = pair.client,
                                 .OutstandingEntryCount = outstanding,
                                 .BufferSize = WRITE_BUFFER_SIZE,
                                 .Timeout = kQuick.ackTimeout,
                                 .Timings = kQuick});
      if (w) ew = *w;
    } else {
      auto w = newEntryWriterCtx(pair.client, platform::Context::Background(), kQuick);
      if (w) ew = *w;
    }
    if (ew) ew->setServerVersion(version);
    peer = std::make_unique<RawPeer>(pair.server);
  }
};

TEST(EntryConfBuffer, ConfirmationsInAndOutOfOrder) {
  entryConfBuffer ring(4);  // holds 3
  auto e1 = MakeEntry("1"), e2 = MakeEntry("2"), e3 = MakeEntry("3");
  EXPECT_EQ(ring.Confirm(1), errEmptyConfirmationBuffer);
  ASSERT_FALSE(ring.Add({1, e1}));
  ASSERT_FALSE(ring.Add({2, e2}));
  EXPECT_FALSE(ring.Full());
  ASSERT_FALSE(ring.Add({3, e3}));
  EXPECT_TRUE(ring.Full());
  EXPECT_EQ(ring.Add({4, e1}), errBufferFull);
  // Free counts slots, not room: 4 slots less 3 entries leaves 1, although Add has just refused an
  // entry. OpenSlots in the tests below counts the same way.
  EXPECT_EQ(ring.Free(), 1);
  // An id that is not in the ring must leave it untouched, hence the count of 3 afterwards.
  EXPECT_EQ(ring.Confirm(9), errEntryIDNotFound);
  EXPECT_EQ(ring.Count(), 3);
  ASSERT_FALSE(ring.Confirm(2));  // from the middle: 1 and 3 stay, in order
  auto left = ring.popAll();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], e1);
  EXPECT_EQ(left[1], e3);
  EXPECT_EQ(ring.Count(), 0);
  // Around the end of the slots.
  for (uint64_t id = 10; id < 30; id++) {
    // Twenty rounds put 40 entries through 4 slots. The newer id is confirmed first each time, so
    // removal out of order is repeated well past the first lap.
    ASSERT_FALSE(ring.Add({id, e1}));
    ASSERT_FALSE(ring.Add({id + 100, e2}));
    ASSERT_FALSE(ring.Confirm(id + 100));
    ASSERT_FALSE(ring.Confirm(id));
  }
  EXPECT_EQ(ring.Count(), 0);
}

TEST(EntryWriterConfig, DefaultsAndRefusals) {
  auto pair = testing::MakeLoopbackPair();
  ASSERT_TRUE(pair.client);
  // validate() changes the configuration in place: the buffer size of 10 is raised to 1024 and the
  // fields left unset get their defaults, which is why they are read after the call.
  EntryReaderWriterConfig c{.Conn = pair.client, .BufferSize = 10};
  ASSERT_FALSE(c.validate());
  EXPECT_EQ(c.Timeout, Second * 600);
  // The default Timeout comes from Timings when these are given, so shortened timings shorten it
  // too.
  EntryReaderWriterConfig scaled{.Conn = pair.client, .Timings = kQuick};
  ASSERT_FALSE(scaled.validate());
  EXPECT_EQ(scaled.Timeout, Second * 30);  // the scaled default of 600 s
  EXPECT_EQ(c.BufferSize, 1024);
  EXPECT_EQ(c.OutstandingEntryCount, 4096);
  EXPECT_EQ(c.FlushTimeout, Second * 30);
  EXPECT_EQ(c.WriteBlockSize, 65536);
  EntryReaderWriterConfig none;
  EXPECT_EQ(none.validate().Message(), "nil connection");
  EXPECT_EQ(NewEntryWriter(nullptr).error().Message(), "nil connection");

  struct Case {
    int count;
    Duration timeout;
    const char* err;  // nullptr: made
    int ring;
  };
  // A count above 65535 is cut to 65535. A ring of n slots holds n - 1 entries, so one slot could
  // hold nothing and 2 is the least accepted. An explicit count or timeout of 0 is refused here
  // rather than replaced by a default.
  const Case cases[] = {
      {100000, Second, nullptr, 65535},
      {2, Second, nullptr, 2},
      {1, Second, "unconfirmed entry ring needs at least 2 slots", 0},
      {0, Second, "unconfirmed entry ring needs at least 2 slots", 0},
      {16, Duration(), "invalid duration", 0},
  };
  for (const auto& k : cases) {
    auto w = NewEntryWriterEx({.Conn = pair.client, .OutstandingEntryCount = k.count, .Timeout = k.timeout});
    if (!k.err) {
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ((*w)->OptimalBatchWriteSize(), k.ring);
      EXPECT_EQ((*w)->OpenSlots(nullptr), k.ring);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), k.err);
    }
  }
  // The default writer on a raw socket asks for a 48 KiB receive buffer.
  auto w = NewEntryWriter(pair.client);
  ASSERT_TRUE(w);
  // Starts at 0 so that a failing getsockopt cannot pass the check.
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(pair.client->Fd(), SOL_SOCKET, SO_RCVBUF, &v, &len);
  // Linux limits the request to net.core.rmem_max before doubling it, so 98304 is seen only where
  // that limit is at least 49152.
  EXPECT_EQ(v, 2 * 49152);  // the kernel doubles what it is given
  EXPECT_EQ((*w)->OptimalBatchWriteSize(), 4096);
  EXPECT_EQ((*w)->flushTimeout(), Second * 30);
  EXPECT_EQ((*w)->writeBlockSize(), 65536);
  EXPECT_TRUE((*w)->hot());
  EXPECT_EQ((*w)->OverrideAckTimeout(Duration()).Message(), "invalid duration");
  // A refused override must leave the earlier value in force.
  EXPECT_EQ((*w)->OverrideFlushTimeout(-Second).Message(), "invalid duration");
  EXPECT_EQ((*w)->flushTimeout(), Second * 30);
}

TEST(EntryWriter, FramesIdsAndValueGates) {
  // Value blocks are sent from version 8 on. For version 7 the entry still goes out, without its
  // values and with the flag clear.
  for (uint16_t version : {7, 8}) {
    Link l(version);
    ASSERT_TRUE(l.ew);
    auto e = MakeEntry("hello");
    ASSERT_FALSE(e->AddEnumeratedValueEx("n", int64_t{5}));
    ASSERT_FALSE(l.ew->WriteSync(e));
    ASSERT_FALSE(l.ew->WriteSync(MakeEntry("")));
    // The block size is passed for both versions but used only when the flag is set. The checks on
    // the second frame also prove the skip: a wrong size would shift its id and length.
    Frame f = ReadFrame(*l.peer, e->EVB.Size());
    EXPECT_EQ(f.word, 0xC7C95ACBu);
    EXPECT_EQ(f.len, 5u);
    EXPECT_EQ(f.data, "hello");
    EXPECT_EQ(f.id, 1u);
    EXPECT_EQ(f.evs, version >= 8) << version;
    Frame g = ReadFrame(*l.peer);
    EXPECT_EQ(g.id, 2u);
    EXPECT_EQ(g.len, 0u);
  }
}

TEST(EntryWriter, RefusedEntriesKeepTheirId) {
  Link l;
  // One real byte behind a span that claims 0x40000000 bytes, the first length that no longer fits
  // the frame's 30-bit length field.
  static const uint8_t one = 0;
  auto huge = std::make_shared<entry::Entry>();
  // Never read: the length alone is refused.
  huge->Data = entry::Bytes::Borrow(std::span<const uint8_t>(&one, std::size_t{0x3FFFFFFF} + 1));
  EXPECT_EQ(l.ew->WriteSync(huge), ErrOversizedEntry);
  const std::vector batch{MakeEntry("a"), MakeEntry("b"), huge, MakeEntry("c")};
  // The batch stops at the first refusal: "a" and "b" are written and counted, the huge entry is
  // refused and "c" is not tried.
  auto [n, err] = l.ew->WriteBatch(batch);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err, ErrOversizedEntry);
  ASSERT_FALSE(l.ew->WriteSync(MakeEntry("d")));
  // "a" and "b" took ids 1 and 2, and "d" gets 3: neither of the two refusals used up an id.
  for (uint64_t id = 1; id <= 3; id++) EXPECT_EQ(ReadFrame(*l.peer).id, id);
  EXPECT_EQ(l.ew->OpenSlots(nullptr), 4096 - 3);
}

TEST(EntryWriter, FullRingWaitsThenForcesThenFails) {
  Link l;
  // Fills all 4095 places before anyone reads. At 47 bytes a frame that is 192465 bytes, which the
  // write buffer and the socket buffers must take, or this loop would block.
  for (int i = 0; i < 4095; i++) ASSERT_FALSE(l.ew->Write(MakeEntry("x"))) << i;
  std::thread indexer([&] {
    for (int i = 0; i < 4095; i++) ReadFrame(*l.peer);
    // After a silent acknowledgement wait: FORCE ACK.
    EXPECT_EQ(l.peer->U32(Second * 20), 0x1ADF7350u);
  });
  // With no confirmation coming, the write waits, sends a FORCE ACK, waits again and gives up with
  // a timeout. The refused entry does not join the ring, so 4095 are ejected below.
  Error err = l.ew->Write(MakeEntry("one too many"));
  indexer.join();
  EXPECT_TRUE(platform::IsTimeout(err)) << err.Message();
  EXPECT_EQ(l.ew->ejectOutstandingEntries().size(), 4095u);
  EXPECT_EQ(l.ew->OpenSlots(nullptr), 4096);
}

TEST(EntryWriter, StillFullAfterUnknownConfirmationsSendsNothing) {
  Link l(VERSION, 2);  // a ring that holds one entry
  ASSERT_TRUE(l.ew);
  // Takes the only place in the ring.
  ASSERT_FALSE(l.ew->WriteSync(MakeEntry("first")));
  EXPECT_EQ(ReadFrame(*l.peer).id, 1u);
  // Confirmations of ids nobody sent, one after each FORCE ACK: the ring
  // stays full.
  l.peer->Write(RawPeer::Ack(0xF6E0307E, 77));
  std::atomic<bool> done{false};
  std::vector<uint32_t> words;
  std::thread indexer([&] {
    uint64_t unknown = 78;
    // All ones means that no word came within 100 ms. The loop then looks at done again, so the
    // thread ends soon after the flag is set.
    while (!done) {
      const uint32_t w = l.peer->U32(Millisecond * 100);
      if (w == ~uint32_t{0}) continue;
      words.push_back(w);
      // Each FORCE ACK gets a confirmation with a fresh unknown id, so the writer is never left in
      // silence. That is why the result is errBufferFull and not the timeout of the previous test.
      if (w == 0x1ADF7350u) l.peer->Write(RawPeer::Ack(0xF6E0307E, unknown++));
    }
  });
  EXPECT_EQ(l.ew->Write(MakeEntry("second")), errBufferFull);
  // Leaves the indexer two of its 100 ms reads to catch a frame sent late. Only that thread
  // touches words until the join, so the vector needs no lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  indexer.join();
  ASSERT_FALSE(words.empty());
  for (uint32_t w : words) EXPECT_EQ(w, 0x1ADF7350u);  // FORCE ACKs, no frame
  l.peer->Write(RawPeer::Ack(0xF6E0307E, 1));
  // Takes in the confirmation of id 1, which empties the ring and makes room for the second entry.
  ASSERT_FALSE(l.ew->Ack());
  ASSERT_FALSE(l.ew->WriteSync(MakeEntry("second")));
  Frame f = ReadFrame(*l.peer);
  EXPECT_EQ(f.id, 2u);  // the refused try took no id
  EXPECT_EQ(f.data, "second");
}

TEST(EntryWriter, ThrottleIsCappedAndEndsEarlyOnAByte) {
  Link l;
  ASSERT_FALSE(l.ew->WriteSync(MakeEntry("a")));
  ReadFrame(*l.peer);
  // A 10 s pause ended early by the confirmation behind it, which is still
  // read.
  std::thread indexer([&] {
    // The throttle value is in nanoseconds: 10 * 1000000000 is 10 s. The 50 ms gap makes the
    // confirmation arrive while the writer is already pausing.
    l.peer->Write(RawPeer::Ack(0xBDEACC1E, uint64_t{10} * 1000000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l.peer->Write(RawPeer::Ack(0xF6E0307E, 1));
  });
  ASSERT_FALSE(l.ew->Ack());
  indexer.join();
  EXPECT_EQ(l.ew->OpenSlots(nullptr), 4096);
  // A 10 s pause and then silence: the pause is the cap, then the PING's
  // answer wait runs out.
  l.peer->Write(RawPeer::Ack(0xBDEACC1E, uint64_t{10} * 1000000000));
  const auto start = platform::MonoClock::now();
  Error err = l.ew->Ping();
  EXPECT_TRUE(platform::IsTimeout(err)) << err.Message();
  // Pause and answer wait together stay under the 10 s that the indexer asked for, which holds
  // only if the pause was cut short.
  EXPECT_LT(platform::MonoClock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(l.peer->U32(), 0x88770001u);  // the PING
}

TEST(EntryWriter, TagNegotiationAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // what the indexer sends after the TAG
    std::string err;     // "" : success
    entry::EntryTag tag;
  };
  // The answer 0x10005 is wider than a tag and keeps its low 16 bits, giving 5. In "late", a
  // confirmation of an unknown id and a PONG come before the tag's own answer and must be passed
  // over.
  const Case cases[] = {
      {"syslog", RawPeer::Ack(0x18675301, 0x10005), "", 5},
      {"  spaced\t", RawPeer::Ack(0x18675301, 9), "", 9},
      {"refused", RawPeer::Word(0x18675302), "Failed to negotiate tag", 0},
      {"odd", RawPeer::Word(0x22334401),
       "Unexpected response to tag negotiation request: ingest.ackCommand{cmd:0x22334401, val:0x0}", 0},
      {"late", RawPeer::Ack(0xF6E0307E, 42) + RawPeer::Word(0x88770008) + RawPeer::Ack(0x18675301, 3), "", 3},
  };
  for (const auto& c : cases) {
    Link l;
    std::thread indexer([&] {
      EXPECT_EQ(l.peer->U32(), 0x1ADF7350u) << c.name;  // FORCE ACK first
      EXPECT_EQ(l.peer->U32(), 0x18675300u) << c.name;
      const uint32_t n = l.peer->U32();
      EXPECT_EQ(l.peer->Read(n), c.name);  // unchanged, white space included
      // The FORCE ACK gets no answer of its own: nothing was written on this link, so no
      // confirmation is owed.
      l.peer->Write(c.answer);
    });
    auto t = l.ew->NegotiateTag(c.name);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable std::thread terminates the process.
    indexer.join();
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
      EXPECT_EQ(*t, c.tag);
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
  // Bad names and old indexers: refused before anything is sent.
  Link l(1);
  // Version 1 would be refused too, so getting ErrForbiddenTag shows that the name is checked
  // before the version.
  EXPECT_EQ(l.ew->NegotiateTag("a.b").error(), ErrForbiddenTag);
  EXPECT_EQ(l.ew->NegotiateTag("ok").error().Message(), "Server version 1 does not meet minimum version 2");
  EXPECT_EQ(l.peer->Some(64, Millisecond * 100), "");
}

TEST(EntryWriter, OnlyPongsDuringATagNegotiationTimeOut) {
  Link l;
  std::atomic<bool> done{false};
  std::thread indexer([&] {
    // FORCE ACK, TAG, name length and the three bytes of "tag". The PONGs start only once the
    // whole request is in.
    l.peer->Read(4 + 4 + 4 + 3);
    while (!done) {
      l.peer->Write(RawPeer::Word(0x88770008));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // A PONG every 50 ms keeps the connection from falling silent, so the negotiation needs a limit
  // of its own to end.
  auto t = l.ew->NegotiateTag("tag");
  done = true;
  indexer.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), ErrTimeout);
}

// An indexer that keeps PONGing but never answers holds a wait for an
// answer only until the writer's context ends (the multiplexer closing);
// after that its silence would end the wait, but too late for a Close.
TEST(EntryWriter, AnAnswerThatNeverComesEndsWithTheWritersContext) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  testing::LoopbackPair pair = testing::MakeLoopbackPair();
  // Built by hand because Link has no way to pass a context.
  auto w = NewEntryWriterEx({.Conn = pair.client,
                             .OutstandingEntryCount = MAX_UNCONFIRMED_COUNT,
                             .BufferSize = WRITE_BUFFER_SIZE,
                             .Timeout = kQuick.ackTimeout,
                             .CTX = ctx,
                             .Timings = kQuick});
  ASSERT_TRUE(w) << w.error().Message();
  auto ew = *w;
  ew->setServerVersion(VERSION);
  RawPeer peer(pair.server);
  std::atomic<bool> done{false};
  std::thread indexer([&] {
    // PONGs for a while, as an indexer whose own reading has stopped does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The PONGs stop after 5 s at the latest, so if cancelling had no effect the writer would meet
    // silence and fail with another error, and the test would not hang.
    while (!done && std::chrono::steady_clock::now() < until) {
      peer.Write(RawPeer::Word(0x88770008));  // PONG
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread closer([&] {
    // Gives SendIngesterState time to reach its wait for the answer before the context ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  Error err = ew->SendIngesterState(IngesterState{});
  done = true;
  indexer.join();
  closer.join();
  EXPECT_EQ(err, platform::ErrCanceled) << err.Message();
}

TEST(EntryWriter, OldIndexersGetNothingAndCountAsAllowing) {
  Link l(1);
  EXPECT_FALSE(l.ew->IdentifyIngester("n", "v", "u"));
  EXPECT_FALSE(l.ew->SendIngesterAPIVersion());
  EXPECT_FALSE(l.ew->SendIngesterState(IngesterState{}));
  EXPECT_FALSE(l.ew->ConfigureStream({CompressSnappy}));
  auto ok = l.ew->IngestOK();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // One look at the wire covers all the calls above: each reported success without sending a byte.
  EXPECT_EQ(l.peer->Some(64, Millisecond * 100), "");
  Link v8(8);
  // A ditto block is refused with an error, unlike the calls above: its entries would otherwise be
  // taken for delivered.
  EXPECT_EQ(v8.ew->WriteDittoBlock(std::vector<entry::Entry>(1)).Message(),
            "server version 8 is too old to handle ditto (version 9 required)");
  EXPECT_EQ(v8.ew->ConfigureStream({static_cast<CompressionType>(5)}).Message(), "Unknown compression id 5");
}

TEST(EntryWriter, AnswerValues) {
  struct Case {
    const char* what;
    std::string answer;
    bool ok;
  };
  // INGEST_OK: any value but 0 allows.
  for (const Case& c : {Case{"7", RawPeer::Ack(0x33445501, 7), true}, Case{"0", RawPeer::Ack(0x33445501, 0), false}}) {
    Link l;
    // The answer is queued before the request exists, so no thread is needed. The PONG in front
    // must be skipped.
    l.peer->Write(RawPeer::Word(0x88770008) + c.answer);
    auto ok = l.ew->IngestOK();
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(*ok, c.ok) << c.what;
    EXPECT_EQ(l.peer->U32(), 0x33445500u);
  }
  // DITTO_BLOCK_CONFIRM: any value but 0 refuses.
  for (const Case& c : {Case{"2", RawPeer::Ack(0x55667788, 2), false}, Case{"0", RawPeer::Ack(0x55667788, 0), true}}) {
    Link l;
    std::vector<entry::Entry> block(2);
    block[0].Data = entry::Bytes(std::string_view("d1"));
    l.peer->Write(c.answer);
    Error err = l.ew->WriteDittoBlock(block);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.Message();
    if (err) {
      EXPECT_EQ(err.Message(), "Indexer returned error for ditto block");
    }
    EXPECT_EQ(l.peer->U32(), 0xDDCCBBAAu);
    // The block is its word, a 64-bit entry count and then ordinary NEW frames.
    EXPECT_EQ(l.peer->U64(), 2u);
    EXPECT_EQ(ReadFrame(*l.peer).id, 1u);  // ids, but no ring slots
    EXPECT_EQ(ReadFrame(*l.peer).id, 2u);
    EXPECT_EQ(l.ew->OpenSlots(nullptr), 4096);
  }
  Link l;
  EXPECT_FALSE(l.ew->WriteDittoBlock({}));  // nobody would answer an empty block
  EXPECT_EQ(l.peer->Some(64, Millisecond * 100), "");
}

TEST(EntryWriter, CloseForcesAcknowledgementAndClosesTheLink) {
  Link l;
  EXPECT_FALSE(l.ew->Close());
  EXPECT_FALSE(l.ew->hot());
  EXPECT_EQ(l.peer->U32(), 0x1ADF7350u);
  // An empty read could also be a timeout; ErrEOF below shows that the link was really closed.
  // Close succeeds without an answer because no entry is outstanding.
  EXPECT_EQ(l.peer->Read(1), "");
  EXPECT_EQ(l.peer->LastError(), platform::ErrEOF);
}

TEST(EntryWriter, ClampFlushTimeout) {
  Link l;
  struct Case {
    Duration d;
    Duration during;
  };
  for (const Case& c : {Case{Second, Second}, Case{Second * 60, Second * 30}, Case{Duration(), Second * 30}}) {
    // The clamp can only lower the timeout: 1 s replaces 30 s, 60 s leaves it at 30 s, and zero
    // means no clamp. The returned function puts the earlier value back.
    auto restore = l.ew->clampFlushTimeout(c.d);
    EXPECT_EQ(l.ew->flushTimeout(), c.during);
    restore();
    EXPECT_EQ(l.ew->flushTimeout(), Second * 30);
  }
}

TEST(AutoFlushSnappyWriter, EveryWriteLeavesAsCompleteFrames) {
  platform::io::VectorWriter out;
  platform::snappy::Writer zw(&out);
  // The test never flushes zw itself. The snappy writer buffers, so the bytes found in out are
  // there because the wrapper flushed.
  autoFlushSnappyWriter a(&zw);
  auto r = a.Write(platform::io::AsBytes("first"));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 5u);
  // Already on the stream under it, whole: it reads back without a flush.
  platform::io::SpanReader in(out.view());
  platform::snappy::Reader zr(&in);
  uint8_t b[5];
  EXPECT_FALSE(platform::io::ReadFull(zr, b).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "first");
  autoFlushSnappyWriter none(nullptr);
  r = none.Write(platform::io::AsBytes("x"));
  EXPECT_EQ(r.n, SIZE_MAX);  // the -1 of "no count"
  EXPECT_EQ(r.err.Message(), "bad writer");
}

TEST(EntryWriter, CompressedBytesThatCameWithTheEchoAreRead) {
  Link l;
  // The indexer's side of the compressed stream, gathered so that its start
  // goes out in the same segment as the echo.
  platform::io::VectorWriter zout;
  platform::snappy::Writer zw(&zout);
  // Returns only the bytes added by this call, while zw carries on one stream: the stream
  // identifier is in the first result alone, and the second continues from it.
  auto compressed = [&](const std::string& plain) {
    zout.bytes().clear();
    EXPECT_FALSE(zw.Write(platform::io::AsBytes(plain)).err);
    EXPECT_FALSE(zw.Flush());
    return std::string(zout.view());
  };
  std::thread indexer([&] {
    // The length is given because the literal contains zero bytes, which would otherwise end the
    // string after its first byte.
    EXPECT_EQ(l.peer->Read(5), std::string("\x01\x00\x00\x00\x10", 5));
    // The echo, then the stream identifier and a PONG, in one write.
    l.peer->Write(std::string("\x01\x00\x00\x00\x10", 5) + compressed(RawPeer::Word(0x88770008)));
    // The entry arrives compressed; its confirmation goes back the same way.
    platform::snappy::Reader zr(&l.peer->Conn());
    uint8_t head[46];
    EXPECT_FALSE(platform::io::ReadFull(zr, head).err);
    uint8_t data[5];
    EXPECT_FALSE(platform::io::ReadFull(zr, data).err);
    l.peer->Write(compressed(RawPeer::Ack(0xF6E0307E, 1)));
  });
  // The PONG may already sit in the writer's read buffer when it turns to compressed reading. If
  // those bytes were dropped, the decoder would miss the start of the stream and could not read
  // the later confirmation.
  ASSERT_FALSE(l.ew->ConfigureStream({CompressSnappy}));
  ASSERT_FALSE(l.ew->WriteSync(MakeEntry("hello")));
  Error err = l.ew->ForceAck();
  indexer.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(l.ew->OpenSlots(nullptr), 4096);  // confirmed
}

TEST(EntryWriter, AStreamConfigurationWithoutAnEchoEndsWithItsTimeOut) {
  Link l;
  Error err = l.ew->ConfigureStream({CompressSnappy});
  EXPECT_EQ(l.peer->Read(5), std::string("\x01\x00\x00\x00\x10", 5));
  EXPECT_TRUE(platform::IsTimeout(err)) << err.Message();
  // rfind with position 0 tests for a prefix; the rest of the message is the underlying error.
  EXPECT_EQ(err.Message().rfind("failed to read ACK on StreamConfiguration", 0), 0u) << err.Message();
}

TEST(EntryWriter, PrintsRecordsAsTheirMembers) {
  // Hex digits are lower case and without padding, zero included.
  EXPECT_EQ(goString({CONFIRM_API_VER_MAGIC, 0}), "ingest.ackCommand{cmd:0x22334401, val:0x0}");
  EXPECT_EQ(goString({THROTTLE_MAGIC, 255}), "ingest.ackCommand{cmd:0xbdeacc1e, val:0xff}");
}

}  // namespace
}  // namespace tarnisol::ingest
