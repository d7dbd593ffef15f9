// The multiplexer at work: the emergency queue and recycling against stub
// links, logging and the log relay, and the connection and relay threads
// and lifecycle against test indexers on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ingest/entry/encodable.hpp"
#include "ingest/link/entry_reader.hpp"
#include "ingest/link/link_setup.hpp"
#include "ingest/log/logger.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/os/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/muxer_access.hpp"
#include "tests/support/muxer_timings.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_ingest_logger.hpp"
#include "tests/support/test_indexer.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::ingest {
namespace {

namespace p = platform;
using p::Millisecond;
using p::Second;
using inside = muxerTestAccess;
using EntryPtr = std::shared_ptr<entry::Entry>;
using EntryList = std::vector<EntryPtr>;
using RecordingLogger = testing::RecordingIngestLogger;
using testing::TempDir;

muxerTimings Quick() {
  muxerTimings t = testing::QuickMuxerTimings();
  t.ApprovalPoll = Second;  // long enough to look at the waiting link with ss
  return t;
}

std::shared_ptr<IngestMuxer> Make(MuxerConfig c, muxerTimings t = Quick()) {
  auto m = newMuxer(std::move(c), std::move(t));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

EntryPtr E(EntryTag tag, std::string data = "x") {
  auto e = std::make_shared<entry::Entry>();
  e->Tag = tag;
  e->Data = entry::Bytes(std::string_view(data));
  return e;
}

std::string Text(const entry::Entry& e) {
  return std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size());
}

std::vector<std::string> Messages(RecordingLogger& l) {
  std::vector<std::string> out;
  for (const auto& x : l.Lines()) out.push_back(x.msg);
  return out;
}

int Count(RecordingLogger& l, const std::string& msg) {
  int n = 0;
  for (const auto& x : l.Lines()) n += x.msg == msg;
  return n;
}

std::optional<RecordingLogger::Line> First(RecordingLogger& l, const std::string& msg) {
  for (const auto& x : l.Lines()) {
    if (x.msg == msg) return x;
  }
  return std::nullopt;
}

std::vector<std::string> Keys(const RecordingLogger::Line& l) {
  std::vector<std::string> k;
  for (const auto& pr : l.params) k.push_back(pr.Name);
  return k;
}

// ---- a stub link for the emergency queue and recycling ----

p::Error errBroken = p::NewError("link broken");

class StubLink final : public IngestConnection {
 public:
  std::pair<EntryTag, bool> GetTag(std::string_view) override { return {0, false}; }
  p::Result<EntryTag> NegotiateTag(std::string_view) override { return std::unexpected(errBroken); }
  p::Error Close() override {
    closed++;
    return {};
  }
  p::Error WriteEntry(const std::shared_ptr<entry::Entry>& e) override {
    std::lock_guard l(mu);
    // As the entry writer, an entry it cannot encode before the link's state.
    if (p::Error err = entry::CheckEncodable(e->EVB)) return err;
    if (failWrites) return errBroken;
    if (e->SRC.empty()) e->SRC = src;
    written.push_back(*e);
    outstanding.push_back(e);
    return {};
  }
  std::pair<int, p::Error> writeBatchEntry(std::span<const std::shared_ptr<entry::Entry>> ents) override {
    std::lock_guard l(mu);
    const std::size_t n = takeBatch < 0 ? ents.size() : std::min<std::size_t>(ents.size(), takeBatch);
    for (std::size_t i = 0; i < n; i++) {
      if (p::Error err = entry::CheckEncodable(ents[i]->EVB)) return {static_cast<int>(i), err};
      written.push_back(*ents[i]);
      outstanding.push_back(ents[i]);
    }
    if (n < ents.size()) return {static_cast<int>(n), errBroken};
    return {static_cast<int>(n), {}};
  }
  std::vector<std::shared_ptr<entry::Entry>> ejectOutstandingEntries() override {
    std::lock_guard l(mu);
    auto o = std::move(outstanding);
    outstanding.clear();
    return o;
  }
  p::Result<p::net::IP> Source() override { return src; }
  p::Error Sync() override { return {}; }
  p::Error syncTimeout(p::Duration, bool* expired) override {
    if (expired) *expired = false;
    return {};
  }
  p::Error closeTimeout(p::Duration) override { return Close(); }
  p::Error SendIngesterState(const IngesterState&) override { return {}; }

  // Entries written so far, read while a relay thread writes.
  std::size_t Count() {
    std::lock_guard l(mu);
    return written.size();
  }

  std::mutex mu;
  p::net::IP src = p::net::ParseIP("10.1.2.3");
  bool failWrites = false;
  int takeBatch = -1;  // entries of a batch taken before the write fails; -1: all
  std::vector<entry::Entry> written;
  EntryList outstanding;
  int closed = 0;
};

// A translator with link numbers `remote` for local 0, 1, ...
std::shared_ptr<tagTrans> Trans(std::vector<EntryTag> remote) {
  auto tt = std::make_shared<tagTrans>();
  for (std::size_t i = 0; i < remote.size(); i++) EXPECT_FALSE(tt->registerTag(static_cast<EntryTag>(i), remote[i]));
  return tt;
}

TEST(EmergencyQueue, TurningTagsBack) {
  // Local 0 and 2 both map to link number 5: the first position wins.
  auto tt = Trans({5, 7, 5});
  struct Case {
    EntryTag remote, local;
  } cases[] = {{5, 0}, {7, 1}, {9, 0}, {0, 0}, {entry::TarnisolTagId, entry::TarnisolTagId}};
  for (const auto& c : cases) EXPECT_EQ(tt->toLocal(c.remote), c.local) << c.remote;
}

TEST(EmergencyQueue, PushPopAndTheBound) {
  emergencyQueue q;
  q.push(nullptr, {});
  EXPECT_EQ(q.len(), 0u);
  auto [e0, b0, ok0] = q.pop();
  EXPECT_FALSE(ok0);

  q.maxEntries = 3;
  auto a = E(0, "a"), b = E(0, "b"), c = E(0, "c"), d = E(0, "d");
  EXPECT_TRUE(q.push(a, {}).over.empty());
  EXPECT_TRUE(q.push(nullptr, {b, c}).over.empty());
  // The fourth entry pushes the oldest element out and opens an episode.
  auto r1 = q.push(d, {});
  ASSERT_EQ(r1.over.size(), 1u);
  EXPECT_EQ(r1.over[0].e, a);
  EXPECT_TRUE(r1.episode);
  auto r2 = q.push(E(0, "e"), {});
  ASSERT_EQ(r2.over.size(), 1u);
  EXPECT_EQ(r2.over[0].ents, (EntryList{b, c}));
  EXPECT_FALSE(r2.episode);  // the same episode
  (void)q.pop();
  EXPECT_TRUE(q.push(E(0, "f"), {}).over.empty());  // within the bound: the episode ends
  EXPECT_TRUE(q.push(E(0, "g"), {}).over.empty());
  EXPECT_TRUE(q.push(E(0, "h"), {}).episode);  // a new one

  // The byte bound; the newest element always stays.
  emergencyQueue s;
  s.maxBytes = 2 * E(0, "0123456789")->Size();
  EXPECT_TRUE(s.push(E(0, "0123456789"), {}).over.empty());
  EXPECT_TRUE(s.push(E(0, "0123456789"), {}).over.empty());
  EXPECT_EQ(s.push(E(0, "0123456789"), {}).over.size(), 1u);
  EXPECT_EQ(s.push(E(0, std::string(100, 'x')), {}).over.size(), 2u);
  EXPECT_EQ(s.len(), 1u);
}

TEST(EmergencyQueue, ClearOntoALink) {
  MuxerConfig c;
  c.Tags = {"a", "b"};
  auto m = Make(c);
  auto link = std::make_shared<StubLink>();
  auto tt = Trans({7, 9});

  // Entries and batches go out in queue order with link numbers; empty
  // sources get the link's, set ones stay.
  auto single = E(1, "single");
  auto b1 = E(0, "b1"), b2 = E(1, "b2");
  b2->SRC = p::net::ParseIP("192.0.2.1");
  inside::eq(*m).push(single, {});
  inside::eq(*m).push(nullptr, {b1, b2});
  EXPECT_TRUE(inside::eq(*m).clear(*m, link, tt));
  ASSERT_EQ(link->written.size(), 3u);
  EXPECT_EQ(Text(link->written[0]), "single");
  EXPECT_EQ(link->written[0].Tag, 9);
  EXPECT_EQ(link->written[1].Tag, 7);
  EXPECT_EQ(link->written[1].SRC.String(), "10.1.2.3");
  EXPECT_EQ(link->written[2].SRC.String(), "192.0.2.1");
  EXPECT_EQ(inside::eq(*m).len(), 0u);

  // A tag the link cannot translate stops the flush; the element goes to
  // the back, unchanged, and nothing of it is written.
  link->written.clear();
  auto unknown = E(5, "unknown"), after = E(0, "after");
  inside::eq(*m).push(unknown, {});
  inside::eq(*m).push(nullptr, {after});
  EXPECT_FALSE(inside::eq(*m).clear(*m, link, tt));
  EXPECT_TRUE(link->written.empty());
  {
    auto [e1, l1, ok1] = inside::eq(*m).pop();
    EXPECT_EQ(l1, EntryList{after});
    EXPECT_EQ(after->Tag, 0);
    auto [e2, l2, ok2] = inside::eq(*m).pop();
    EXPECT_EQ(e2, unknown);
    EXPECT_EQ(unknown->Tag, 5);
  }

  // A failed single write: the entry back with its local tag.
  link->failWrites = true;
  auto w = E(1, "w");
  inside::eq(*m).push(w, {});
  EXPECT_FALSE(inside::eq(*m).clear(*m, link, tt));
  auto [e3, l3, ok3] = inside::eq(*m).pop();
  EXPECT_EQ(e3, w);
  EXPECT_EQ(w->Tag, 1);
}

// An entry whose value block no encoder takes (added unchecked).
EntryPtr Unsendable(EntryTag tag, std::string data) {
  auto e = E(tag, std::move(data));
  e->EVB.Add(entry::EnumeratedValue{"", entry::StringEnumData("nameless")});
  return e;
}

TEST(EmergencyQueue, AnEntryNoLinkCanSendIsDroppedNotParkedAgain) {
  MuxerConfig c;
  c.Tags = {"a", "b"};
  auto lg = std::make_shared<RecordingLogger>();
  c.Logger = lg;
  auto m = Make(c);
  auto link = std::make_shared<StubLink>();
  auto tt = Trans({7, 9});
  inside::eq(*m).push(Unsendable(1, "bad single"), {});
  inside::eq(*m).push(nullptr, {E(0, "b0"), Unsendable(0, "bad in batch"), E(1, "b1")});
  inside::eq(*m).push(E(0, "last"), {});
  EXPECT_TRUE(inside::eq(*m).clear(*m, link, tt));
  std::vector<std::string> written;
  for (const auto& e : link->written) written.push_back(Text(e));
  EXPECT_EQ(written, (std::vector<std::string>{"b0", "b1", "last"}));
  EXPECT_EQ(inside::eq(*m).len(), 0u);
  // Each named by its local tag, with the encoder's reason.
  std::vector<std::string> tags;
  for (const auto& l : lg->Lines()) {
    if (l.msg != "Entry cannot be encoded, dropping it") continue;
    EXPECT_EQ(l.level, "ERROR");
    EXPECT_EQ(Keys(l), (std::vector<std::string>{"tag", "tagvalue", "timestamp", "size", "ingester", "ingesteruuid",
                                                 "error"}));
    EXPECT_EQ(l.params[6].Value, entry::ErrInvalid.Message());
    tags.push_back(l.params[0].Value);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"b", "a"}));
}

TEST(EmergencyQueue, ALinkThatBreaksInsideABatch) {
  MuxerConfig c;
  c.Tags = {"a", "b"};
  auto m = Make(c);
  auto link = std::make_shared<StubLink>();
  link->takeBatch = 40;
  auto tt = Trans({7, 9});
  EntryList batch;
  for (int i = 0; i < 100; i++) batch.push_back(E(static_cast<EntryTag>(i % 2), std::to_string(i)));
  inside::eq(*m).push(nullptr, batch);
  EXPECT_FALSE(inside::eq(*m).clear(*m, link, tt));
  EXPECT_EQ(link->written.size(), 40u);

  // 60 back on the queue with local tags.
  auto [e, rest, ok] = inside::eq(*m).pop();
  ASSERT_TRUE(ok);
  ASSERT_EQ(rest.size(), 60u);
  for (std::size_t i = 0; i < rest.size(); i++) {
    EXPECT_EQ(rest[i], batch[40 + i]);
    EXPECT_EQ(rest[i]->Tag, (40 + i) % 2);
  }
  EXPECT_EQ(inside::eq(*m).len(), 0u);

  // The 40 the link took come back when it is torn down, as one batch on
  // the batch queue, with local tags; no entry is queued twice.
  inside::recycleConnection(*m, link, tt);
  auto back = inside::bChan(*m).TryReceive();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 40u);
  std::set<EntryPtr> seen(rest.begin(), rest.end());
  for (std::size_t i = 0; i < 40; i++) {
    EXPECT_EQ((*back)[i], batch[i]);
    EXPECT_EQ((*back)[i]->Tag, i % 2);
    EXPECT_TRUE(seen.insert((*back)[i]).second);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(inside::bChan(*m).TryReceive());
}

TEST(Relay, ALinkThatFailsInsideABurstOfEntries) {
  MuxerConfig c;
  c.Tags = {"a", "b"};
  c.CacheDepth = 64;
  auto m = Make(c);
  inside::state(*m) = muxStateRunning;
  // Queued before the relay starts, so that it takes them together.
  EntryList sent;
  for (int i = 0; i < 10; i++) {
    sent.push_back(E(static_cast<EntryTag>(i % 2), std::to_string(i)));
    ASSERT_FALSE(m->WriteEntry(sent.back()));
  }
  auto first = std::make_shared<StubLink>();
  first->takeBatch = 3;
  auto second = std::make_shared<StubLink>();
  p::Chan<connSet> cc(1);
  p::Chan<bool> rc(1);
  ASSERT_FALSE(cc.TrySend(connSet{first, Trans({7, 9}), "first", first->src}));
  std::thread relay([&] { inside::writeRelayRoutine(*m, cc, rc); });
  // The relay asks for another link; the second one comes.
  auto req = rc.ReceiveFor(Second * 10);
  ASSERT_TRUE(req);
  EXPECT_FALSE(*req);
  ASSERT_FALSE(cc.Send(connSet{second, Trans({4, 5}), "second", second->src}));
  ASSERT_TRUE(testing::WaitFor([&] { return second->Count() >= 10; }));
  inside::cf(*m)();
  relay.join();

  // The first link took 3 (in the queue's order, its numbers); the 7 it
  // did not take went out first on the second link, before the 3 it had
  // not confirmed, which came back when it was replaced; all with the
  // second link's numbers.
  ASSERT_EQ(first->written.size(), 3u);
  std::vector<std::string> order;
  for (const auto& e : second->written) {
    order.push_back(Text(e));
    EXPECT_EQ(e.Tag, std::stoi(Text(e)) % 2 ? 5 : 4) << Text(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "5", "6", "7", "8", "9", "0", "1", "2"}));
  EXPECT_EQ(inside::eq(*m).len(), 0u);
}

TEST(Recycling, WhereEntriesGo) {
  struct Case {
    const char* name;
    int dests, hot;
    bool fill;          // the entry queue full
    bool parkedSingle;  // recycleEntry parks
  } cases[] = {
      {"one destination", 1, 1, false, true},
      {"no hot link", 2, 0, false, true},
      {"two hot links", 2, 2, false, false},
      {"two hot links, full queue", 2, 2, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MuxerConfig c;
    c.Tags = {"a"};
    c.CacheDepth = 1;
    for (int i = 0; i < tc.dests; i++) c.Destinations.push_back({"tcp://127.0.0.1:1", "", "s"});
    auto m = Make(c);
    inside::connHot(*m) = tc.hot;
    if (tc.fill) {
      ASSERT_FALSE(inside::eChan(*m).TrySend(E(0)));
    }
    auto e = E(0, "e");
    inside::recycleEntry(*m, e);
    EXPECT_EQ(inside::eq(*m).len(), tc.parkedSingle ? 1u : 0u);
    // A batch is always offered first.
    inside::recycleEntryBatch(*m, {E(0), E(0)});
    EXPECT_EQ(inside::bChan(*m).Len(), 1u);
    inside::recycleEntryBatch(*m, {E(0)});  // the queue of one is full now: parked
    EXPECT_EQ(inside::eq(*m).len(), (tc.parkedSingle ? 1u : 0u) + 1u);
    inside::recycleEntryBatch(*m, {});
    EXPECT_EQ(inside::eq(*m).len(), (tc.parkedSingle ? 1u : 0u) + 1u);
  }
}

TEST(Recycling, AnOverflowingQueueDropsTheOldestWithoutACache) {
  auto lg = std::make_shared<RecordingLogger>();
  MuxerConfig c;
  c.Tags = {"a"};
  c.Logger = lg;
  c.EmergencyMaxEntries = 2;
  auto m = Make(c);
  for (int i = 0; i < 5; i++) inside::park(*m, E(0, std::to_string(i)), {});
  EXPECT_EQ(inside::eq(*m).len(), 2u);
  auto [a, la, oka] = inside::eq(*m).pop();
  EXPECT_EQ(Text(*a), "3");
  EXPECT_EQ(Count(*lg, "Emergency list overflow"), 1);
  EXPECT_EQ(Count(*lg, "dropped the oldest entries of the emergency list"), 3);
}

// ---- logging ----

// Keeps every line a structured logger writes.
class Lines final : public log::WriteCloser {
 public:
  p::io::IOResult Write(std::span<const uint8_t> b) override {
    std::lock_guard l(mu);
    lines.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), {}};
  }
  p::Error Close() override { return {}; }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Logging, PassThroughsRecordTheCallersLocation) {
  auto w = std::make_shared<Lines>();
  auto lg = log::New(w);
  MuxerConfig c;
  c.Tags = {"a"};
  c.Logger = lg;
  auto m = Make(c);
  const int line = __LINE__ + 1;
  EXPECT_FALSE(m->Info("hello", {log::KV("k", 1)}));
  const int fline = __LINE__ + 1;
  EXPECT_FALSE(m->Warnf("n=%d", 7));
  auto got = w->Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("muxer_run_test.cpp:" + std::to_string(line)), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("hello"), std::string::npos);
  EXPECT_NE(got[1].find("muxer_run_test.cpp:" + std::to_string(fline)), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("n=7"), std::string::npos);

  // Without a logger nothing happens and nothing fails.
  inside::lgr(*m) = nullptr;
  EXPECT_FALSE(m->Error("x"));
  EXPECT_FALSE(m->Errorf("x %d", 1));

  auto none = NoLogger();
  EXPECT_EQ(none->Hostname(), "");
  EXPECT_EQ(none->Appname(), "");
  EXPECT_FALSE(none->Error("x"));
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Logging, WriteLogRingAndQueue) {
  MuxerConfig c;
  c.Tags = {"a"};
  c.CacheDepth = 8;
  c.MaxEntrySize = 64;
  c.LogSourceOverride = p::net::ParseIP("192.0.2.9");
  auto m = Make(c);
  inside::state(*m) = muxStateRunning;
  const p::Time ts = p::Time::Unix(1700000000, 5);

  // No hot link: the ring keeps the last 4096 of 5000, nothing is queued.
  for (int i = 0; i < 5000; i++) EXPECT_FALSE(m->WriteLog(ts, Bytes("line " + std::to_string(i))));
  EXPECT_EQ(inside::eChan(*m).Len(), 0u);
  EXPECT_EQ(inside::logbuff(*m).Count(), 4096u);
  auto ring = inside::logbuff(*m).Drain();
  EXPECT_EQ(Text(ring.front()), "line 904");
  EXPECT_EQ(Text(ring.back()), "line 4999");

  // A hot link: the buffered lines first, oldest first, then the call's
  // own, trimmed of ASCII and Unicode white space, tag 0xFFFF, the
  // override as source, the time converted.
  m->WriteLog(ts, Bytes("one"));
  m->WriteLog(ts, Bytes("two"));
  inside::connHot(*m) = 1;
  m->WriteLog(ts, Bytes("  three \xE2\x80\x83\xC2\xA0\n"));
  std::vector<std::string> got;
  while (auto e = inside::eChan(*m).TryReceive()) {
    got.push_back(Text(**e));
    EXPECT_EQ((*e)->Tag, entry::TarnisolTagId);
    EXPECT_EQ((*e)->SRC.String(), "192.0.2.9");
    EXPECT_EQ((*e)->TS, entry::FromStandard(ts));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

  // A full queue: after the time limit the line and everything after it
  // are back in the ring, in order.
  for (int i = 0; i < 8; i++) ASSERT_FALSE(inside::eChan(*m).TrySend(E(0)));
  inside::connHot(*m) = 0;
  m->WriteLog(ts, Bytes("p1"));
  m->WriteLog(ts, Bytes("p2"));
  inside::connHot(*m) = 1;
  m->WriteLog(ts, Bytes("p3"));
  auto texts = [](const std::vector<entry::Entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(Text(e));
    return out;
  };
  EXPECT_EQ(texts(inside::logbuff(*m).Drain()), (std::vector<std::string>{"p1", "p2", "p3"}));

  // A line too large for any queue is dropped rather than kept in front of
  // the others for ever.
  while (inside::eChan(*m).TryReceive()) {
  }
  inside::connHot(*m) = 0;
  m->WriteLog(ts, Bytes(std::string(100, 'L')));
  inside::connHot(*m) = 1;
  m->WriteLog(ts, Bytes("q1"));
  EXPECT_EQ(inside::logbuff(*m).Count(), 0u);
  auto q = inside::eChan(*m).TryReceive();
  ASSERT_TRUE(q);
  EXPECT_EQ(Text(**q), "q1");
}

TEST(Logging, TheRelayDoesNotOutliveTheMultiplexer) {
  auto lg = log::New(std::make_shared<Lines>());
  MuxerConfig c;
  c.Tags = {"a"};
  auto m = Make(c);
  ASSERT_FALSE(lg->AddRelay(m->LogRelay()));
  EXPECT_FALSE(lg->Info("kept"));
  EXPECT_EQ(inside::logbuff(*m).Count(), 1u);
  m.reset();
  EXPECT_FALSE(lg->Info("after"));  // no multiplexer to call into
}

// ---- lifecycle without links ----

TEST(Lifecycle, StatesAndTheirAnswers) {
  MuxerConfig c;
  c.Tags = {"a"};
  auto m = Make(c);
  EXPECT_EQ(m->Hot(), std::make_pair(-1, ErrNotRunning));
  EXPECT_EQ(m->Dead(), std::make_pair(-1, ErrNotRunning));
  EXPECT_EQ(m->Size(), std::make_pair(-1, ErrNotRunning));
  EXPECT_EQ(m->WaitForHot(Millisecond * 10), ErrNotRunning);
  EXPECT_EQ(m->Sync(Millisecond * 10), ErrAllConnsDown);  // no hot link, no cache
  ASSERT_FALSE(m->Start());
  EXPECT_EQ(m->Start(), ErrNotReady);
  EXPECT_EQ(m->Size(), std::make_pair(0, p::Error()));
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->Start(), ErrNotReady);
  EXPECT_EQ(m->Hot(), std::make_pair(-1, ErrNotRunning));
  EXPECT_EQ(m->WriteEntry(E(0)), ErrNotRunning);
  EXPECT_EQ(m->WaitForHot(Millisecond * 10), ErrNotRunning);
  EXPECT_TRUE(m->SourceIP().error() == p::NewError("x") || !m->SourceIP());
  EXPECT_EQ(m->SourceIP().error().Message(), "No active connections");
}

TEST(Lifecycle, SyncSeesTheEmergencyQueue) {
  MuxerConfig c;
  c.Tags = {"a"};
  auto m = Make(c);
  // As a running multiplexer with a hot link sees it (no link slots).
  inside::state(*m) = muxStateRunning;
  inside::connHot(*m) = 1;
  inside::eq(*m).push(E(0), {});
  EXPECT_EQ(m->Sync(Millisecond * 50), ErrTimeout);
  (void)inside::eq(*m).pop();
  EXPECT_FALSE(m->Sync(Millisecond * 50));
  inside::state(*m) = muxStateNew;
  inside::connHot(*m) = 0;
}

TEST(Lifecycle, CloseHandsEverythingToTheDiskCache) {
  TempDir dir;
  struct Case {
    const char* name;
    bool parked;  // an entry on the emergency queue
  } cases[] = {{"nothing left", false}, {"a parked entry and batch", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MuxerConfig c;
    c.Tags = {"a"};
    c.CachePath = dir.path();
    c.Destinations = {{"tcp://127.0.0.1:1", "", "s"}};
    auto m = Make(c);
    ASSERT_FALSE(m->Start());
    if (tc.parked) {
      inside::eq(*m).push(E(0, "parked"), {});
      inside::eq(*m).push(nullptr, {E(0, "b0"), E(0, "b1")});
    }
    EXPECT_FALSE(m->Close());
    struct stat st;
    EXPECT_EQ(::stat((dir / "tagcache").c_str(), &st) == 0, tc.parked);
    m.reset();
    if (!tc.parked) continue;
    // The next multiplexer on the directory has them.
    c.Destinations.clear();
    auto n = Make(c);
    std::set<std::string> got;
    auto e = inside::eChanOut(*n).ReceiveFor(Second * 5);
    ASSERT_TRUE(e && *e);
    got.insert(Text(**e));
    auto b = inside::bChanOut(*n).ReceiveFor(Second * 5);
    ASSERT_TRUE(b);
    for (const auto& x : *b) got.insert(Text(*x));
    EXPECT_EQ(got, (std::set<std::string>{"parked", "b0", "b1"}));
  }
}

TEST(Lifecycle, CloseFinishesAtAFullDiskCache) {
  TempDir dir;
  MuxerConfig c;
  c.Tags = {"a"};
  c.CachePath = dir.path();
  c.CacheSize = 1;  // MiB
  c.CacheDepth = 1;
  c.CacheMode = "always";
  auto m = Make(c);
  ASSERT_FALSE(m->Start());
  // Writers until the cache holds its limit and the next writer waits.
  std::atomic<int> accepted{0};
  std::thread writer([&] {
    for (int i = 0; i < 12; i++) {
      if (m->WriteEntry(E(0, std::string(256 << 10, 'a' + i)))) return;
      accepted++;
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return inside::cache(*m)->Size() >= (1 << 20); }));
  inside::eq(*m).push(E(0, "parked"), {});
  auto closed = std::async(std::launch::async, [&] { return m->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Close is stuck";
  writer.join();
  m.reset();
  auto n = Make(c);
  int got = 0;
  bool parked = false;
  while (auto e = inside::eChanOut(*n).ReceiveFor(Millisecond * 500)) {
    if (!*e) break;
    got++;
    parked = parked || Text(**e) == "parked";
  }
  EXPECT_TRUE(parked);
  EXPECT_EQ(got, accepted.load() + 1);
}

// ---- against test indexers ----

struct Running {
  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::shared_ptr<IngestMuxer> m;

  explicit Running(std::vector<std::string> dests, std::function<void(MuxerConfig&)> more = {},
                   muxerTimings t = Quick()) {
    MuxerConfig c;
    c.Tags = {"a", "b"};
    c.Logger = lg;
    c.IngesterName = "tester";
    c.IngesterUUID = "7e6f7a9c-5b1d-4a2b-9c3d-0123456789ab";
    for (auto& d : dests) c.Destinations.push_back({d, "", "secret"});
    if (more) more(c);
    m = Make(c, std::move(t));
    EXPECT_FALSE(m->Start());
  }
  ~Running() {
    if (m) m->Close();
  }
  int Hot() { return m->Hot().first; }
};

// A port with nothing listening on it.
std::string RefusingDestination() {
  testing::TestIndexer idx(testing::QuickIndexer());
  return idx.Destination();  // closed when idx goes
}

TEST(Running, EntriesBatchesAndDittoBlocksReachTheIndexer) {
  testing::TestIndexer idx(testing::QuickIndexer());
  Running r({idx.Destination()});
  ASSERT_FALSE(r.m->WaitForHot(Second * 5));
  EXPECT_EQ(r.m->Hot(), std::make_pair(1, p::Error()));
  EXPECT_EQ(r.m->Dead(), std::make_pair(0, p::Error()));

  for (int i = 0; i < 10; i++) {
    auto e = E(static_cast<EntryTag>(i % 2), "e" + std::to_string(i));
    if (i == 3) e->SRC = p::net::ParseIP("192.0.2.3");
    ASSERT_FALSE(r.m->WriteEntry(e));
  }
  ASSERT_FALSE(r.m->WriteBatch({E(0, "b0"), E(1, "b1")}));
  std::vector<entry::Entry> block(3);
  for (int i = 0; i < 3; i++) {
    block[i].Tag = 1;
    block[i].Data = entry::Bytes(std::string_view("d" + std::to_string(i)));
  }
  ASSERT_FALSE(r.m->DittoWriteContext(p::Context::Background(), block));
  // A tag added now reaches the link with its first entry.
  auto [late, lerr] = r.m->NegotiateTag("late");
  ASSERT_FALSE(lerr);
  ASSERT_FALSE(r.m->WriteEntry(E(late, "late")));
  ASSERT_FALSE(r.m->Sync(Second * 5));

  ASSERT_TRUE(idx.WaitEntries(11, Second * 5));
  // The indexer may confirm the last entry before it has filed it.
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& e : idx.Entries()) {
      if (Text(*e) == "late") return true;
    }
    return false;
  }));
  auto dittos = idx.DittoBlocks();
  ASSERT_EQ(dittos.size(), 1u);
  ASSERT_EQ(dittos[0].size(), 3u);
  EXPECT_EQ(dittos[0][2]->SRC.String(), "127.0.0.1");
  auto tags = idx.Tags()->Tags();
  std::map<EntryTag, std::string> byNum;
  for (const auto& [n, t] : tags) byNum[t] = n;
  std::map<std::string, std::string> nameOf;  // data -> tag name
  for (const auto& e : idx.Entries()) {
    nameOf[Text(*e)] = byNum[e->Tag];
    EXPECT_EQ(e->SRC.String(), Text(*e) == "e3" ? "192.0.2.3" : "127.0.0.1") << Text(*e);
  }
  EXPECT_EQ(nameOf["e0"], "a");
  EXPECT_EQ(nameOf["e1"], "b");
  EXPECT_EQ(nameOf["b1"], "b");
  EXPECT_EQ(byNum[dittos[0][2]->Tag], "b");
  EXPECT_EQ(nameOf["late"], "late");
  EXPECT_EQ(Count(*r.lg, "connected"), 1);
  auto ok = First(*r.lg, "successfully connected with ingest OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Keys(*ok), (std::vector<std::string>{"indexer", "ingester", "version", "ingesteruuid"}));

  EXPECT_FALSE(r.m->Close());
  auto log = Messages(*r.lg);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Ingester exiting"), 1);
  EXPECT_EQ(inside::errDest(*r.m).size(), 1u);
}

TEST(Running, WaitForHotAfterTheOnlyLinkWentDown) {
  auto idx = std::make_unique<testing::TestIndexer>(testing::QuickIndexer());
  Running r({idx->Destination()});
  // Hot without anyone waiting: the flag stays on upChan.
  ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 1; }));
  idx.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 0; }));
  EXPECT_EQ(r.m->WaitForHot(Millisecond * 100), ErrConnectionTimeout);
  EXPECT_EQ(Count(*r.lg, "Ingester gone hot"), 0);

  // A wait that is still going when Close runs.
  auto waiting = std::async(std::launch::async, [&] { return r.m->WaitForHot(p::Duration()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.m->Close();
  EXPECT_EQ(waiting.get(), ErrNotRunning);
  EXPECT_EQ(Count(*r.lg, "Ingester gone hot"), 0);
  // The reconnect attempts and their lines, in order.
  auto log = Messages(*r.lg);
  auto at = [&](const std::string& s, std::size_t from) {
    return std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), s) - log.begin();
  };
  const auto rc1 = at("reconnecting", 0);
  const auto rc2 = at("reconnecting", rc1 + 1);
  ASSERT_LT(static_cast<std::size_t>(rc2), log.size());
  EXPECT_LT(at("connection error", rc2), static_cast<std::ptrdiff_t>(log.size()));
}

TEST(Running, FatalAndRetriedSetUpErrors) {
  // udp: fatal, recorded, the other destination keeps running.
  testing::TestIndexer idx(testing::QuickIndexer());
  {
    Running r({"udp://127.0.0.1:9", idx.Destination()});
    ASSERT_FALSE(r.m->WaitForHot(Second * 5));
    ASSERT_TRUE(testing::WaitFor([&] {
      std::shared_lock l(inside::mtx(*r.m));
      return inside::errDest(*r.m).size() == 1;
    }));
    EXPECT_EQ(inside::errDest(*r.m)[0].Address, "udp://127.0.0.1:9");
    EXPECT_EQ(inside::errDest(*r.m)[0].Error, ErrInvalidConnectionType);
    auto f = First(*r.lg, "fatal connection error");
    ASSERT_TRUE(f);
    EXPECT_EQ(Keys(*f), (std::vector<std::string>{"indexer", "ingester", "version", "ingesteruuid", "error"}));
    EXPECT_EQ(f->params[4].Value, "Invalid connection type");
  }
  // Only udp: every thread gave up.
  {
    Running r({"udp://127.0.0.1:9"});
    p::Error err = r.m->WaitForHot(p::Duration());
    EXPECT_EQ(err.Message(), "All connections failed Invalid connection type");
  }
  // An indexer below the minimum version: refused, retried after the back-off.
  {
    testing::TestIndexer old(testing::QuickIndexer({.version = 8}));
    Running r({old.Destination()}, [](MuxerConfig& c) { c.MinVersion = 9; });
    const std::string msg = "indexer server version is less than specified minimum API level, refusing to connect";
    ASSERT_TRUE(testing::WaitFor([&] { return Count(*r.lg, msg) >= 2; }));
    auto f = First(*r.lg, msg);
    EXPECT_EQ(Keys(*f),
              (std::vector<std::string>{"indexer", "ingester", "version", "ingesteruuid", "server-version", "min-version"}));
    EXPECT_EQ(f->params[4].Value, "8");
    EXPECT_EQ(f->params[5].Value, "9");
    EXPECT_EQ(r.Hot(), 0);
  }
}

// The established TCP connections from the ingester to the port: "local
// address:port" each, as ss reports them.
std::vector<std::string> Established(const std::string& hostPort) {
  const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  const std::string cmd = "ss -Htn state established '( dport = :" + port + " )' 2>/dev/null";
  std::vector<std::string> out;
  std::istringstream in(testing::Run(cmd).out);
  for (std::string line; std::getline(in, line);) {
    // Recv-Q Send-Q Local Peer
    char local[128] = {};
    if (std::sscanf(line.c_str(), "%*s %*s %127s", local) == 1) out.emplace_back(local);
  }
  return out;
}

TEST(Running, ApprovalWithheldThenGivenOnTheSameConnection) {
  testing::TestIndexer idx(testing::QuickIndexer({.refuseIngestOK = 1}));
  Running r({idx.Destination()});
  ASSERT_TRUE(testing::WaitFor([&] { return Count(*r.lg, "indexer does not yet allow ingest, sleeping") == 1; }));
  auto before = Established(idx.Address());
  ASSERT_FALSE(r.m->WaitForHot(Second * 5));
  auto after = Established(idx.Address());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Count(*r.lg, "initializing connection"), 1);
  EXPECT_EQ(Count(*r.lg, "successfully connected with ingest OK"), 1);
}

TEST(Running, SourceIP) {
  testing::TestIndexer v4(testing::QuickIndexer());
  testing::TestIndexer v6(testing::QuickIndexer({.listen = "[::1]:0"}));
  ASSERT_TRUE(v6.ok());
  {
    Running r({v4.Destination(), v6.Destination()});
    ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 2; }));
    auto ip = r.m->SourceIP();
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), "::1");
  }
  {
    Running r({v4.Destination()});
    ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 1; }));
    EXPECT_EQ(r.m->SourceIP()->String(), "127.0.0.1");
  }
  Running r({RefusingDestination()});
  EXPECT_EQ(r.m->SourceIP().error().Message(), "No active connections");
}

TEST(Running, ADittoBlockToAnOldIndexer) {
  testing::TestIndexer old(testing::QuickIndexer({.version = 8}));
  Running r({old.Destination()});
  ASSERT_FALSE(r.m->WaitForHot(Second * 5));
  std::vector<entry::Entry> block(2);
  for (auto& e : block) {
    e.Tag = 1;
    e.Data = entry::Bytes(std::string_view("d"));
  }
  p::Error err = r.m->DittoWriteContext(p::Context::Background(), block);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("version"), std::string::npos) << err.Message();
  // The caller's entries have their local numbers back.
  EXPECT_EQ(block[0].Tag, 1);
  EXPECT_EQ(block[1].Tag, 1);
  // The link is replaced.
  EXPECT_TRUE(testing::WaitFor([&] { return Count(*r.lg, "re-connected") >= 1; }));
}

// An indexer that approves every link and drops it at once.
class Dropper {
 public:
  Dropper() {
    l_ = std::move(*p::net::ListenTCP("127.0.0.1:0"));
    auth_ = *GenAuthHash("secret");
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::shared_ptr<p::net::Conn> conn = *c;
        testing::MapTagManager tm;
        if (!testing::ServeHandshake(*conn, auth_, VERSION, tm)) {
          auto er = *newEntryReader(conn, testing::QuickLinkTimings());
          (void)er->Start();
          (void)er->SetupConnection();
          (void)er->IngestOK(true);
          (void)er->ConfigureStream();
          (void)er->Close();
        }
        (void)conn->Close();
        accepted++;
      }
    });
  }
  ~Dropper() {
    l_->Close();
    t_.join();
  }
  std::string Destination() const { return "tcp://" + l_->Addr(); }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<p::net::TCPListener> l_;
  AuthHash auth_{};
  std::thread t_;
};

// The back-off waits of a multiplexer, in ms: timings starting at 10 ms
// with the given longest wait.
struct Backoffs {
  std::mutex mu;
  std::vector<int64_t> ms;
  muxerTimings Timings(int64_t maxMs) {
    muxerTimings t = Quick();
    t.BackoffStart = Millisecond * 10;
    t.BackoffMax = Millisecond * maxMs;
    t.OnBackoff = [this](p::Duration w) {
      std::lock_guard l(mu);
      ms.push_back(w.Nanoseconds() / 1000000);
    };
    return t;
  }
  std::vector<int64_t> Waits() {
    std::lock_guard l(mu);
    return ms;
  }
};

TEST(Running, LinksThatDoNotStayUpAreRedialledAfterGrowingWaits) {
  Dropper d;
  Backoffs b;
  Running r({d.Destination()}, {}, b.Timings(40));
  ASSERT_TRUE(testing::WaitFor([&] { return d.accepted.load() >= 5; }));
  r.m->Close();
  const auto waits = b.Waits();
  // Each dropped link: the next wait of the back-off (none after the
  // first), never the tight loop of an immediate redial.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 3), (std::vector<int64_t>{10, 20, 40}));
  for (std::size_t i = 3; i < waits.size(); i++) EXPECT_EQ(waits[i], 40);
}

TEST(Running, ARefusingIndexerIsRedialledAfterDoublingWaits) {
  Backoffs b;
  Running r({RefusingDestination()}, {}, b.Timings(80));
  ASSERT_TRUE(testing::WaitFor([&] { return b.Waits().size() >= 6; }));
  r.m->Close();
  const auto waits = b.Waits();
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), (std::vector<int64_t>{10, 20, 40, 80, 80, 80}));
  // Each attempt: "initializing connection", then "connection error".
  auto log = Messages(*r.lg);
  std::vector<std::string> attempt;
  for (const auto& x : log) {
    if (x == "initializing connection" || x == "connection error") attempt.push_back(x);
  }
  for (std::size_t i = 0; i + 1 < attempt.size(); i += 2) {
    EXPECT_EQ(attempt[i], "initializing connection");
    EXPECT_EQ(attempt[i + 1], "connection error");
  }
  EXPECT_EQ(log.front(), "reconnecting");
}

TEST(Running, NoDeadlockWhenTheMultiplexerRelaysItsOwnLog) {
  testing::TestIndexer one(testing::QuickIndexer()), two(testing::QuickIndexer());
  auto done = std::async(std::launch::async, [&] {
    auto lg = log::New(std::make_shared<Lines>());
    MuxerConfig c;
    c.Tags = {"a"};
    c.Logger = lg;
    c.Destinations = {{one.Destination(), "", "secret"}, {two.Destination(), "", "secret"}};
    auto m = Make(c);
    ASSERT_FALSE(lg->AddRelay(m->LogRelay()));
    ASSERT_FALSE(m->Start());
    // While the links come up (and their lines are relayed through the
    // multiplexer), callers keep asking for the write lock.
    std::atomic<bool> stop{false};
    std::thread neg([&] {
      for (int i = 0; !stop; i++) (void)m->NegotiateTag("t" + std::to_string(i % 50));
    });
    EXPECT_TRUE(testing::WaitFor([&] { return m->Hot().first == 2; }));
    for (int i = 0; i < 20; i++) (void)lg->Info("busy");
    stop = true;
    neg.join();
    m->Close();
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the multiplexer hangs";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

// ---- entries no link can send ----

// A value block past the count limit, built with the adder that does not
// count.
entry::EVBlock TooMany() {
  std::vector<entry::EnumeratedValue> evs(entry::MaxEvBlockCount + 1,
                                          entry::EnumeratedValue{"k", entry::StringEnumData("v")});
  entry::Entry e;
  EXPECT_FALSE(e.AddEnumeratedValues(evs));
  return e.EVB;
}

// A value block past the size limit, of values each as large as one may be.
entry::EVBlock TooLarge() {
  const auto big = entry::StringEnumData(std::string(entry::MaxEvDataLength, 'v'));
  entry::EVBlock b;
  while (b.Size() <= static_cast<uint64_t>(entry::MaxEvBlockSize)) {
    b.Add(entry::EnumeratedValue{"k" + std::to_string(b.Count()), big});
  }
  return b;
}

TEST(Running, AnEntryNoLinkCanSendIsRefusedAtTheWriteOrDroppedAtTheLink) {
  testing::TestIndexer idx(testing::QuickIndexer());
  Running r({idx.Destination()});
  ASSERT_FALSE(r.m->WaitForHot(Second * 5));
  // A write that queued the entry after all must not wait for ever.
  auto [bg, cancel] = p::WithTimeout(p::Context::Background(), Second * 5);
  struct Block {
    const char* name;
    entry::EVBlock evb;
    p::Error want;
  } blocks[] = {{"65,536 values", TooMany(), entry::ErrEnumeratedValueBlockInvalidCount},
                {"past 32 MiB", TooLarge(), entry::ErrEnumeratedValueBlockInvalidSize}};
  struct Write {
    const char* name;
    std::function<p::Error(EntryPtr)> call;
  } writes[] = {
      {"WriteEntry", [&](EntryPtr e) { return r.m->WriteEntry(e); }},
      {"WriteEntryContext", [&](EntryPtr e) { return r.m->WriteEntryContext(bg, e); }},
      {"WriteEntryTimeout", [&](EntryPtr e) { return r.m->WriteEntryTimeout(e, Second); }},
      {"WriteBatch", [&](EntryPtr e) { return r.m->WriteBatch({E(0, "before"), e}); }},
      {"WriteBatchContext", [&](EntryPtr e) { return r.m->WriteBatchContext(bg, {e, E(0, "after")}); }},
      {"DittoWriteContext",
       [&](EntryPtr e) {
         std::vector<entry::Entry> block{*E(0, "before"), *e};
         return r.m->DittoWriteContext(bg, block);
       }},
  };
  for (const auto& b : blocks) {
    for (const auto& w : writes) {
      auto e = E(1, std::string("poison ") + w.name);
      e->EVB = b.evb;
      const p::Error err = w.call(e);
      EXPECT_EQ(err, b.want) << b.name << " " << w.name << ": " << err.Message();
    }
  }
  EXPECT_EQ(inside::entryCount(*r.m).load(), 0u);  // nothing was queued
  cancel();

  // An entry whose block holds a value no decoder takes passes the write;
  // the link refuses it before a byte is sent, and the entry is dropped
  // with an error line while the stream goes on.
  ASSERT_FALSE(r.m->WriteEntry(E(0, "e0")));
  ASSERT_FALSE(r.m->WriteEntry(Unsendable(1, "nameless entry")));
  ASSERT_FALSE(r.m->WriteEntry(E(0, "e1")));
  ASSERT_FALSE(r.m->WriteBatch({E(0, "b0"), Unsendable(0, "nameless in batch"), E(1, "b1")}));
  ASSERT_FALSE(r.m->WriteEntry(E(0, "e2")));
  EXPECT_FALSE(r.m->Sync(Second * 5));
  ASSERT_TRUE(idx.WaitEntries(5, Second * 5));
  std::set<std::string> got;
  for (const auto& e : idx.Entries()) got.insert(Text(*e));
  EXPECT_EQ(got, (std::set<std::string>{"e0", "e1", "e2", "b0", "b1"}));
  EXPECT_EQ(Count(*r.lg, "Entry cannot be encoded, dropping it"), 2);
  EXPECT_EQ(Count(*r.lg, "re-connected"), 0);  // the link stayed up
}

// ---- one indexer that stops confirming ----

TEST(Running, SyncAndCloseWithOneSilentIndexerKeepTheirBounds) {
  // Sync(2 s) on the only link, and Close's 1 s try, each in time although
  // the relay's tick holds the link for a sync of its own 60 s long.
  constexpr auto kTickPeriod = Millisecond;
  // Twenty ticks: one of them has begun its sync by then (the bounds hold
  // whichever sync comes first).
  constexpr auto kTicksBegin = std::chrono::milliseconds(20);
  struct Case {
    const char* name;
    std::function<p::Error(IngestMuxer&)> call;
    p::Error want;
    std::chrono::seconds bound;
  } cases[] = {
      {"Sync", [](IngestMuxer& m) { return m.Sync(Second * 2); }, ErrTimeout, std::chrono::seconds(3)},
      // The 1 s try, then the end of the tick's sync and the link's close.
      {"Close", [](IngestMuxer& m) { return m.Close(); }, p::Error(), std::chrono::seconds(3)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // After its first entry the indexer reads nothing more: it confirms
    // nothing, and its reader's PONGs keep the link alive.
    testing::TestIndexer idx(testing::QuickIndexer({.onEntry = [released](const entry::Entry&) { released.wait(); }}));
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } letGo{release};
    muxerTimings t = Quick();
    t.TickBase = kTickPeriod;
    t.TickJitter = p::Duration();
    t.TickSync = Second * 60;
    t.TickClose = Second;
    t.CloseSync = Second;
    Running r({idx.Destination()}, {}, t);
    ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 1; }));
    // The link's first tick reports the state; the indexer answers that one
    // while it still reads, and the next is not due within the test.
    ASSERT_TRUE(testing::WaitFor([&] { return !idx.States().empty(); }));
    ASSERT_FALSE(r.m->WriteEntry(E(0, "confirmed")));
    ASSERT_TRUE(idx.WaitEntries(1, Second * 5));
    ASSERT_FALSE(r.m->Sync(Second * 5));
    ASSERT_FALSE(r.m->WriteEntry(E(0, "never confirmed")));
    std::this_thread::sleep_for(kTicksBegin);

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(tc.call(*r.m), tc.want);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LT(took, tc.bound) << took.count() << " ms";
    RecordProperty(std::string(tc.name) + "_ms", std::to_string(took.count()));
  }
}

// ---- a disk cache on a full disk ----

TEST(Running, AFullDiskCacheLosesNoEntry) {
  constexpr int kBefore = 300;  // spilled before the disk fills
  constexpr int kEntries = 1200;
  constexpr int kAfter = 600;  // written after the disk has room again
  // The links slower than the writer, so that the output queue stays full
  // and entries keep spilling while the replay runs.
  constexpr int64_t kRate = 256 << 10;
  testing::SmallDisk fs(4 << 20);
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  // Nobody listens there yet: every entry past the output queue spills.
  const std::string dest = RefusingDestination();
  Running r({dest}, [&](MuxerConfig& c) {
    c.CachePath = fs / "cache";
    c.CacheMode = "always";
    c.CacheDepth = 16;
    c.RateLimitBps = kRate;
  });
  auto data = [](int i) { return "entry " + std::to_string(i) + " " + std::string(500, 'd'); };
  for (int i = 0; i < kBefore; i++) ASSERT_FALSE(r.m->WriteEntry(E(0, data(i))));
  ASSERT_TRUE(fs.Fill());
  auto producer = std::async(std::launch::async, [&] {
    for (int i = kBefore; i < kEntries; i++) {
      if (p::Error err = r.m->WriteEntry(E(0, data(i)))) return err;
    }
    return p::Error();
  });
  // A writer still held up when the test ends is let go by the close.
  struct LetGo {
    IngestMuxer& m;
    std::future<p::Error>& f;
    ~LetGo() {
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m.Close();
    }
  } letGo{*r.m, producer};
  ASSERT_TRUE(testing::WaitFor([&] { return Count(*r.lg, "disk cache write failed, entries wait in memory") == 1; }));
  // The indexer comes while the disk is still full, and the replay begins.
  testing::TestIndexer idx(testing::QuickIndexer({.listen = dest.substr(dest.find("://") + 3)}));
  ASSERT_TRUE(idx.ok());
  ASSERT_TRUE(idx.WaitEntries(kBefore / 2, Second * 20));
  fs.Free();
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the writer is held up";
  EXPECT_FALSE(producer.get());
  // The values held in memory may all have gone to the link without a
  // spill: a burst past the link's rate makes the disk take some again.
  for (int i = kEntries; i < kEntries + kAfter; i++) ASSERT_FALSE(r.m->WriteEntry(E(0, data(i))));
  (void)idx.WaitEntries(kEntries + kAfter, Second * 30);
  std::set<std::string> got;
  for (const auto& e : idx.Entries()) got.insert(Text(*e));
  int missing = 0;
  for (int i = 0; i < kEntries + kAfter; i++) missing += got.count(data(i)) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "entries lost";
  EXPECT_GE(Count(*r.lg, "disk cache writes resumed"), 1);
  EXPECT_FALSE(r.m->Sync(Second * 5));
  EXPECT_FALSE(r.m->Close());
}

// A sync covers the entries the disk cache holds: while its files are read
// back the output queue can be empty between two runs of values, and the
// sync must not end there.
TEST(Running, ASyncWaitsForTheEntriesOnDisk) {
  constexpr int kEntries = 20000;
  TempDir dir;
  const std::string dest = RefusingDestination();
  Running r({dest}, [&](MuxerConfig& c) {
    c.CachePath = dir.path() + "/cache";
    c.CacheMode = "always";
    c.CacheDepth = 16;
  });
  for (int i = 0; i < kEntries; i++) ASSERT_FALSE(r.m->WriteEntry(E(0, "entry " + std::to_string(i))));
  testing::TestIndexer idx(testing::QuickIndexer({.listen = dest.substr(dest.find("://") + 3)}));
  ASSERT_TRUE(idx.ok());
  ASSERT_TRUE(testing::WaitFor([&] { return r.Hot() == 1; }));
  const p::Error synced = r.m->Sync(Second * 30);
  ASSERT_FALSE(synced) << synced.Message();
  EXPECT_EQ(idx.Entries().size(), static_cast<std::size_t>(kEntries)) << "entries still on their way after the sync";
}

}  // namespace
}  // namespace tarnisol::ingest
