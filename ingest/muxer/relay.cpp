// The relay thread of each destination (relay.hpp), and the multiplexer's
// side of it: the first and every next link, and the replaced one synced
// and closed.
#include "ingest/muxer/relay.hpp"

#include <algorithm>

#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "ingest/rand.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

namespace p = platform;
namespace {

// Entries taken from the entry queue in one go while they are waiting.
constexpr std::size_t kEntryBurst = 128;
// The entries the relay waits for before it takes the next burst (at most
// half the queue).
constexpr std::size_t kGatherTo = 64;
// How long the relay lets a burst gather, at most and with no new entry.
constexpr auto kGatherMax = std::chrono::microseconds(50);
constexpr auto kGatherStill = std::chrono::microseconds(5);

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

p::Duration tickPeriod(const muxerTimings& t) {
  static const std::shared_ptr<Rand> rng = NewInsecureRNG();
  const int64_t ms = t.TickJitter.Nanoseconds() / 1000000;
  return t.TickBase + p::Millisecond * (ms > 0 ? rng->Int63n(ms) : 0);
}

}  // namespace

void IngestMuxer::syncAndCloseConnection(const connSet& cs) {
  if (!cs.ig) return;
  (void)cs.ig->syncTimeout(timings.ReplaceSync);
  (void)cs.ig->Close();
  recycleConnection(cs.ig, cs.tt);
}

std::pair<connSet, bool> IngestMuxer::getNewConnSet(p::Chan<connSet>& cc, p::Chan<bool>& rc,
                                                    const relayBarriers& barriers, bool first, bool flag) {
  if (!first) (void)rc.TrySend(flag);
  for (;;) {
    // Without a link there is nothing a sync could wait for here: what the
    // failed link did not take is in the emergency queue.
    std::optional<connSet> cs;
    std::optional<p::Chan<bool>> ask;
    if (p::Select(p::Recv(cc, cs), p::Recv(barriers, ask)) == 1) {
      (void)ask->TrySend(true);
      continue;
    }
    if (!cs) return {connSet{}, false};
    if (eq.clear(*this, cs->ig, cs->tt) && !cs->ig->Sync()) {
      logLine(2, first ? "connected" : "re-connected",
              {log::KV("indexer", cs->dst), log::KV("ingester", name), log::KV("ingesteruuid", uuid)});
      return {std::move(*cs), true};
    }
    // The connection thread tears the failed link down when it takes this.
    (void)rc.TrySend(flag);
  }
}

void IngestMuxer::writeRelayRoutine(p::Chan<connSet> cc, p::Chan<bool> rc) {
  relay r(*this, std::move(cc), std::move(rc));
  r.run();
}

// ---- the relay ----

relay::relay(IngestMuxer& m, p::Chan<connSet> cc, p::Chan<bool> rc)
    : m_(m),
      cc_(std::move(cc)),
      rc_(std::move(rc)),
      barriers_(4),
      tmr_(tickPeriod(m.timings)),
      many_(m.igst.size() > 1),
      gatherTo_(std::max<std::size_t>(1, std::min(kGatherTo, m.eChanOut.Cap() / 2))) {
  std::lock_guard lock(m_.threadsMtx);
  m_.relaysBarriers.push_back(barriers_);
}

relay::~relay() {
  // What the relay holds goes first, then the connection thread is told.
  taken_.clear();
  cs_ = {};
  rc_.Close();
  tmr_.Stop();
  barriers_.Close();
  answerBarriers(barriers_);
}

void relay::run() {
  auto [cs, ok] = m_.getNewConnSet(cc_, rc_, barriers_, true, false);
  if (!ok) return;
  cs_ = std::move(cs);
  for (;;) {
    std::optional<connSet> ncs;
    std::optional<EntryList> batch;
    std::optional<EntryPtr> ent;
    std::optional<dittoBlock> db;
    std::optional<p::Chan<bool>> ask;
    const int i = p::Select(p::Recv(tmr_.C), p::Recv(cc_, ncs), p::Recv(m_.bChanOut, batch).If(watchB_),
                            p::Recv(m_.eChanOut, ent).If(watchE_), p::Recv(m_.dittoChan, db).If(watchD_),
                            p::Recv(barriers_, ask), p::Recv(m_.ctx.Done()));
    bool more = false;
    switch (i) {
      case 0:
        more = tick();
        break;
      case 1:
        more = handOver(ncs);
        break;
      case 2:
        more = batch ? takeBatch(batch) : queueClosed(watchB_);
        break;
      case 3:
        more = ent ? takeEntries(ent) : queueClosed(watchE_);
        break;
      case 4:
        more = db ? takeDitto(db) : queueClosed(watchD_);
        break;
      case 5:  // everything taken before is written
        (void)ask->TrySend(true);
        more = true;
        break;
      default:  // the multiplexer's context ended
        m_.syncAndCloseConnection(cs_);
        break;
    }
    if (!more) return;
  }
}

// ---- the steps ----

// A sync of the link (one that fails is closed and replaced), the state
// report when one is due, and the emergency queue's entries.
bool relay::tick() {
  const muxerTimings& t = m_.timings;
  bool expired = false;
  if (cs_.ig->syncTimeout(t.TickSync, &expired)) {
    (void)cs_.ig->closeTimeout(t.TickClose);
    m_.recycleConnection(cs_.ig, cs_.tt);
    auto [n, got] = m_.getNewConnSet(cc_, rc_, barriers_, false, expired);
    if (!got) return false;
    cs_ = std::move(n);
  }
  stateReport st = m_.getTrimmedState(report_);
  if (!st.err && st.due) {
    if (cs_.ig->SendIngesterState(st.state)) {
      if (!replace()) return false;
    } else {
      report_ = ingesterReport{t.Clock->Now(), st.state.Entries, st.change};
    }
  }
  if (!m_.eq.clear(m_, cs_.ig, cs_.tt)) {
    if (!replace()) return false;
  }
  tmr_.Reset(tickPeriod(t));
  return true;
}

// The hand-over queue: the link in hand gives way to the next (none: the
// thread ends).
bool relay::handOver(std::optional<connSet>& next) {
  m_.syncAndCloseConnection(cs_);
  if (!next) return false;
  cs_ = std::move(*next);
  return true;
}

bool relay::queueClosed(bool& watched) {
  watched = false;
  return watchB_ || watchE_ || watchD_;
}

bool relay::takeBatch(std::optional<EntryList>& batch) {
  EntryList& b = *batch;
  if (b.empty()) return true;
  for (std::size_t k = 0; k < b.size(); k++) {
    const EntryTag local = b[k]->Tag;
    auto [tag, err] = cs_.translateTag(local);
    if (err) {
      if (!untranslatable(local, err)) b.erase(b.begin() + static_cast<std::ptrdiff_t>(k));
      cs_.tt->toLocal(std::span(b).first(k));
      m_.recycleEntryBatch(std::move(b));
      return replace();
    }
    b[k]->Tag = tag;
    fillSource(*b[k]);
  }
  auto [took, werr] = m_.writeBatchOn(*cs_.ig, cs_.tt.get(), b);
  if (werr) {
    EntryList rest(b.begin() + static_cast<std::ptrdiff_t>(took), b.end());
    cs_.tt->toLocal(rest);
    m_.recycleEntryBatch(std::move(rest));
    return replace();
  }
  yieldRule();
  return true;
}

// The entries waiting behind the first are taken too (up to a burst) and
// go out in one write of the link.
bool relay::takeEntries(std::optional<EntryPtr>& first) {
  taken_.push_back(std::move(*first));
  m_.eChanOut.TryReceiveMany(taken_, kEntryBurst - 1);
  const bool gathered = taken_.size() >= gatherTo_;
  std::erase(taken_, nullptr);
  const outcome done = writeEntries(taken_);
  taken_.clear();
  if (done == outcome::ended) return false;
  if (!gathered) gatherEntries();
  return true;
}

bool relay::takeDitto(std::optional<dittoBlock>& db) {
  std::span<entry::Entry> ents = db->ents;
  // The caller's entries get their local numbers back before the callback
  // on every failure, as a failed batch does.
  auto turnBack = [&](std::size_t upto) {
    for (std::size_t k = 0; k < upto; k++) ents[k].Tag = cs_.tt->toLocal(ents[k].Tag);
  };
  p::Error terr;
  std::size_t k = 0;
  for (; k < ents.size(); k++) {
    auto [tag, err] = cs_.translateTag(ents[k].Tag);
    if (err) {
      terr = err;
      break;
    }
    ents[k].Tag = tag;
    fillSource(ents[k]);
  }
  if (terr) {
    turnBack(k);
    db->cb(p::Errorf("Block contained entry with unexpected tag, aborting %w", terr));
    return true;
  }
  if (p::Error werr = cs_.ig->WriteDittoBlock(ents)) {
    turnBack(ents.size());
    db->cb(werr);
    return replace();
  }
  db->cb({});
  p::Yield();
  return true;
}

// ---- helpers ----

bool relay::replace() {
  m_.syncAndCloseConnection(cs_);
  // Entries still in hand (the rest of a burst, for the new link): the
  // barriers wait until they are written.
  auto [n, got] = m_.getNewConnSet(cc_, rc_, held_ > 0 ? relayBarriers() : barriers_, false, false);
  cs_ = std::move(n);
  return got;
}

void relay::yieldRule() {
  if (many_ && m_.eChanOut.Len() == 0 && m_.bChanOut.Len() == 0) p::Yield();
}

bool relay::untranslatable(EntryTag local, const p::Error& err) {
  auto [tagName, known] = m_.LookupTag(local);
  if (known) {
    m_.logLine(2, "Got entry with new tag, need to renegotiate connection",
               {log::KV("tag", tagName), log::KV("tagvalue", local), log::KV("ingester", m_.name),
                log::KV("ingesteruuid", m_.uuid), log::KV("error", err)});
  } else {
    m_.logLine(0, "Got entry tagged with completely unknown intermediate tag, dropping it",
               {log::KV("tagvalue", local), log::KV("ingester", m_.name), log::KV("ingesteruuid", m_.uuid),
                log::KV("error", err)});
  }
  return known;
}

void relay::fillSource(entry::Entry& e) const {
  if (e.SRC.empty()) e.SRC = cs_.src;
}

relay::outcome relay::writeOne(EntryPtr e) {
  if (!e) return outcome::written;
  const EntryTag local = e->Tag;
  auto [tag, err] = cs_.translateTag(local);
  if (err) {
    if (untranslatable(local, err)) m_.recycleEntry(std::move(e));
    return replace() ? outcome::replaced : outcome::ended;
  }
  e->Tag = tag;
  fillSource(*e);
  if (cs_.ig->WriteEntry(e)) {
    if (m_.dropUnsendable(*e, local)) return outcome::written;
    e->Tag = local;
    m_.recycleEntry(std::move(e));
    return replace() ? outcome::replaced : outcome::ended;
  }
  yieldRule();
  return outcome::written;
}

// Entries taken together: translated and written as one batch of the link;
// the ones the link did not take are turned back and recycled one by one as
// single entries are. A translation failure sends them one at a time, each
// as a single entry (so only the failing one meets its fate and the others
// go on, on the new link if one is made).
relay::outcome relay::writeEntries(EntryList& burst) {
  if (burst.size() > 1) {
    locals_.resize(burst.size());
    std::size_t k = 0;
    for (; k < burst.size(); k++) {
      locals_[k] = burst[k]->Tag;
      auto [tag, err] = cs_.translateTag(locals_[k]);
      if (err) break;
      burst[k]->Tag = tag;
      fillSource(*burst[k]);
    }
    if (k == burst.size()) {
      auto [took, werr] = m_.writeBatchOn(*cs_.ig, cs_.tt.get(), burst);
      if (!werr) {
        yieldRule();
        return outcome::written;
      }
      for (std::size_t j = took; j < burst.size(); j++) {
        burst[j]->Tag = locals_[j];
        m_.recycleEntry(std::move(burst[j]));
      }
      return replace() ? outcome::replaced : outcome::ended;
    }
    for (std::size_t j = 0; j < k; j++) burst[j]->Tag = locals_[j];
  }
  for (std::size_t j = 0; j < burst.size(); j++) {
    held_ = burst.size() - j - 1;
    const outcome o = writeOne(burst[j]);
    held_ = 0;
    if (o == outcome::ended) {
      for (std::size_t r = j + 1; r < burst.size(); r++) m_.recycleEntry(std::move(burst[r]));
      return outcome::ended;
    }
  }
  return outcome::written;
}

// While the writers keep the queue moving, a moment's wait lets the next
// burst gather: the relay then takes it with one locking of the queue and
// one write of the link instead of going back to its select for a few
// entries each time (which keeps the writers' lock of the queue busy). The
// wait ends once gatherTo_ entries wait, when the queue stood still for a
// moment (the writers paused), or after kGatherMax. Only with one
// destination: with more, the other relays take the entries meanwhile.
void relay::gatherEntries() {
  std::size_t len = m_.eChanOut.Len();
  if (many_ || len == 0 || len >= gatherTo_) return;
  const auto start = p::MonoClock::now();
  auto moved = start;
  for (unsigned i = 0;; i++) {
    cpuPause();
    const std::size_t l = m_.eChanOut.Len();
    if (l >= gatherTo_) return;
    if ((i & 15) != 0) continue;
    const auto now = p::MonoClock::now();
    if (l != len) {
      len = l;
      moved = now;
    }
    if (now - start >= kGatherMax || now - moved >= kGatherStill) return;
  }
}

}  // namespace tarnisol::ingest
