// Channels between threads: bounded queues with close, a select over several
// of them, and one-shot signals.
//
//   Chan<Job> jobs(128);                  // capacity 128; Chan<T>(0) is a rendezvous
//   jobs.Send(std::move(job));            // waits for room; ErrChanClosed once closed
//   jobs.TrySend(std::move(job));         // ErrChanFull instead of waiting
//   auto j = jobs.Receive();              // waits; nullopt once closed and drained
//   jobs.Close();                         // later closes do nothing
//
//   std::optional<Job> j;
//   switch (Select(Recv(jobs, j), Recv(ctx.Done()), Until(deadline))) {
//     case 0: ...                         // j holds a job, or nullopt: closed
//     case 1: return ctx.Err();
//     case 2: return ErrTimeout;
//   }
//
// A Chan is a handle: copies share one channel. A default-constructed Chan is
// nil: it never becomes ready, so a select never picks its cases. The places
// of a buffered channel are allocated when it is made (pages the channel
// never fills are not touched).
//
// Values move only when the operation succeeds. A sender that gives up (a
// full queue, a time-out, another select case, a closed channel) keeps its
// value: `ch.SendFor(std::move(v), d)` leaves `v` untouched on failure. On a
// rendezvous channel (capacity 0) a send completes when a receiver takes the
// value; a sender that gives up first keeps it, so the value is taken or
// kept, never both. A send on a closed channel fails with ErrChanClosed,
// also when it was waiting at the close; receivers get what was queued
// before the close, then nullopt.
//
// Select waits until one of its cases is ready and carries it out, choosing
// at random among several that are ready at once. A case can be dropped with
// `.If(false)`. With a Default() case it never waits. Values are moved
// inside the channel's operations: their move and copy constructors must not
// throw, and a receive that throws its value away (Recv(ch) without an
// output) destroys it there too.
//
// A buffered channel's sends and receives that need not wait take no lock.
// Blocked threads sleep (on a futex) until a peer hands them their case
// (rendezvous), wakes them to try again (buffered), or their deadline
// passes; a short spin, then yielding the CPU, before that keeps hand-offs
// between busy threads off the kernel.
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform {

// "send on closed channel"
extern const Error ErrChanClosed;
// "channel full": a TrySend that would have to wait.
extern const Error ErrChanFull;
// "channel send timed out" (IsTimeout): a timed send's deadline passed.
extern const Error ErrChanTimeout;

// Lets other threads run.
inline void Yield() { std::this_thread::yield(); }

namespace detail {

inline constexpr MonoClock::time_point kForever = MonoClock::time_point::max();

// The lock of one channel: held for a few instructions at a time, so it spins
// briefly before it sleeps.
class ChanLock {
 public:
  void lock() noexcept {
    uint32_t c = 0;
    if (!s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow();
  }
  void unlock() noexcept {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  void LockSlow() noexcept;
  std::atomic<uint32_t> s_{0};  // 0 free, 1 held, 2 held and someone may sleep
};

// One blocked operation or select. A peer claims it for one of its cases,
// hands over the value and then marks it done.
struct Waiter {
  static constexpr int kWaiting = -1;  // spinning
  static constexpr int kParked = -2;   // asleep on `done`
  static constexpr int kGaveUp = -3;   // its deadline passed
  std::atomic<int> state{kWaiting};    // or the index of the winning case
  std::atomic<uint32_t> done{0};       // 1 once the claimer is through; a parked waiter sleeps on it
};

// One case of a waiter, queued on one channel.
struct Sudog {
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
  bool linked = false;
  Waiter* w = nullptr;
  int index = 0;
  void* slot = nullptr;  // receive: std::optional<T>* (or null); send: the T
  bool move = false;     // send: move from *slot, else copy
  bool closed = false;   // out: the channel was closed instead
  bool parked = false;   // Close: the claimed waiter sleeps
};

class SudogQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  // Queued records; changed under the channel's lock, read without it.
  uint32_t size() const { return n_.load(std::memory_order_seq_cst); }
  void push_back(Sudog* s);
  Sudog* pop_front();
  void remove(Sudog* s);

 private:
  Sudog* head_ = nullptr;
  Sudog* tail_ = nullptr;
  std::atomic<uint32_t> n_{0};
};

class ChanBase;

// What to do once the channel is unlocked: mark a waiter that a peer claimed
// done, or wake a waiter of a buffered channel (`ch`) whose operation may
// now succeed.
struct Wake {
  Waiter* w = nullptr;
  bool parked = false;
  ChanBase* ch = nullptr;
  bool sendq = false;
  void Run();
};

enum class OpStatus : uint8_t { kOk, kClosed, kWouldBlock, kTimeout };

// Waits a moment for a peer in the middle of an operation; i counts rounds.
void Backoff(unsigned& i) noexcept;

// After a lost race for a position. A blocking send stands back a while
// (spinning), so that the winner, which holds the position's line, fills a
// run of places without the other senders pulling it away; other tries
// yield the CPU once.
void LostRace(bool blocking) noexcept;

// A channel. A buffered one keeps its values in a bounded ring that senders
// and receivers use without the lock: each place carries a sequence number
// that says whether it awaits the value of a position or holds it. The lock
// guards the queues of waiting threads (and every operation of a rendezvous
// channel). A thread that made progress on the ring looks at the count of
// waiting peers and only then takes the lock to wake one; a waiter queues,
// counted, and tries the ring again before it sleeps, so no wake-up is lost.
class ChanBase {
 public:
  ChanBase(std::size_t cap, void* ring)
      : cap_(cap), mask_(cap && (cap & (cap - 1)) == 0 ? cap - 1 : 0), ring_(ring) {}
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // dst: std::optional<T>* (emptied by the caller) or null to discard.
  OpStatus Recv(void* dst, MonoClock::time_point deadline, bool block) {
    return cap_ ? BufferedOp(false, dst, false, deadline, block) : Op(false, dst, false, deadline, block);
  }
  OpStatus Send(void* src, bool move, MonoClock::time_point deadline, bool block) {
    return cap_ ? BufferedOp(true, src, move, deadline, block) : Op(true, src, move, deadline, block);
  }
  // Takes up to `max` values that are ready at once, each into *tmp (an
  // empty std::optional<T>) and then passed to sink(ctx, tmp); the count
  // taken.
  std::size_t RecvMany(void* tmp, void (*sink)(void* ctx, void* tmp) noexcept, void* ctx, std::size_t max);
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t Len() const {
    if (!cap_) return 0;
    uint64_t h = head_.load(std::memory_order_relaxed);
    uint64_t t = tail_.load(std::memory_order_relaxed) >> 1;
    return t > h ? std::min<std::size_t>(static_cast<std::size_t>(t - h), cap_) : 0;
  }
  std::size_t Cap() const { return cap_; }
  // Wakes up to n threads queued to send (else to receive), which then try
  // again.
  void WakeWaiters(bool sendq, std::size_t n = 1);

  // For Select; require the lock (mu, below).
  OpStatus TryRecvLocked(void* dst, Wake& wake);
  OpStatus TrySendLocked(void* src, bool move, Wake& wake);
  void Enqueue(Sudog* s, bool send) { (send ? sendq_ : recvq_).push_back(s); }
  void Dequeue(Sudog* s, bool send) { (send ? sendq_ : recvq_).remove(s); }

 protected:
  // The typed part. Rendezvous: hands a value from src to dst.
  virtual void Transfer(void* src, bool move, void* dst) noexcept = 0;
  // Buffered: one value into or out of the ring, without the lock; kOk,
  // kClosed or kWouldBlock (full; empty). They wait for a peer that has
  // taken the position in question and is moving its value, which they
  // tell by a look at the other side's position. With `blocking` (the
  // tries of a blocking operation outside the lock) they look only at the
  // place and take such a place for full (empty): the operation then
  // watches that place, and a sender facing a full ring never reads the
  // receivers' position, which the receiver writes with every value (nor a
  // receiver facing an empty one the senders'). The last try before a
  // thread sleeps is not `blocking`, so no wake-up is lost.
  virtual OpStatus RingPush(void* src, bool move, bool blocking = false) noexcept = 0;
  virtual OpStatus RingPop(void* dst, bool blocking = false) noexcept = 0;
  // The sequence number of position p's place (see Index).
  virtual uint64_t Stamp(uint64_t p) const noexcept = 0;
  // Place of position p in the ring. The place's sequence number is 2p
  // while it awaits p's value, 2p + 1 while it holds it (and 2(p + cap) once
  // taken), kept less twice the place's index, so that a new ring is all
  // zeros.
  std::size_t Index(uint64_t p) const { return mask_ ? p & mask_ : p % cap_; }

  // Read-only after construction, on a line of their own with the vtable
  // pointer; the positions and the queues each have their own line.
  const std::size_t cap_;
  const std::size_t mask_;  // cap - 1 for a power of two, else 0
  void* const ring_;        // the typed part's places

  // Next position to take, and (shifted by one) next position to fill, with
  // bit 0 set once closed: a send that took a position did so before the close.
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};

 private:
  OpStatus Op(bool send, void* slot, bool move, MonoClock::time_point deadline, bool block);
  OpStatus BufferedOp(bool send, void* slot, bool move, MonoClock::time_point deadline, bool block);
  // A ring operation; wakes a waiting peer after a success.
  OpStatus RingTry(bool send, void* slot, bool move, bool blocking = false);

  alignas(64) std::atomic<bool> closed_{false};
  SudogQueue recvq_;
  SudogQueue sendq_;

 public:
  // Guards the queues (and a rendezvous channel's hand-overs).
  ChanLock mu;
};

template <class T>
class ChanState final : public ChanBase {
  struct Cell {
    uint64_t seq;  // read and written through atomic_ref
    alignas(T) unsigned char v[sizeof(T)];
    T* value() { return std::launder(reinterpret_cast<T*>(v)); }
  };

 public:
  // Zeroed memory: a big ring's untouched pages are never committed.
  explicit ChanState(std::size_t cap) : ChanBase(cap, cap ? Allocate(cap) : nullptr) {}
  ~ChanState() override {
    if (!ring_) return;
    const uint64_t end = tail_.load(std::memory_order_relaxed) >> 1;
    for (uint64_t p = head_.load(std::memory_order_relaxed); p < end; p++) std::destroy_at(cells()[Index(p)].value());
    std::free(ring_);
  }

 private:
  static Cell* Allocate(std::size_t cap) {
    static_assert(alignof(Cell) <= alignof(std::max_align_t), "over-aligned channel values");
    void* p = std::calloc(cap, sizeof(Cell));
    if (!p) throw std::bad_alloc();
    return static_cast<Cell*>(p);
  }
  static std::atomic_ref<uint64_t> Seq(Cell& c) { return std::atomic_ref<uint64_t>(c.seq); }
  static void Construct(T* at, void* src, bool move) noexcept {
    if (move) {
      std::construct_at(at, std::move(*static_cast<T*>(src)));
    } else if constexpr (std::is_copy_constructible_v<T>) {
      std::construct_at(at, *static_cast<const T*>(src));
    }
  }

  OpStatus RingPush(void* src, bool move, bool blocking) noexcept override {
    uint64_t t = tail_.load(std::memory_order_seq_cst);
    for (unsigned spin = 0;;) {
      if (t & 1) return OpStatus::kClosed;
      const uint64_t p = t >> 1;
      const std::size_t i = Index(p);
      Cell& c = cells()[i];
      const uint64_t awaits = 2 * (p - i);
      const int64_t d = static_cast<int64_t>(Seq(c).load(std::memory_order_acquire) - awaits);
      if (d == 0) {
        if (tail_.compare_exchange_weak(t, t + 2, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
          Construct(c.value(), src, move);
          // Release is enough: a receiver that finds the place not yet
          // filled sees the taken position and waits for this store.
          Seq(c).store(awaits + 1, std::memory_order_release);
          return OpStatus::kOk;
        }
        LostRace(blocking);
        t = tail_.load(std::memory_order_seq_cst);
        continue;
      }
      if (d < 0) {
        // The place still holds position p - cap: full, unless a receiver
        // has just taken that position and is moving its value out.
        if (blocking) return OpStatus::kWouldBlock;
        if (head_.load(std::memory_order_seq_cst) + Cap() <= p) {
          const uint64_t now = tail_.load(std::memory_order_seq_cst);
          if (now == t) return OpStatus::kWouldBlock;
          t = now;
          continue;
        }
        Backoff(spin);
      }
      t = tail_.load(std::memory_order_seq_cst);
    }
  }

  OpStatus RingPop(void* dst, bool blocking) noexcept override {
    uint64_t h = head_.load(std::memory_order_seq_cst);
    for (unsigned spin = 0;;) {
      const std::size_t i = Index(h);
      Cell& c = cells()[i];
      const uint64_t holds = 2 * (h - i) + 1;
      const int64_t d = static_cast<int64_t>(Seq(c).load(std::memory_order_acquire) - holds);
      if (d == 0) {
        if (head_.compare_exchange_weak(h, h + 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
          T* v = c.value();
          if (dst) static_cast<std::optional<T>*>(dst)->emplace(std::move(*v));
          std::destroy_at(v);
          Seq(c).store(holds - 1 + 2 * Cap(), std::memory_order_release);
          return OpStatus::kOk;
        }
        continue;
      }
      if (d < 0) {
        // Nothing at h yet: empty, unless a sender has taken position h
        // and is moving its value in.
        if (blocking) return OpStatus::kWouldBlock;
        const uint64_t t = tail_.load(std::memory_order_seq_cst);
        if ((t >> 1) <= h) {
          const uint64_t now = head_.load(std::memory_order_seq_cst);
          if (now == h) return t & 1 ? OpStatus::kClosed : OpStatus::kWouldBlock;
          h = now;
          continue;
        }
        Backoff(spin);
      }
      h = head_.load(std::memory_order_seq_cst);
    }
  }

  uint64_t Stamp(uint64_t p) const noexcept override {
    const std::size_t i = Index(p);
    return std::atomic_ref<uint64_t>(cells()[i].seq).load(std::memory_order_acquire) + 2 * i;
  }

  void Transfer(void* src, bool move, void* dst) noexcept override {
    if (dst) {
      auto* out = static_cast<std::optional<T>*>(dst);
      if (move) out->emplace(std::move(*static_cast<T*>(src)));
      else if constexpr (std::is_copy_constructible_v<T>) out->emplace(*static_cast<const T*>(src));
    } else if (move) {
      [[maybe_unused]] T gone(std::move(*static_cast<T*>(src)));
    }
  }

  Cell* cells() const { return static_cast<Cell*>(ring_); }
};

Error SendError(OpStatus s);

struct ChanAccess;

}  // namespace detail

class SelectCase;

template <class T>
class Chan {
 public:
  // A nil channel.
  Chan() = default;
  explicit Chan(std::size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // Waits for room (or, at capacity 0, for a receiver); ErrChanClosed.
  Error Send(T&& v) const { return SendImpl(&v, true, detail::kForever, true); }
  Error Send(const T& v) const
    requires std::copy_constructible<T>
  {
    return SendImpl(const_cast<T*>(&v), false, detail::kForever, true);
  }
  // Never waits: ErrChanFull when it would, ErrChanClosed.
  Error TrySend(T&& v) const { return SendImpl(&v, true, MonoClock::time_point::min(), false); }
  Error TrySend(const T& v) const
    requires std::copy_constructible<T>
  {
    return SendImpl(const_cast<T*>(&v), false, MonoClock::time_point::min(), false);
  }
  // Waits at most until the deadline: ErrChanTimeout, ErrChanClosed.
  Error SendUntil(T&& v, MonoClock::time_point deadline) const { return SendImpl(&v, true, deadline, true); }
  Error SendUntil(const T& v, MonoClock::time_point deadline) const
    requires std::copy_constructible<T>
  {
    return SendImpl(const_cast<T*>(&v), false, deadline, true);
  }
  Error SendFor(T&& v, Duration d) const { return SendUntil(std::move(v), MonoClock::now() + d.Chrono()); }
  Error SendFor(const T& v, Duration d) const
    requires std::copy_constructible<T>
  {
    return SendUntil(v, MonoClock::now() + d.Chrono());
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Receive() const { return RecvImpl(detail::kForever, true); }
  // nullopt when nothing is queued (see Closed()).
  std::optional<T> TryReceive() const { return RecvImpl(MonoClock::time_point::min(), false); }
  // nullopt at the deadline or once closed and drained.
  std::optional<T> ReceiveUntil(MonoClock::time_point deadline) const { return RecvImpl(deadline, true); }
  std::optional<T> ReceiveFor(Duration d) const { return ReceiveUntil(MonoClock::now() + d.Chrono()); }
  // Appends up to `max` values that can be taken at once (queued ones, then
  // those of waiting senders, in order) to `out`, with one locking of the
  // channel; never waits. The count appended: 0 when none was ready (see
  // Closed()). The same as calling TryReceive until it finds nothing; room
  // for `max` more is reserved in `out` first.
  std::size_t TryReceiveMany(std::vector<T>& out, std::size_t max) const;

  void Close() const {
    if (s_) s_->Close();
  }
  bool Closed() const { return s_ && s_->Closed(); }
  // Values queued (always 0 at capacity 0).
  std::size_t Len() const { return s_ ? s_->Len() : 0; }
  std::size_t Cap() const { return s_ ? s_->Cap() : 0; }

 private:
  friend struct detail::ChanAccess;
  Error SendImpl(T* v, bool move, MonoClock::time_point deadline, bool block) const;
  std::optional<T> RecvImpl(MonoClock::time_point deadline, bool block) const;

  std::shared_ptr<detail::ChanState<T>> s_;
};

// A one-shot event: fired once, waited for by any number of threads, and
// selectable with Recv(signal). Copies share one signal.
class Signal {
 public:
  Signal() : c_(0) {}
  // Later calls do nothing.
  void Fire() const { c_.Close(); }
  bool Fired() const { return c_.Closed(); }
  void Wait() const { c_.Receive(); }
  // True once fired; false when the deadline passed first.
  bool WaitUntil(MonoClock::time_point deadline) const;
  bool WaitFor(Duration d) const { return WaitUntil(MonoClock::now() + d.Chrono()); }
  friend bool operator==(const Signal& a, const Signal& b) { return a.c_ == b.c_; }

 private:
  friend struct detail::ChanAccess;
  Chan<std::monostate> c_;
};

// A switch held as a signal that is fired while the switch is on. Set fires
// the current signal; Clear replaces a fired signal by a new one. A thread
// that waits on Current() sees the old or the new signal whole, and Set wakes
// it when the switch goes on.
class ReplaceableSignal {
 public:
  explicit ReplaceableSignal(bool on = false);
  void Set();
  void Clear();
  bool IsSet() const;
  Signal Current() const;

 private:
  mutable std::mutex mu_;
  Signal cur_;
};

// One case of a select, made by Recv, Send, Until, Timeout or Default. It
// refers to the caller's channel, value and output, which must outlive the
// select.
class SelectCase {
 public:
  // Drops the case unless `on`.
  SelectCase If(bool on) const {
    SelectCase c = *this;
    if (!on) c.kind_ = Kind::kNone;
    return c;
  }

 private:
  friend struct detail::ChanAccess;
  friend int SelectFrom(std::span<const SelectCase> cases);
  enum class Kind : uint8_t { kNone, kRecv, kSend, kUntil, kDefault };

  Kind kind_ = Kind::kNone;
  bool move_ = false;
  detail::ChanBase* ch_ = nullptr;  // null: a nil channel, never ready
  void* slot_ = nullptr;
  void (*reset_)(void*) = nullptr;  // empties a receive output
  Error* err_ = nullptr;
  MonoClock::time_point when_{};
  std::shared_ptr<detail::ChanBase> hold_;  // keeps a signal's channel alive
};

namespace detail {
struct ChanAccess {
  using Kind = SelectCase::Kind;
  template <class T>
  static SelectCase Recv(const Chan<T>& ch, std::optional<T>* out) {
    SelectCase c;
    c.kind_ = Kind::kRecv;
    c.ch_ = ch.s_.get();
    c.slot_ = out;
    if (out) c.reset_ = [](void* p) { static_cast<std::optional<T>*>(p)->reset(); };
    return c;
  }
  template <class T>
  static SelectCase Send(const Chan<T>& ch, T* v, bool move, Error* err) {
    SelectCase c;
    c.kind_ = Kind::kSend;
    c.ch_ = ch.s_.get();
    c.slot_ = v;
    c.move_ = move;
    c.err_ = err;
    return c;
  }
  static SelectCase Recv(const Signal& s);
  static SelectCase Until(MonoClock::time_point t);
  static SelectCase Default();
};
}  // namespace detail

// Ready when a value can be taken or the channel is closed; `out` then holds
// the value, or nullopt for closed. Every receive output of a select is
// emptied when the select starts.
template <class T>
SelectCase Recv(const Chan<T>& ch, std::optional<T>& out) {
  return detail::ChanAccess::Recv(ch, &out);
}
// The same, throwing the value away.
template <class T>
SelectCase Recv(const Chan<T>& ch) {
  return detail::ChanAccess::Recv<T>(ch, nullptr);
}
// Ready once the signal has fired.
inline SelectCase Recv(const Signal& s) { return detail::ChanAccess::Recv(s); }

// Ready when the value can be handed over or the channel is closed; `*err`
// (when given) is then none or ErrChanClosed. An rvalue is moved only when
// sent; an lvalue is copied.
template <class T>
SelectCase Send(const Chan<T>& ch, std::type_identity_t<T>&& v, Error* err = nullptr) {
  return detail::ChanAccess::Send(ch, &v, true, err);
}
template <class T>
  requires std::copy_constructible<T>
SelectCase Send(const Chan<T>& ch, const std::type_identity_t<T>& v, Error* err = nullptr) {
  return detail::ChanAccess::Send(ch, const_cast<T*>(&v), false, err);
}
// Ready once the monotonic clock reaches t.
inline SelectCase Until(MonoClock::time_point t) { return detail::ChanAccess::Until(t); }
inline SelectCase Timeout(Duration d) { return Until(MonoClock::now() + d.Chrono()); }
// Chosen when no other case is ready at once.
inline SelectCase Default() { return detail::ChanAccess::Default(); }

// Waits for one of the cases, carries it out and returns its index; several
// ready at once: one at random. Without any case that can become ready it
// waits for ever.
int SelectFrom(std::span<const SelectCase> cases);
template <class... C>
  requires(std::same_as<std::remove_cvref_t<C>, SelectCase> && ...)
int Select(C&&... cases) {
  const SelectCase cs[] = {std::forward<C>(cases)...};
  return SelectFrom(cs);
}

// ---- implementation ----

template <class T>
Error Chan<T>::SendImpl(T* v, bool move, MonoClock::time_point deadline, bool block) const {
  if (!s_) {
    if (!block) return ErrChanFull;
    Select(Until(deadline));
    return ErrChanTimeout;
  }
  return detail::SendError(s_->Send(v, move, deadline, block));
}

template <class T>
std::size_t Chan<T>::TryReceiveMany(std::vector<T>& out, std::size_t max) const {
  if (!s_ || max == 0) return 0;
  out.reserve(out.size() + max);
  std::optional<T> tmp;
  return s_->RecvMany(
      &tmp,
      [](void* o, void* t) noexcept {
        auto& v = *static_cast<std::optional<T>*>(t);
        static_cast<std::vector<T>*>(o)->push_back(std::move(*v));  // reserved: no allocation
        v.reset();
      },
      &out, max);
}

template <class T>
std::optional<T> Chan<T>::RecvImpl(MonoClock::time_point deadline, bool block) const {
  std::optional<T> out;
  if (!s_) {
    if (block) Select(Until(deadline));
    return out;
  }
  s_->Recv(&out, deadline, block);
  return out;
}

}  // namespace tarnisol::platform
