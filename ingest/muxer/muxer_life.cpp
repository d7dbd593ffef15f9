// Starting, watching, syncing and closing the multiplexer.
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "ingest/link/link_setup.hpp"
#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/os/path.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

namespace p = platform;

p::Error ErrNotReady = p::NewError("Not ready to start");
p::Error ErrAllConnsDown = p::NewError("All connections down");
p::Error ErrConnectionTimeout = p::NewError("Connection timeout");
p::Error ErrEmergencyListOverflow = p::NewError("Emergency list overflow");
p::Error ErrSyncTimeout = p::NewError("Sync timed out");

IngestMuxer::~IngestMuxer() {
  // Threads that run on this record end before it goes; lines are not
  // logged here, since the last reference may be dropped by a logger that
  // relays into this multiplexer while it holds its own mutex.
  if (state.load() == muxStateRunning) (void)closeMuxer(false);
  if (cf) cf();
}

p::Error IngestMuxer::Start() {
  std::unique_lock lock(mtx);
  if (state.load() != muxStateNew || !igst.empty() || !tagTranslators.empty()) return ErrNotReady;
  if (cacheEnabled && cacheAlways) setSpilling(true);
  igst.assign(dests.size(), nullptr);
  tagTranslators.assign(dests.size(), nullptr);
  wg.Add(static_cast<int>(dests.size()));
  connDead.store(static_cast<int32_t>(dests.size()));
  {
    std::lock_guard tl(threadsMtx);
    for (std::size_t i = 0; i < dests.size(); i++) threads.emplace_back([this, i] { connRoutine(i); });
  }
  start = timings.Clock->Now();
  state.store(muxStateRunning);
  return {};
}

std::pair<int, p::Error> IngestMuxer::Dead() {
  std::shared_lock lock(mtx);
  if (state.load() != muxStateRunning) return {-1, ErrNotRunning};
  return {connDead.load(), {}};
}

std::pair<int, p::Error> IngestMuxer::Size() {
  std::shared_lock lock(mtx);
  if (state.load() != muxStateRunning) return {-1, ErrNotRunning};
  return {static_cast<int>(dests.size()), {}};
}

p::Error IngestMuxer::WaitForHot(p::Duration d) { return WaitForHotContext(p::Context::Background(), d); }

p::Error IngestMuxer::WaitForHotContext(const p::Context& c, p::Duration d) {
  {
    auto [hot, err] = Hot();
    if (err) return err;
    if (hot > 0) return {};
  }
  if (cacheEnabled && cacheAlways) return {};
  const bool shortPeriod = d.Nanoseconds() >= 1 && d.Nanoseconds() <= 49999999;
  p::Ticker tick(shortPeriod ? d : timings.HotPoll);
  struct stop {
    p::Ticker* t;
    ~stop() { t->Stop(); }
  } stopper{&tick};
  const auto begin = p::MonoClock::now();
  bool watchErr = true;
  for (;;) {
    std::optional<p::Error> failed;
    std::optional<bool> up;
    const int i = p::Select(p::Recv(errChan, failed).If(watchErr), p::Recv(tick.C), p::Recv(upChan, up), p::Recv(c.Done()));
    switch (i) {
      case 0: {
        if (!failed) {  // never closed; a closed queue would mean nothing more comes
          watchErr = false;
          break;
        }
        // Threads that end because the multiplexer closes: not running.
        if (state.load() != muxStateRunning) {
          (void)errChan.TrySend(*failed);
          return ErrNotRunning;
        }
        // Put back for other waiters (each thread reports once).
        std::shared_lock lock(mtx);
        if (errDest.size() >= dests.size()) {
          p::Error last = *failed;
          lock.unlock();
          (void)errChan.TrySend(last);
          return p::NewError("All connections failed " + last.Message());
        }
        break;
      }
      case 1: {
        auto [hot, err] = Hot();
        if (err) return err;
        if (hot > 0) return {};
        if (d.Nanoseconds() != 0 && p::MonoClock::now() - begin >= d.Chrono()) return ErrConnectionTimeout;
        break;
      }
      case 2: {
        // A closed queue: the multiplexer is closing. A flag may be stale
        // (left by a link that went down since): look again.
        if (!up) return ErrNotRunning;
        auto [hot, err] = Hot();
        if (err) return err;
        if (hot == 0) break;
        logLine(2, "Ingester gone hot", {log::KV("ingester", name), log::KV("ingesteruuid", uuid)});
        return {};
      }
      default:
        return c.Err();
    }
  }
}

std::optional<p::Error> IngestMuxer::syncWait(p::SelectCase first, const p::Context& c, bool bounded,
                                               p::MonoClock::time_point until) {
  switch (p::Select(std::move(first), p::Timeout(timings.SyncPoll), p::Until(until).If(bounded), p::Recv(c.Done()))) {
    case 0:
      return p::Error();
    case 1:
      if (connHot.load() == 0 && !dests.empty()) return ErrAllConnsDown;
      return std::nullopt;
    case 2:
      return ErrTimeout;
    default:
      return c.Err();
  }
}

p::Error IngestMuxer::Sync(p::Duration d) { return SyncContext(p::Context::Background(), d); }

p::Error IngestMuxer::SyncContext(const p::Context& c, p::Duration d) {
  if (connHot.load() == 0 && !cacheEnabled) return ErrAllConnsDown;
  const auto begin = p::MonoClock::now();
  const bool bounded = d.Nanoseconds() > 0;
  // Until the queues are empty, looking after a pause (and before it, once
  // a first look has been made).
  auto drained = [&](bool pauseFirst) -> p::Error {
    for (bool pause = pauseFirst;; pause = true) {
      if (c.Err()) return c.Err();
      if (pause) (void)p::Select(p::Timeout(timings.SyncPoll), p::Recv(c.Done()));
      if (c.Err()) return c.Err();
      // The disk first (its reader puts what it read in the output end
      // before it says it holds nothing more), then the output ends, then
      // the input ends; parked entries count too.
      bool empty = !(cache && cache->CacheHasData()) && !(bcache && bcache->CacheHasData());
      empty = empty && eChanOut.Len() == 0 && bChanOut.Len() == 0;
      empty = empty && eChan.Len() == 0 && bChan.Len() == 0 && eq.len() == 0;
      if (empty) return {};
      if (connHot.load() == 0) return ErrAllConnsDown;
      if (bounded && p::MonoClock::now() - begin > d.Chrono()) return ErrTimeout;
    }
  };
  if (p::Error err = drained(true)) return err;
  // Entries on their way between the queues show in none of them: the one
  // a cache's pump took from its input end and has not yet put in the
  // output end, and those a relay took and has not yet written to its link.
  const auto until = begin + d.Chrono();
  auto waitFor = [&](auto&& makeCase) -> p::Error {
    std::optional<p::Error> r;
    while (!(r = syncWait(makeCase(), c, bounded, until))) {
    }
    return *r;
  };
  if (cache && bcache && connHot.load() > 0) {
    // An absent value through each pump: its input end has no room, so the
    // pump takes it only once the value before it is in the output end (or
    // on disk). The caches store no absent value and the relays skip one.
    // The output ends must then empty again, which takes a hot link. A
    // closed input end: the pump has ended.
    const std::shared_ptr<entry::Entry> noEntry;
    const std::vector<std::shared_ptr<entry::Entry>> noBatch;
    p::Error closed;
    if (p::Error err = waitFor([&] { return p::Send(cache->In, noEntry, &closed); })) return err;
    if (p::Error err = waitFor([&] { return p::Send(bcache->In, noBatch, &closed); })) return err;
    if (p::Error err = drained(false)) return err;
  }
  // Then a barrier to each relay: it answers once what it took before is
  // written to its link.
  std::vector<relayBarriers> relays;
  {
    std::lock_guard lock(threadsMtx);
    relays = relaysBarriers;
  }
  std::vector<p::Chan<bool>> answers;
  for (const relayBarriers& b : relays) {
    p::Chan<bool> answer(1);
    p::Error closed;
    if (p::Error err = waitFor([&] { return p::Send(b, answer, &closed); })) return err;
    if (!closed) answers.push_back(std::move(answer));  // closed: the relay has ended
  }
  for (const p::Chan<bool>& a : answers) {
    if (p::Error err = waitFor([&] { return p::Recv(a); })) return err;
  }
  p::Duration remaining;
  if (d.Nanoseconds() > 0) {
    remaining = d - p::Duration((p::MonoClock::now() - begin).count());
    if (remaining.Nanoseconds() < 1) return ErrTimeout;
  }
  std::vector<std::shared_ptr<IngestConnection>> links;
  {
    std::unique_lock lock(mtx);
    links = igst;
  }
  if (links.size() == 1) {
    if (!links[0]) return ErrAllConnsDown;
    // The link's sync first waits for its writer, which the relay's tick
    // may hold for a sync of its own far longer than this one: the wait
    // for the outcome is what the remaining time bounds. The thread ends by
    // itself when the link's sync returns, its outcome then unread.
    p::Chan<p::Error> outcome(1);
    std::thread([ig = links[0], outcome, remaining]() mutable {
      (void)outcome.TrySend(ig->syncTimeout(remaining));
    }).detach();
    std::optional<p::Error> o;
    const bool bounded = remaining.Nanoseconds() > 0;
    const auto until = p::MonoClock::now() + remaining.Chrono();
    switch (p::Select(p::Recv(outcome, o), p::Until(until).If(bounded), p::Recv(c.Done()))) {
      case 0:
        return o ? *o : p::Error();
      case 1:
        return ErrTimeout;
      default:
        return c.Err();
    }
  }
  // One thread per link; each owns its link and a place in the outcome
  // queue, so none waits once this call has returned.
  p::Chan<p::Error> outcomes(links.size() + 1);
  for (auto& ig : links) {
    if (!ig) {
      (void)outcomes.TrySend(p::Error());
      continue;
    }
    std::thread([ig, outcomes, remaining, c]() mutable {
      p::Error err = ig->syncTimeout(remaining);
      if (c.Err()) err = c.Err();
      (void)outcomes.TrySend(std::move(err));
    }).detach();
  }
  p::Timer limit;
  if (remaining.Nanoseconds() > 0) limit.Reset(remaining + timings.SyncGrace);
  struct stop {
    p::Timer* t;
    ~stop() { t->Stop(); }
  } stopper{&limit};
  std::vector<p::Error> errs;
  std::size_t got = 0;
  bool timedOut = false, ended = false;
  while (got < links.size()) {
    std::optional<p::Error> o;
    const int i = p::Select(p::Recv(outcomes, o), p::Recv(limit.C).If(remaining.Nanoseconds() > 0),
                            p::Recv(c.Done()));
    if (i == 0) {
      got++;
      if (o && *o) errs.push_back(*o);
      continue;
    }
    if (i == 1) timedOut = true;
    if (i == 2) ended = true;
    break;
  }
  if (got == links.size() && errs.empty()) return {};
  if (got == links.size() && errs.size() == links.size()) return ErrAllConnsDown;
  if (timedOut) return ErrTimeout;
  if (ended) return c.Err();
  p::Error merged;
  for (const auto& e : errs) merged = mergeError(merged, e);
  return merged;
}

void IngestMuxer::joinThreads() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard tl(threadsMtx);
      ts.swap(threads);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.join();
  }
}

p::Error IngestMuxer::Close() { return closeMuxer(true); }

p::Error IngestMuxer::closeMuxer(bool logLines) {
  if (logLines) logLine(2, "Ingester exiting", {log::KV("ingester", name), log::KV("ingesteruuid", uuid)});
  if (logLines || state.load() == muxStateRunning) {
    (void)SyncContext(p::Context::Background(), timings.CloseSync);
  }
  {
    std::unique_lock lock(mtx);
    if (state.load() == muxStateClosed) return {};
    state.store(muxStateClosed);
    writeBarrier.Fire();
    if (cf) cf();
  }
  wg.Wait();
  // The relay threads recycle their links' unconfirmed entries on the way
  // out, so they end before the emergency queue is handed over.
  joinThreads();

  std::unique_lock lock(mtx);
  if (cacheEnabled) {
    setSpilling(true);
    // Past the byte limit the hand-over goes on: the caches may exceed it
    // once finishing, rather than wait for room nothing will make.
    cache->Finish();
    bcache->Finish();
    for (;;) {
      auto [e, ents, ok] = eq.pop();
      if (!ok) break;
      if (e) (void)eChan.Send(std::move(e));
      if (!ents.empty()) (void)bChan.Send(std::move(ents));
    }
  }
  eChan.Close();
  bChan.Close();
  if (cacheEnabled) {
    cache->Commit();
    bcache->Commit();
    if (cache->Size() == 0 && bcache->Size() == 0) {
      (void)std::remove(p::filepath::Join(cachePath, tagCacheName).c_str());
    }
  }
  upChan.Close();
  return {};
}

}  // namespace tarnisol::ingest
