#include "ingest/link/links.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/simulated_time.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Duration;
using platform::Error;
using platform::MonoClock;
using platform::Second;
namespace net = platform::net;

// A connection in front of another that records every block written and the
// write deadline in force for it; it can fail after `limit` bytes.
class Recorder final : public net::Conn {
 public:
  explicit Recorder(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  struct Block {
    std::size_t size;
    net::Deadline deadline;
  };
  std::vector<Block> blocks;
  net::Deadline wd = net::kNoDeadline;
  int deadline_sets = 0;
  std::size_t limit = SIZE_MAX, written = 0;
  Error fail = platform::NewError("write: broken pipe");

  platform::io::IOResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  platform::io::IOResult Write(std::span<const uint8_t> b) override {
    blocks.push_back({b.size(), wd});
    std::size_t take = std::min(b.size(), limit - written);
    auto r = c_->Write(b.first(take));
    written += r.n;
    if (!r.err && take < b.size()) r.err = fail;
    return r;
  }
  Error Close() override { return c_->Close(); }
  Error SetDeadline(net::Deadline d) override {
    wd = d;
    return c_->SetDeadline(d);
  }
  Error SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override {
    wd = d;
    deadline_sets++;
    return c_->SetWriteDeadline(d);
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// A loopback connection whose far end reads and drops everything.
struct Loop {
  std::shared_ptr<net::TCPConn> client, server;
  std::thread drain;
  std::atomic<std::size_t> received{0};
  Loop() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    std::thread t([&] {
      auto s = (*ln)->Accept();
      if (s) server = *s;
    });
    client = *net::DialTCP(platform::Context::Background(), (*ln)->Addr(), Second * 5);
    t.join();
    drain = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        auto r = server->Read(buf);
        received += r.n;
        if (r.err) return;
      }
    });
  }
  ~Loop() {
    client->Close();
    drain.join();
    server->Close();
  }
};

std::vector<uint8_t> Bytes(std::size_t n) { return std::vector<uint8_t>(n, 'x'); }

TEST(FullSpeed, BlocksEachUnderAFreshDeadline) {
  Loop loop;
  auto rec = std::make_shared<Recorder>(loop.client);
  fullSpeed fs(rec, Duration(), 0);  // the defaults: 30 s, 64 KiB
  EXPECT_EQ(fs.writeTimeout(), Second * 30);
  EXPECT_EQ(fs.blockSize(), 65536);

  const auto before = MonoClock::now();
  auto data = Bytes(200000);
  auto r = fs.Write(data);
  const auto after = MonoClock::now();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 200000u);
  ASSERT_EQ(rec->blocks.size(), 4u);
  const std::size_t want[] = {65536, 65536, 65536, 3392};
  for (std::size_t i = 0; i < 4; i++) {
    EXPECT_EQ(rec->blocks[i].size, want[i]);
    EXPECT_GE(rec->blocks[i].deadline, before + std::chrono::seconds(30));
    EXPECT_LE(rec->blocks[i].deadline, after + std::chrono::seconds(30));
    if (i > 0) {
      EXPECT_GE(rec->blocks[i].deadline, rec->blocks[i - 1].deadline);  // fresh each time
    }
  }
  EXPECT_EQ(rec->wd, net::kNoDeadline);  // cleared on the way out

  // No bytes: no deadline set, the caller's one cleared, 0 and no error.
  ASSERT_FALSE(fs.SetWriteDeadline(net::After(Second)));
  rec->blocks.clear();
  rec->deadline_sets = 0;
  r = fs.Write({});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(rec->blocks.empty());
  EXPECT_EQ(rec->deadline_sets, 1);  // the clearing alone
  EXPECT_EQ(rec->wd, net::kNoDeadline);
}

TEST(FullSpeed, AFailureReturnsTheCountWithThePartOfTheBlockTaken) {
  Loop loop;
  auto rec = std::make_shared<Recorder>(loop.client);
  rec->limit = 70000;  // the second block breaks off after 4464 bytes
  fullSpeed fs(rec, Second, 65536);
  auto data = Bytes(200000);
  auto r = fs.Write(data);
  EXPECT_EQ(r.err, rec->fail);
  EXPECT_EQ(r.n, 70000u);
  EXPECT_EQ(rec->blocks.size(), 2u);
  EXPECT_EQ(rec->wd, net::kNoDeadline);
}

TEST(FullSpeed, TimeoutsSetAndClearDeadlines) {
  Loop loop;
  auto rec = std::make_shared<Recorder>(loop.client);
  fullSpeed fs(rec, Second, 0);
  ASSERT_FALSE(fs.SetWriteTimeout(Second * 5));
  EXPECT_NE(rec->wd, net::kNoDeadline);
  ASSERT_FALSE(fs.ClearWriteTimeout());
  EXPECT_EQ(rec->wd, net::kNoDeadline);
  // A read time-out is a read deadline on the connection: it expires.
  ASSERT_FALSE(fs.SetReadTimeout(Duration(-1)));
  uint8_t b[1];
  EXPECT_TRUE(platform::IsTimeout(fs.Read(b).err));
  ASSERT_FALSE(fs.ClearReadTimeout());
  EXPECT_EQ(fs.LocalAddr(), loop.client->LocalAddr());
  EXPECT_EQ(fs.RemoteAddr(), loop.client->RemoteAddr());
}

struct Throttled {
  std::shared_ptr<testing::SimulatedTime> clock = std::make_shared<testing::SimulatedTime>();
  parent p;
  explicit Throttled(int rate) {
    clock->SetAutoAdvance(true);  // each pause ends at once, at its time
    p.burst = rate;
    p.lm = std::make_shared<platform::rate::Limiter>(rate, rate, clock);
  }
};

TEST(ThrottleConn, PacesBlocksByTheBucketAndPassesTheFlushTimeoutDown) {
  Loop loop;
  Throttled t(1000);
  auto rec = std::make_shared<Recorder>(loop.client);
  auto fs = std::make_shared<fullSpeed>(rec, Second * 30, 0);
  auto tc = t.p.newThrottleConn(fs, Duration(), 0);
  EXPECT_EQ(tc->writeTimeout(), Second * 30);
  EXPECT_EQ(tc->blockSize(), 65536);

  auto data = Bytes(5000);
  auto r = tc->Write(data);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, 5000u);
  ASSERT_EQ(rec->blocks.size(), 5u);
  for (const auto& b : rec->blocks) EXPECT_EQ(b.size, 1000u);
  // Full at the start: the first block is free, each further one waits 1 s.
  EXPECT_EQ(t.clock->Elapsed(), Second * 4);
  EXPECT_EQ(rec->wd, net::kNoDeadline);

  tc->SetFlushTimeout(Second * 7);
  EXPECT_EQ(tc->writeTimeout(), Second * 7);
  EXPECT_EQ(fs->writeTimeout(), Second * 7);  // through `limiter`
}

TEST(ThrottleConn, TwoLinksShareOneBucket) {
  Loop a, b;
  Throttled t(1000);
  auto ta = t.p.newThrottleConn(a.client, Second * 30, 0);
  auto tb = t.p.newThrottleConn(b.client, Second * 30, 0);
  auto data = Bytes(5000);
  std::thread other([&] { EXPECT_FALSE(tb->Write(data).err); });
  EXPECT_FALSE(ta->Write(data).err);
  other.join();
  // 10000 bytes at 1000 per second, the first 1000 free.
  EXPECT_EQ(t.clock->Elapsed(), Second * 9);
}

TEST(ThrottleConn, AWaitBeyondTheTimeoutFailsRightAfterItsBlock) {
  Loop loop;
  Throttled t(1000);
  auto rec = std::make_shared<Recorder>(loop.client);
  auto tc = t.p.newThrottleConn(rec, platform::Millisecond * 500, 0);
  auto data = Bytes(5000);
  auto r = tc->Write(data);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "rate: Wait(n=1000) would exceed context deadline");
  EXPECT_EQ(r.n, 2000u);  // the second block was written, then its wait failed
  EXPECT_EQ(rec->blocks.size(), 2u);
  EXPECT_EQ(rec->wd, net::kNoDeadline);
}

TEST(ThrottleConn, WithoutBucketOrBurstItWritesAtFullSpeed) {
  Loop loop;
  for (bool bucket : {false, true}) {
    auto rec = std::make_shared<Recorder>(loop.client);
    parent p;
    if (bucket) p.lm = std::make_shared<platform::rate::Limiter>(1, 1);  // burst 0 in the parent
    auto tc = p.newThrottleConn(rec, Second, 4096);
    auto data = Bytes(10000);
    auto r = tc->Write(data);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(rec->blocks.size(), 3u);
    EXPECT_EQ(rec->blocks[2].size, 1808u);
  }
}

TEST(ThrottleConn, CloseEndsAWaitingWrite) {
  Loop loop;
  parent p;
  p.burst = 10;
  auto clock = std::make_shared<testing::SimulatedTime>();
  p.lm = std::make_shared<platform::rate::Limiter>(1, 10, clock);  // 10 s per block, on a clock standing still
  auto fs = std::make_shared<fullSpeed>(loop.client, Second * 60, 0);
  auto tc = p.newThrottleConn(fs, Second * 60, 0);
  std::thread closer([&] {
    EXPECT_TRUE(clock->AwaitSleeps(1));  // the second block's wait began
    tc->Close();
  });
  auto data = Bytes(30);
  auto r = tc->Write(data);
  closer.join();
  EXPECT_EQ(r.err, platform::ErrCanceled);
  EXPECT_EQ(r.n, 20u);  // the second block was written; its tokens never came
  // The whole stack is closed.
  EXPECT_TRUE(platform::Is(loop.client->WriteAll("x"), platform::ErrClosed));
}

}  // namespace
}  // namespace tarnisol::ingest
