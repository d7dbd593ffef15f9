#include "loadbalancer/session_table.hpp"

#include <array>
#include <bit>

#include "loadbalancer/session.hpp"

namespace tarnisol::loadbalancer {

namespace {

static_assert(kSessionIdLength == 32 && kSessionAlphabet.size() <= 64);

constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> kNumberOf = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  for (std::size_t i = 0; i < kSessionAlphabet.size(); ++i) t[static_cast<unsigned char>(kSessionAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

// Four groups of eight characters, 48 bits each, laid end to end.
packedId fromGroups(const uint64_t g[4]) {
  packedId p;
  p.w[0] = g[0] | g[1] << 48;
  p.w[1] = g[1] >> 16 | g[2] << 32;
  p.w[2] = g[2] >> 32 | g[3] << 16;
  return p;
}

}  // namespace

std::optional<packedId> packId(std::string_view id) {
  if (id.size() != kSessionIdLength) return std::nullopt;
  uint64_t g[4];
  uint8_t bad = 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const uint8_t c = kNumberOf[static_cast<unsigned char>(id[static_cast<std::size_t>(8 * k + i)])];
      bad |= c;
      v = v << 6 | (c & 63);
    }
    g[k] = v;
  }
  if (bad & 0x80) return std::nullopt;
  return fromGroups(g);
}

packedId packNumbers(const uint8_t* nums) {
  uint64_t g[4];
  for (int k = 0; k < 4; ++k) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 6 | (nums[8 * k + i] & 63);
    g[k] = v;
  }
  return fromGroups(g);
}

void unpackId(const packedId& p, char* out) {
  constexpr uint64_t kGroup = (uint64_t{1} << 48) - 1;
  const uint64_t g[4] = {p.w[0] & kGroup, (p.w[0] >> 48 | p.w[1] << 16) & kGroup,
                         (p.w[1] >> 32 | p.w[2] << 32) & kGroup, p.w[2] >> 16};
  for (int k = 0; k < 4; ++k) {
    for (int i = 7; i >= 0; --i) out[8 * k + i] = kSessionAlphabet[(g[k] >> (6 * (7 - i))) & 63];
  }
}

uint32_t hashId(const packedId& p) {
  uint64_t h = (p.w[0] * 0x9E3779B97F4A7C15ULL) ^ std::rotl(p.w[1] * 0xC2B2AE3D27D4EB4FULL, 21) ^
               std::rotl(p.w[2] * 0x165667B19E3779F9ULL, 42);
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
