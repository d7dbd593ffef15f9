// The relay thread of each destination: takes entries, batches and ditto
// blocks from the shared queues, translates their tags for the link it
// holds, writes them, and on any failure recycles what the link did not
// take and asks its connection thread for a new link.
#include <algorithm>

#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "ingest/rand.hpp"
#include "platform/timer.hpp"

namespace tarnisol::ingest {

namespace p = platform;
using EntryList = std::vector<std::shared_ptr<entry::Entry>>;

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

std::pair<connSet, bool> IngestMuxer::getNewConnSet(p::Chan<connSet>& cc, p::Chan<bool>& rc, bool first,
                                                    bool flag) {
  if (!first) (void)rc.TrySend(flag);
  for (;;) {
    std::optional<connSet> cs = cc.Receive();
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
  p::Timer tmr(tickPeriod(timings));
  struct onExit {
    p::Chan<bool>* rc;
    p::Timer* t;
    ~onExit() {
      rc->Close();
      t->Stop();
    }
  } exit{&rc, &tmr};

  auto [cs, ok] = getNewConnSet(cc, rc, true, false);
  if (!ok) return;
  ingesterReport report;  // kept across link changes
  bool watchB = true, watchE = true, watchD = true;
  const bool many = igst.size() > 1;

  // False: no new link, the thread ends.
  auto replace = [&]() {
    syncAndCloseConnection(cs);
    auto [n, got] = getNewConnSet(cc, rc, false, false);
    cs = std::move(n);
    return got;
  };
  auto yieldRule = [&]() {
    if (many && eChanOut.Len() == 0 && bChanOut.Len() == 0) p::Yield();
  };
  // The lines of a tag the link could not translate; true when the
  // multiplexer knows the tag (the entry is kept).
  auto untranslatable = [&](EntryTag local, const p::Error& err) {
    auto [tagName, known] = LookupTag(local);
    if (known) {
      logLine(2, "Got entry with new tag, need to renegotiate connection",
              {log::KV("tag", tagName), log::KV("tagvalue", local), log::KV("ingester", name),
               log::KV("ingesteruuid", uuid), log::KV("error", err)});
    } else {
      logLine(0, "Got entry tagged with completely unknown intermediate tag, dropping it",
              {log::KV("tagvalue", local), log::KV("ingester", name), log::KV("ingesteruuid", uuid),
               log::KV("error", err)});
    }
    return known;
  };
  auto fillSource = [&](entry::Entry& e) {
    if (e.SRC.empty()) e.SRC = cs.src;
  };

  // One entry: 0 written (or nothing to write), 1 the link was replaced, 2
  // no new link (the thread ends).
  auto writeOne = [&](std::shared_ptr<entry::Entry> e) {
    if (!e) return 0;
    const EntryTag local = e->Tag;
    auto [tag, err] = cs.translateTag(local);
    if (err) {
      if (untranslatable(local, err)) recycleEntry(std::move(e));
      return replace() ? 1 : 2;
    }
    e->Tag = tag;
    fillSource(*e);
    if (cs.ig->WriteEntry(e)) {
      if (dropUnsendable(*e, local)) return 0;
      e->Tag = local;
      recycleEntry(std::move(e));
      return replace() ? 1 : 2;
    }
    yieldRule();
    return 0;
  };

  // Entries taken together: translated and written as one batch of the
  // link; the ones the link did not take are turned back and recycled one
  // by one as single entries are. A translation failure sends them one at
  // a time, each as a single entry (so only the failing one meets its
  // fate and the others go on, on the new link if one is made).
  // Kept from burst to burst (no allocation per burst).
  std::vector<EntryTag> locals;
  EntryList taken;
  auto writeEntries = [&](EntryList& burst) {
    if (burst.size() > 1) {
      locals.resize(burst.size());
      std::size_t k = 0;
      for (; k < burst.size(); k++) {
        locals[k] = burst[k]->Tag;
        auto [tag, err] = cs.translateTag(locals[k]);
        if (err) break;
        burst[k]->Tag = tag;
        fillSource(*burst[k]);
      }
      if (k == burst.size()) {
        auto [taken, werr] = writeBatchOn(*cs.ig, cs.tt.get(), burst);
        if (!werr) {
          yieldRule();
          return 0;
        }
        for (std::size_t j = taken; j < burst.size(); j++) {
          burst[j]->Tag = locals[j];
          recycleEntry(std::move(burst[j]));
        }
        return replace() ? 1 : 2;
      }
      for (std::size_t j = 0; j < k; j++) burst[j]->Tag = locals[j];
    }
    for (std::size_t j = 0; j < burst.size(); j++) {
      if (writeOne(burst[j]) == 2) {
        for (std::size_t r = j + 1; r < burst.size(); r++) recycleEntry(std::move(burst[r]));
        return 2;
      }
    }
    return 0;
  };

  // While the writers keep the queue moving, a moment's wait lets the next
  // burst gather: the relay then takes it with one locking of the queue and
  // one write of the link instead of going back to its select for a few
  // entries each time (which keeps the writers' lock of the queue busy).
  // The wait ends once gatherTo entries wait, when the queue stood still for
  // a moment (the writers paused), or after kGatherMax. Only with one
  // destination: with more, the other relays take the entries meanwhile.
  const std::size_t gatherTo = std::max<std::size_t>(1, std::min(kGatherTo, eChanOut.Cap() / 2));
  auto gatherEntries = [&]() {
    std::size_t len = eChanOut.Len();
    if (many || len == 0 || len >= gatherTo) return;
    const auto start = p::MonoClock::now();
    auto moved = start;
    for (unsigned i = 0;; i++) {
      cpuPause();
      const std::size_t l = eChanOut.Len();
      if (l >= gatherTo) return;
      if ((i & 15) != 0) continue;
      const auto now = p::MonoClock::now();
      if (l != len) {
        len = l;
        moved = now;
      }
      if (now - start >= kGatherMax || now - moved >= kGatherStill) return;
    }
  };

  for (;;) {
    std::optional<connSet> ncs;
    std::optional<EntryList> batch;
    std::optional<std::shared_ptr<entry::Entry>> ent;
    std::optional<dittoBlock> db;
    const int i = p::Select(p::Recv(tmr.C), p::Recv(cc, ncs), p::Recv(bChanOut, batch).If(watchB),
                            p::Recv(eChanOut, ent).If(watchE), p::Recv(dittoChan, db).If(watchD),
                            p::Recv(ctx.Done()));
    switch (i) {
      case 0: {  // the tick
        bool expired = false;
        if (cs.ig->syncTimeout(timings.TickSync, &expired)) {
          (void)cs.ig->closeTimeout(timings.TickClose);
          recycleConnection(cs.ig, cs.tt);
          auto [n, got] = getNewConnSet(cc, rc, false, expired);
          if (!got) return;
          cs = std::move(n);
        }
        stateReport st = getTrimmedState(report);
        if (!st.err && st.due) {
          if (cs.ig->SendIngesterState(st.state)) {
            if (!replace()) return;
          } else {
            report = ingesterReport{timings.Now(), st.state.Entries, st.change};
          }
        }
        if (!eq.clear(*this, cs.ig, cs.tt)) {
          if (!replace()) return;
        }
        tmr.Reset(tickPeriod(timings));
        break;
      }
      case 1:  // the hand-over queue
        syncAndCloseConnection(cs);
        if (!ncs) return;
        cs = std::move(*ncs);
        break;
      case 2: {
        if (!batch) {
          if (!watchE && !watchD) return;
          watchB = false;
          break;
        }
        EntryList& b = *batch;
        if (b.empty()) break;
        bool failed = false;
        for (std::size_t k = 0; k < b.size(); k++) {
          const EntryTag local = b[k]->Tag;
          auto [tag, err] = cs.translateTag(local);
          if (err) {
            if (!untranslatable(local, err)) b.erase(b.begin() + static_cast<std::ptrdiff_t>(k));
            cs.tt->toLocal(std::span(b).first(k));
            recycleEntryBatch(std::move(b));
            failed = true;
            break;
          }
          b[k]->Tag = tag;
          fillSource(*b[k]);
        }
        if (failed) {
          if (!replace()) return;
          break;
        }
        auto [taken, werr] = writeBatchOn(*cs.ig, cs.tt.get(), b);
        if (werr) {
          EntryList rest(b.begin() + static_cast<std::ptrdiff_t>(taken), b.end());
          cs.tt->toLocal(rest);
          recycleEntryBatch(std::move(rest));
          if (!replace()) return;
          break;
        }
        yieldRule();
        break;
      }
      case 3: {
        if (!ent) {
          if (!watchB && !watchD) return;
          watchE = false;
          break;
        }
        // The entries waiting behind it are taken too (up to a burst) and
        // go out in one write of the link.
        taken.push_back(std::move(*ent));
        eChanOut.TryReceiveMany(taken, kEntryBurst - 1);
        const bool gathered = taken.size() >= gatherTo;
        std::erase(taken, nullptr);
        const int done = writeEntries(taken);
        taken.clear();
        if (done == 2) return;
        if (!gathered) gatherEntries();
        break;
      }
      case 4: {
        if (!db) {
          if (!watchB && !watchE) return;
          watchD = false;
          break;
        }
        std::span<entry::Entry> ents = db->ents;
        // The caller's entries get their local numbers back before the
        // callback on every failure, as a failed batch does.
        auto turnBack = [&](std::size_t upto) {
          for (std::size_t k = 0; k < upto; k++) ents[k].Tag = cs.tt->toLocal(ents[k].Tag);
        };
        p::Error terr;
        std::size_t k = 0;
        for (; k < ents.size(); k++) {
          auto [tag, err] = cs.translateTag(ents[k].Tag);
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
          break;
        }
        if (p::Error werr = cs.ig->WriteDittoBlock(ents)) {
          turnBack(ents.size());
          db->cb(werr);
          if (!replace()) return;
          break;
        }
        db->cb({});
        p::Yield();
        break;
      }
      default:  // the multiplexer's context ended
        syncAndCloseConnection(cs);
        return;
    }
  }
}

}  // namespace tarnisol::ingest
