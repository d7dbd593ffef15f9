#include "chancacher/chancacher.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe.hpp>
#include <gtest/gtest.h>

#include "platform/os/path.hpp"
#include "tests/support/files.hpp"
#include "tests/support/small_disk.hpp"

namespace tarnisol::chancacher {
namespace {

namespace gob = platform::gob;
using platform::Millisecond;
using Cacher = ChanCacher<std::string>;

// Waits scaled down for the tests; the conditions they wait for wake them
// early anyway.
Timings Fast() {
  Timings t;
  t.SizePoll = Millisecond * 5;
  t.EndPoll = Millisecond * 5;
  t.DrainPoll = Millisecond * 5;
  t.IdleReader = Millisecond * 20;
  return t;
}

// Waits for a condition that must come true soon; false after 20 s.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

using testing::TempDir;

std::string Val(int i) { return "value-" + std::to_string(i); }

using testing::ReadFile;
using testing::WriteFile;

// One stream of interface values, as a cache file holds them.
std::string Stream(const std::vector<std::string>& values) {
  std::string out;
  gob::Encoder enc([&](std::string_view b) {
    out.append(b);
    return Error();
  });
  for (const auto& v : values) EXPECT_FALSE(enc.Encode(gob::Any::Of(v)));
  return out;
}

std::vector<std::string> Values(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; i++) v.push_back(Val(i));
  return v;
}

// Every value the cacher delivers until Out closes, after closing In.
std::vector<std::string> CloseAndCollect(Cacher& c) {
  c.In.Close();
  std::vector<std::string> got;
  while (auto v = c.Out.Receive()) got.push_back(*v);
  return got;
}

// Takes n values from Out.
std::vector<std::string> Take(Cacher& c, int n) {
  std::vector<std::string> got;
  for (int i = 0; i < n; i++) {
    auto v = c.Out.Receive();
    if (!v) break;
    got.push_back(*v);
  }
  return got;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// Sends values 0..n-1, then a last value Val(n) that shows the pump has
// handled all the others (In has no places). The last one may overtake.
void SendAll(Cacher& c, int n) {
  for (int i = 0; i <= n; i++) ASSERT_FALSE(c.In.Send(Val(i)));
}

// The delivered values without the marker of SendAll.
std::vector<std::string> WithoutMarker(std::vector<std::string> got, int n) {
  auto it = std::find(got.begin(), got.end(), Val(n));
  EXPECT_NE(it, got.end());
  if (it != got.end()) got.erase(it);
  return got;
}

TEST(ChanCacher, DepthAndLimits) {
  struct Case {
    int64_t depth;
    std::size_t cap;
  } cases[] = {{-1, 1000000}, {2000000, 1000000}, {1000000, 1000000}, {0, 0}, {7, 7}};
  for (const auto& tc : cases) {
    auto c = NewChanCacher<std::string>(tc.depth, "", 0, Fast());
    ASSERT_TRUE(c) << tc.depth;
    EXPECT_EQ((*c)->Out.Cap(), tc.cap) << tc.depth;
    EXPECT_EQ((*c)->In.Cap(), 0u);
  }
  auto bad = NewChanCacher<std::string>(-2, "", 0, Fast());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrInvalidDepth);
  TempDir d;
  auto neg = NewChanCacher<std::string>(4, d.path(), -1, Fast());
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), ErrInvalidMaxSize);
  EXPECT_TRUE(Listing(d.path()).empty());
}

TEST(ChanCacher, WithoutDirectoryIsABoundedQueue) {
  auto r = NewChanCacher<std::string>(2, "", 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  c.CacheStart();
  ASSERT_FALSE(c.In.Send(Val(0)));
  ASSERT_FALSE(c.In.Send(Val(1)));
  ASSERT_FALSE(c.In.Send(Val(2)));  // the pump holds it, waiting for room
  ASSERT_TRUE(Eventually([&] { return c.BufferSize() == 2; }));
  EXPECT_EQ(c.In.TrySend(Val(3)), platform::ErrChanFull);  // producers wait
  EXPECT_EQ(c.Size(), 0);
  EXPECT_FALSE(c.CacheHasData());
  c.CacheStop();
  EXPECT_EQ(Take(c, 1), std::vector<std::string>{Val(0)});
  ASSERT_FALSE(c.In.Send(Val(3)));
  c.Commit();  // marks it committed only
  EXPECT_EQ(CloseAndCollect(c), (std::vector<std::string>{Val(1), Val(2), Val(3)}));
}

TEST(ChanCacher, SpillsWhenFullAndReplaysInOrder) {
  TempDir d;
  auto r = NewChanCacher<std::string>(2, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  EXPECT_EQ(Listing(d.path()), (std::set<std::string>{"cache_a", "cache_b", "lock"}));
  struct stat st;
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);
  ASSERT_EQ(::stat((d / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
  ASSERT_EQ(::stat((d / "cache_a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

  SendAll(c, 10);
  // In the files: Size() counts only what the cache's reader has not yet
  // read ahead, and that reader may already hold all of it.
  struct stat a, b;
  ASSERT_EQ(::stat((d / "cache_a").c_str(), &a), 0);
  ASSERT_EQ(::stat((d / "cache_b").c_str(), &b), 0);
  EXPECT_GT(a.st_size + b.st_size, 0);
  EXPECT_TRUE(c.CacheHasData());
  EXPECT_EQ(c.BufferSize(), 2);
  auto got = WithoutMarker(Take(c, 11), 10);
  EXPECT_EQ(got, Values(0, 10));
  ASSERT_TRUE(Eventually([&] { return c.Size() == 0 && !c.CacheHasData(); }));
  EXPECT_EQ(CloseAndCollect(c), std::vector<std::string>{});
}

TEST(ChanCacher, RendezvousOutSpillsEveryValueWithoutAConsumer) {
  TempDir d;
  auto r = NewChanCacher<std::string>(0, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  SendAll(c, 5);
  EXPECT_GT(c.Size(), 0);
  EXPECT_EQ(WithoutMarker(Take(c, 6), 5), Values(0, 5));
}

// A value of a type the cache files cannot hold (not registered for
// interface values) is not dropped while spilling: the consumer still gets
// it, with every value that went to disk.
struct NotForDisk {
  int64_t X = 0;
};
BOOST_DESCRIBE_STRUCT(NotForDisk, (), (X))

// What a cacher reports, for waiting on.
class Reports {
 public:
  Reporter Sink() {
    return [this](const Report& r) {
      std::lock_guard l(mu_);
      got_.push_back(r);
      cv_.notify_all();
    };
  }
  // Whether a report of the kind came within the limit.
  bool Wait(Report::Kind k, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return CountLocked(k) > 0; });
  }
  int Count(Report::Kind k) {
    std::lock_guard l(mu_);
    return CountLocked(k);
  }
  std::vector<Report> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  int CountLocked(Report::Kind k) const {
    return static_cast<int>(std::count_if(got_.begin(), got_.end(), [&](const Report& r) { return r.kind == k; }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> got_;
};

TEST(ChanCacher, ValueTheFilesCannotTakeStillReachesTheConsumer) {
  TempDir d;
  auto r = NewChanCacher<gob::Any>(0, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  // No consumer yet: these go to disk, and so would the odd one.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(c.In.Send(gob::Any::Of(Val(i))));
  ASSERT_FALSE(c.In.Send(gob::Any::Of(NotForDisk{42})));
  // The odd value waits in memory for the consumer.
  std::thread producer([&] {
    EXPECT_FALSE(c.In.Send(gob::Any::Of(Val(3))));
    c.In.Close();
  });
  std::multiset<std::string> texts;
  int odd = 0;
  for (int i = 0; i < 5; i++) {
    auto v = c.Out.Receive();
    ASSERT_TRUE(v) << i;
    if (const auto* p = v->Get<NotForDisk>()) {
      EXPECT_EQ(p->X, 42);
      odd++;
    } else if (const auto* t = v->Get<std::string>()) {
      texts.insert(*t);
    }
  }
  producer.join();
  EXPECT_EQ(odd, 1);
  EXPECT_EQ(texts, (std::multiset<std::string>{Val(0), Val(1), Val(2), Val(3)}));
  EXPECT_FALSE(c.Out.Receive());
}

TEST(ChanCacher, ProducersGoOnWhileAValueTheFilesCannotTakeWaitsAside) {
  constexpr int kAfter = 50;
  TempDir d;
  auto r = NewChanCacher<gob::Any>(0, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  Reports reports;
  c.SetReporter(reports.Sink());
  // No consumer: every value goes to disk but the odd one, which waits
  // aside without holding up the values behind it.
  auto produced = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; i++) EXPECT_FALSE(c.In.Send(gob::Any::Of(Val(i))));
    EXPECT_FALSE(c.In.Send(gob::Any::Of(NotForDisk{42})));
    for (int i = 3; i < 3 + kAfter; i++) EXPECT_FALSE(c.In.Send(gob::Any::Of(Val(i))));
  });
  if (produced.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    c.In.Close();  // lets the producer go
    FAIL() << "the producer is held up";
  }
  produced.get();
  ASSERT_EQ(reports.Count(Report::Unencodable), 1);
  EXPECT_NE(reports.All()[0].err.Message().find("not registered"), std::string::npos)
      << reports.All()[0].err.Message();
  c.In.Close();
  std::multiset<std::string> texts;
  int odd = 0;
  while (auto v = c.Out.Receive()) {
    if (const auto* p = v->Get<NotForDisk>()) {
      EXPECT_EQ(p->X, 42);
      odd++;
    } else if (const auto* t = v->Get<std::string>()) {
      texts.insert(*t);
    }
  }
  EXPECT_EQ(odd, 1);
  auto want = Values(0, 3 + kAfter);
  EXPECT_EQ(texts, std::multiset<std::string>(want.begin(), want.end()));
}

// A value long enough that a few of them fill a page of the file system.
std::string Long(int i) { return Val(i) + "-" + std::string(300, 'x'); }

std::set<std::string> Longs(int from, int to) {
  std::set<std::string> s;
  for (int i = from; i < to; i++) s.insert(Long(i));
  return s;
}

// The disk fills up while values spill: the write that meets the full disk
// leaves its file as it was, counts nothing, is reported, and keeps its
// value (and so the producers) waiting. Every value is then delivered once
// the room comes back, or, where the disk stays full to the Commit, it is
// in the files for the next cacher or reported lost.
TEST(ChanCacher, AFullDiskLosesNoValue) {
  constexpr int kBefore = 20;  // spilled before the disk fills
  constexpr int kValues = 600;
  struct Case {
    const char* name;
    bool roomComesBack;
  } cases[] = {{"the room comes back", true}, {"still full at the commit", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::SmallDisk fs(1 << 20);
    if (!fs.ok()) GTEST_SKIP() << fs.why();
    const std::string dir = fs / "c";
    auto r = NewChanCacher<std::string>(2, dir, 0, Fast());
    ASSERT_TRUE(r) << r.error().Message();
    auto& c = **r;
    Reports reports;
    c.SetReporter(reports.Sink());
    for (int i = 0; i < kBefore; i++) ASSERT_FALSE(c.In.Send(Long(i)));
    ASSERT_TRUE(fs.Fill());
    std::atomic<int> accepted{kBefore};
    auto producer = std::async(std::launch::async, [&] {
      for (int i = kBefore; i < kValues; i++) {
        if (c.In.Send(Long(i))) return;  // closed: not taken
        accepted++;
      }
    });
    // Waits for the producer; one still held up is let go (its value not
    // taken) and fails the test.
    auto producerDone = [&] {
      if (producer.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
      c.In.Close();
      return false;
    };
    ASSERT_TRUE(reports.Wait(Report::WriteFailed));
    EXPECT_EQ(reports.Count(Report::WriteFailed), 1);  // once for the run of failures
    EXPECT_LT(accepted.load(), kValues);               // the producer waits with the value

    if (tc.roomComesBack) {
      fs.Free();
      std::set<std::string> got;
      int dups = 0;
      auto take = [&] {
        auto v = c.Out.ReceiveFor(platform::Second * 10);
        if (v) dups += got.insert(*v).second ? 0 : 1;
        return v.has_value();
      };
      // One value makes room in Out for the one the full disk held back;
      // the rest spill behind it while nobody takes them.
      ASSERT_TRUE(take());
      ASSERT_TRUE(producerDone()) << "the producer is held up";
      EXPECT_EQ(reports.Count(Report::WritesResumed), 1);
      while (static_cast<int>(got.size()) + dups < kValues && take()) {
      }
      int missing = 0;
      for (const auto& v : Longs(0, kValues)) missing += got.erase(v) ? 0 : 1;
      EXPECT_EQ(missing, 0) << "values lost";
      EXPECT_TRUE(got.empty()) << got.size() << " values never sent";
      EXPECT_EQ(dups, 0);
      // The files read out count nothing.
      EXPECT_TRUE(Eventually([&] { return c.Size() == 0; })) << c.Size();
      EXPECT_EQ(CloseAndCollect(c), std::vector<std::string>{});
      continue;
    }
    c.In.Close();
    producer.wait();
    c.Commit();  // reports what it lost before it returns (it may find room the reader freed)
    int64_t lost = 0;
    for (const auto& rep : reports.All()) lost += rep.kind == Report::Lost ? rep.count : 0;
    fs.Free();
    r->reset();
    auto next = NewChanCacher<std::string>(100, dir, 0, Fast());
    ASSERT_TRUE(next) << next.error().Message();
    auto kept = CloseAndCollect(**next);
    std::set<std::string> keptSet(kept.begin(), kept.end());
    EXPECT_EQ(keptSet.size(), kept.size());
    int foreign = 0;
    for (const auto& v : Longs(0, accepted.load())) keptSet.erase(v);
    foreign = static_cast<int>(keptSet.size());
    EXPECT_EQ(foreign, 0) << "values never taken";
    // Every value the cacher took is in the files or was reported lost.
    EXPECT_EQ(static_cast<int64_t>(kept.size()) + lost, accepted.load()) << "values lost unreported";
  }
}

TEST(ChanCacher, SpillingOffMakesProducersWaitUntilCacheStart) {
  TempDir d;
  auto r = NewChanCacher<std::string>(1, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  c.CacheStop();
  c.CacheStop();  // twice is harmless
  ASSERT_FALSE(c.In.Send(Val(0)));  // into Out
  ASSERT_FALSE(c.In.Send(Val(1)));  // the pump waits with it
  EXPECT_EQ(c.In.TrySend(Val(2)), platform::ErrChanFull);
  EXPECT_EQ(c.Size(), 0);
  c.CacheStart();  // releases the pump: value 1 goes to disk
  ASSERT_TRUE(Eventually([&] { return c.CacheHasData(); }));
  ASSERT_FALSE(c.In.Send(Val(2)));
  EXPECT_EQ(WithoutMarker(Take(c, 3), 2), Values(0, 2));
}

TEST(ChanCacher, ByteLimitHoldsTheSpillUntilTheReaderEmptiesAFile) {
  TempDir d;
  const int64_t one = static_cast<int64_t>(Stream({Val(10)}).size());
  const int64_t limit = 3 * one;
  auto r = NewChanCacher<std::string>(1, d.path(), limit, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  constexpr int kValues = 40;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < kValues; i++) {
      if (c.In.Send(Val(10 + i))) return;
      sent++;
    }
  });
  ASSERT_TRUE(Eventually([&] { return c.Size() >= limit; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No consumer: the spill waits, so the producer cannot finish and the
  // files stay within the limit plus the value being written.
  EXPECT_LT(sent.load(), kValues);
  EXPECT_LE(c.Size(), limit + 2 * one);
  // Once the consumer makes room, values that find it overtake those on disk.
  auto got = Take(c, kValues);
  std::sort(got.begin(), got.end());
  auto want = Values(10, 10 + kValues);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  producer.join();
  EXPECT_EQ(sent.load(), kValues);
}

TEST(ChanCacher, CommitKeepsEverythingForTheNextCacher) {
  TempDir d;
  {
    auto r = NewChanCacher<std::string>(3, d.path(), 0, Fast());
    ASSERT_TRUE(r);
    auto& c = **r;
    SendAll(c, 12);
    c.In.Close();
    c.Commit();
    EXPECT_GT(c.Size(), 0);
    // Out ends once the pump has seen the commit; nothing was left in it.
    EXPECT_FALSE(c.Out.Receive());
  }
  auto r = NewChanCacher<std::string>(3, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  std::vector<std::string> got = Take(c, 13);
  ASSERT_FALSE(c.In.Send("new"));
  got.push_back(*c.Out.Receive());
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got.back(), "new");  // the old values come first
  got.pop_back();
  std::sort(got.begin(), got.end());
  auto want = Values(0, 13);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(ChanCacher, CommitAtTheByteLimitLosesNothing) {
  TempDir d;
  const int64_t one = static_cast<int64_t>(Stream({Val(10)}).size());
  {
    auto r = NewChanCacher<std::string>(2, d.path(), 2 * one, Fast());
    ASSERT_TRUE(r);
    auto& c = **r;
    std::thread producer([&] {
      for (int i = 0; i < 20; i++) (void)c.In.Send(Val(10 + i));
      c.In.Close();
    });
    ASSERT_TRUE(Eventually([&] { return c.Size() >= 2 * one; }));
    c.Commit();  // the pump waits at the limit; committing lifts it
    producer.join();
  }
  auto r = NewChanCacher<std::string>(100, d.path(), 0, Fast());
  ASSERT_TRUE(r);
  auto got = CloseAndCollect(**r);
  std::sort(got.begin(), got.end());
  auto want = Values(10, 30);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(ChanCacher, StartRenamesOrMergesTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> a, b;
    std::vector<std::string> want;
  } cases[] = {
      {"b only", {}, Values(0, 3), Values(0, 3)},
      {"both", Values(0, 2), Values(2, 5), Values(0, 5)},
      {"a only", Values(0, 4), {}, Values(0, 4)},
  };
  for (const auto& tc : cases) {
    TempDir d;
    if (!tc.a.empty()) WriteFile(d / "cache_a", Stream(tc.a));
    if (!tc.b.empty()) WriteFile(d / "cache_b", Stream(tc.b));
    WriteFile(d / "merge12345", "left over");
    WriteFile(d / "mergeX", "not a merge file");
    ::mkdir((d / "merge7").c_str(), 0700);
    auto r = NewChanCacher<std::string>(100, d.path(), 0, Fast());
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(Listing(d.path()), (std::set<std::string>{"cache_a", "cache_b", "lock", "mergeX", "merge7"}))
        << tc.name;
    EXPECT_EQ(CloseAndCollect(**r), tc.want) << tc.name;
  }
}

TEST(ChanCacher, CutAndDamagedFiles) {
  const std::string cutB = Stream(Values(3, 6));
  const std::string cutA = Stream(Values(0, 3));
  std::string damaged = Stream(Values(0, 3));
  const std::size_t mid = Stream(Values(0, 2)).size();
  damaged.replace(mid, 4, "\x05\xff\x81\x99\x99");  // a bad message in place of the third value
  struct Case {
    const char* name;
    std::string a, b;
    std::vector<std::string> want;
  } cases[] = {
      // A crash inside the last value of cache_b: the merge keeps the rest.
      {"b cut", Stream(Values(0, 3)), cutB.substr(0, cutB.size() - 3), Values(0, 5)},
      {"a cut", cutA.substr(0, cutA.size() - 2), Stream(Values(3, 5)), {Val(0), Val(1), Val(3), Val(4)}},
      // Read by the reader task: values before the cut or the damage.
      {"only a cut", cutA.substr(0, cutA.size() - 1), "", Values(0, 2)},
      {"only a damaged", damaged, "", Values(0, 2)},
  };
  for (const auto& tc : cases) {
    TempDir d;
    WriteFile(d / "cache_a", tc.a);
    if (!tc.b.empty()) WriteFile(d / "cache_b", tc.b);
    auto r = NewChanCacher<std::string>(100, d.path(), 0, Fast());
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    auto& c = **r;
    EXPECT_EQ(Take(c, static_cast<int>(tc.want.size())), tc.want) << tc.name;
    // The abandoned file counts for nothing any more.
    EXPECT_TRUE(Eventually([&] { return c.Size() == 0; })) << tc.name << ": " << c.Size();
    ASSERT_FALSE(c.In.Send("after"));
    EXPECT_EQ(CloseAndCollect(c), std::vector<std::string>{"after"}) << tc.name;
  }
}

TEST(ChanCacher, MergeFailureLeavesBothFiles) {
  TempDir d;
  const std::string a = Stream(Values(0, 2));
  // Damaged, not cut: a value of a type the stream never defined.
  const std::string b = Stream(Values(2, 3)) + std::string("\x03\xff\x9a\x00", 4) + Stream(Values(3, 4));
  WriteFile(d / "cache_a", a);
  WriteFile(d / "cache_b", b);
  auto r = NewChanCacher<std::string>(100, d.path(), 0, Fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(d / "cache_a"), a);
  EXPECT_EQ(ReadFile(d / "cache_b"), b);
  EXPECT_EQ(Listing(d.path()), (std::set<std::string>{"cache_a", "cache_b", "lock"}));
  // The lock was released: the next attempt meets the same files, not the lock.
  auto again = NewChanCacher<std::string>(100, d.path(), 0, Fast());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error(), ErrFileLocked);
}

TEST(ChanCacher, PathThatIsNotADirectory) {
  TempDir d;
  WriteFile(d / "file", "x");
  auto r = NewChanCacher<std::string>(1, d / "file", 0, Fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cache Path \"" + (d / "file") + "\" is not a directory: Invalid cache path");
  EXPECT_TRUE(Is(r.error(), ErrInvalidCachePath));
  // Missing parents are made.
  auto deep = NewChanCacher<std::string>(1, d / "x/y/z", 0, Fast());
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(Listing(d / "x/y/z"), (std::set<std::string>{"cache_a", "cache_b", "lock"}));
}

TEST(ChanCacher, SecondCacherOnADirectoryIsRefused) {
  TempDir d;
  auto first = NewChanCacher<std::string>(1, d.path(), 0, Fast());
  ASSERT_TRUE(first);
  SendAll(**first, 3);
  // Once the first cacher is idle, its files stay as they are.
  std::string a, b;
  ASSERT_TRUE(Eventually([&] {
    std::string a0 = ReadFile(d / "cache_a"), b0 = ReadFile(d / "cache_b");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    a = ReadFile(d / "cache_a");
    b = ReadFile(d / "cache_b");
    return a == a0 && b == b0 && a.size() + b.size() > 0;
  }));
  WriteFile(d / "merge99", "");
  auto second = NewChanCacher<std::string>(1, d.path(), 0, Fast());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrFileLocked);
  EXPECT_EQ(second.error().Message(), "could not get file lock!");
  EXPECT_TRUE(Listing(d.path()).count("merge99"));  // nothing touched
  EXPECT_EQ(ReadFile(d / "cache_a"), a);
  EXPECT_EQ(ReadFile(d / "cache_b"), b);
  first->reset();  // commits and releases
  auto third = NewChanCacher<std::string>(10, d.path(), 0, Fast());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(CloseAndCollect(**third).size(), 4u);
}

// Another process holds the lock (util-linux flock): nothing changes.
TEST(ChanCacher, LockHeldByAnotherProcess) {
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) not installed";
  TempDir d;
  WriteFile(d / "cache_b", Stream(Values(0, 2)));
  WriteFile(d / "merge42", "");
  WriteFile(d / "lock", "");
  const auto before = Listing(d.path());
  // flock(1) in a process group of its own, so the whole group can be ended.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string lock = d / "lock";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execlp("flock", "flock", "-n", lock.c_str(), "sh", "-c", "echo held; exec sleep 30", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  char line[16] = {};
  ASSERT_EQ(::read(fds[0], line, 5), 5);
  ASSERT_STREQ(line, "held\n");
  auto r = NewChanCacher<std::string>(1, d.path(), 0, Fast());
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrFileLocked);
  EXPECT_EQ(Listing(d.path()), before);
  EXPECT_EQ(ReadFile(d / "cache_b"), Stream(Values(0, 2)));
}

// A child that spills until it is killed; the next cacher reads what it left.
TEST(ChanCacher, KilledWhileSpilling) {
  constexpr int kChildValues = 2000000;  // bounds the files should the child outlive the test
  if (const char* dir = std::getenv("CHANCACHER_SPILL_CHILD")) {
    auto r = NewChanCacher<std::string>(0, dir, 0, Fast());
    if (!r) std::_Exit(3);
    for (int i = 0; i < kChildValues; i++) (void)(*r)->In.Send(Val(i));
    std::_Exit(0);
  }
  TempDir d;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("CHANCACHER_SPILL_CHILD", d.path().c_str(), 1);
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) std::_Exit(4);
    ::execl(self, self, "--gtest_filter=ChanCacher.KilledWhileSpilling", static_cast<char*>(nullptr));
    std::_Exit(5);
  }
  // The child is killed on every way out of the test.
  struct Reaper {
    pid_t pid;
    int status = 0;
    bool done = false;
    void Kill() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      done = true;
    }
    ~Reaper() { Kill(); }
  } reaper{pid};
  ASSERT_TRUE(Eventually([&] {
    struct stat a, b;
    return ::stat((d / "cache_a").c_str(), &a) == 0 && ::stat((d / "cache_b").c_str(), &b) == 0 &&
           a.st_size + b.st_size > 200000;
  }));
  reaper.Kill();
  ASSERT_TRUE(WIFSIGNALED(reaper.status));
  auto r = NewChanCacher<std::string>(100, d.path(), 0, Fast());
  ASSERT_TRUE(r) << r.error().Message();
  auto got = CloseAndCollect(**r);
  ASSERT_GT(got.size(), 1000u);
  // Every value spilled comes back once (the files' roles had swapped, so
  // not in order); only the one being written at the kill may be missing.
  std::set<std::string> seen(got.begin(), got.end());
  EXPECT_EQ(seen.size(), got.size());
  const int n = static_cast<int>(got.size());
  int missing = 0;
  for (int i = 0; i <= n; i++) missing += seen.count(Val(i)) ? 0 : 1;
  EXPECT_EQ(missing, 1);
}

TEST(ChanCacher, DrainWaitsForTheConsumer) {
  auto r = NewChanCacher<std::string>(4, "", 0, Fast());
  ASSERT_TRUE(r);
  auto& c = **r;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(c.In.Send(Val(i)));
  ASSERT_TRUE(Eventually([&] { return c.BufferSize() == 3; }));
  std::thread consumer([&] { Take(c, 3); });
  c.Drain();
  EXPECT_EQ(c.BufferSize(), 0);
  consumer.join();
}

TEST(FileCounter, CountsWritesReadsAndTruncation) {
  TempDir d;
  WriteFile(d / "f", "12345");
  auto f = platform::File::Open(d / "f", O_RDWR);
  ASSERT_TRUE(f);
  auto fc = NewFileCounter(std::move(*f));
  ASSERT_TRUE(fc);
  EXPECT_EQ((*fc)->Count(), 5);
  ASSERT_FALSE((*fc)->Seek(5));
  ASSERT_FALSE((*fc)->Write("abc"));
  EXPECT_EQ((*fc)->Count(), 8);
  ASSERT_FALSE((*fc)->Seek(0));
  uint8_t buf[3];
  auto n = (*fc)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ((*fc)->Count(), 8 - static_cast<int64_t>(*n));
  ASSERT_FALSE((*fc)->Truncate(0));
  EXPECT_EQ((*fc)->Count(), 0);
  EXPECT_EQ(fileCounter().Count(), 0);
}

TEST(FileCounter, AFailedWriteCountsOnlyWhatReachedTheFile) {
  testing::SmallDisk fs(256 << 10);
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  auto f = platform::File::Open(fs / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  auto fc = NewFileCounter(std::move(*f));
  ASSERT_TRUE(fc);
  ASSERT_FALSE((*fc)->Write("head"));
  ASSERT_TRUE(fs.Fill());
  // Past the page the file has: part of it lands, then the disk is full.
  EXPECT_TRUE((*fc)->Write(std::string(64 << 10, 'v')));
  struct stat st;
  ASSERT_EQ(::stat((fs / "f").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 4);
  EXPECT_EQ((*fc)->Count(), st.st_size);
}

}  // namespace
}  // namespace tarnisol::chancacher
