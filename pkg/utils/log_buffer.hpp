// The self-ingest log buffer: a relay of the service logger that keeps the
// newest log lines as ingest records in a fixed-size ring, for the periodic
// routine to drain and send to the datastore (and to put back when sending
// fails). Also the log record itself, StringTagEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/entry_buffer.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::utils {

// The raw form of an enumerated value: a type code and its bytes.
struct RawEnumeratedValue {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;

  // The bytes as text, whatever the type.
  std::string String() const { return std::string(Data.begin(), Data.end()); }
};

// One named value attached to a record.
struct EnumeratedPair {
  std::string Name;
  std::string Value;
  RawEnumeratedValue RawValue;

  // "Name:Value".
  std::string String() const { return Name + ":" + Value; }
};

// One log record for ingest: time, tag, source address, data and named
// values. The members keep this order in every encoded form.
struct StringTagEntry {
  platform::Time TS;
  std::string Tag;
  platform::net::IP SRC;
  std::vector<uint8_t> Data;
  std::vector<EnumeratedPair> Enumerated;

  // The data as text.
  std::string String() const { return std::string(Data.begin(), Data.end()); }
  // The Value of the first pair named exactly `name` (case counts).
  std::pair<std::string, bool> GetEnumerated(std::string_view name) const;
  // Same instant (any zone), same tag, same address (4-byte IPv4 equal to
  // its 16-byte form), same data, and the same pairs in the same order.
  bool Equal(const StringTagEntry& o) const;
  // The JSON form: {"TS","Tag","SRC","Data","Enumerated"}, each pair as
  // {"Name","ValueStr","Value":{"Type","Data"}}; bytes in base64 (null when
  // empty), SRC as address text, TS as RFC 3339 with nanoseconds.
  std::string MarshalJSON() const;
};

// "invalid buffer size"
extern const platform::Error ErrInvalidBufferSize;

// Index arithmetic of a ring of `max` slots: the ingest library's ring
// index, with no slot at all for a ring without slots.
struct CircularIndex : ingest::CircularIndex {
  // The slot for a new record (overwriting the oldest when full); none
  // for a ring without slots.
  std::optional<uint64_t> Add() {
    if (max == 0) return std::nullopt;
    return ingest::CircularIndex::Add();
  }
  // The slot of the oldest record, which leaves the ring; none when empty.
  std::optional<uint64_t> Pop() {
    auto [slot, ok] = ingest::CircularIndex::Pop();
    if (!ok) return std::nullopt;
    return slot;
  }
};

// A ring of `size` slots; 0: ErrInvalidBufferSize.
platform::Result<CircularIndex> NewCircularIndex(uint64_t size);

// A ring of records under one mutex, held for the whole of each operation.
class StringTagBuffer {
 public:
  StringTagBuffer() = default;
  explicit StringTagBuffer(CircularIndex ci) : ci_(ci), buff_(ci.max) {}

  void Lock() { mtx_.lock(); }
  bool TryLock() { return mtx_.try_lock(); }
  void Unlock() { mtx_.unlock(); }

  void Add(StringTagEntry e);
  void AddBlock(std::span<const StringTagEntry> entries);
  std::pair<StringTagEntry, bool> Pop();
  std::vector<StringTagEntry> PopBlock(std::size_t n);
  std::vector<StringTagEntry> Drain();
  uint64_t Count();
  uint64_t Size();
  uint64_t Free();

 protected:
  // With the mutex held.
  StringTagEntry* slotForAdd();

  std::mutex mtx_;
  CircularIndex ci_;
  std::vector<StringTagEntry> buff_;
};

// The relay: each line becomes a record with the buffer's tag and source.
class InternalLogBuffer final : public StringTagBuffer, public logging::LogRelay {
 public:
  InternalLogBuffer(CircularIndex ci, std::string tag, platform::net::IP src)
      : StringTagBuffer(ci), tag_(std::move(tag)), src_(src) {}

  // Adds one record (a zero time becomes the current time); never fails.
  platform::Error WriteLog(const platform::Time& ts, std::string_view line) override;

  const std::string& tag() const { return tag_; }
  const platform::net::IP& src() const { return src_; }

 private:
  std::string tag_;
  platform::net::IP src_;
};

// "tag is empty" for an empty tag; the tag rule's error for a tag it
// refuses; no source: the host's unicast address; size 0: "invalid buffer
// size".
platform::Result<std::shared_ptr<InternalLogBuffer>> NewInternalLogBuffer(std::string_view tag,
                                                                          platform::net::IP src, uint64_t size);

}  // namespace tarnisol::utils
