// The write operations: checks, attached values, and the wait for the queue.
#include <memory>

#include "ingest/muxer/muxer.hpp"

namespace tarnisol::ingest {

namespace p = platform;

std::size_t stripedCount::stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

// The data-length and tag checks every write makes.
static platform::Error checkEntry(int64_t maxEntrySize, const tagMaskTracker& tc, std::size_t dataLen, EntryTag tag) {
  if (static_cast<int64_t>(dataLen) > maxEntrySize) return ErrOversizedEntry;
  if (tag != entry::TarnisolTagId && !tc.has(tag)) return errInvalidTagValue;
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

platform::Error IngestMuxer::writeEntry(const p::Context* ctx, std::shared_ptr<entry::Entry> e,
                              std::optional<p::MonoClock::time_point> deadline, bool noWait) {
  if (!e) return {};
  if (platform::Error err = checkEntry(maxEntrySize, tc, e->Data.size(), e->Tag)) return err;
  if (!running()) return ErrNotRunning;
  if (attachActive) attacher->Attach(*e);
  // A value block no link could send is refused here, with the attached
  // values counted: queued, it would come back from every link.
  if (platform::Error err = e->EVB.Valid()) return err;
  const uint64_t size = e->Size();
  if (noWait) {
    platform::Error err = eChan.TrySend(std::move(e));
    if (Is(err, p::ErrChanFull)) return ErrWriteTimeout;
    if (err) return ErrNotRunning;
  } else if (!eChan.TrySend(std::move(e))) {
    // Room at once: what the wait below would pick among its ready cases.
  } else {
    platform::Error sendErr;
    static const p::Signal never;
    const int i = p::Select(p::Send(eChan, std::move(e), &sendErr), p::Recv(writeBarrier),
                            p::Recv(ctx ? ctx->Done() : never).If(ctx != nullptr),
                            p::Until(deadline.value_or(p::MonoClock::time_point::max())).If(deadline.has_value()));
    if (i == 3) return ErrWriteTimeout;
    if (platform::Error err = waited(i, sendErr, ctx)) return err;
  }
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
static platform::Result<std::shared_ptr<entry::Entry>> newEntry(int64_t maxEntrySize, const tagMaskTracker& tc,
                                                               entry::Timestamp ts, EntryTag tag, entry::Bytes data) {
  if (platform::Error err = checkEntry(maxEntrySize, tc, data.size(), tag)) return p::Fail(err);
  auto e = std::make_shared<entry::Entry>();
  e->TS = ts;
  e->Tag = tag;
  e->Data = std::move(data);
  return e;
}

platform::Error IngestMuxer::Write(entry::Timestamp ts, EntryTag tag, entry::Bytes data) {
  auto e = newEntry(maxEntrySize, tc, ts, tag, std::move(data));
  if (!e) return e.error();
  return WriteEntry(std::move(*e));
}

platform::Error IngestMuxer::WriteContext(const p::Context& ctx, entry::Timestamp ts, EntryTag tag, entry::Bytes data) {
  auto e = newEntry(maxEntrySize, tc, ts, tag, std::move(data));
  if (!e) return e.error();
  return WriteEntryContext(ctx, std::move(*e));
}

platform::Error IngestMuxer::writeBatch(const p::Context* ctx, std::vector<std::shared_ptr<entry::Entry>> b) {
  if (b.empty()) return {};
  for (const auto& e : b) {
    if (!e) return ErrInvalidEntry;
    if (platform::Error err = checkEntry(maxEntrySize, tc, e->Data.size(), e->Tag)) return err;
    if (platform::Error err = e->EVB.Valid()) return err;
  }
  if (!running()) return ErrNotRunning;
  if (attachActive) {
    for (const auto& e : b) attacher->Attach(*e);
    for (const auto& e : b) {
      if (platform::Error err = e->EVB.Valid()) return err;
    }
  }
  uint64_t size = 0;
  for (const auto& e : b) size += e->Size();
  const uint64_t count = b.size();
  platform::Error sendErr;
  static const p::Signal never;
  const int i = p::Select(p::Send(bChan, std::move(b), &sendErr), p::Recv(writeBarrier),
                          p::Recv(ctx ? ctx->Done() : never).If(ctx != nullptr));
  if (platform::Error err = waited(i, sendErr, ctx)) return err;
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
    if (platform::Error err = e.EVB.Valid()) return err;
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
