// A randomized schedule against the multiplexer with a disk cache: writers
// on every path while a scheduler cuts and restores in-process indexers,
// adds tags, syncs and finally closes. Afterwards every entry a write
// accepted has reached an indexer or is on disk, where the next multiplexer
// on the directory finds it. Meant for the thread-sanitizer build too (label
// soak). The seed comes from MUX_SCHEDULE_SEED or the clock and is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "ingest/muxer/muxer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/muxer_timings.hpp"
#include "tests/support/test_indexer.hpp"

namespace tarnisol::ingest {
namespace {

namespace p = platform;
using p::Millisecond;
using p::Second;
using EntryPtr = std::shared_ptr<entry::Entry>;


muxerTimings Scaled() { return testing::QuickMuxerTimings(); }

EntryPtr Numbered(int n, EntryTag tag) {
  auto e = std::make_shared<entry::Entry>();
  e->Tag = tag;
  e->Data = entry::Bytes(std::string_view(std::to_string(n)));
  return e;
}

int NumberOf(const entry::Entry& e) {
  return std::atoi(std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size()).c_str());
}

// An indexer slot that can be cut (the indexer goes, what it received is
// kept) and restored on the same port.
class Slot {
 public:
  Slot() { Restore(); }
  void Cut() {
    std::lock_guard l(mu_);
    if (!idx_) return;
    idx_->Stop();  // every entry it confirmed is recorded by now
    Keep();
    idx_.reset();
  }
  void Restore() {
    std::lock_guard l(mu_);
    if (idx_) return;
    testing::TestIndexerOptions o;
    if (!addr_.empty()) o.listen = addr_;
    idx_ = std::make_unique<testing::TestIndexer>(testing::QuickIndexer(o));
    if (addr_.empty()) addr_ = idx_->Address();
  }
  std::string Destination() const { return "tcp://" + addr_; }
  std::set<int> Received() {
    std::lock_guard l(mu_);
    if (idx_) Keep();
    return got_;
  }

 private:
  void Keep() {
    for (const auto& e : idx_->Entries()) got_.insert(NumberOf(*e));
    for (const auto& b : idx_->DittoBlocks()) {
      for (const auto& e : b) got_.insert(NumberOf(*e));
    }
  }
  std::mutex mu_;
  std::string addr_;
  std::unique_ptr<testing::TestIndexer> idx_;
  std::set<int> got_;
};

TEST(MuxerSchedule, EveryAcceptedEntryArrivesOrIsOnDisk) {
  const char* env = std::getenv("MUX_SCHEDULE_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10)
                            : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("MUX_SCHEDULE_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  testing::TempDir dir;
  Slot slots[2];
  MuxerConfig c;
  c.Tags = {"a", "b"};
  c.CachePath = dir.path();
  c.CacheDepth = 64;
  c.Destinations = {{slots[0].Destination(), "", "secret"}, {slots[1].Destination(), "", "secret"}};
  auto made = newMuxer(c, Scaled());
  ASSERT_TRUE(made) << made.error().Message();
  auto m = *made;
  ASSERT_FALSE(m->Start());

  std::mutex acceptedMu;
  std::set<int> accepted;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::vector<EntryTag> tagList = {0, 1};
  std::mutex tagMu;
  auto pickTag = [&](std::mt19937_64& r) {
    std::lock_guard l(tagMu);
    return tagList[r() % tagList.size()];
  };
  auto accept = [&](const std::vector<int>& ns) {
    std::lock_guard l(acceptedMu);
    accepted.insert(ns.begin(), ns.end());
  };

  std::vector<std::thread> writers;
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      std::mt19937_64 r(seed + 1 + static_cast<uint64_t>(w));
      while (!stop) {
        const int kind = static_cast<int>(r() % 3);
        const int k = 1 + static_cast<int>(r() % 20);
        std::vector<int> ns;
        for (int i = 0; i < k; i++) ns.push_back(next++);
        if (kind == 0) {
          for (int n : ns) {
            if (!m->WriteEntry(Numbered(n, pickTag(r)))) accept({n});
          }
        } else if (kind == 1) {
          std::vector<EntryPtr> b;
          for (int n : ns) b.push_back(Numbered(n, pickTag(r)));
          if (!m->WriteBatch(std::move(b))) accept(ns);
        } else {
          std::vector<entry::Entry> block;
          for (int n : ns) block.push_back(*Numbered(n, pickTag(r)));
          auto [ctx, cancel] = p::WithTimeout(p::Context::Background(), Second * 2);
          if (!m->DittoWriteContext(ctx, block)) accept(ns);
          cancel();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
      }
    });
  }

  // The scheduler.
  for (int step = 0; step < 60; step++) {
    switch (rng() % 6) {
      case 0:
        slots[rng() % 2].Cut();
        break;
      case 1:
      case 2:
        slots[rng() % 2].Restore();
        break;
      case 3: {
        auto [t, err] = m->NegotiateTag("n" + std::to_string(step));
        if (!err) {
          std::lock_guard l(tagMu);
          tagList.push_back(t);
        }
        break;
      }
      case 4:
        (void)m->Sync(Millisecond * 200);
        break;
      default:
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
  }
  // The end comes with a random choice of indexers down.
  if (rng() % 2) slots[0].Cut();
  if (rng() % 2) slots[1].Cut();
  stop = true;
  EXPECT_FALSE(m->Close());
  for (auto& w : writers) w.join();
  m.reset();

  std::set<int> arrived = slots[0].Received();
  for (int n : slots[1].Received()) arrived.insert(n);
  slots[0].Cut();
  slots[1].Cut();

  // What is left on disk, through the next multiplexer on the directory.
  testing::TestIndexer last(testing::QuickIndexer());
  MuxerConfig c2 = c;
  c2.Destinations = {{last.Destination(), "", "secret"}};
  auto made2 = newMuxer(c2, Scaled());
  ASSERT_TRUE(made2) << made2.error().Message();
  auto m2 = *made2;
  ASSERT_FALSE(m2->Start());
  ASSERT_FALSE(m2->WaitForHot(Second * 10));
  std::set<int> missing;
  {
    std::lock_guard l(acceptedMu);
    for (int n : accepted) {
      if (!arrived.count(n)) missing.insert(n);
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!missing.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : last.Entries()) missing.erase(NumberOf(*e));
  }
  EXPECT_FALSE(m2->Close());
  std::printf("accepted %zu, arrived before the close %zu\n", accepted.size(), arrived.size());
  EXPECT_TRUE(missing.empty()) << missing.size() << " accepted entries lost, the first " << *missing.begin();
}

}  // namespace
}  // namespace tarnisol::ingest
