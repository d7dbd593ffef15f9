#include "platform/sync/chan.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <vector>

#include "platform/rand.hpp"

namespace tarnisol::platform {

namespace {

class ChanTimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "channel send timed out"; }
  bool Timeout() const override { return true; }
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A blocked thread spins a little before it sleeps, since a wake-up costs
// far more than a busy peer needs to hand it its case; not at all when the
// process may run on one CPU only, where the peer could not run meanwhile.
bool MaySpin() {
  static const bool may = [] {
    cpu_set_t set;
    return !(sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) <= 1);
  }();
  return may;
}
// Sleeps while `word` is 0, until woken or the deadline (null: none); false
// once the deadline has passed. It may return early: callers wait in a loop.
bool FutexWait(std::atomic<uint32_t>& word, const MonoClock::time_point* deadline) {
  timespec ts{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns <= 0) return false;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // An absolute time on the monotonic clock, which MonoClock reads.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0u,
                   deadline ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A thread queued for a peer's hand-over (a rendezvous, a select).
constexpr auto kHandOverSpin = std::chrono::microseconds(50);
// Spinning turns into yielding after this long.
constexpr auto kPauseSpin = std::chrono::microseconds(4);
// A blocking send that lost the race for a position stands back this long.
constexpr auto kStandBack = std::chrono::microseconds(10);
// A thread watching a buffered channel for room or a value: as long as the
// channel keeps moving, up to a limit; it stops early once the channel has
// stood still for kStillSpin (its peers are not running).
constexpr auto kWatchSpin = std::chrono::microseconds(200);
constexpr auto kStillSpin = std::chrono::microseconds(20);
// Once queued after watching: briefly, for the hand-over already under way.
constexpr auto kQueuedSpin = std::chrono::microseconds(2);

}  // namespace

const Error ErrChanClosed = NewError("send on closed channel");
const Error ErrChanFull = NewError("channel full");
const Error ErrChanTimeout = Error(std::make_shared<ChanTimeoutError>());

namespace detail {

void ChanLock::LockSlow() noexcept {
  for (int i = 0; i < 100; i++) {
    CpuRelax();
    uint32_t c = s_.load(std::memory_order_relaxed);
    if (c == 0 && s_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
  for (int i = 0; i < 3; i++) {
    sched_yield();
    uint32_t c = s_.load(std::memory_order_relaxed);
    if (c == 0 && s_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
  while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
}

void SudogQueue::push_back(Sudog* s) {
  s->next = nullptr;
  s->prev = tail_;
  if (tail_) tail_->next = s;
  else head_ = s;
  tail_ = s;
  s->linked = true;
  n_.fetch_add(1, std::memory_order_seq_cst);
}

Sudog* SudogQueue::pop_front() {
  Sudog* s = head_;
  if (s) remove(s);
  return s;
}

void SudogQueue::remove(Sudog* s) {
  if (s->prev) s->prev->next = s->next;
  else head_ = s->next;
  if (s->next) s->next->prev = s->prev;
  else tail_ = s->prev;
  s->prev = s->next = nullptr;
  s->linked = false;
  n_.fetch_sub(1, std::memory_order_seq_cst);
}

void LostRace(bool blocking) noexcept {
  if (!blocking || !MaySpin()) {
    // A try that must not wait long, perhaps under the channel's lock
    // (a select): the winner, or whoever waits for a CPU, gets this one.
    sched_yield();
  } else {
    // Spinning, not yielding: a yield would give this CPU to any other
    // program here, for as long as the scheduler likes.
    const auto until = MonoClock::now() + kStandBack;
    do {
      for (int i = 0; i < 64; i++) CpuRelax();
    } while (MonoClock::now() < until);
  }
}

void Backoff(unsigned& i) noexcept {
  if (i++ < 64) CpuRelax();
  else sched_yield();
}

namespace {

// Claims w for case `index`: 0 when another case or its deadline won; 1
// claimed; 2 claimed while it sleeps.
int Claim(Waiter* w, int index) {
  int s = w->state.load(std::memory_order_acquire);
  while (s == Waiter::kWaiting || s == Waiter::kParked) {
    if (w->state.compare_exchange_weak(s, index, std::memory_order_acq_rel, std::memory_order_acquire))
      return s == Waiter::kParked ? 2 : 1;
  }
  return 0;
}

// After a peer claimed w: waits for it to finish the hand-over.
int AwaitDone(Waiter& w) {
  for (unsigned i = 0; !w.done.load(std::memory_order_acquire); i++) {
    if (i < 1000) CpuRelax();
    else sched_yield();
  }
  return w.state.load(std::memory_order_relaxed);
}

// Waits until a peer has claimed w and finished, or until the deadline; the
// winning case's index or kGaveUp.
int Wait(Waiter& w, MonoClock::time_point deadline, std::chrono::microseconds spin) {
  bool timed = deadline != kForever;
  const auto start = MonoClock::now();
  if (!MaySpin()) spin = {};
  for (unsigned i = 1; spin.count() > 0; i++) {
    if (w.done.load(std::memory_order_acquire)) return w.state.load(std::memory_order_relaxed);
    CpuRelax();
    if ((i & 63) == 0) {
      auto now = MonoClock::now();
      if (timed && now >= deadline) {
        int s = Waiter::kWaiting;
        if (w.state.compare_exchange_strong(s, Waiter::kGaveUp, std::memory_order_acq_rel)) return Waiter::kGaveUp;
        return AwaitDone(w);
      }
      if (now - start >= spin) break;
      // Past the first microseconds the peer is likely not running: let
      // it have this CPU if it waits for one here.
      if (now - start >= kPauseSpin) sched_yield();
    }
  }
  int s = Waiter::kWaiting;
  if (!w.state.compare_exchange_strong(s, Waiter::kParked, std::memory_order_acq_rel)) return AwaitDone(w);
  while (!w.done.load(std::memory_order_acquire)) {
    if (!timed) {
      FutexWait(w.done, nullptr);
    } else if (!FutexWait(w.done, &deadline) && MonoClock::now() >= deadline) {
      int p = Waiter::kParked;
      if (w.state.compare_exchange_strong(p, Waiter::kGaveUp, std::memory_order_acq_rel)) return Waiter::kGaveUp;
      timed = false;  // claimed meanwhile: the claimer sets done and wakes it
    }
  }
  return w.state.load(std::memory_order_relaxed);
}

Xoshiro256& SelectRand() {
  static std::atomic<uint64_t> seq{0};
  thread_local Xoshiro256 rng(static_cast<int64_t>(
      static_cast<uint64_t>(MonoClock::now().time_since_epoch().count()) ^
      (seq.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL)));
  return rng;
}

}  // namespace

void Wake::Run() {
  if (ch) ch->WakeWaiters(sendq);
  if (!w) return;
  w->done.store(1, std::memory_order_release);
  // The waiter may return (and its record go) as soon as it sees done; a
  // wake-up at a gone address reaches no one, or a later waiter there,
  // which waits in a loop on its own word.
  if (parked) FutexWake(w->done);
}

OpStatus ChanBase::TryRecvLocked(void* dst, Wake& wake) {
  if (cap_) {
    OpStatus st = RingPop(dst);
    if (st == OpStatus::kOk && sendq_.size()) wake.ch = this, wake.sendq = true;
    return st;
  }
  while (Sudog* s = sendq_.pop_front()) {
    int c = Claim(s->w, s->index);
    if (!c) continue;
    Transfer(s->slot, s->move, dst);
    wake.w = s->w;
    wake.parked = c == 2;
    return OpStatus::kOk;
  }
  return closed_.load(std::memory_order_relaxed) ? OpStatus::kClosed : OpStatus::kWouldBlock;
}

OpStatus ChanBase::TrySendLocked(void* src, bool move, Wake& wake) {
  if (cap_) {
    OpStatus st = RingPush(src, move);
    if (st == OpStatus::kOk && recvq_.size()) wake.ch = this, wake.sendq = false;
    return st;
  }
  if (closed_.load(std::memory_order_relaxed)) return OpStatus::kClosed;
  while (Sudog* r = recvq_.pop_front()) {
    int c = Claim(r->w, r->index);
    if (!c) continue;
    Transfer(src, move, r->slot);
    wake.w = r->w;
    wake.parked = c == 2;
    return OpStatus::kOk;
  }
  return OpStatus::kWouldBlock;
}

OpStatus ChanBase::RingTry(bool send, void* slot, bool move, bool blocking) {
  OpStatus st = send ? RingPush(slot, move, blocking) : RingPop(slot, blocking);
  // Seen after the ring moved (both sequentially consistent): a waiter
  // counted before its last look at the ring is found here.
  if (st == OpStatus::kOk && (send ? recvq_ : sendq_).size()) WakeWaiters(!send);
  return st;
}

void ChanBase::WakeWaiters(bool sendq, std::size_t n) {
  // The claimed waiters, chained through `next`, are woken after unlocking.
  Sudog* woken = nullptr;
  SudogQueue& q = sendq ? sendq_ : recvq_;
  mu.lock();
  while (n > 0) {
    Sudog* s = q.pop_front();
    if (!s) break;
    int c = Claim(s->w, s->index);
    if (!c) continue;
    s->parked = c == 2;
    s->next = woken;
    woken = s;
    n--;
  }
  mu.unlock();
  while (woken) {
    Sudog* next = woken->next;  // the sudog may go once its waiter wakes
    Wake{woken->w, woken->parked}.Run();
    woken = next;
  }
}

namespace {

// Spins, backing off, until ready(), the deadline, or the end of watching
// as above (position(), a channel's length, tells whether it moves);
// whether ready() held.
template <class F, class P>
bool SpinUntil(F ready, P position, MonoClock::time_point deadline) {
  if (!MaySpin()) return ready();
  const auto start = MonoClock::now();
  auto moved = start;
  std::size_t len = position();
  for (unsigned round = 0;; round++) {
    if (ready()) return true;
    // Pauses, growing, for the first microseconds, in which a running peer
    // gets a ring of values through; then the CPU goes to whoever else may
    // run here, likely the peer this thread waits for.
    if (MonoClock::now() - start < kPauseSpin) {
      for (unsigned i = 0; i < (8u << std::min(round, 5u)); i++) CpuRelax();
    } else {
      sched_yield();
    }
    auto now = MonoClock::now();
    if (std::size_t l = position(); l != len) {
      len = l;
      moved = now;
    }
    if (now >= deadline || now - start >= kWatchSpin || now - moved >= kStillSpin) return ready();
  }
}

}  // namespace

OpStatus ChanBase::Op(bool send, void* slot, bool move, MonoClock::time_point deadline, bool block) {
  Wake wake;
  auto attempt = [&] { return send ? TrySendLocked(slot, move, wake) : TryRecvLocked(slot, wake); };
  mu.lock();
  OpStatus st = attempt();
  if (st != OpStatus::kWouldBlock || !block || (deadline != kForever && MonoClock::now() >= deadline)) {
    mu.unlock();
    wake.Run();
    return st == OpStatus::kWouldBlock && block ? OpStatus::kTimeout : st;
  }
  // Both in one cache line: the peer that claims this waiter reads and
  // writes the two of them.
  struct alignas(64) Record {
    Waiter w;
    Sudog s;
  } rec;
  Waiter& w = rec.w;
  Sudog& s = rec.s;
  s.w = &w;
  s.slot = slot;
  s.move = move;
  SudogQueue& q = send ? sendq_ : recvq_;
  q.push_back(&s);
  mu.unlock();
  if (Wait(w, deadline, kHandOverSpin) == Waiter::kGaveUp) {
    mu.lock();
    if (s.linked) q.remove(&s);
    mu.unlock();
    return OpStatus::kTimeout;
  }
  return s.closed ? OpStatus::kClosed : OpStatus::kOk;
}

OpStatus ChanBase::BufferedOp(bool send, void* slot, bool move, MonoClock::time_point deadline, bool block) {
  OpStatus st = RingTry(send, slot, move, block);
  if (st != OpStatus::kWouldBlock || !block) return st;
  // The ring changes without our help: watch it before queueing, looking
  // at the one place this thread waits for rather than at the positions,
  // which every operation writes. A sender waits for half of the places,
  // which lets a busy receiver take a run of values without the senders
  // pulling the ring's lines away after each one.
  if (send) {
    const uint64_t p = tail_.load(std::memory_order_relaxed) >> 1;
    if (p >= cap_) {
      const uint64_t r = p - cap_ + cap_ / 2;  // taken: half the places free
      SpinUntil([&] { return Stamp(r) >= 2 * (r + cap_) || Closed(); }, [&] { return Stamp(r); }, deadline);
    }
  } else {
    const uint64_t h = head_.load(std::memory_order_relaxed);
    SpinUntil([&] { return Stamp(h) >= 2 * h + 1 || Closed(); }, [&] { return Stamp(h); }, deadline);
  }
  for (;;) {
    st = RingTry(send, slot, move, true);
    if (st != OpStatus::kWouldBlock) return st;
    if (deadline != kForever && MonoClock::now() >= deadline) {
      st = RingTry(send, slot, move);  // a place being emptied (filled) counts
      return st == OpStatus::kWouldBlock ? OpStatus::kTimeout : st;
    }
    struct alignas(64) Record {
      Waiter w;
      Sudog s;
    } rec;
    rec.s.w = &rec.w;
    SudogQueue& q = send ? sendq_ : recvq_;
    mu.lock();
    q.push_back(&rec.s);
    // Counted now: a peer that moves the ring after this look wakes us.
    st = send ? RingPush(slot, move) : RingPop(slot);
    if (st != OpStatus::kWouldBlock) {
      q.remove(&rec.s);
      mu.unlock();
      if (st == OpStatus::kOk && (send ? recvq_ : sendq_).size()) WakeWaiters(!send);
      return st;
    }
    mu.unlock();
    if (Wait(rec.w, deadline, kQueuedSpin) == Waiter::kGaveUp) {
      mu.lock();
      if (rec.s.linked) q.remove(&rec.s);
      mu.unlock();
      return OpStatus::kTimeout;
    }
    // Woken by a peer (room, a value, the close): try again, also when the
    // deadline has passed meanwhile, so that a wake-up is never wasted.
  }
}

std::size_t ChanBase::RecvMany(void* tmp, void (*sink)(void*, void*) noexcept, void* ctx, std::size_t max) {
  std::size_t got = 0;
  if (cap_) {
    while (got < max && RingPop(tmp) == OpStatus::kOk) {
      sink(ctx, tmp);
      got++;
    }
    if (got && sendq_.size()) WakeWaiters(true, got);
    return got;
  }
  // The senders handed in are woken after each locking, a run at a time.
  constexpr std::size_t kRun = 64;
  Wake wakes[kRun];
  bool more = true;
  while (more && got < max) {
    std::size_t nw = 0;
    mu.lock();
    while (got < max && nw < kRun) {
      Wake w;
      if (TryRecvLocked(tmp, w) != OpStatus::kOk) {
        more = false;
        break;
      }
      sink(ctx, tmp);
      got++;
      if (w.w) wakes[nw++] = w;
    }
    mu.unlock();
    for (std::size_t i = 0; i < nw; i++) wakes[i].Run();
  }
  return got;
}

void ChanBase::Close() {
  // The claimed waiters, chained through `next`, are woken after unlocking.
  Sudog* woken = nullptr;
  mu.lock();
  if (closed_.load(std::memory_order_relaxed)) {
    mu.unlock();
    return;
  }
  // From here on no send takes a position of the ring.
  if (cap_) tail_.fetch_or(1, std::memory_order_seq_cst);
  closed_.store(true, std::memory_order_release);
  for (SudogQueue* q : {&recvq_, &sendq_}) {
    while (Sudog* s = q->pop_front()) {
      int c = Claim(s->w, s->index);
      if (!c) continue;
      s->closed = true;
      s->parked = c == 2;
      s->next = woken;
      woken = s;
    }
  }
  mu.unlock();
  while (woken) {
    Sudog* next = woken->next;  // the sudog may go once its waiter wakes
    Wake{woken->w, woken->parked}.Run();
    woken = next;
  }
}

Error SendError(OpStatus s) {
  switch (s) {
    case OpStatus::kOk:
      return {};
    case OpStatus::kClosed:
      return ErrChanClosed;
    case OpStatus::kWouldBlock:
      return ErrChanFull;
    case OpStatus::kTimeout:
      break;
  }
  return ErrChanTimeout;
}

}  // namespace detail

bool Signal::WaitUntil(MonoClock::time_point deadline) const {
  c_.ReceiveUntil(deadline);
  return Fired();
}

ReplaceableSignal::ReplaceableSignal(bool on) {
  if (on) cur_.Fire();
}

void ReplaceableSignal::Set() {
  std::lock_guard lock(mu_);
  cur_.Fire();
}

void ReplaceableSignal::Clear() {
  std::lock_guard lock(mu_);
  if (cur_.Fired()) cur_ = Signal();
}

bool ReplaceableSignal::IsSet() const {
  std::lock_guard lock(mu_);
  return cur_.Fired();
}

Signal ReplaceableSignal::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

namespace detail {

SelectCase ChanAccess::Recv(const Signal& s) {
  SelectCase c;
  c.kind_ = Kind::kRecv;
  c.hold_ = s.c_.s_;
  c.ch_ = c.hold_.get();
  return c;
}

SelectCase ChanAccess::Until(MonoClock::time_point t) {
  SelectCase c;
  c.kind_ = Kind::kUntil;
  c.when_ = t;
  return c;
}

SelectCase ChanAccess::Default() {
  SelectCase c;
  c.kind_ = Kind::kDefault;
  return c;
}

}  // namespace detail

int SelectFrom(std::span<const SelectCase> cases) {
  using detail::ChanBase;
  using detail::OpStatus;
  using detail::Sudog;
  using detail::Waiter;
  using Kind = SelectCase::Kind;

  const std::size_t n = cases.size();
  constexpr std::size_t kInline = 8;
  ChanBase* chans_in[kInline];
  int order_in[kInline];
  Sudog sg_in[kInline];
  std::vector<ChanBase*> chans_heap;
  std::vector<int> order_heap;
  std::vector<Sudog> sg_heap;
  ChanBase** chans = chans_in;
  int* order = order_in;
  Sudog* sg = sg_in;
  if (n > kInline) {
    chans_heap.resize(n);
    order_heap.resize(n);
    sg_heap.resize(n);
    chans = chans_heap.data();
    order = order_heap.data();
    sg = sg_heap.data();
  }

  int dflt = -1;
  auto deadline = detail::kForever;
  std::size_t nch = 0, ncand = 0;
  for (std::size_t i = 0; i < n; i++) {
    const SelectCase& c = cases[i];
    switch (c.kind_) {
      case Kind::kNone:
        break;
      case Kind::kDefault:
        dflt = static_cast<int>(i);
        break;
      case Kind::kUntil:
        deadline = std::min(deadline, c.when_);
        order[ncand++] = static_cast<int>(i);
        break;
      case Kind::kRecv:
        if (c.reset_) c.reset_(c.slot_);
        [[fallthrough]];
      case Kind::kSend:
        if (c.ch_) {
          chans[nch++] = c.ch_;
          order[ncand++] = static_cast<int>(i);
        }
        break;
    }
  }
  auto& rng = detail::SelectRand();
  for (std::size_t i = ncand; i > 1; i--) std::swap(order[i - 1], order[rng.Next() % i]);
  std::sort(chans, chans + nch);
  nch = static_cast<std::size_t>(std::unique(chans, chans + nch) - chans);

  auto lockAll = [&] {
    for (std::size_t i = 0; i < nch; i++) chans[i]->mu.lock();
  };
  auto unlockAll = [&] {
    for (std::size_t i = nch; i > 0; i--) chans[i - 1]->mu.unlock();
  };
  detail::Wake wake;
  // Tries the cases in their random order, the channels locked; the one
  // carried out, or -1. With `buffered` only those on buffered channels
  // (and deadlines): the others cannot have changed under the locks.
  auto pass = [&](bool buffered = false) {
    std::optional<MonoClock::time_point> now;
    for (std::size_t k = 0; k < ncand; k++) {
      const int i = order[k];
      const SelectCase& c = cases[i];
      if (buffered && c.kind_ != Kind::kUntil && c.ch_->Cap() == 0) continue;
      if (c.kind_ == Kind::kRecv) {
        if (c.ch_->TryRecvLocked(c.slot_, wake) != OpStatus::kWouldBlock) return i;
      } else if (c.kind_ == Kind::kSend) {
        OpStatus st = c.ch_->TrySendLocked(c.slot_, c.move_, wake);
        if (st != OpStatus::kWouldBlock) {
          if (c.err_) *c.err_ = st == OpStatus::kClosed ? ErrChanClosed : Error();
          return i;
        }
      } else {
        if (!now) now = MonoClock::now();
        if (*now >= c.when_) return i;
      }
    }
    return -1;
  };
  lockAll();
  int chosen = pass();
  if (chosen < 0 && dflt < 0 && nch > 0) {
    // When every channel case shows from outside whether it may be ready
    // (buffered channels, signals), watch them a while before queueing on
    // them, as a plain operation does: a busy peer then needs no hand-over.
    bool watchable = true;
    for (std::size_t k = 0; k < ncand && watchable; k++) {
      const SelectCase& c = cases[order[k]];
      if (c.kind_ != Kind::kUntil && c.ch_->Cap() == 0 && !c.hold_) watchable = false;
    }
    if (watchable) {
      unlockAll();
      auto mayBeReady = [&] {
        for (std::size_t k = 0; k < ncand; k++) {
          const SelectCase& c = cases[order[k]];
          if (c.kind_ == Kind::kUntil) continue;
          if (c.ch_->Closed()) return true;
          if (c.kind_ == Kind::kRecv ? c.ch_->Len() > 0 : c.ch_->Len() <= c.ch_->Cap() / 2) return true;
        }
        return false;
      };
      auto position = [&] {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < nch; i++) sum += chans[i]->Len();
        return sum;
      };
      detail::SpinUntil(mayBeReady, position, deadline);
      lockAll();
      chosen = pass();
    }
  }
  if (chosen >= 0 || dflt >= 0) {
    unlockAll();
    wake.Run();
    return chosen >= 0 ? chosen : dflt;
  }

  // Queues on every channel, the channels still locked. A peer on a
  // rendezvous channel hands its case over; a peer on a buffered channel
  // only wakes this select, which then tries again, since the ring moves
  // without the lock.
  int woken = -1;  // the buffered case whose peer woke this select
  for (;;) {
    Waiter w;
    for (std::size_t k = 0; k < ncand; k++) {
      const int i = order[k];
      const SelectCase& c = cases[i];
      if (c.kind_ == Kind::kUntil) continue;
      sg[i] = Sudog{};
      sg[i].w = &w;
      sg[i].index = i;
      sg[i].slot = c.slot_;
      sg[i].move = c.move_;
      c.ch_->Enqueue(&sg[i], c.kind_ == Kind::kSend);
    }
    // Queued and counted: a ring that moved before is seen now.
    chosen = pass(true);
    if (chosen >= 0) {
      for (std::size_t k = 0; k < ncand; k++) {
        const int i = order[k];
        const SelectCase& c = cases[i];
        if (c.kind_ != Kind::kUntil && sg[i].linked) c.ch_->Dequeue(&sg[i], c.kind_ == Kind::kSend);
      }
      unlockAll();
      wake.Run();
      break;
    }
    unlockAll();

    const int r = detail::Wait(w, deadline, kHandOverSpin);

    for (std::size_t k = 0; k < ncand; k++) {
      const int i = order[k];
      const SelectCase& c = cases[i];
      if (c.kind_ == Kind::kUntil || i == r) continue;
      c.ch_->mu.lock();
      if (sg[i].linked) c.ch_->Dequeue(&sg[i], c.kind_ == Kind::kSend);
      c.ch_->mu.unlock();
    }
    if (r == Waiter::kGaveUp) {
      // A deadline passed: one of those that did, at random.
      auto t = MonoClock::now();
      int pick = -1, seen = 0;
      for (std::size_t k = 0; k < ncand; k++) {
        const int i = order[k];
        if (cases[i].kind_ != Kind::kUntil) continue;
        if (cases[i].when_ <= t && rng.Next() % ++seen == 0) pick = i;
      }
      return pick;
    }
    const SelectCase& c = cases[r];
    if (c.ch_->Cap() == 0) {
      if (c.kind_ == Kind::kSend && c.err_) *c.err_ = sg[r].closed ? ErrChanClosed : Error();
      chosen = r;
      break;
    }
    woken = r;
    for (std::size_t i = ncand; i > 1; i--) std::swap(order[i - 1], order[rng.Next() % i]);
    lockAll();
    chosen = pass();
    if (chosen >= 0) {
      unlockAll();
      wake.Run();
      break;
    }
    // Another thread was first; queue again (the channels locked).
    woken = -1;
  }
  // Woken for a buffered case but another was carried out: the wake-up
  // goes on to another waiter of that channel.
  if (woken >= 0 && chosen != woken) cases[woken].ch_->WakeWaiters(cases[woken].kind_ == Kind::kSend);
  return chosen;
}

}  // namespace tarnisol::platform
