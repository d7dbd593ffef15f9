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

#include "platform/chan.hpp"
#include "platform/context.hpp"

namespace tarnisol::platform {
namespace {

// Eight producers of 2500 values make 20000 in all, so a close that waits for kTotal / 4 comes
// after 5000 successful sends.
constexpr int kProducers = 8;
constexpr int kConsumers = 4;
constexpr int kPerProducer = 2500;
constexpr int kTotal = kProducers * kPerProducer;
// Each round starts afresh, so that the close meets other interleavings.
constexpr int kRounds = 6;

// The pair is the value's identity: it indexes the sent table and the received table, so a lost or
// doubled value can be told from its neighbours.
struct Item {
  int producer;
  int seq;
};
using Val = std::unique_ptr<Item>;

// kNo is zero, so a fresh table reads as not sent. A producer marks at most one value
// kKeptAtClose, the one it held when it met the close; its later values stay kNo.
enum class Sent : uint8_t { kNo, kYes, kKeptAtClose };

// A context that a canceller thread replaces every few hundred microseconds:
// cancelled by hand or ended by its own short deadline.
class Cancels {
 public:
  // The first Replace runs before the thread starts, so Current has a real context from the
  // beginning, and rng_ passes to the thread without needing a lock.
  explicit Cancels(uint32_t seed) : rng_(seed) {
    Replace();
    t_ = std::thread([this] {
      while (!stop_.WaitFor(Microsecond * static_cast<int64_t>(rng_() % 400))) Replace();
    });
  }
  // The thread is joined before mu_ is taken, because Replace locks mu_ too and a join under the
  // lock could deadlock. After the join no new context can appear, so the last cancel_ ends the
  // last one.
  ~Cancels() {
    stop_.Fire();
    t_.join();
    std::lock_guard lock(mu_);
    cancel_();
  }
  // The caller gets its own copy, which may be cancelled at any moment while a Select waits on it.
  Context Current() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  void Replace() {
    auto [ctx, cancel] = rng_() % 2 ? WithCancel(Context::Background())
                                    : WithTimeout(Context::Background(), Microsecond * static_cast<int64_t>(rng_() % 300));
    // The old cancel function is swapped out under the lock but called after it is released, so
    // waking the waiters does not hold up Current. It is empty on the first call, hence the test.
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

// The state of one round. Row p of sent is written by producer p alone and row c of got by
// consumer c alone, and both are read after the joins, so neither needs a lock.
struct Soak {
  Chan<Val> buffered{16}, rendezvous{0};
  std::vector<std::vector<Sent>> sent = std::vector<std::vector<Sent>>(kProducers, std::vector<Sent>(kPerProducer));
  std::vector<std::vector<Item>> got = std::vector<std::vector<Item>>(kConsumers);
  // The blocked counters cover just the calls that have no timeout, context or default, and go up
  // immediately before the call. RunSoak reads them to choose the moment of the close.
  std::atomic<int> total_sent{0}, producers_done{0}, producers_blocked{0}, consumers_blocked{0};
  std::atomic<bool> paused{false};
  Signal resume;
  std::atomic<int> faults{0};
  std::mutex fault_mu;
  std::string first_fault;
  Cancels* cancels = nullptr;

  // The post-increment lets one caller alone see 0, so the first fault's text is kept and later
  // ones are just counted.
  void Fault(std::string what) {
    if (faults++ == 0) {
      std::lock_guard lock(fault_mu);
      first_fault = std::move(what);
    }
  }
  Duration Short(std::mt19937& rng) { return Microsecond * static_cast<int64_t>(rng() % 300); }

  // Offers each value again and again, with a fresh channel and kind of send each time, until it
  // is sent or a close is reported. The same v is reused after a failed try, so a failed send must
  // leave it in place.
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
            // The one kind of send that can wait without limit, and so the one where producers
            // gather once the consumers pause.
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
            // The result is the index of the case that ran: 0 and 1 are the sends, each with its
            // own error, while 2 and 3 mean the context or the timeout won and the value is tried
            // again.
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
        // A sent value must have left v null and an unsent one must still be there: ok false with
        // a null v reports "not sent but gone".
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
    // An empty optional means that nothing arrived, which is normal after a timeout. An optional
    // holding a null pointer is a fault, since no producer sends one.
    auto take = [&](std::optional<Val>& v) {
      if (!v) return;
      if (!*v) Fault("received an empty value");
      else got[c].push_back(**v);
    };
    for (;;) {
      // paused is not cleared again within the round. By the time resume fires both channels are
      // closed, so a paused consumer goes straight on to the draining below.
      if (paused) resume.Wait();
      if (buffered.Closed() && rendezvous.Closed()) {
        // Values still queued at the close were reported as sent, so they must be collected before
        // leaving. Several consumers may drain together.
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
          // One case runs per Select, so at most one of v and w is filled; both go to take, which
          // ignores the empty one.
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

// Runs one round and closes the channels in a chosen state: with producers stuck in Send, or with
// all values sent and every consumer waiting.
void RunSoak(bool close_while_producers_block) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 seeds(seed);
  Soak s;
  Cancels cancels(seeds());
  s.cancels = &cancels;
  std::vector<std::thread> producers, consumers;
  // The seeds are drawn here in the starting thread, since the generator is shared; the traced
  // seed therefore gives each thread the same random choices again, though not the same
  // interleaving.
  for (int p = 0; p < kProducers; p++) producers.emplace_back([&, p, sd = seeds()] { s.Producer(p, sd); });
  for (int c = 0; c < kConsumers; c++) consumers.emplace_back([&, c, sd = seeds()] { s.Consumer(c, sd); });

  bool reached;
  if (close_while_producers_block) {
    reached = Eventually([&] { return s.total_sent >= kTotal / 4; });
    s.paused = true;  // the consumers stop, the producers pile up
    // Producers in timed or non-blocking sends give up and draw again until they land in the
    // unlimited Send. With 2 of 8 done, for example, this waits for 6 blocked; blocked > 0 rules
    // out all being done.
    reached = reached && Eventually([&] {
                int blocked = s.producers_blocked;
                return blocked > 0 && blocked == kProducers - s.producers_done;
              });
  } else {
    reached = Eventually([&] { return s.producers_done == kProducers; }) &&
              Eventually([&] { return s.consumers_blocked == kConsumers; });
  }
  // Taken before the close, which releases the blocked threads and so changes the counters.
  const std::string state = "sent " + std::to_string(s.total_sent) + ", producers done " +
                            std::to_string(s.producers_done) + ", blocked " + std::to_string(s.producers_blocked) +
                            ", consumers blocked " + std::to_string(s.consumers_blocked) + ", queued " +
                            std::to_string(s.buffered.Len());
  // Both closes come before resume: consumers released earlier would receive again and free the
  // blocked producers before they met the close.
  s.buffered.Close();
  s.rendezvous.Close();
  s.resume.Fire();
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  // Checked after the joins because a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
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
      // A sent value must have arrived once, and a kept or unoffered one not at all, so a loss (0)
      // and a duplicate (2) both count as wrong.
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
  // Later rounds are skipped after a failure, so the report shows the first failing seed.
  for (int round = 0; round < kRounds && !HasFailure(); round++) RunSoak(true);
}
TEST(ChanSoak, CloseWhileConsumersBlock) {
  for (int round = 0; round < kRounds && !HasFailure(); round++) RunSoak(false);
}

}  // namespace
}  // namespace tarnisol::platform
