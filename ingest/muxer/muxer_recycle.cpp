// Entries a link did not take: the emergency queue, the way back into the
// shared queues, and the turning back of link numbers into local ones.
#include <algorithm>

#include "ingest/entry/encodable.hpp"
#include "ingest/log/param.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

namespace p = platform;
using EntryList = std::vector<std::shared_ptr<entry::Entry>>;

// ---- turning numbers back ----

static EntryTag backTo(const std::vector<EntryTag>& active, EntryTag remote) {
  // The local number is the position in the list: with active {7, 12, 9}, remote 12 becomes 1, and
  // a number not in the list becomes 0. The ingester's own tag has the same number on both sides.
  if (remote == entry::TarnisolTagId) return remote;
  auto it = std::find(active.begin(), active.end(), remote);
  return it == active.end() ? 0 : static_cast<EntryTag>(it - active.begin());
}

EntryTag tagTrans::toLocal(EntryTag remote) const {
  std::lock_guard lock(mtx_);
  return backTo(active_, remote);
}

void tagTrans::toLocal(std::span<const std::shared_ptr<entry::Entry>> ents) const {
  std::lock_guard lock(mtx_);
  // Null places are skipped; writeBatchOn leaves them where it dropped an entry.
  for (const auto& e : ents) {
    if (e) e->Tag = backTo(active_, e->Tag);
  }
}

// ---- the emergency queue ----

static uint64_t entriesOf(const emStruct& s) { return (s.e ? 1 : 0) + s.ents.size(); }

// Computed again when the item leaves, so an entry's size must not change while it is queued, or
// the running total drifts.
static uint64_t bytesOf(const emStruct& s) {
  uint64_t n = s.e ? s.e->Size() : 0;
  for (const auto& e : s.ents) n += e ? e->Size() : 0;
  return n;
}

// Hands back what was pushed out instead of dealing with it here, so park can log and send without
// holding this mutex.
emergencyQueue::pushed emergencyQueue::push(std::shared_ptr<entry::Entry> e, EntryList ents) {
  pushed out;
  if (!e && ents.empty()) return out;
  std::lock_guard lock(mtx);
  emStruct s{std::move(e), std::move(ents)};
  entries += entriesOf(s);
  bytes += bytesOf(s);
  lst.push_back(std::move(s));
  // Past the bound the oldest make room; the newest always stays.
  while (lst.size() > 1 && (entries > maxEntries || bytes > maxBytes)) {
    // With a bound of 100 entries and items of 60 and 30 queued, a push of 50 makes 140; removing
    // the 60 leaves 80 and the loop stops.
    entries -= entriesOf(lst.front());
    bytes -= bytesOf(lst.front());
    out.over.push_back(std::move(lst.front()));
    lst.pop_front();
  }
  // An episode is flagged on its first overflowing push and ends with a push that displaces
  // nothing, so park logs one line for a run of overflows.
  if (!out.over.empty() && !overflowing) {
    overflowing = true;
    out.episode = true;
  } else if (out.over.empty()) {
    overflowing = false;
  }
  return out;
}

std::size_t emergencyQueue::len() {
  std::lock_guard lock(mtx);
  return lst.size();
}

std::tuple<std::shared_ptr<entry::Entry>, EntryList, bool> emergencyQueue::pop() {
  std::lock_guard lock(mtx);
  if (lst.empty()) return {nullptr, {}, false};
  emStruct s = std::move(lst.front());
  lst.pop_front();
  entries -= entriesOf(s);
  bytes -= bytesOf(s);
  return {std::move(s.e), std::move(s.ents), true};
}

// Writes parked items to the link, true once the queue is empty. On a failure the item returns to
// the back of the queue with local tags, since the next link may number them differently. The
// mutex is not held while writing.
bool emergencyQueue::clear(IngestMuxer& m, const std::shared_ptr<IngestConnection>& ig,
                           const std::shared_ptr<tagTrans>& tt) {
  const connSet cs{ig, tt, {}, {}};
  for (;;) {
    auto [e, ents, ok] = pop();
    if (!ok) return true;
    if (e) {
      auto [tag, terr] = cs.translateTag(e->Tag);
      if (terr) {
        m.park(std::move(e), std::move(ents));
        return false;
      }
      // Kept for the log line of a dropped entry and for parking the entry after a link failure.
      const EntryTag local = e->Tag;
      e->Tag = tag;
      if (ig->WriteEntry(e) && !m.dropUnsendable(*e, local)) {
        e->Tag = local;
        m.park(std::move(e), std::move(ents));
        return false;
      }
    }
    if (!ents.empty()) {
      for (std::size_t i = 0; i < ents.size(); i++) {
        auto [tag, terr] = cs.translateTag(ents[i]->Tag);
        if (terr) {
          // The first i entries carry link numbers by now and the rest are still local, so just
          // those are turned back.
          tt->toLocal(std::span(ents).first(i));
          m.park(nullptr, std::move(ents));
          return false;
        }
        ents[i]->Tag = tag;
      }
      // Entries without a source get the link's, as the relay gives them.
      if (auto src = ig->Source()) {
        for (auto& x : ents) {
          if (x->SRC.empty()) x->SRC = *src;
        }
      }
      auto [taken, werr] = m.writeBatchOn(*ig, tt.get(), ents);
      if (werr) {
        // The count taken includes dropped entries, whose places are null, so the remainder holds
        // none of those.
        EntryList rest(ents.begin() + static_cast<std::ptrdiff_t>(taken), ents.end());
        tt->toLocal(rest);
        m.park(nullptr, std::move(rest));
        return false;
      }
    }
  }
}

// ---- entries no link can send ----

bool IngestMuxer::dropUnsendable(const entry::Entry& e, EntryTag local) {
  // Examines the entry rather than the write error: true means the entry itself can never be sent,
  // false that the link is to blame and the entry is worth keeping.
  p::Error err = e.Data.size() > MAX_ENTRY_SIZE ? ErrOversizedEntry : entry::CheckEncodable(e.EVB);
  if (!err) return false;
  auto [tagName, known] = LookupTag(local);
  logLine(0, "Entry cannot be encoded, dropping it",
          {log::KV("tag", tagName), log::KV("tagvalue", local), log::KV("timestamp", e.TS),
           log::KV("size", e.Size()), log::KV("ingester", name), log::KV("ingesteruuid", uuid),
           log::KV("error", err)});
  return true;
}

// Returns how many leading entries need no resending, sent or dropped. If the link takes 4 of 10
// and entry 4 is oversized, that place is nulled and writing resumes at entry 5.
std::pair<std::size_t, p::Error> IngestMuxer::writeBatchOn(IngestConnection& ig, const tagTrans* tt,
                                                          std::span<std::shared_ptr<entry::Entry>> ents) {
  std::size_t done = 0;
  for (;;) {
    auto [n, err] = ig.writeBatchEntry(ents.subspan(done));
    if (!err) return {ents.size(), {}};
    // Clamped to the entries left, so a negative or excessive count cannot index outside the span.
    const std::size_t at = done + std::min(static_cast<std::size_t>(std::max(n, 0)), ents.size() - done);
    if (at == ents.size()) return {at, err};
    const EntryTag local = tt ? tt->toLocal(ents[at]->Tag) : ents[at]->Tag;
    if (!dropUnsendable(*ents[at], local)) return {at, err};
    ents[at] = nullptr;
    done = at + 1;
    if (done == ents.size()) return {done, {}};
  }
}

// ---- recycling ----

void IngestMuxer::park(std::shared_ptr<entry::Entry> e, EntryList ents) {
  auto out = eq.push(std::move(e), std::move(ents));
  if (out.over.empty()) return;
  if (out.episode) {
    logLine(0, ErrEmergencyListOverflow.Message(),
            {log::KV("max-entries", eq.maxEntries), log::KV("max-bytes", eq.maxBytes)});
  }
  uint64_t dropped = 0;
  if (cacheEnabled && running()) {
    // Handed to the disk caches, spilling on; what they do not take within
    // the recycling wait is lost.
    setSpilling(true);
    for (auto& s : out.over) {
      if (s.e && eChan.SendFor(std::move(s.e), timings.RecycleWait)) dropped++;
      if (!s.ents.empty()) {
        // Counted before the list is moved into the send.
        const uint64_t n = s.ents.size();
        if (bChan.SendFor(std::move(s.ents), timings.RecycleWait)) dropped += n;
      }
    }
  } else {
    for (const auto& s : out.over) dropped += entriesOf(s);
  }
  if (dropped > 0) logLine(0, "dropped the oldest entries of the emergency list", {log::KV("count", dropped)});
}

void IngestMuxer::recycleEntry(std::shared_ptr<entry::Entry> e) {
  if (!e) return;
  // With one destination or no hot link, no other link is there to take the entry from the shared
  // queue, so it is parked without the wait.
  if (dests.size() == 1 || connHot.load() == 0) {
    park(std::move(e), {});
    return;
  }
  // The send gets a copy of the pointer, so the entry is still at hand for parking when it fails.
  if (eChan.SendFor(e, timings.RecycleWait)) park(std::move(e), {});
}

void IngestMuxer::recycleEntryBatch(EntryList ents) {
  if (ents.empty()) return;
  p::Error err = bChan.SendFor(std::move(ents), timings.RecycleWait);
  // A failed send keeps the list.
  if (err) park(nullptr, std::move(ents));
}

void IngestMuxer::recycleConnection(const std::shared_ptr<IngestConnection>& ig, const std::shared_ptr<tagTrans>& tt) {
  if (!ig) return;
  EntryList ents = ig->ejectOutstandingEntries();
  if (ents.empty()) return;
  // Must come before queueing: the relay that picks these up may serve another link and translates
  // from local numbers.
  if (tt) tt->toLocal(ents);
  recycleEntryBatch(std::move(ents));
}

}  // namespace tarnisol::ingest
