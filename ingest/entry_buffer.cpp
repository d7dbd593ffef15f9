/*
 * Holds a fixed number of entries in a ring and overwrites the oldest when full. CircularIndex
 * deals only in slot numbers: its Add names the slot to write and its Pop the slot to read, and
 * EntryBuffer moves entries through buff_ to match. The public methods lock mtx_ and then use the
 * lower-case add and pop, which do no locking themselves.
 */
#include "ingest/entry_buffer.hpp"

#include <algorithm>

namespace tarnisol::ingest {

platform::Error ErrInvalidCount = platform::NewError("invalid buffer size");

uint64_t CircularIndex::Add() {
  if (count == 0) {
    count = 1;
    head = 0;
    tail = next(0);
    return 0;
  }
  // With max 3, slots 0, 1 and 2 fill first; the fourth Add reuses slot 0 and moves head to 1.
  const uint64_t slot = tail;
  tail = next(tail);
  if (count >= max) {
    head = next(head);  // the oldest entry is overwritten
  } else {
    count++;
  }
  return slot;
}

std::pair<uint64_t, bool> CircularIndex::Pop() {
  if (count == 0) return {0, false};
  const uint64_t slot = head;
  if (--count == 0) {
    head = 0;
    tail = 0;
  } else {
    head = next(head);
  }
  return {slot, true};
}

platform::Result<CircularIndex> NewCircularIndex(uint64_t n) {
  if (n == 0) return platform::Fail(ErrInvalidCount);
  CircularIndex ci;
  ci.max = n;
  return ci;
}

platform::Result<EntryBuffer> NewEntryBuffer(uint64_t n) {
  auto ci = NewCircularIndex(n);
  if (!ci) return platform::Fail(ci.error());
  EntryBuffer b;
  b.ci_ = *ci;
  // One slot for each index value; the two sizes must stay equal.
  b.buff_.resize(n);
  return b;
}

void EntryBuffer::add(entry::Entry&& e) {
  const uint64_t slot = ci_.Add();
  if (slot < buff_.size()) buff_[slot] = std::move(e);
}

bool EntryBuffer::pop(entry::Entry& out) {
  auto [slot, ok] = ci_.Pop();
  if (!ok || slot >= buff_.size()) return false;
  // Leaves an empty entry behind, so the ring does not hold on to popped data.
  out = std::exchange(buff_[slot], entry::Entry{});
  return true;
}

void EntryBuffer::Add(entry::Entry e) {
  std::lock_guard lock(mtx_);
  add(std::move(e));
}

void EntryBuffer::AddBlock(std::span<const entry::Entry> ents) {
  std::lock_guard lock(mtx_);
  // A span longer than the ring leaves only its last entries.
  for (const auto& e : ents) add(entry::Entry(e));
}

std::pair<entry::Entry, bool> EntryBuffer::Pop() {
  std::lock_guard lock(mtx_);
  entry::Entry e;
  bool ok = pop(e);
  return {std::move(e), ok};
}

std::vector<entry::Entry> EntryBuffer::PopBlock(uint64_t n) {
  std::lock_guard lock(mtx_);
  std::vector<entry::Entry> out;
  if (n == 0) return out;
  // Bounded by the stored count, since Drain asks for UINT64_MAX.
  out.reserve(std::min(n, ci_.count));
  entry::Entry e;
  while (out.size() < n && pop(e)) out.push_back(std::move(e));
  return out;
}

std::vector<entry::Entry> EntryBuffer::Drain() { return PopBlock(UINT64_MAX); }

uint64_t EntryBuffer::Count() {
  std::lock_guard lock(mtx_);
  return ci_.Count();
}

uint64_t EntryBuffer::Size() {
  std::lock_guard lock(mtx_);
  return ci_.Size();
}

uint64_t EntryBuffer::Free() {
  std::lock_guard lock(mtx_);
  return ci_.Free();
}

}  // namespace tarnisol::ingest
