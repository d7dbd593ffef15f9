// The storage under the session table: the index from a session id to its
// entry's number, and the entries' store.
//
// With first visits arriving at the request rate the table holds hundreds
// of thousands of sessions, far more than the caches: every line a lookup or
// an insertion touches is a miss. An index bucket is one cache line and so
// is an entry, and an insertion touches those two (an entry of a fresh
// chunk being written in order); a lookup reads the same two. The index
// grows and shrinks one bucket at a time, by the buckets' order, so no
// insertion waits for the whole table to be rehashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnisol::loadbalancer {

// A session id as the table keeps it: its 32 bytes.
struct sessionKey {
  uint64_t w[4];
  bool operator==(const sessionKey&) const = default;
  std::string_view view() const { return {reinterpret_cast<const char*>(w), sizeof(w)}; }
};

// The key of a 32-byte id; none for another length (no session has it).
std::optional<sessionKey> keyOf(std::string_view id);
// The index's hash of a key. Ids are drawn at random (one a client makes up
// is only looked up, never added): mixing the words once spreads them.
uint32_t hashKey(const sessionKey& k);

// From an id's hash to entry numbers. Buckets of seven (hash, number)
// slots, one cache line each, overflow buckets chained; linear hashing: the
// table grows by splitting one bucket per insertion, in bucket order, while
// it holds more than 3.5 slots a bucket, and shrinks by merging the last
// bucket into its buddy (two per removal at most) below 7/8 of a slot a
// bucket. Not thread-safe.
class idIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  idIndex();
  idIndex(const idIndex&) = delete;
  idIndex& operator=(const idIndex&) = delete;

  // The number stored with hash h for which `same(number)` holds; kNone.
  template <class Same>
  uint32_t find(uint32_t h, Same same) const {
    const bucket* b = &home(h);
    for (;;) {
      for (uint32_t i = 0; i < b->count; ++i) {
        if (b->h[i] == h && same(b->n[i])) return b->n[i];
      }
      if (b->next == 0) return kNone;
      b = &over(b->next);
    }
  }
  // Adds (h, n); the caller knows n is not there.
  void insert(uint32_t h, uint32_t n);
  // Removes (h, n); false when it is not there.
  bool erase(uint32_t h, uint32_t n);
  std::size_t size() const { return size_; }
  std::size_t buckets() const { return buckets_; }
  // Drops everything, back to the first size.
  void clear();

 private:
  static constexpr uint32_t kSlots = 7;
  static constexpr uint32_t kFirstLevel = 4;  // 16 buckets
  static constexpr uint32_t kSegmentShift = 10;  // 1,024 buckets, 64 KiB
  static constexpr uint32_t kSegment = 1u << kSegmentShift;
  static constexpr uint32_t kOverSegment = 256;

  struct alignas(64) bucket {
    uint32_t h[kSlots];
    uint32_t n[kSlots];
    uint32_t count;
    uint32_t next;  // overflow bucket, 0 at the chain's end
  };
  static_assert(sizeof(bucket) == 64);

  bucket& main(uint32_t i) const { return segments_[i >> kSegmentShift][i & (kSegment - 1)]; }
  bucket& over(uint32_t i) const { return overflow_[(i - 1) / kOverSegment][(i - 1) % kOverSegment]; }
  uint32_t address(uint32_t h) const {
    uint32_t a = h & ((1u << level_) - 1);
    if (a < split_) a = h & ((2u << level_) - 1);
    return a;
  }
  bucket& home(uint32_t h) const { return main(address(h)); }
  uint32_t takeOver();
  void giveOver(uint32_t i);
  // Appends (h, n) to the chain that starts at b.
  void append(bucket& b, uint32_t h, uint32_t n);
  // Empties the chain that starts at b into scratch_, freeing its overflow.
  void drain(bucket& b);
  void grow();
  void shrink();

  std::vector<std::unique_ptr<bucket[]>> segments_;
  std::vector<std::unique_ptr<bucket[]>> overflow_;
  uint32_t freeOver_ = 0;  // free overflow buckets, chained by next
  uint32_t overLive_ = 0;
  uint32_t overMade_ = 0;
  uint32_t level_ = kFirstLevel;
  uint32_t split_ = 0;
  uint32_t buckets_ = 1u << kFirstLevel;
  std::size_t size_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> scratch_;
};

// Entries of type T numbered from 0, in chunks that never move, the free
// ones reused last freed first. Every chunk goes when the last entry does.
// T has a uint32_t member `nextFree`. Not thread-safe.
template <class T>
class entryStore {
 public:
  static constexpr uint32_t kChunkShift = 12;  // 4,096 entries
  static constexpr uint32_t kChunk = 1u << kChunkShift;
  static constexpr uint32_t kNone = UINT32_MAX;

  T& operator[](uint32_t n) { return chunks_[n >> kChunkShift][n & (kChunk - 1)]; }
  const T& operator[](uint32_t n) const { return chunks_[n >> kChunkShift][n & (kChunk - 1)]; }

  // A new entry's number; its contents are the caller's to set.
  uint32_t take() {
    ++live_;
    if (free_ != kNone) {
      const uint32_t n = free_;
      free_ = (*this)[n].nextFree;
      return n;
    }
    if ((made_ & (kChunk - 1)) == 0) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    return made_++;
  }
  void give(uint32_t n) {
    if (--live_ == 0) {
      chunks_.clear();
      chunks_.shrink_to_fit();
      free_ = kNone;
      made_ = 0;
      return;
    }
    (*this)[n].nextFree = free_;
    free_ = n;
  }
  std::size_t live() const { return live_; }
  // Every number ever taken since the store was last empty (free ones too).
  uint32_t made() const { return made_; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  uint32_t free_ = kNone;
  uint32_t made_ = 0;
  std::size_t live_ = 0;
};

}  // namespace tarnisol::loadbalancer
