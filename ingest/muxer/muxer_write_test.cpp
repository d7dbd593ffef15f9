// The write operations on a running multiplexer without destinations: no
// relay thread takes from the queues, so they fill and writers wait.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gcfg/gcfg.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/os/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/muxer_access.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Error;
using platform::Millisecond;
using inside = muxerTestAccess;
using EntryPtr = std::shared_ptr<entry::Entry>;

struct WithAttach {
  attach::AttachConfig Attach;
};
BOOST_DESCRIBE_STRUCT(WithAttach, (), (Attach))

muxerTimings Fast() {
  muxerTimings t;
  t.Cache.SizePoll = t.Cache.EndPoll = t.Cache.DrainPoll = Millisecond * 5;
  t.Cache.IdleReader = Millisecond * 20;
  return t;
}

// Tags a (0) and b (1); queues of `depth`; started as far as the write
// operations can tell (the link threads are another matter).
std::shared_ptr<IngestMuxer> Running(int64_t depth, int64_t maxEntrySize = 0, bool attached = false) {
  MuxerConfig c;
  c.Tags = {"a", "b"};
  c.CacheDepth = depth;
  c.MaxEntrySize = maxEntrySize;
  if (attached) {
    WithAttach w;
    EXPECT_FALSE(gcfg::ReadStringInto(&w, "[Attach]\nsite = north\n"));
    c.Attach = w.Attach;
  }
  auto m = newMuxer(c, Fast());
  EXPECT_TRUE(m) << m.error().Message();
  inside::state(**m) = muxStateRunning;
  return *m;
}

EntryPtr E(EntryTag tag, std::string data = "x") {
  auto e = std::make_shared<entry::Entry>();
  e->Tag = tag;
  e->Data = entry::Bytes(std::string_view(data));
  return e;
}

TEST(WriteEntry, Checks) {
  auto m = Running(8, 10);
  EXPECT_FALSE(m->WriteEntry(nullptr));
  EXPECT_EQ(inside::entryCount(*m).load(), 0u);
  EXPECT_FALSE(m->WriteEntry(E(0, std::string(10, 'd'))));  // exactly the limit
  EXPECT_EQ(m->WriteEntry(E(0, std::string(11, 'd'))), ErrOversizedEntry);
  EXPECT_EQ(ErrOversizedEntry.Message(), "Entry data exceeds maximum size");
  EXPECT_FALSE(m->WriteEntry(E(0xFFFF)));  // the ingester's own tag is in no map
  EXPECT_EQ(m->WriteEntry(E(2)), errInvalidTagValue);
  EXPECT_EQ(errInvalidTagValue.Message(), "Invalid tag value");
  EXPECT_EQ(m->Write(entry::Timestamp{5, 6}, 1, entry::Bytes(std::string_view("hello"))), Error());
  EXPECT_EQ(m->Write(entry::Timestamp{}, 9, entry::Bytes()), errInvalidTagValue);
  EXPECT_EQ(m->Write(entry::Timestamp{}, 0, entry::Bytes(std::string_view("12345678901"))), ErrOversizedEntry);
  EXPECT_EQ(inside::entryCount(*m).load(), 3u);
  EXPECT_EQ(inside::byteCount(*m).load(), (34u + 10) + (34 + 1) + (34 + 5));
  // What Write queued: a new entry with the timestamp, tag and data.
  EXPECT_TRUE(inside::eChanOut(*m).Receive());
  EXPECT_TRUE(inside::eChanOut(*m).Receive());
  auto w = inside::eChanOut(*m).Receive();
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->TS.Sec, 5);
  EXPECT_EQ((*w)->Tag, 1);
  EXPECT_EQ((*w)->Data.size(), 5u);
  EXPECT_TRUE((*w)->SRC.size() == 0);

  for (muxState s : {muxStateNew, muxStateClosed}) {
    inside::state(*m) = s;
    EXPECT_EQ(m->WriteEntry(E(0)), ErrNotRunning);
    EXPECT_EQ(m->WriteEntryTimeout(E(0), Millisecond), ErrNotRunning);
    EXPECT_EQ(m->WriteBatch({E(0)}), ErrNotRunning);
    EXPECT_EQ(m->Write(entry::Timestamp{}, 0, entry::Bytes()), ErrNotRunning);
  }
  EXPECT_EQ(ErrNotRunning.Message(), "Not running");
  EXPECT_EQ(inside::entryCount(*m).load(), 3u);
}

TEST(WriteEntry, WaitsOnAFullQueue) {
  auto m = Running(1);
  ASSERT_FALSE(m->WriteEntry(E(0)));  // the queue is full now
  EXPECT_EQ(m->WriteEntryTimeout(E(0), Millisecond * 10), ErrWriteTimeout);
  EXPECT_EQ(ErrWriteTimeout.Message(), "Timed out waiting to write entry");
  EXPECT_EQ(m->WriteEntryTimeout(E(0), platform::Duration()), ErrWriteTimeout);  // room at once, or not at all
  EXPECT_EQ(m->WriteEntryTimeout(E(0), -Millisecond), ErrWriteTimeout);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), Millisecond * 10);
  EXPECT_EQ(m->WriteEntryContext(ctx, E(0)), platform::ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(inside::entryCount(*m).load(), 1u);

  // A waiting writer gets the entry in once a place frees.
  std::thread taker([&] { (void)inside::eChanOut(*m).Receive(); });
  EXPECT_FALSE(m->WriteEntry(E(1)));
  taker.join();
  EXPECT_EQ(m->WriteEntryTimeout(E(1), platform::Duration()), ErrWriteTimeout);  // full again
  EXPECT_TRUE(inside::eChanOut(*m).Receive());
  EXPECT_FALSE(m->WriteEntryTimeout(E(1), platform::Duration()));
  EXPECT_EQ(inside::entryCount(*m).load(), 3u);
}

TEST(WriteEntry, CloseReleasesWaitingWriters) {
  auto m = Running(1);
  ASSERT_FALSE(m->WriteEntry(E(0)));
  ASSERT_FALSE(m->WriteBatch({E(0)}));
  std::atomic<int> done{0};
  Error entryErr, batchErr;
  std::thread w1([&] {
    entryErr = m->WriteEntry(E(0));
    done++;
  });
  std::thread w2([&] {
    batchErr = m->WriteBatch({E(1), E(1)});
    done++;
  });
  // What Close does for the writers: the state, then the barrier. (A writer
  // that had not reached its wait yet fails at the state check instead.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  inside::state(*m) = muxStateClosed;
  inside::writeBarrier(*m).Fire();
  w1.join();
  w2.join();
  EXPECT_EQ(entryErr, ErrNotRunning);
  EXPECT_EQ(batchErr, ErrNotRunning);
  EXPECT_EQ(inside::entryCount(*m).load(), 2u);

  // A send that meets a queue Close has closed.
  auto n = Running(4);
  inside::eChan(*n).Close();
  inside::bChan(*n).Close();
  EXPECT_EQ(n->WriteEntry(E(0)), ErrNotRunning);
  EXPECT_EQ(n->WriteEntryTimeout(E(0), platform::Duration()), ErrNotRunning);
  EXPECT_EQ(n->WriteBatch({E(0)}), ErrNotRunning);
  EXPECT_EQ(inside::entryCount(*n).load(), 0u);
}

// Writers on several threads at once: every entry and byte is counted.
TEST(WriteEntry, CountsWritersOnManyThreads) {
  constexpr int kThreads = 4, kEach = 500;
  auto m = Running(kThreads * kEach);
  std::vector<std::thread> ws;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; t++) {
    ws.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        if (m->WriteEntry(E(0, "xy"))) failed++;
      }
    });
  }
  for (auto& w : ws) w.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(inside::entryCount(*m).load(), uint64_t{kThreads * kEach});
  EXPECT_EQ(inside::byteCount(*m).load(), uint64_t{kThreads * kEach} * (34 + 2));
  EXPECT_EQ(inside::eChanOut(*m).Len(), std::size_t{kThreads * kEach});
}

TEST(WriteBatch, Checks) {
  auto m = Running(4, 0, true);
  ASSERT_TRUE(inside::attachActive(*m));
  EXPECT_FALSE(m->WriteBatch({}));
  auto a = E(0), b = E(7), c = E(1);
  EXPECT_EQ(m->WriteBatch({a, b, c}), errInvalidTagValue);
  EXPECT_EQ(a->EVCount(), 0);  // nothing attached, nothing queued
  EXPECT_EQ(inside::bChanOut(*m).Len(), 0u);
  EXPECT_EQ(m->WriteBatch({a, nullptr, c}), ErrInvalidEntry);
  EXPECT_EQ(ErrInvalidEntry.Message(), "Invalid entry value");
  EXPECT_FALSE(m->WriteBatch({a, c}));
  EXPECT_EQ(a->EVCount(), 1);
  EXPECT_EQ(inside::entryCount(*m).load(), 2u);
  EXPECT_EQ(inside::byteCount(*m).load(), a->Size() + c->Size());
  auto got = inside::bChanOut(*m).Receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], a);  // the very entries, by reference
  // Single entries get the values too.
  auto d = E(1);
  ASSERT_FALSE(m->WriteEntry(d));
  EXPECT_EQ(d->EVCount(), 1);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  for (int i = 0; i < 4; i++) ASSERT_FALSE(m->WriteBatch({E(0)}));
  EXPECT_EQ(m->WriteBatchContext(ctx, {E(0)}), platform::ErrCanceled);
}

TEST(DittoWriteContext, WaitsForARelayThread) {
  auto m = Running(4);
  std::vector<entry::Entry> block(3);
  block[1].Tag = 1;
  block[2].Tag = 0xFFFF;
  // No relay thread: the offer waits until the context ends.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), Millisecond * 50);
  EXPECT_EQ(m->DittoWriteContext(ctx, block), platform::ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(inside::entryCount(*m).load(), 0u);
  block[0].Tag = 9;
  EXPECT_EQ(m->DittoWriteContext(platform::Context::Background(), block), errInvalidTagValue);
  block[0].Tag = 0;
  // No state check for ditto blocks: a relay thread takes it and reports.
  inside::state(*m) = muxStateNew;
  const Error linkErr = platform::NewError("write failed");
  std::thread relay([&] {
    auto db = inside::dittoChan(*m).Receive();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->ents.data(), block.data());  // the caller's entries
    for (auto& e : db->ents) e.Tag = 42;
    db->cb(linkErr);
  });
  EXPECT_EQ(m->DittoWriteContext(platform::Context::Background(), block), linkErr);
  relay.join();
  EXPECT_EQ(block[2].Tag, 42);
  EXPECT_EQ(inside::entryCount(*m).load(), 3u);  // counted whatever the outcome
  EXPECT_EQ(inside::byteCount(*m).load(), 3u * 34);
  // The barrier releases an offer no relay took.
  for (auto& e : block) e.Tag = 0;
  inside::writeBarrier(*m).Fire();
  EXPECT_EQ(m->DittoWriteContext(platform::Context::Background(), block), ErrNotRunning);
}

TEST(WillBlock, Cases) {
  MuxerConfig c;
  c.Tags = {"a"};
  auto fresh = newMuxer(c, Fast());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->WillBlock());  // never started
  EXPECT_EQ((*fresh)->Hot(), std::make_pair(-1, ErrNotRunning));
  auto m = Running(4);
  EXPECT_TRUE(m->WillBlock());  // no hot link, no cache
  inside::connHot(*m) = 1;
  EXPECT_FALSE(m->WillBlock());
  EXPECT_EQ(m->Hot(), std::make_pair(1, Error()));

  testing::TempDir dir;
  c.CachePath = dir.path();
  c.CacheDepth = 1;
  for (int64_t limit : {0, 1}) {
    c.CacheSize = limit;
    auto cached = newMuxer(c, Fast());
    ASSERT_TRUE(cached) << cached.error().Message();
    auto& mc = **cached;
    inside::state(mc) = muxStateRunning;
    // No limit: spilling never blocks.
    EXPECT_EQ(mc.WillBlock(), false) << limit;
    if (limit == 0) continue;
    // Fill the entry cache's files to its limit of 1 MiB.
    for (int i = 0; i < 4; i++) ASSERT_FALSE(mc.WriteEntryTimeout(E(0, std::string(600000, 'y')), platform::Second * 20));
    for (int i = 0; i < 20000 && inside::cache(mc)->Size() < inside::cacheSize(mc); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(inside::cache(mc)->Size(), inside::cacheSize(mc));
    EXPECT_TRUE(mc.WillBlock());
  }
}

}  // namespace
}  // namespace tarnisol::ingest
