// A fixed-size ring of entries that overwrites its oldest entry when full,
// so that a burst of log lines while no indexer link is up keeps the newest
// ones.
//
// CircularIndex is the ring's index arithmetic alone (no entries, no lock;
// its user guards it). EntryBuffer adds the slots and a mutex, which is part
// of its surface (Lock, TryLock, Unlock); every other operation holds it for
// its whole work. Adding copies the entry record into a slot: its data,
// source and values stay shared with the caller. A slot given back by Pop,
// PopBlock or Drain is reset to an empty record and keeps no reference.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ingest/entry/entry.hpp"
#include "platform/error.hpp"

namespace tarnisol::ingest {

// "invalid buffer size"
extern platform::Error ErrInvalidCount;

struct CircularIndex {
  uint64_t max = 0;    // slots
  uint64_t count = 0;  // entries held, 0 to max
  uint64_t head = 0;   // the oldest entry
  uint64_t tail = 0;   // where the next addition goes

  // The slot to write. An empty ring restarts at slot 0; a full one
  // overwrites its oldest entry, which moves head on.
  uint64_t Add();
  // The slot of the oldest entry, which leaves the ring; (0, false) when
  // empty. An emptied ring has head and tail at 0.
  std::pair<uint64_t, bool> Pop();
  uint64_t Count() const { return count; }
  uint64_t Size() const { return max; }
  uint64_t Free() const { return max - count; }
  // The slot after s, wrapping at max (and from any slot not below it).
  uint64_t next(uint64_t s) const { return (s + 1 >= max || s >= max) ? 0 : s + 1; }
};

// A ring of n slots; 0 gives ErrInvalidCount.
platform::Result<CircularIndex> NewCircularIndex(uint64_t n);

class EntryBuffer {
 public:
  EntryBuffer() = default;
  // Moves take the slots; neither buffer may be in use meanwhile.
  EntryBuffer(EntryBuffer&& o) noexcept : ci_(o.ci_), buff_(std::move(o.buff_)) { o.ci_ = CircularIndex{}; }
  EntryBuffer& operator=(EntryBuffer&& o) noexcept {
    ci_ = o.ci_;
    buff_ = std::move(o.buff_);
    o.ci_ = CircularIndex{};
    return *this;
  }

  void Lock() { mtx_.lock(); }
  bool TryLock() { return mtx_.try_lock(); }
  void Unlock() { mtx_.unlock(); }

  void Add(entry::Entry e);
  // In order under one hold of the mutex; a list longer than the ring
  // leaves its last Size() entries.
  void AddBlock(std::span<const entry::Entry> ents);
  // The oldest entry; an empty record and false when empty.
  std::pair<entry::Entry, bool> Pop();
  // Up to n entries, oldest first.
  std::vector<entry::Entry> PopBlock(uint64_t n);
  // Every entry, oldest first; the ring is empty afterwards.
  std::vector<entry::Entry> Drain();
  uint64_t Count();
  uint64_t Size();
  uint64_t Free();

 private:
  friend platform::Result<EntryBuffer> NewEntryBuffer(uint64_t n);
  // With the mutex held.
  void add(entry::Entry&& e);
  bool pop(entry::Entry& out);

  std::mutex mtx_;
  CircularIndex ci_;
  std::vector<entry::Entry> buff_;
};

// A ring of n empty slots; 0 gives ErrInvalidCount.
platform::Result<EntryBuffer> NewEntryBuffer(uint64_t n);

}  // namespace tarnisol::ingest
