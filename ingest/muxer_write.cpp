// The write operations: checks, attached values, and the wait for the queue.
#include <memory>

#include "ingest/muxer.hpp"

namespace tarnisol::ingest {

namespace p = platform;

std::size_t stripedCount::stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

uint64_t queueGate::enter() {
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  // Against moved(): either this thread's next look at the queue sees it
  // moved, or moved() sees this thread counted.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  return epoch_;
}

bool queueGate::waitUntil(uint64_t& seen, p::MonoClock::time_point t) {
  std::unique_lock lock(mu_);
  const bool moved = cv_.wait_until(lock, t, [&] { return epoch_ != seen; });
  seen = epoch_;
  return moved;
}

void queueGate::moved() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  {
    std::lock_guard lock(mu_);
    epoch_++;
  }
  cv_.notify_all();
}

// How long a writer sleeps for room in the entry queue while no relay makes
// any, before it waits as every other write does (on the queue itself, with
// the barrier and the deadline): code other than the relay threads that
// takes from the queue does not say so.
constexpr auto kRoomStall = std::chrono::milliseconds(20);
// How long it watches the queue first (a relay at work takes a burst within
// moments), pausing its CPU but never giving it away.
constexpr auto kRoomWatch = std::chrono::microseconds(50);

// The data-length and tag checks every write makes.
static platform::Error checkEntry(const IngestMuxer& m, std::size_t dataLen, EntryTag tag) {
  if (static_cast<int64_t>(dataLen) > m.maxEntrySize) return ErrOversizedEntry;
  if (tag != entry::TarnisolTagId && !m.tc.has(tag)) return errInvalidTagValue;
  return {};
}

// The outcome of a write's wait: the queue took it (or was closed by
// Close), the write barrier fired, or the context ended.
static platform::Error waited(int i, const platform::Error& sendErr, const p::Context* ctx) {
  switch (i) {
    case 0:
      return sendErr ? ErrNotRunning : platform::Error();
    case 1:
      return ErrNotRunning;
    default:
      return ctx->Err();
  }
}

// The state is read atomically: as good as the read lock here, and a
// writer never holds the lock while it waits.
bool IngestMuxer::running() { return state.load(std::memory_order_acquire) == muxStateRunning; }

// A write without a context to a queue the relay threads drain: asleep on
// `room` until the entry is queued, the barrier fires, the queue is closed
// or the deadline passes; `stalled` when no room was made for kRoomStall
// (or the write cannot wait here), the entry still in `e`.
IngestMuxer::roomWait IngestMuxer::awaitRoom(const p::Context* ctx, std::shared_ptr<entry::Entry>& e,
                                             std::optional<p::MonoClock::time_point> deadline) {
  if (ctx || eChan != eChanOut) return roomWait::stalled;
  uint64_t seen = room.enter();
  struct leave {
    queueGate& r;
    ~leave() { r.leave(); }
  } left{room};
  const auto start = p::MonoClock::now();
  for (;;) {
    platform::Error err = eChan.TrySend(std::move(e));
    if (!err) return roomWait::queued;
    if (!Is(err, p::ErrChanFull) || writeBarrier.Fired()) return roomWait::closed;
    const auto now = p::MonoClock::now();
    if (deadline && now >= *deadline) return roomWait::timedOut;
    if (now - start < kRoomWatch) {
      for (int k = 0; k < 64 && eChan.Len() >= eChan.Cap(); k++) queueGate::pause();
      continue;
    }
    auto until = now + kRoomStall;
    if (deadline) until = std::min(until, *deadline);
    if (!room.waitUntil(seen, until) && (!deadline || until < *deadline)) return roomWait::stalled;
  }
}

platform::Error IngestMuxer::writeEntry(const p::Context* ctx, std::shared_ptr<entry::Entry> e,
                              std::optional<p::MonoClock::time_point> deadline, bool noWait) {
  if (!e) return {};
  if (platform::Error err = checkEntry(*this, e->Data.size(), e->Tag)) return err;
  if (!running()) return ErrNotRunning;
  if (attachActive) attacher->Attach(*e);
  const uint64_t size = e->Size();
  if (noWait) {
    platform::Error err = eChan.TrySend(std::move(e));
    if (Is(err, p::ErrChanFull)) return ErrWriteTimeout;
    if (err) return ErrNotRunning;
  } else if (!eChan.TrySend(std::move(e))) {
    // Room at once: what the wait below would pick among its ready cases.
  } else if (roomWait w = awaitRoom(ctx, e, deadline); w != roomWait::stalled) {
    if (w == roomWait::closed) return ErrNotRunning;
    if (w == roomWait::timedOut) return ErrWriteTimeout;
  } else {
    platform::Error sendErr;
    static const p::Signal never;
    const int i = p::Select(p::Send(eChan, std::move(e), &sendErr), p::Recv(writeBarrier),
                            p::Recv(ctx ? ctx->Done() : never).If(ctx != nullptr),
                            p::Until(deadline.value_or(p::MonoClock::time_point::max())).If(deadline.has_value()));
    if (i == 3) return ErrWriteTimeout;
    if (platform::Error err = waited(i, sendErr, ctx)) return err;
  }
  if (gathered.waiting()) gathered.moved();
  entryCount.fetch_add(1);
  byteCount.fetch_add(size);
  return {};
}

platform::Error IngestMuxer::WriteEntry(std::shared_ptr<entry::Entry> e) { return writeEntry(nullptr, std::move(e), {}, false); }

platform::Error IngestMuxer::WriteEntryContext(const p::Context& ctx, std::shared_ptr<entry::Entry> e) {
  return writeEntry(&ctx, std::move(e), {}, false);
}

platform::Error IngestMuxer::WriteEntryTimeout(std::shared_ptr<entry::Entry> e, p::Duration d) {
  if (d.Nanoseconds() <= 0) return writeEntry(nullptr, std::move(e), {}, true);
  return writeEntry(nullptr, std::move(e), p::MonoClock::now() + d.Chrono(), false);
}

// Write and WriteContext: the data and tag checks, then a new entry.
static platform::Result<std::shared_ptr<entry::Entry>> newEntry(const IngestMuxer& m, entry::Timestamp ts,
                                                               EntryTag tag, entry::Bytes data) {
  if (platform::Error err = checkEntry(m, data.size(), tag)) return p::Fail(err);
  auto e = std::make_shared<entry::Entry>();
  e->TS = ts;
  e->Tag = tag;
  e->Data = std::move(data);
  return e;
}

platform::Error IngestMuxer::Write(entry::Timestamp ts, EntryTag tag, entry::Bytes data) {
  auto e = newEntry(*this, ts, tag, std::move(data));
  if (!e) return e.error();
  return WriteEntry(std::move(*e));
}

platform::Error IngestMuxer::WriteContext(const p::Context& ctx, entry::Timestamp ts, EntryTag tag, entry::Bytes data) {
  auto e = newEntry(*this, ts, tag, std::move(data));
  if (!e) return e.error();
  return WriteEntryContext(ctx, std::move(*e));
}

platform::Error IngestMuxer::writeBatch(const p::Context* ctx, std::vector<std::shared_ptr<entry::Entry>> b) {
  if (b.empty()) return {};
  for (const auto& e : b) {
    if (!e) return ErrInvalidEntry;
    if (platform::Error err = checkEntry(*this, e->Data.size(), e->Tag)) return err;
  }
  if (!running()) return ErrNotRunning;
  if (attachActive) {
    for (const auto& e : b) attacher->Attach(*e);
  }
  uint64_t size = 0;
  for (const auto& e : b) size += e->Size();
  const uint64_t count = b.size();
  platform::Error sendErr;
  static const p::Signal never;
  const int i = p::Select(p::Send(bChan, std::move(b), &sendErr), p::Recv(writeBarrier),
                          p::Recv(ctx ? ctx->Done() : never).If(ctx != nullptr));
  if (platform::Error err = waited(i, sendErr, ctx)) return err;
  if (gathered.waiting()) gathered.moved();
  entryCount.fetch_add(count);
  byteCount.fetch_add(size);
  return {};
}

platform::Error IngestMuxer::WriteBatch(std::vector<std::shared_ptr<entry::Entry>> b) { return writeBatch(nullptr, std::move(b)); }

platform::Error IngestMuxer::WriteBatchContext(const p::Context& ctx, std::vector<std::shared_ptr<entry::Entry>> b) {
  return writeBatch(&ctx, std::move(b));
}

platform::Error IngestMuxer::DittoWriteContext(const p::Context& ctx, std::span<entry::Entry> block) {
  for (const auto& e : block) {
    if (e.Tag != entry::TarnisolTagId && !tc.has(e.Tag)) return errInvalidTagValue;
  }
  // The relay thread hands back the outcome; the block is counted once it
  // was taken, whatever the outcome.
  struct Outcome {
    platform::Error err;
    p::WaitGroup wg;
  };
  auto out = std::make_shared<Outcome>();
  out->wg.Add(1);
  uint64_t size = 0;
  for (const auto& e : block) size += e.Size();
  dittoBlock db{block, [out](platform::Error err) {
                  out->err = std::move(err);
                  out->wg.Done();
                }};
  platform::Error sendErr;
  const int i = p::Select(p::Send(dittoChan, std::move(db), &sendErr), p::Recv(writeBarrier), p::Recv(ctx.Done()));
  if (platform::Error err = waited(i, sendErr, &ctx)) return err;
  if (gathered.waiting()) gathered.moved();
  out->wg.Wait();
  entryCount.fetch_add(block.size());
  byteCount.fetch_add(size);
  return out->err;
}

bool IngestMuxer::WillBlock() {
  auto [hot, err] = Hot();
  if (err) return true;
  if (hot > 0) return false;
  if (!cacheEnabled) return true;
  // A limit of 0 means none, and is never reached.
  if (cacheSize > 0 && cache->Size() >= cacheSize) return true;
  return cacheSize > 0 && bcache->Size() >= cacheSize;
}

}  // namespace tarnisol::ingest
