// The relay thread of one destination, as an object whose steps are named:
// it takes entries, batches and ditto blocks from the multiplexer's shared
// queues, translates their tags for the link it holds, writes them, and on
// any failure recycles what the link did not take and asks its connection
// thread for a new link. Internal to the multiplexer.
//
//   relay r(m, cc, rc);
//   r.run();  // until the multiplexer's context ends or no new link comes
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "ingest/muxer/muxer.hpp"
#include "platform/sync/chan.hpp"
#include "platform/time/timer.hpp"

namespace tarnisol::ingest {

class relay {
 public:
  // cc hands the relay its links; rc asks the connection thread for a new
  // one (the flag: the last sync timed out). The relay closes rc when it
  // ends.
  relay(IngestMuxer& m, platform::Chan<connSet> cc, platform::Chan<bool> rc);
  ~relay();
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  void run();

 private:
  using EntryPtr = std::shared_ptr<entry::Entry>;
  using EntryList = std::vector<EntryPtr>;
  // What a write left behind: nothing to do, a new link in place, or no new
  // link (the thread ends).
  enum class outcome { written, replaced, ended };

  // ---- the steps of the loop: false ends the thread ----
  bool tick();
  bool handOver(std::optional<connSet>& next);
  bool takeBatch(std::optional<EntryList>& batch);
  bool takeEntries(std::optional<EntryPtr>& first);
  bool takeDitto(std::optional<dittoBlock>& db);
  // A queue of the multiplexer closed: it is no longer watched; false once
  // none is.
  bool queueClosed(bool& watched);

  // ---- helpers ----
  // The link synced, closed and recycled, then the next one; false when none
  // came.
  bool replace();
  // With several destinations, the others get a turn once the queues are
  // empty.
  void yieldRule();
  // The lines of a tag the link could not translate; true when the
  // multiplexer knows the tag (the entry is kept).
  bool untranslatable(EntryTag local, const platform::Error& err);
  void fillSource(entry::Entry& e) const;
  outcome writeOne(EntryPtr e);
  outcome writeEntries(EntryList& burst);
  void gatherEntries();

  IngestMuxer& m_;
  platform::Chan<connSet> cc_;
  platform::Chan<bool> rc_;
  // Answered between two steps, and while the relay waits for a link.
  relayBarriers barriers_;
  platform::Timer tmr_;
  connSet cs_;
  ingesterReport report_;  // kept across link changes
  bool watchB_ = true, watchE_ = true, watchD_ = true;
  const bool many_;
  const std::size_t gatherTo_;
  // Kept from burst to burst (no allocation per burst).
  std::vector<EntryTag> locals_;
  EntryList taken_;
  // Entries of the burst in hand behind the one being written.
  std::size_t held_ = 0;
};

}  // namespace tarnisol::ingest
