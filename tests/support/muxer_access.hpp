// What the multiplexer's tests look at and set inside it: its record and
// the internal steps they drive one at a time, in one place that
// IngestMuxer names as its friend. Tests write `inside::state(*m)` with
// `using inside = ingest::muxerTestAccess;`.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "ingest/muxer/muxer.hpp"

namespace tarnisol::ingest {

// Each accessor returns a reference to the member itself, its type deduced by `auto&`, so a test
// can read a field, assign to it or use one that cannot be copied. The step wrappers below only
// forward their arguments to the private method of the same name. Nothing here takes a lock or
// checks a value, so a test that touches a field while another thread uses it has to arrange the
// exclusion itself.
struct muxerTestAccess {
  // ---- the record ----
  static auto& appname(IngestMuxer& m) { return m.appname; }
  // These bodies are compiled wherever the header is included, so renaming or removing a field in
  // IngestMuxer breaks the build of each such test, even one that never calls the accessor.
  static auto& attachActive(IngestMuxer& m) { return m.attachActive; }
  static auto& bcache(IngestMuxer& m) { return m.bcache; }
  static auto& bChan(IngestMuxer& m) { return m.bChan; }
  static auto& bChanOut(IngestMuxer& m) { return m.bChanOut; }
  static auto& byteCount(IngestMuxer& m) { return m.byteCount; }
  static auto& cache(IngestMuxer& m) { return m.cache; }
  static auto& cacheAlways(IngestMuxer& m) { return m.cacheAlways; }
  static auto& cacheEnabled(IngestMuxer& m) { return m.cacheEnabled; }
  static auto& cacheSize(IngestMuxer& m) { return m.cacheSize; }
  static auto& cf(IngestMuxer& m) { return m.cf; }
  static auto& cfg(IngestMuxer& m) { return m.cfg; }
  static auto& connHot(IngestMuxer& m) { return m.connHot; }
  static auto& ctx(IngestMuxer& m) { return m.ctx; }
  static auto& dests(IngestMuxer& m) { return m.dests; }
  static auto& dittoChan(IngestMuxer& m) { return m.dittoChan; }
  static auto& eChan(IngestMuxer& m) { return m.eChan; }
  static auto& eChanOut(IngestMuxer& m) { return m.eChanOut; }
  static auto& entryCount(IngestMuxer& m) { return m.entryCount; }
  static auto& eq(IngestMuxer& m) { return m.eq; }
  static auto& errChan(IngestMuxer& m) { return m.errChan; }
  static auto& errDest(IngestMuxer& m) { return m.errDest; }
  static auto& hostname(IngestMuxer& m) { return m.hostname; }
  static auto& igst(IngestMuxer& m) { return m.igst; }
  static auto& ingesterState(IngestMuxer& m) { return m.ingesterState; }
  static auto& ingesterStateUpdated(IngestMuxer& m) { return m.ingesterStateUpdated; }
  static auto& lgr(IngestMuxer& m) { return m.lgr; }
  static auto& logbuff(IngestMuxer& m) { return m.logbuff; }
  static auto& maxEntrySize(IngestMuxer& m) { return m.maxEntrySize; }
  static auto& minVersion(IngestMuxer& m) { return m.minVersion; }
  static auto& mtx(IngestMuxer& m) { return m.mtx; }
  static auto& name(IngestMuxer& m) { return m.name; }
  static auto& rateParent(IngestMuxer& m) { return m.rateParent; }
  static auto& start(IngestMuxer& m) { return m.start; }
  // Assigning through this changes the field alone and runs none of the muxer's own code. Bind it
  // with `auto&` to follow later changes; plain `auto` takes a copy.
  static auto& state(IngestMuxer& m) { return m.state; }
  static auto& tagMap(IngestMuxer& m) { return m.tagMap; }
  static auto& tags(IngestMuxer& m) { return m.tags; }
  static auto& tagTranslators(IngestMuxer& m) { return m.tagTranslators; }
  static auto& tc(IngestMuxer& m) { return m.tc; }
  static auto& timings(IngestMuxer& m) { return m.timings; }
  static auto& upChan(IngestMuxer& m) { return m.upChan; }
  static auto& uuid(IngestMuxer& m) { return m.uuid; }
  static auto& writeBarrier(IngestMuxer& m) { return m.writeBarrier; }

  // ---- internal steps ----
  using EntryPtr = std::shared_ptr<entry::Entry>;
  static std::pair<std::shared_ptr<tagTrans>, platform::Error> newTagTrans(
      IngestMuxer& m, const std::shared_ptr<IngestConnection>& ig) {
    return m.newTagTrans(ig);
  }
  static stateReport getTrimmedState(IngestMuxer& m, const ingesterReport& last) { return m.getTrimmedState(last); }
  // Runs on the calling thread and returns when the routine does, so a test that feeds `cc` or
  // `rc` during the call needs a second thread.
  static void writeRelayRoutine(IngestMuxer& m, platform::Chan<connSet> cc, platform::Chan<bool> rc) {
    m.writeRelayRoutine(std::move(cc), std::move(rc));
  }
  // Taken by value: a caller that passes a plain variable keeps its own reference and can still
  // look at the entry afterwards, while std::move gives that reference up.
  static void recycleEntry(IngestMuxer& m, EntryPtr e) { m.recycleEntry(std::move(e)); }
  // Passing a plain vector copies the pointers, not the entries, so the caller's list keeps its
  // size.
  static void recycleEntryBatch(IngestMuxer& m, std::vector<EntryPtr> ents) { m.recycleEntryBatch(std::move(ents)); }
  static void recycleConnection(IngestMuxer& m, const std::shared_ptr<IngestConnection>& ig,
                                const std::shared_ptr<tagTrans>& tt) {
    m.recycleConnection(ig, tt);
  }
  // A null `e` or an empty `ents` reaches the muxer unchanged.
  static void park(IngestMuxer& m, EntryPtr e, std::vector<EntryPtr> ents) { m.park(std::move(e), std::move(ents)); }
};

}  // namespace tarnisol::ingest
