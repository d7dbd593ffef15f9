#include "platform/sync/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/context.hpp"

namespace tarnisol::platform {
namespace {

using Box = std::unique_ptr<int>;

// Long enough that a blocked peer has certainly gone to sleep; tests never
// depend on it for their verdict.
constexpr auto kSettle = std::chrono::milliseconds(30);
// The bound on waits that must end: only a hung test reaches it.
constexpr Duration kHang = Second * 20;

// Runs f on a thread once the test thread is blocked (or soon after).
std::thread Later(std::function<void()> f) {
  return std::thread([f = std::move(f)] {
    std::this_thread::sleep_for(kSettle);
    f();
  });
}

TEST(Chan, BufferedQueueDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_FALSE(ch.Send("a"));
  EXPECT_FALSE(ch.TrySend(std::string("b")));
  EXPECT_EQ(ch.Len(), 2u);
  std::string c = "c";
  EXPECT_EQ(ch.TrySend(std::move(c)), ErrChanFull);
  EXPECT_EQ(c, "c");  // kept
  Error err = ch.SendFor(std::move(c), Millisecond * 5);
  EXPECT_EQ(err, ErrChanTimeout);
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_EQ(err.Message(), "channel send timed out");
  EXPECT_EQ(c, "c");

  EXPECT_EQ(ch.Receive(), "a");  // in order
  ch.Close();
  ch.Close();  // later closes do nothing
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Send(std::move(c)), ErrChanClosed);
  EXPECT_EQ(ch.Send(c).Message(), "send on closed channel");
  EXPECT_EQ(c, "c");
  EXPECT_EQ(ch.TrySend(c), ErrChanClosed);
  EXPECT_EQ(ch.Receive(), "b");  // queued before the close
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(Second), std::nullopt);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, TimedAndNonBlockingReceivesOnAnEmptyQueue) {
  for (std::size_t cap : {0u, 3u}) {
    Chan<int> ch(cap);
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    EXPECT_EQ(ch.ReceiveFor(Millisecond * 5), std::nullopt);
    EXPECT_EQ(ch.ReceiveUntil(MonoClock::now() - std::chrono::seconds(1)), std::nullopt);
    EXPECT_FALSE(ch.Closed());
  }
}

TEST(Chan, RendezvousSendCompletesOnlyWhenTaken) {
  Chan<Box> ch(0);
  EXPECT_EQ(ch.Len(), 0u);
  Box v = std::make_unique<int>(7);
  // Nobody receives: the sender gives up and keeps its value.
  EXPECT_EQ(ch.TrySend(std::move(v)), ErrChanFull);
  EXPECT_EQ(ch.SendFor(std::move(v), Millisecond * 5), ErrChanTimeout);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);

  std::thread receiver = Later([&] {
    auto got = ch.Receive();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
  });
  EXPECT_FALSE(ch.SendFor(std::move(v), kHang));
  EXPECT_FALSE(v);  // moved to the receiver
  receiver.join();

  // A receiver waiting first gets the next sender's value directly.
  std::thread sender = Later([&] { EXPECT_FALSE(ch.Send(std::make_unique<int>(8))); });
  auto got = ch.ReceiveFor(kHang);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 8);
  sender.join();
}

TEST(Chan, TryReceiveManyTakesWhatIsReadyInOrder) {
  auto values = [](const std::vector<Box>& v) {
    std::vector<int> out;
    for (const Box& b : v) out.push_back(b ? *b : -1);
    return out;
  };
  Chan<Box> ch(3);
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(ch.Send(std::make_unique<int>(i)));
  // Blocked on the full queue until there is room for its value.
  std::thread sender([&] { EXPECT_FALSE(ch.Send(std::make_unique<int>(4))); });
  std::vector<Box> out;
  EXPECT_EQ(ch.TryReceiveMany(out, 2), 2u);  // no more than asked for
  EXPECT_EQ(values(out), (std::vector<int>{1, 2}));
  sender.join();  // room was made: its send completes
  EXPECT_EQ(ch.TryReceiveMany(out, 10), 2u);
  EXPECT_EQ(values(out), (std::vector<int>{1, 2, 3, 4}));  // appended, in order
  EXPECT_EQ(ch.TryReceiveMany(out, 10), 0u);  // nothing ready: never waits
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(ch.Len(), 0u);

  // On a rendezvous channel it takes the values of waiting senders.
  Chan<Box> rv(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; i++) senders.emplace_back([&] { EXPECT_FALSE(rv.Send(std::make_unique<int>(9))); });
  std::vector<Box> got;
  const auto until = MonoClock::now() + kHang.Chrono();
  while (got.size() < 2 && MonoClock::now() < until) {
    if (rv.TryReceiveMany(got, 5) == 0) Yield();
  }
  for (auto& t : senders) t.join();  // each value taken once: both senders done
  EXPECT_EQ(values(got), (std::vector<int>{9, 9}));

  ch.Close();
  EXPECT_EQ(ch.TryReceiveMany(out, 1), 0u);
  EXPECT_EQ(Chan<Box>().TryReceiveMany(out, 1), 0u);  // nil
}

TEST(Chan, CloseReleasesBlockedSendersAndReceivers) {
  struct Case {
    std::size_t cap;
    bool senders;  // else receivers block
  };
  for (Case c : {Case{0, true}, Case{0, false}, Case{1, true}, Case{1, false}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << (c.senders ? " senders" : " receivers"));
    Chan<Box> ch(c.cap);
    if (c.senders && c.cap > 0) {
      ASSERT_FALSE(ch.Send(std::make_unique<int>(0)));
    }
    std::vector<std::thread> ts;
    std::atomic<int> released{0};
    for (int i = 1; i <= 3; i++) {
      ts.emplace_back([&, i] {
        if (c.senders) {
          Box v = std::make_unique<int>(i);
          Error err = i == 1 ? ch.Send(std::move(v)) : ch.SendFor(std::move(v), kHang);
          EXPECT_EQ(err, ErrChanClosed);
          EXPECT_TRUE(v && *v == i);  // not lost
        } else {
          EXPECT_EQ(i == 1 ? ch.Receive() : ch.ReceiveFor(kHang), std::nullopt);
        }
        released++;
      });
    }
    std::this_thread::sleep_for(kSettle);
    ch.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(released.load(), 3);
    if (c.senders && c.cap > 0) {
      auto first = ch.Receive();  // what was queued before the close stays
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(**first, 0);
    }
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

// Room (values) made in a burst while blocked peers watch the ring or
// sleep reaches every one of them, not only the first.
TEST(Chan, EveryBlockedPeerProceedsOnceTheRingMoves) {
  constexpr int kPeers = 6;
  struct Case {
    bool senders;  // else receivers block
    bool settle;   // the peers have gone to sleep before the burst
  };
  for (Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << (c.senders ? "senders" : "receivers") << (c.settle ? " asleep" : ""));
    for (int round = 0; round < (c.settle ? 2 : 20); round++) {
      Chan<int> ch(kPeers);
      if (c.senders) {
        for (int i = 0; i < kPeers; i++) ASSERT_FALSE(ch.Send(i));
      }
      std::atomic<int> done{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < kPeers; i++) {
        ts.emplace_back([&, i] {
          if (c.senders) {
            EXPECT_FALSE(ch.SendFor(kPeers + i, kHang));
          } else {
            EXPECT_NE(ch.ReceiveFor(kHang), std::nullopt);
          }
          done++;
        });
      }
      if (c.settle) std::this_thread::sleep_for(kSettle);
      for (int i = 0; i < kPeers; i++) {
        if (c.senders) {
          EXPECT_NE(ch.Receive(), std::nullopt);
        } else {
          EXPECT_FALSE(ch.Send(i));
        }
      }
      for (auto& t : ts) t.join();
      EXPECT_EQ(done.load(), kPeers);
      EXPECT_EQ(ch.Len(), c.senders ? std::size_t{kPeers} : 0u);
    }
  }
}

TEST(Chan, NilChannelIsNeverReady) {
  Chan<int> nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.TrySend(1), ErrChanFull);
  EXPECT_EQ(nil.SendFor(1, Millisecond), ErrChanTimeout);
  EXPECT_EQ(nil.ReceiveFor(Millisecond), std::nullopt);
  nil.Close();
  EXPECT_FALSE(nil.Closed());
  Chan<int> ready(1);
  ASSERT_FALSE(ready.Send(1));
  std::optional<int> v;
  EXPECT_EQ(Select(Recv(nil, v), Send(nil, 2), Recv(ready, v)), 2);
  EXPECT_EQ(v, 1);
}

TEST(Select, CarriesOutTheReadyCase) {
  Chan<int> a(1), b(1), full(1);
  ASSERT_FALSE(full.Send(0));
  Signal sig;
  std::optional<int> got;
  Error err;
  // Nothing ready: the default.
  EXPECT_EQ(Select(Recv(a, got), Send(full, 5), Recv(sig), Default()), 3);
  // A send with room.
  EXPECT_EQ(Select(Recv(a, got), Send(b, 5, &err), Default()), 1);
  EXPECT_FALSE(err);
  EXPECT_EQ(b.Len(), 1u);
  // The receive, its output emptied first and filled by the value.
  got = 99;
  EXPECT_EQ(Select(Recv(a, got), Recv(b, got), Default()), 1);
  EXPECT_EQ(got, 5);
  // A dropped case is never taken, even when ready.
  EXPECT_EQ(Select(Recv(full, got).If(false), Default()), 1);
  EXPECT_EQ(full.Len(), 1u);
  // A fired signal; a passed deadline.
  sig.Fire();
  EXPECT_EQ(Select(Recv(a, got), Recv(sig)), 1);
  EXPECT_EQ(Select(Recv(a, got), Until(MonoClock::now())), 1);
  EXPECT_EQ(Select(Recv(a, got), Timeout(Millisecond * 2)), 1);
  // A closed channel: a receive gets nullopt, a send reports the close and
  // keeps its value.
  a.Close();
  got = 1;
  EXPECT_EQ(Select(Recv(a, got), Until(MonoClock::now() + std::chrono::hours(1))), 0);
  EXPECT_EQ(got, std::nullopt);
  Box box = std::make_unique<int>(3);
  Chan<Box> closed(0);
  closed.Close();
  EXPECT_EQ(Select(Send(closed, std::move(box), &err)), 0);
  EXPECT_EQ(err, ErrChanClosed);
  EXPECT_TRUE(box);
}

TEST(Select, WaitsForThePeerOfAnyCase) {
  // Receive, send and signal cases woken by another thread; the other
  // cases stay untouched.
  for (int which = 0; which < 4; which++) {
    SCOPED_TRACE(which);
    Chan<int> in(0), out(0), idle(0);
    Signal stop;
    std::optional<int> got, peer_got;
    std::thread peer = Later([&] {
      switch (which) {
        case 0:
          EXPECT_FALSE(in.Send(4));
          break;
        case 1:
          peer_got = out.Receive();
          break;
        case 2:
          stop.Fire();
          break;
        case 3:
          in.Close();
          break;
      }
    });
    int r = Select(Recv(idle), Recv(in, got), Send(out, 9), Recv(stop), Timeout(kHang));
    peer.join();
    const int want[] = {1, 2, 3, 1};
    EXPECT_EQ(r, want[which]);
    EXPECT_EQ(got, which == 0 ? std::optional<int>(4) : std::nullopt);
    EXPECT_EQ(peer_got, which == 1 ? std::optional<int>(9) : std::nullopt);
    // Nothing of this select is left queued on the channels.
    EXPECT_EQ(out.TryReceive(), std::nullopt);
    EXPECT_EQ(idle.TrySend(1), ErrChanFull);
    if (which != 3) {
      EXPECT_EQ(in.TrySend(1), ErrChanFull);
    }
  }
}

TEST(Select, AbandonedRendezvousSendKeepsItsValue) {
  Chan<Box> ch(0);
  Box v = std::make_unique<int>(1);
  EXPECT_EQ(Select(Send(ch, std::move(v)), Timeout(Millisecond * 5)), 1);
  ASSERT_TRUE(v);
  // The abandoned case left nothing behind for a later receiver.
  EXPECT_EQ(ch.ReceiveFor(Millisecond * 5), std::nullopt);
}

TEST(Select, PicksReadyCasesAboutEquallyOften) {
  constexpr int kCases = 4, kRounds = 40000;
  std::vector<Chan<int>> chans;
  for (int i = 0; i < kCases; i++) chans.emplace_back(1);
  Chan<int> never(0);
  int counts[kCases] = {};
  for (int r = 0; r < kRounds; r++) {
    for (auto& c : chans) (void)c.TrySend(r);
    int i = Select(Recv(chans[0]), Recv(never), Recv(chans[1]), Recv(chans[2]), Recv(chans[3]));
    ASSERT_NE(i, 1);
    counts[i == 0 ? 0 : i - 1]++;
  }
  // Each count is binomial(40000, 1/4): 10000 ± 87 (one standard
  // deviation); ±700 is eight of them.
  for (int c : counts) EXPECT_NEAR(c, kRounds / kCases, 700);
}

TEST(Select, CasesOnTheSameRendezvousChannelDoNotMeetEachOther) {
  Chan<int> ch(0);
  std::optional<int> got;
  EXPECT_EQ(Select(Recv(ch, got), Send(ch, 1), Timeout(Millisecond * 5)), 2);
  // Two selects with both cases meet each other.
  std::thread other([&] {
    std::optional<int> g;
    int r = Select(Recv(ch, g), Send(ch, 2), Timeout(kHang));
    EXPECT_NE(r, 2);
  });
  int r = Select(Recv(ch, got), Send(ch, 3), Timeout(kHang));
  other.join();
  EXPECT_NE(r, 2);
  if (r == 0) {
    EXPECT_EQ(got, 2);
  }
}

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(Millisecond * 2));
  std::vector<std::thread> ts;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&, i] {
      if (i == 0) s.Wait();
      else if (i == 1) EXPECT_TRUE(s.WaitFor(kHang));
      else EXPECT_EQ(Select(Recv(s), Timeout(kHang)), 0);
      woken++;
    });
  }
  std::this_thread::sleep_for(kSettle);
  Signal copy = s;
  copy.Fire();
  copy.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s == copy);
}

TEST(ReplaceableSignal, WaiterSeesOneSignalWholeAndSetWakesIt) {
  ReplaceableSignal sw(true);
  EXPECT_TRUE(sw.IsSet());
  Signal on = sw.Current();
  sw.Clear();
  EXPECT_FALSE(sw.IsSet());
  EXPECT_TRUE(on.Fired());  // an old one stays as it was
  sw.Clear();
  Signal off = sw.Current();
  EXPECT_FALSE(off.Fired());
  EXPECT_EQ(Select(Recv(sw.Current()), Default()), 1);

  // A pump blocked on "room or spilling on" is released by Set.
  Chan<int> out(0);
  std::thread starter = Later([&] { sw.Set(); });
  EXPECT_EQ(Select(Send(out, 1), Recv(sw.Current()), Timeout(kHang)), 1);
  starter.join();
  EXPECT_TRUE(off.Fired());
  sw.Set();  // already on: the same signal
  EXPECT_TRUE(sw.Current() == off);
}

TEST(Context, DoneIsSelectable) {
  // Cancelled before and after the first Done, directly or by a parent.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [early, cancelEarly] = WithCancel(Context::Background());
  cancelEarly();
  EXPECT_TRUE(early.Done().Fired());
  Signal d = child.Done();
  EXPECT_FALSE(d.Fired());
  std::thread canceller = Later([c = cancelParent] { c(); });
  EXPECT_EQ(Select(Recv(child.Done()), Timeout(kHang)), 0);
  canceller.join();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(d == child.Done());
  cancelChild();

  // A deadline fires Done by itself, with Err already set.
  auto [timed, cancelTimed] = WithTimeout(Context::Background(), Millisecond * 10);
  EXPECT_EQ(Select(Recv(timed.Done()), Timeout(kHang)), 0);
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);
  auto [passed, cancelPassed] = WithDeadline(Context::Background(), MonoClock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(passed.Done().Fired());
  cancelTimed();
  cancelPassed();

  // Background never ends.
  EXPECT_EQ(Select(Recv(Context::Background().Done()), Default()), 1);
}

}  // namespace
}  // namespace tarnisol::platform
