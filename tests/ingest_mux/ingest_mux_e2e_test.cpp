// The multiplexer end to end on loopback: two in-process indexers, one of
// them behind a socat proxy that is stopped (cutting the link) and started
// again, four writers using every write path, a tag added mid-stream, and
// a disk cache that keeps what could not be delivered for the next
// multiplexer on the directory.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ingest/muxer/muxer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/muxer_access.hpp"
#include "tests/support/muxer_timings.hpp"
#include "tests/support/openssl_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_ingest_logger.hpp"
#include "tests/support/test_indexer.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::ingest {
namespace {

namespace p = platform;
using p::Millisecond;
using p::Second;
using inside = muxerTestAccess;
using EntryPtr = std::shared_ptr<entry::Entry>;


muxerTimings Scaled() { return testing::QuickMuxerTimings(); }

// A child in a process group of its own, so that stopping it also ends
// the children it started.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  void Start() { p_ = std::make_unique<testing::Process>(argv_); }
  // Sends `sig` to its group and waits for it to end (killed after 30 s).
  void Stop(int sig) {
    if (!p_) return;
    if (p_->Started()) ::kill(-p_->Pid(), sig);
    p_->Wait(std::chrono::seconds(30));
    p_.reset();
  }

 private:
  std::vector<std::string> argv_;
  std::unique_ptr<testing::Process> p_;
};

// A loopback port kept from the other tests running beside this one while
// nothing here listens on it: a socket bound to it that never listens.
// Dials are refused as with no socket there, and the kernel gives the port
// to no one else, so the multiplexer never delivers to another test's
// indexer, nor another test's multiplexer to ours. With SO_REUSEADDR on
// both, a listener of ours binds beside it (and it beside the port's
// connections in TIME_WAIT).
class PortHold {
 public:
  explicit PortHold(int port) : port_(port) {}
  ~PortHold() { Release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  void Hold() {
    if (fd_ >= 0) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port_;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int port_;
  int fd_ = -1;
};

// socat forwarding a loopback port to a target; stopping it cuts the links.
// The port is held while socat does not listen.
class Proxy {
 public:
  Proxy(int port, std::string target)
      : port_(port),
        hold_(port),
        child_({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                "TCP:" + target}) {
    hold_.Hold();
    Start();
  }
  void Start() {
    child_.Start();
    const std::string p = std::to_string(port_);
    for (int i = 0; i < 250; i++) {
      if (testing::Run("ss -Htln 'sport = :" + p + "'").out.find(":" + p) != std::string::npos) {
        hold_.Release();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "socat does not listen on " << p;
  }
  void Stop() {
    child_.Stop(SIGKILL);
    hold_.Hold();
  }
  std::string Destination() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  PortHold hold_;
  Child child_;
};

// The bound of a wait here: links through a proxy that cuts and restores
// them take longer to come back than the in-process ones.
constexpr std::chrono::seconds kProxyWaitBound{30};

// Every entry carries "number:tag name" as its data.
EntryPtr Numbered(int n, const std::string& tagName, EntryTag tag) {
  auto e = std::make_shared<entry::Entry>();
  e->Tag = tag;
  e->TS = entry::FromStandard(p::Time::Unix(1700000000 + n, 0));
  e->Data = entry::Bytes(std::string_view(std::to_string(n) + ":" + tagName));
  return e;
}

// The numbers an indexer received, each checked against the tag name its
// own table gives the entry's number.
void Collect(testing::TestIndexer& idx, std::set<int>& got, int& wrongTag) {
  std::map<EntryTag, std::string> byNum;
  for (const auto& [n, t] : idx.Tags()->Tags()) byNum[t] = n;
  auto check = [&](const entry::Entry& e) {
    const std::string d(reinterpret_cast<const char*>(e.Data.data()), e.Data.size());
    const auto colon = d.find(':');
    if (colon == std::string::npos) return;  // not a numbered entry
    if (byNum[e.Tag] != d.substr(colon + 1)) wrongTag++;
    got.insert(std::stoi(d.substr(0, colon)));
  };
  for (const auto& e : idx.Entries()) check(*e);
  for (const auto& b : idx.DittoBlocks()) {
    for (const auto& e : b) check(*e);
  }
}

// A sync that succeeds covers every entry written before it: none may
// still be on its way (in the disk cache's pump between its queues, or in
// a relay's hands between the queue and the link) when the sync returns.
// Bursts from four writers, each followed at once by a sync, with and
// without the disk cache.
TEST(MuxerEndToEnd, ASyncCoversEveryEntryWrittenBeforeIt) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "disk cache" : "memory queues");
    testing::TempDir dir;
    auto idxA = std::make_unique<testing::TestIndexer>(testing::QuickIndexer());
    auto idxB = std::make_unique<testing::TestIndexer>(testing::QuickIndexer());
    ASSERT_TRUE(idxA->ok() && idxB->ok());
    MuxerConfig c;
    c.Tags = {"t0"};
    c.Logger = std::make_shared<testing::RecordingIngestLogger>();
    if (cached) c.CachePath = dir.path();
    c.IngesterName = "e2e";
    c.Destinations = {{idxA->Destination(), "", "secret"}, {idxB->Destination(), "", "secret"}};
    auto made = newMuxer(c, Scaled());
    ASSERT_TRUE(made) << made.error().Message();
    auto m = *made;
    ASSERT_FALSE(m->Start());
    ASSERT_TRUE(testing::WaitFor([&] { return m->Hot().first == 2; }, kProxyWaitBound));
    const auto tag = static_cast<EntryTag>(m->GetTag("t0").first);
    constexpr int kBursts = 150, kWriters = 4, kEach = 50;
    int late = 0;
    for (int burst = 0, next = 0; burst < kBursts; burst++) {
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, from = next + w * kEach] {
          for (int n = from; n < from + kEach; n++) EXPECT_FALSE(m->WriteEntry(Numbered(n, "t0", tag)));
        });
      }
      for (auto& w : writers) w.join();
      next += kWriters * kEach;
      ASSERT_FALSE(m->Sync(Second * 10));
      std::set<int> got;
      int wrongTag = 0;
      Collect(*idxA, got, wrongTag);
      Collect(*idxB, got, wrongTag);
      if (got.size() != static_cast<std::size_t>(next)) late++;
    }
    EXPECT_EQ(late, 0) << "syncs that returned before their entries arrived, of " << kBursts;
    EXPECT_FALSE(m->Close());
  }
}

TEST(MuxerEndToEnd, CutLinksNewTagsAndTheDiskCache) {
  testing::TempDir dir;
  auto lg = std::make_shared<testing::RecordingIngestLogger>();
  auto idxA = std::make_unique<testing::TestIndexer>(testing::QuickIndexer());
  auto idxB = std::make_unique<testing::TestIndexer>(testing::QuickIndexer());
  ASSERT_TRUE(idxA->ok() && idxB->ok());
  Proxy proxy(testing::FreeLoopbackPort(), idxA->Address());

  const std::vector<std::string> names = {"t0", "t1", "t2", "t3"};
  MuxerConfig c;
  c.Tags = names;
  c.Logger = lg;
  c.CachePath = dir.path();
  c.IngesterName = "e2e";
  c.Destinations = {{proxy.Destination(), "", "secret"}, {idxB->Destination(), "", "secret"}};
  auto made = newMuxer(c, Scaled());
  ASSERT_TRUE(made) << made.error().Message();
  auto m = *made;
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->WaitForHot(Second * 10));
  ASSERT_TRUE(testing::WaitFor([&] { return m->Hot().first == 2; }, kProxyWaitBound));

  constexpr int kTotal = 100000, kPerWriter = kTotal / 4;
  std::atomic<int> sent{0};
  std::atomic<EntryTag> lateTag{0};
  std::atomic<bool> lateReady{false};
  std::atomic<int> writeErrors{0};
  auto tagOf = [&](int n, std::string& name) {
    if (lateReady && n % 7 == 0) {
      name = "late";
      return lateTag.load();
    }
    name = names[n % 4];
    return static_cast<EntryTag>(m->GetTag(name).first);
  };
  std::vector<std::thread> writers;
  // Single entries.
  writers.emplace_back([&] {
    for (int n = 0; n < kPerWriter; n++) {
      std::string nm;
      const EntryTag t = tagOf(n, nm);
      if (m->WriteEntry(Numbered(n, nm, t))) writeErrors++;
      sent++;
    }
  });
  // Batches of 100.
  writers.emplace_back([&] {
    for (int base = kPerWriter; base < 2 * kPerWriter; base += 100) {
      std::vector<EntryPtr> b;
      for (int n = base; n < base + 100; n++) {
        std::string nm;
        const EntryTag t = tagOf(n, nm);
        b.push_back(Numbered(n, nm, t));
      }
      if (m->WriteBatch(std::move(b))) writeErrors++;
      sent += 100;
    }
  });
  // Ditto blocks of 50, sent again while a block fails.
  writers.emplace_back([&] {
    for (int base = 2 * kPerWriter; base < 3 * kPerWriter; base += 50) {
      std::vector<entry::Entry> block;
      for (int n = base; n < base + 50; n++) {
        std::string nm;
        const EntryTag t = tagOf(n, nm);
        block.push_back(*Numbered(n, nm, t));
      }
      for (int tries = 0; tries < 200; tries++) {
        if (!m->DittoWriteContext(p::Context::Background(), block)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sent += 50;
    }
  });
  // Single entries again, adding the new tag half-way.
  writers.emplace_back([&] {
    for (int n = 3 * kPerWriter; n < kTotal; n++) {
      if (n == 3 * kPerWriter + kPerWriter / 2) {
        auto [t, err] = m->NegotiateTag("late");
        EXPECT_FALSE(err);
        lateTag = t;
        lateReady = true;
      }
      std::string nm;
      const EntryTag t = tagOf(n, nm);
      if (m->WriteEntry(Numbered(n, nm, t))) writeErrors++;
      sent++;
    }
  });

  // Cut the proxied link a third of the way in, keep it down through a few
  // back-off steps, then restore it.
  ASSERT_TRUE(testing::WaitFor([&] { return sent.load() > kTotal / 3; }, kProxyWaitBound));
  proxy.Stop();
  const int atCut = sent.load();
  auto errorsFor = [&](const std::string& msg) {
    int n = 0;
    for (const auto& l : lg->Lines()) {
      if (l.msg == msg && !l.params.empty() && l.params[0].Value == proxy.Destination()) n++;
    }
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return errorsFor("connection error") >= 3; }, kProxyWaitBound));
  const int atRestore = sent.load();
  proxy.Start();
  for (auto& w : writers) w.join();
  // The cut came while the writers were busy.
  EXPECT_LT(atCut, kTotal);
  std::printf("sent at the cut %d, at the restore %d\n", atCut, atRestore);
  EXPECT_EQ(writeErrors.load(), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return m->Hot().first == 2; }, kProxyWaitBound));
  ASSERT_FALSE(m->Sync(Second * 30));

  std::set<int> got;
  int wrongTag = 0;
  Collect(*idxA, got, wrongTag);
  const std::size_t viaA = got.size();
  Collect(*idxB, got, wrongTag);
  std::printf("numbers via the proxied link %zu, in all %zu\n", viaA, got.size());
  EXPECT_GT(viaA, 0u);
  EXPECT_EQ(wrongTag, 0);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kTotal));
  if (!got.empty()) {
    EXPECT_EQ(*got.begin(), 0);
    EXPECT_EQ(*got.rbegin(), kTotal - 1);
  }

  // The proxied destination's lines after the cut: a reconnect, failed
  // attempts (one per back-off step), then a link again.
  std::vector<std::string> seq;
  for (const auto& l : lg->Lines()) {
    if (!l.params.empty() && l.params[0].Value == proxy.Destination()) seq.push_back(l.msg);
  }
  auto find = [&](const std::string& s, std::size_t from) {
    for (std::size_t i = from; i < seq.size(); i++) {
      if (seq[i] == s) return i;
    }
    return seq.size();
  };
  const std::size_t firstOk = find("successfully connected with ingest OK", 0);
  const std::size_t rc = find("reconnecting", firstOk + 1);
  const std::size_t e1 = find("connection error", rc + 1);
  const std::size_t e2 = find("connection error", e1 + 1);
  const std::size_t e3 = find("connection error", e2 + 1);
  const std::size_t back = find("successfully connected with ingest OK", e3 + 1);
  EXPECT_LT(back, seq.size()) << "no reconnection after the cut";
  EXPECT_LT(find("re-connected", back), seq.size());

  // Both indexers down: what is written now waits in the disk cache.
  proxy.Stop();
  PortHold holdB(std::stoi(idxB->Address().substr(idxB->Address().rfind(':') + 1)));
  idxB.reset();
  holdB.Hold();
  ASSERT_TRUE(testing::WaitFor([&] { return m->Hot().first == 0; }, kProxyWaitBound));
  const auto tagNum = [&](const std::string& nm) { return m->GetTag(nm).first; };
  constexpr int kLater = 2000;
  for (int n = kTotal; n < kTotal + kLater / 2; n++) {
    ASSERT_FALSE(m->WriteEntry(Numbered(n, n % 2 ? "late" : "t1", tagNum(n % 2 ? "late" : "t1"))));
  }
  for (int base = kTotal + kLater / 2; base < kTotal + kLater; base += 100) {
    std::vector<EntryPtr> b;
    for (int n = base; n < base + 100; n++) b.push_back(Numbered(n, "t2", tagNum("t2")));
    ASSERT_FALSE(m->WriteBatch(std::move(b)));
  }
  EXPECT_FALSE(m->Close());
  m.reset();
  struct stat st;
  ASSERT_EQ(::stat((dir / "tagcache").c_str(), &st), 0);
  auto spilled = [&](const std::string& sub) {
    struct stat a, b;
    const off_t sa = ::stat((dir / (sub + "/cache_a")).c_str(), &a) == 0 ? a.st_size : 0;
    const off_t sb = ::stat((dir / (sub + "/cache_b")).c_str(), &b) == 0 ? b.st_size : 0;
    return sa + sb;
  };
  EXPECT_GT(spilled("e"), 0);
  EXPECT_GT(spilled("b"), 0);

  // A new multiplexer on the directory delivers them under the same names.
  testing::TestIndexer idxC(testing::QuickIndexer());
  MuxerConfig c2 = c;
  c2.Destinations = {{idxC.Destination(), "", "secret"}};
  auto made2 = newMuxer(c2, Scaled());
  ASSERT_TRUE(made2) << made2.error().Message();
  auto m2 = *made2;
  ASSERT_FALSE(m2->Start());
  ASSERT_FALSE(m2->WaitForHot(Second * 10));
  std::set<int> later;
  int wrong2 = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    later.clear();
    wrong2 = 0;
    Collect(idxC, later, wrong2);
    return later.size() >= static_cast<std::size_t>(kLater);
  }, kProxyWaitBound));
  EXPECT_EQ(wrong2, 0);
  for (int n = kTotal; n < kTotal + kLater; n++) EXPECT_TRUE(later.count(n)) << n;
  EXPECT_FALSE(m2->Close());
}

// ---- tshark on the fresh link ----

std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(MuxerEndToEnd, ParkedEntriesGoOutFirstOnAFreshLink) {
  const int port = testing::FreeLoopbackPort();
  const std::string ps = std::to_string(port);
  PortHold hold(port);  // until the indexer listens, a second or more later
  hold.Hold();
  const std::string pcap = ::testing::TempDir() + "/mux_fresh_link." + std::to_string(getpid()) + ".pcap";
  // Stopped with SIGINT, so that it writes out what it captured.
  Child cap({"/usr/bin/dumpcap", "-i", "lo", "-B", "64", "-f", "tcp port " + ps, "-w", pcap, "-q"});
  cap.Start();
  for (int i = 0; i < 200; i++) {
    std::ifstream f(pcap, std::ios::binary | std::ios::ate);
    if (f && f.tellg() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Nothing listens yet: entries wait, some parked, some queued.
  MuxerConfig c;
  c.Tags = {"a"};
  c.CacheDepth = 256;
  c.Destinations = {{"tcp://127.0.0.1:" + ps, "", "secret"}};
  auto made = newMuxer(c, Scaled());
  ASSERT_TRUE(made);
  auto m = *made;
  ASSERT_FALSE(m->Start());
  for (int i = 0; i < 20; i++) inside::eq(*m).push(Numbered(i, "parked", 0), {});
  for (int i = 20; i < 70; i++) ASSERT_FALSE(m->WriteEntry(Numbered(i, "queued", 0)));

  testing::TestIndexer idx(testing::QuickIndexer({.listen = "127.0.0.1:" + ps}));
  ASSERT_TRUE(idx.ok());
  hold.Release();
  ASSERT_FALSE(m->WaitForHot(Second * 10));
  ASSERT_FALSE(m->Sync(Second * 10));
  ASSERT_TRUE(idx.WaitEntries(70, Second * 10));
  EXPECT_FALSE(m->Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cap.Stop(SIGINT);

  // The ingester's bytes in capture order.
  const std::string out =
      testing::Run("tshark -r " + pcap + " -Y 'tcp.dstport == " + ps + " && tcp.len > 0' -T fields -e tcp.payload 2>/dev/null").out;
  std::string stream;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) stream += Unhex(line);
  std::size_t lastParked = 0, firstQueued = std::string::npos, parked = 0, queued = 0;
  for (std::size_t at = stream.find(":parked"); at != std::string::npos; at = stream.find(":parked", at + 1)) {
    lastParked = at;
    parked++;
  }
  for (std::size_t at = stream.find(":queued"); at != std::string::npos; at = stream.find(":queued", at + 1)) {
    firstQueued = std::min(firstQueued, at);
    queued++;
  }
  std::remove(pcap.c_str());
  EXPECT_EQ(parked, 20u);
  EXPECT_EQ(queued, 50u);
  EXPECT_LT(lastParked, firstQueued);
}

}  // namespace
}  // namespace tarnisol::ingest
