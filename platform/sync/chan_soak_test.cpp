// Many threads on a buffered and a rendezvous channel at once, every kind of
// send and receive mixed at random, contexts cancelled and timing out under
// them, and a close while threads block. Built also with -fsanitize=thread
// (label "soak").
//
// Each value is a unique_ptr, so a value that was both taken and kept shows
// as a null pointer on one side. At the end every value a producer saw sent
// has been received exactly once, and no other value was.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/chan.hpp"
#include "platform/sync/context.hpp"

namespace tarnisol::platform {
namespace {

constexpr int kProducers = 8;
constexpr int kConsumers = 4;
constexpr int kPerProducer = 2500;
constexpr int kTotal = kProducers * kPerProducer;
// Each round starts afresh, so that the close meets other interleavings.
constexpr int kRounds = 6;

struct Item {
  int producer;
  int seq;
};
using Val = std::unique_ptr<Item>;

enum class Sent : uint8_t { kNo, kYes, kKeptAtClose };

// A context that a canceller thread replaces every few hundred microseconds:
// cancelled by hand or ended by its own short deadline.
class Cancels {
 public:
  explicit Cancels(uint32_t seed) : rng_(seed) {
    Replace();
    t_ = std::thread([this] {
      while (!stop_.WaitFor(Microsecond * static_cast<int64_t>(rng_() % 400))) Replace();
    });
  }
  ~Cancels() {
    stop_.Fire();
    t_.join();
    std::lock_guard lock(mu_);
    cancel_();
  }
  Context Current() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  void Replace() {
    auto [ctx, cancel] = rng_() % 2 ? WithCancel(Context::Background())
                                    : WithTimeout(Context::Background(), Microsecond * static_cast<int64_t>(rng_() % 300));
    CancelFunc old;
    {
      std::lock_guard lock(mu_);
      ctx_ = ctx;
      old = std::exchange(cancel_, cancel);
    }
    if (old) old();
  }

  std::mt19937 rng_;
  std::mutex mu_;
  Context ctx_;
  CancelFunc cancel_;
  Signal stop_;
  std::thread t_;
};

struct Soak {
  Chan<Val> buffered{16}, rendezvous{0};
  std::vector<std::vector<Sent>> sent = std::vector<std::vector<Sent>>(kProducers, std::vector<Sent>(kPerProducer));
  std::vector<std::vector<Item>> got = std::vector<std::vector<Item>>(kConsumers);
  std::atomic<int> total_sent{0}, producers_done{0}, producers_blocked{0}, consumers_blocked{0};
  std::atomic<bool> paused{false};
  // The consumers pause themselves once a quarter has been sent: a pause
  // left to the test thread could come only after every value was sent.
  std::atomic<bool> pause_at_quarter{false};
  Signal resume;
  std::atomic<int> faults{0};
  std::mutex fault_mu;
  std::string first_fault;
  Cancels* cancels = nullptr;

  void Fault(std::string what) {
    if (faults++ == 0) {
      std::lock_guard lock(fault_mu);
      first_fault = std::move(what);
    }
  }
  Duration Short(std::mt19937& rng) { return Microsecond * static_cast<int64_t>(rng() % 300); }

  void Producer(int p, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int seq = 0; seq < kPerProducer; seq++) {
      Val v = std::make_unique<Item>(Item{p, seq});
      for (;;) {
        const Chan<Val>& ch = rng() % 2 ? buffered : rendezvous;
        bool ok = false, closed = false;
        Error e1, e2;
        switch (rng() % 6) {
          case 0: {
            producers_blocked++;
            Error err = ch.Send(std::move(v));
            producers_blocked--;
            ok = !err;
            closed = err == ErrChanClosed;
            break;
          }
          case 1: {
            Error err = ch.SendFor(std::move(v), Short(rng));
            ok = !err;
            closed = err == ErrChanClosed;
            break;
          }
          case 2: {
            Error err = ch.TrySend(std::move(v));
            ok = !err;
            closed = err == ErrChanClosed;
            break;
          }
          case 3: {  // one value offered on both channels at once
            Context ctx = cancels->Current();
            int r = Select(Send(buffered, std::move(v), &e1), Send(rendezvous, std::move(v), &e2), Recv(ctx.Done()),
                           Timeout(Short(rng)));
            if (r == 0 || r == 1) {
              const Error& e = r == 0 ? e1 : e2;
              ok = !e;
              closed = e == ErrChanClosed;
            }
            break;
          }
          case 4: {
            Context ctx = cancels->Current();
            if (Select(Send(ch, std::move(v), &e1), Recv(ctx.Done())) == 0) {
              ok = !e1;
              closed = e1 == ErrChanClosed;
            }
            break;
          }
          case 5:
            if (Select(Send(ch, std::move(v), &e1), Default()) == 0) {
              ok = !e1;
              closed = e1 == ErrChanClosed;
            }
            break;
        }
        if (ok != !v) Fault("producer " + std::to_string(p) + " value " + std::to_string(seq) + (ok ? " sent but kept" : " not sent but gone"));
        if (v && (v->producer != p || v->seq != seq)) Fault("kept value changed");
        if (ok) {
          sent[p][seq] = Sent::kYes;
          total_sent++;
          break;
        }
        if (closed) {
          sent[p][seq] = Sent::kKeptAtClose;
          producers_done++;
          return;
        }
      }
    }
    producers_done++;
  }

  void Consumer(int c, uint32_t seed) {
    std::mt19937 rng(seed);
    auto take = [&](std::optional<Val>& v) {
      if (!v) return;
      if (!*v) Fault("received an empty value");
      else got[c].push_back(**v);
    };
    for (;;) {
      if (pause_at_quarter && total_sent >= kTotal / 4) paused = true;
      if (paused) resume.Wait();
      if (buffered.Closed() && rendezvous.Closed()) {
        for (const Chan<Val>* ch : {&buffered, &rendezvous}) {
          for (std::optional<Val> v; (v = ch->Receive());) take(v);
        }
        return;
      }
      const Chan<Val>& ch = rng() % 2 ? buffered : rendezvous;
      std::optional<Val> v, w;
      unsigned mode = rng() % 6;
      // Consumer 0 never waits on one channel alone, so that senders blocked
      // on either always find a receiver.
      if (c == 0 && mode == 0) mode = 4;
      switch (mode) {
        case 0:
          consumers_blocked++;
          v = ch.Receive();
          consumers_blocked--;
          break;
        case 1:
          v = ch.ReceiveFor(Short(rng));
          break;
        case 2:
          v = ch.TryReceive();
          break;
        case 3: {
          Context ctx = cancels->Current();
          Select(Recv(buffered, v), Recv(rendezvous, w), Recv(ctx.Done()), Timeout(Short(rng)));
          break;
        }
        case 4:
          consumers_blocked++;
          Select(Recv(buffered, v), Recv(rendezvous, w));
          consumers_blocked--;
          break;
        case 5:
          Select(Recv(buffered, v), Recv(rendezvous, w), Default());
          break;
      }
      take(v);
      take(w);
    }
  }
};

// Waits (polling the test's own counters) until cond holds; false after a
// minute.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 60000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void RunSoak(bool close_while_producers_block) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 seeds(seed);
  Soak s;
  s.pause_at_quarter = close_while_producers_block;
  Cancels cancels(seeds());
  s.cancels = &cancels;
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; p++) producers.emplace_back([&, p, sd = seeds()] { s.Producer(p, sd); });
  for (int c = 0; c < kConsumers; c++) consumers.emplace_back([&, c, sd = seeds()] { s.Consumer(c, sd); });

  bool reached;
  if (close_while_producers_block) {
    // The consumers stop, the producers pile up.
    reached = Eventually([&] { return s.paused.load(); });
    reached = reached && Eventually([&] {
                int blocked = s.producers_blocked;
                return blocked > 0 && blocked == kProducers - s.producers_done;
              });
  } else {
    reached = Eventually([&] { return s.producers_done == kProducers; }) &&
              Eventually([&] { return s.consumers_blocked == kConsumers; });
  }
  const std::string state = "sent " + std::to_string(s.total_sent) + ", producers done " +
                            std::to_string(s.producers_done) + ", blocked " + std::to_string(s.producers_blocked) +
                            ", consumers blocked " + std::to_string(s.consumers_blocked) + ", queued " +
                            std::to_string(s.buffered.Len());
  s.buffered.Close();
  s.rendezvous.Close();
  s.resume.Fire();
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  ASSERT_TRUE(reached) << state;

  EXPECT_EQ(s.faults.load(), 0) << s.first_fault;
  std::vector<std::vector<int>> received(kProducers, std::vector<int>(kPerProducer));
  int total = 0;
  for (auto& g : s.got) {
    for (const Item& it : g) {
      received[it.producer][it.seq]++;
      total++;
    }
  }
  int kept = 0, wrong = 0;
  for (int p = 0; p < kProducers; p++) {
    for (int q = 0; q < kPerProducer; q++) {
      Sent st = s.sent[p][q];
      if (st == Sent::kKeptAtClose) kept++;
      if (received[p][q] != (st == Sent::kYes ? 1 : 0)) wrong++;
    }
  }
  EXPECT_EQ(wrong, 0) << "values received other than once per send";
  EXPECT_EQ(total, s.total_sent.load());
  if (close_while_producers_block) {
    EXPECT_GT(kept, 0);  // the close met waiting senders, which kept their values
  } else {
    EXPECT_EQ(total, kTotal);
  }
}

TEST(ChanSoak, CloseWhileProducersBlock) {
  for (int round = 0; round < kRounds && !HasFailure(); round++) RunSoak(true);
}
TEST(ChanSoak, CloseWhileConsumersBlock) {
  for (int round = 0; round < kRounds && !HasFailure(); round++) RunSoak(false);
}

// Senders and receivers that mostly never wait (a buffered channel that is
// neither full nor empty), every form mixed, selects among them, and a close
// in mid-stream while the values flow. Each value a send reported sent is
// received exactly once; a failed send keeps its value; a receiver that was
// told "closed" is never given a value afterwards, and no send that starts
// after the close returned, or after some receiver was told "closed",
// succeeds.
void RunCloseMidStream(std::size_t cap, uint32_t seed) {
  constexpr int kSenders = 6;
  constexpr int kReceivers = 3;
  constexpr int kPer = 3000;
  Chan<Val> ch(cap);
  Chan<int> idle(0);  // never ready: a second case for the selects
  std::atomic<bool> closed_seen{false}, close_returned{false};
  std::atomic<int> late_sends{0}, late_receives{0}, lost_values{0};
  std::atomic<int> received_total{0};
  std::vector<std::vector<uint8_t>> sent(kSenders, std::vector<uint8_t>(kPer, 0));
  std::vector<std::vector<std::atomic<int>>> got(kSenders);
  for (auto& g : got) g = std::vector<std::atomic<int>>(kPer);

  std::vector<std::thread> ts;
  for (int p = 0; p < kSenders; p++) {
    ts.emplace_back([&, p] {
      std::mt19937 rng(seed * 31 + static_cast<uint32_t>(p));
      for (int i = 0; i < kPer; i++) {
        Val v = std::make_unique<Item>(Item{p, i});
        const bool after = closed_seen.load() || close_returned.load();
        Error err;
        for (bool done = false; !done;) {
          switch (rng() % 4) {
            case 0:
              err = ch.Send(std::move(v));
              done = true;
              break;
            case 1:
              err = ch.TrySend(std::move(v));
              done = err != ErrChanFull;
              break;
            case 2:
              err = ch.SendFor(std::move(v), Microsecond * 50);
              done = !IsTimeout(err);
              break;
            default:
              done = Select(Send(ch, std::move(v), &err), Send(idle, 0), Timeout(Microsecond * 50)) == 0;
              break;
          }
          if (!done && !v) lost_values++;  // gave up, yet the value is gone
        }
        if (!err) {
          sent[p][i] = 1;
          if (after) late_sends++;
        } else if (!v || v->seq != i) {
          lost_values++;
        }
        if (err) break;  // closed: the rest is never sent
      }
    });
  }
  for (int c = 0; c < kReceivers; c++) {
    ts.emplace_back([&, c] {
      std::mt19937 rng(seed * 17 + static_cast<uint32_t>(c));
      bool closed = false;
      std::vector<Val> many;
      auto take = [&](Val v) {
        if (closed || v->producer < 0) late_receives++;
        if (v->producer < 0) return;  // the closer's, which must not pass
        got[v->producer][v->seq]++;
        received_total++;
      };
      while (!closed) {
        std::optional<Val> v;
        bool ended = false;
        switch (rng() % 4) {
          case 0:
            v = ch.Receive();
            ended = !v;
            break;
          case 1:
            v = ch.ReceiveFor(Microsecond * 50);
            ended = !v && ch.Closed();
            if (ended) ended = !(v = ch.Receive());  // closed: drained only once nullopt
            break;
          case 2: {
            many.clear();
            if (ch.TryReceiveMany(many, 1 + rng() % 8) == 0) Yield();
            for (Val& m : many) take(std::move(m));
            break;
          }
          default:
            if (Select(Recv(ch, v), Recv(idle), Timeout(Microsecond * 50)) == 0) ended = !v;
            break;
        }
        if (v) take(std::move(*v));
        if (ended) {
          closed = true;
          closed_seen = true;
          // Told closed: nothing comes afterwards, by any form.
          if (auto more = ch.TryReceive()) take(std::move(*more));
          if (auto more = ch.Receive()) take(std::move(*more));
        }
      }
    });
  }
  // The close lands once part of the values went through.
  const int at = kSenders * kPer / 4 + static_cast<int>(seed % 1000);
  const auto until = MonoClock::now() + std::chrono::seconds(60);
  while (received_total.load() < at && MonoClock::now() < until) Yield();
  ch.Close();
  close_returned = true;
  for (int i = 0; i < 4; i++) {
    Val v = std::make_unique<Item>(Item{-1, i});
    Error err = i % 2 ? ch.TrySend(std::move(v)) : ch.Send(std::move(v));
    if (err) EXPECT_TRUE(v) << "kept by the failed send";
    else late_sends++;
  }
  for (auto& t : ts) t.join();

  int wrong = 0, delivered = 0;
  for (int p = 0; p < kSenders; p++) {
    for (int i = 0; i < kPer; i++) {
      const int n = got[p][i].load();
      if (n != sent[p][i]) wrong++;
      delivered += n;
    }
  }
  EXPECT_EQ(wrong, 0) << "values received other than once per send";
  EXPECT_EQ(lost_values.load(), 0) << "a send that failed lost its value";
  EXPECT_EQ(late_receives.load(), 0) << "a value received after \"closed\"";
  EXPECT_EQ(late_sends.load(), 0) << "a send succeeded after the close";
  EXPECT_GE(delivered, at);
}

TEST(ChanSoak, CloseInMidStreamOfBufferedTraffic) {
  struct Case {
    std::size_t cap;
  };
  uint32_t seed = 1;
  for (Case c : {Case{1}, Case{7}, Case{64}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap);
    for (int round = 0; round < 3 && !HasFailure(); round++) RunCloseMidStream(c.cap, seed++);
  }
}

}  // namespace
}  // namespace tarnisol::platform
