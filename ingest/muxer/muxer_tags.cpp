// Local tag numbers after construction, and the per-link translation tables
// that map them to each link's numbers.
#include <algorithm>
#include <shared_mutex>

#include "ingest/muxer/muxer.hpp"
#include "ingest/tags.hpp"

namespace tarnisol::ingest {


// ---- the multiplexer's numbers ----

std::pair<EntryTag, platform::Error> IngestMuxer::GetTag(const std::string& name) {
  // Lookups share the lock; NegotiateTag takes it exclusively while it changes the map.
  std::shared_lock lock(mtx);
  auto it = tagMap.find(name);
  if (it == tagMap.end()) return {0, ErrTagNotFound};
  return {it->second, {}};
}

std::pair<std::string, bool> IngestMuxer::LookupTag(EntryTag t) {
  std::shared_lock lock(mtx);
  // The map is keyed by name, so finding a number means a scan over the entries.
  for (const auto& [name, num] : tagMap) {
    if (num == t) return {name, true};
  }
  return {"", false};
}

std::vector<std::string> IngestMuxer::KnownTags() {
  std::shared_lock lock(mtx);
  std::vector<std::string> names;
  names.reserve(tagMap.size());
  for (const auto& [name, num] : tagMap) names.push_back(name);
  return names;
}

std::pair<EntryTag, platform::Error> IngestMuxer::NegotiateTag(const std::string& name) {
  if (platform::Error err = CheckTag(name)) return {0, err};
  std::unique_lock lock(mtx);
  // A known name is answered first, also when the map is full.
  if (auto it = tagMap.find(name); it != tagMap.end()) return {it->second, {}};
  if (tagMap.size() >= MAX_TAG_COUNT) return {0, errTooManyTags};
  uint32_t next = 0;
  // The new number is the highest one plus one, not the map's size, because numbers read from the
  // cache may leave gaps: a single name at 0xFFFD gives 0xFFFE. The sum is kept in 32 bits, so
  // 0xFFFF becomes 0x10000 and is refused below instead of wrapping to 0.
  for (const auto& [n, num] : tagMap) next = std::max<uint32_t>(next, static_cast<uint32_t>(num) + 1);
  // 0xFFFF is the ingester's own tag; numbers never wrap.
  if (next >= entry::TarnisolTagId) return {0, errTooManyTags};
  const auto tag = static_cast<EntryTag>(next);

  tags.push_back(name);
  ingesterState.Tags = tags;
  // The raised counter makes the next state report due at once.
  ingesterStateUpdated++;
  tagMap[name] = tag;
  tc.set(tag);
  // A failed write is ignored: the number is already valid in memory.
  if (!cachePath.empty()) (void)writeTagCache(tagMap, cachePath);

  // Every link learns the name when it first sends an entry with it.
  platform::Error result;
  for (std::size_t i = 0; i < igst.size(); i++) {
    if (!igst[i]) continue;
    // The table list may be shorter than the link list; a missing slot counts as no table.
    std::shared_ptr<tagTrans> tt = i < tagTranslators.size() ? tagTranslators[i] : nullptr;
    if (!tt) {
      (void)igst[i]->Close();
      continue;
    }
    std::size_t covered;
    {
      // The mutex is released before registerTagForNegotiation, which locks it again itself;
      // holding it here would deadlock.
      std::lock_guard tl(tt->mtx_);
      covered = tt->active_.size();
    }
    // A table covers the numbers from 0 to its size minus one, so a covered tag needs no queueing.
    if (tag < covered) continue;
    if (platform::Error err = tt->registerTagForNegotiation(name, tag)) {
      (void)igst[i]->Close();
      // The other links are still served, and the caller gets the number together with the last
      // error.
      result = err;
    }
  }
  return {tag, result};
}

// Takes no lock itself: the caller must hold mtx, at least shared.
std::pair<std::shared_ptr<tagTrans>, platform::Error> IngestMuxer::newTagTrans(const std::shared_ptr<IngestConnection>& ig) {
  const std::size_t n = tagMap.size();
  if (n == 0) return {nullptr, ErrTagMapInvalid};
  auto tt = std::make_shared<tagTrans>();
  tt->active_.resize(n);
  for (const auto& [name, local] : tagMap) {
    // The table is indexed by local number, so the numbers must be below the count: {0, 2} with
    // two names fails on 2.
    if (local >= n) return {nullptr, ErrTagMapInvalid};
    auto [remote, ok] = ig->GetTag(name);
    if (!ok) return {nullptr, ErrTagNotFound};
    tt->active_[local] = remote;
  }
  return {tt, {}};
}

// ---- one link's table ----

platform::Error tagTrans::registerTag(EntryTag local, EntryTag remote) {
  std::lock_guard lock(mtx_);
  // The position in active_ is the local number, so tags can be appended in sequence only.
  if (local != active_.size()) return platform::NewError("Cannot register tag, local tag out of sync with tag translator");
  if (active_.size() > MAX_TAG_COUNT - 1) return errTooManyTags;
  active_.push_back(remote);
  return {};
}

void tagTrans::clearToNegotiate(int64_t count) {
  // Without this check a negative count would turn into a huge unsigned one and empty the queue.
  if (count <= 0) return;
  std::lock_guard lock(mtx_);
  if (static_cast<uint64_t>(count) >= toNegotiate_.size()) {
    toNegotiate_.clear();
  } else {
    toNegotiate_.erase(toNegotiate_.begin(), toNegotiate_.begin() + count);
  }
}

platform::Error tagTrans::registerTagForNegotiation(const std::string& name, EntryTag local) {
  if (platform::Error err = CheckTag(name)) return err;
  std::lock_guard lock(mtx_);
  if (active_.size() > MAX_TAG_COUNT - 1) return errTooManyTags;
  toNegotiate_.push_back(unNegotiatedTag{local, name});
  return {};
}

std::vector<EntryTag> tagTrans::Active() const {
  std::lock_guard lock(mtx_);
  return active_;
}

std::vector<unNegotiatedTag> tagTrans::ToNegotiate() const {
  std::lock_guard lock(mtx_);
  return toNegotiate_;
}

std::pair<EntryTag, platform::Error> connSet::translateTag(EntryTag local) const {
  if (local == entry::TarnisolTagId) return {entry::TarnisolTagId, {}};
  std::vector<unNegotiatedTag> queued;
  {
    std::lock_guard lock(tt->mtx_);
    if (local < tt->active_.size()) return {tt->active_[local], {}};
    // Copied under the lock, so the negotiation below can run without it.
    queued = tt->toNegotiate_;
  }
  if (!queued.empty()) {
    // The names are negotiated with the indexer without the table's mutex.
    for (const auto& q : queued) {
      auto remote = ig->NegotiateTag(q.name);
      if (!remote) return {0, remote.error()};
      // The name leaves the queue after it was registered. If either step fails, it stays first
      // and is negotiated again on the next call.
      if (platform::Error rerr = tt->registerTag(q.local, *remote)) return {0, rerr};
      tt->clearToNegotiate(1);
    }
    std::lock_guard lock(tt->mtx_);
    if (local < tt->active_.size()) return {tt->active_[local], {}};
  }
  // Neither the table nor the queue knew this number.
  return {0, errInvalidTagValue};
}

}  // namespace tarnisol::ingest
