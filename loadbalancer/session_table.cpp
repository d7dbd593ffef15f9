#include "loadbalancer/session_table.hpp"

#include <bit>
#include <cstring>

#include "loadbalancer/session.hpp"

namespace tarnisol::loadbalancer {

static_assert(sizeof(sessionKey) == kSessionIdLength);

std::optional<sessionKey> keyOf(std::string_view id) {
  if (id.size() != kSessionIdLength) return std::nullopt;
  sessionKey k;
  std::memcpy(k.w, id.data(), sizeof(k.w));
  return k;
}

uint32_t hashKey(const sessionKey& k) {
  uint64_t h = (k.w[0] * 0x9E3779B97F4A7C15ULL) ^ std::rotl(k.w[1] * 0xC2B2AE3D27D4EB4FULL, 21) ^
               std::rotl(k.w[2] * 0x165667B19E3779F9ULL, 42) ^ (k.w[3] * 0xD6E8FEB86659FD93ULL);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}

// ---- idIndex ----

idIndex::idIndex() { clear(); }

void idIndex::clear() {
  segments_.clear();
  overflow_.clear();
  segments_.push_back(std::make_unique<bucket[]>(kSegment));
  freeOver_ = 0;
  overLive_ = 0;
  overMade_ = 0;
  level_ = kFirstLevel;
  split_ = 0;
  buckets_ = 1u << kFirstLevel;
  size_ = 0;
  scratch_.clear();
  scratch_.shrink_to_fit();
}

uint32_t idIndex::takeOver() {
  ++overLive_;
  uint32_t i;
  if (freeOver_ != 0) {
    i = freeOver_;
    freeOver_ = over(i).next;
  } else {
    if (overMade_ % kOverSegment == 0) overflow_.push_back(std::make_unique_for_overwrite<bucket[]>(kOverSegment));
    i = ++overMade_;
  }
  bucket& b = over(i);
  b.count = 0;
  b.next = 0;
  return i;
}

void idIndex::giveOver(uint32_t i) {
  if (--overLive_ == 0) {
    // The last one: the whole overflow area goes.
    overflow_.clear();
    freeOver_ = 0;
    overMade_ = 0;
    return;
  }
  over(i).next = freeOver_;
  freeOver_ = i;
}

void idIndex::append(bucket& first, uint32_t h, uint32_t n) {
  bucket* b = &first;
  while (b->next != 0) b = &over(b->next);
  if (b->count == kSlots) {
    const uint32_t o = takeOver();
    b->next = o;
    b = &over(o);
  }
  b->h[b->count] = h;
  b->n[b->count] = n;
  ++b->count;
}

void idIndex::drain(bucket& first) {
  scratch_.clear();
  for (uint32_t i = 0; i < first.count; ++i) scratch_.emplace_back(first.h[i], first.n[i]);
  uint32_t o = first.next;
  while (o != 0) {
    bucket& b = over(o);
    for (uint32_t i = 0; i < b.count; ++i) scratch_.emplace_back(b.h[i], b.n[i]);
    const uint32_t next = b.next;
    giveOver(o);
    o = next;
  }
  first.count = 0;
  first.next = 0;
}

void idIndex::insert(uint32_t h, uint32_t n) {
  append(home(h), h, n);
  ++size_;
  // More than 3.5 a bucket: one more bucket.
  if (2 * size_ > std::size_t{7} * buckets_) grow();
}

bool idIndex::erase(uint32_t h, uint32_t n) {
  bucket* b = &home(h);
  bucket* at = nullptr;
  uint32_t slot = 0;
  // The chain's last bucket, and the one before it.
  bucket* prev = nullptr;
  for (;;) {
    if (!at) {
      for (uint32_t i = 0; i < b->count; ++i) {
        if (b->n[i] == n && b->h[i] == h) {
          at = b;
          slot = i;
          break;
        }
      }
    }
    if (b->next == 0) break;
    prev = b;
    b = &over(b->next);
  }
  if (!at) return false;
  // The chain's last slot fills the hole.
  const uint32_t last = b->count - 1;
  at->h[slot] = b->h[last];
  at->n[slot] = b->n[last];
  b->count = last;
  if (last == 0 && prev) {
    giveOver(prev->next);
    prev->next = 0;
  }
  --size_;
  // Below 7/8 of a slot a bucket: a bucket fewer, or two, so that the
  // buckets keep up with a table that empties (8/7 of a bucket a removal).
  for (int i = 0; i < 2 && buckets_ > (1u << kFirstLevel) && 8 * size_ < std::size_t{7} * buckets_; ++i) shrink();
  return true;
}

void idIndex::grow() {
  // Bucket split_ splits between itself and split_ + 2^level_, by the hash
  // bit above the ones that address it now.
  const uint32_t to = buckets_;
  if ((to & (kSegment - 1)) == 0) segments_.push_back(std::make_unique<bucket[]>(kSegment));
  bucket& from = main(split_);
  bucket& added = main(to);
  added.count = 0;
  added.next = 0;
  drain(from);
  const uint32_t bit = 1u << level_;
  for (const auto& [h, n] : scratch_) append((h & bit) ? added : from, h, n);
  ++buckets_;
  if (++split_ == bit) {
    ++level_;
    split_ = 0;
  }
}

void idIndex::shrink() {
  // The reverse of the last split: the last bucket goes back into its buddy.
  if (split_ == 0) {
    --level_;
    split_ = 1u << level_;
  }
  --split_;
  const uint32_t last = buckets_ - 1;
  bucket& gone = main(last);
  drain(gone);
  bucket& into = main(split_);
  for (const auto& [h, n] : scratch_) append(into, h, n);
  --buckets_;
  if ((last & (kSegment - 1)) == 0) segments_.pop_back();
}

}  // namespace tarnisol::loadbalancer
