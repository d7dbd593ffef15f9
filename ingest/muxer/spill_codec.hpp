// How the multiplexer's queued entries travel in the spill files of its disk
// caches: an entry as "*entry.Entry", a batch as "[]*entry.Entry", the
// forms the entry model registers with the object encoding.
#pragma once

// The link layer below never sees the multiplexer: its library and tests are
// built with TARNISOL_INGEST_LINK_LAYER defined.
#ifdef TARNISOL_INGEST_LINK_LAYER
#error "the ingest link must not include the multiplexer"
#endif

#include <array>
#include <cstring>
#include <span>
#include <memory>
#include <optional>
#include <vector>

#include "chancacher/chancacher.hpp"
#include "ingest/entry/entry.hpp"

namespace tarnisol::chancacher {

namespace detail {

// An entry's payload as read back: short runs inside the Bytes, longer ones
// in a run of storage shared with the payloads read before and after it on
// this thread (as an aliasing decoder shares its buffer), large ones alone.
struct SharedPayload {
  entry::Bytes bytes;
  const uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  void assign(const char* first, const char* last) {
    auto b = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first), static_cast<std::size_t>(last - first));
    if (b.size() <= entry::Bytes::kInline || b.size() > kShareUpTo) {
      bytes = entry::Bytes(b);
      return;
    }
    Store& s = ThreadStore();
    if (!s.run || kRun - s.used < b.size()) {
      s.run = std::make_shared_for_overwrite<uint8_t[]>(kRun);
      s.used = 0;
    }
    uint8_t* at = s.run.get() + s.used;
    std::memcpy(at, b.data(), b.size());
    s.used += b.size();
    bytes = entry::Bytes::Share(std::span<const uint8_t>(at, b.size()), s.run);
  }

 private:
  static constexpr std::size_t kRun = 4096;
  static constexpr std::size_t kShareUpTo = 512;
  struct Store {
    std::shared_ptr<uint8_t[]> run;
    std::size_t used = 0;
  };
  static Store& ThreadStore() {
    thread_local Store s;
    return s;
  }
};

// The fields of an entry as a cache file holds them ("entry.Entry").
struct EntryRead {
  entry::Timestamp TS;
  platform::net::IP SRC;
  entry::EntryTag Tag = 0;
  SharedPayload Data;
  entry::EVBlock EVB;
  static constexpr std::string_view kTypeName = "entry.Entry";
};
BOOST_DESCRIBE_STRUCT(EntryRead, (), (TS, SRC, Tag, Data, EVB))

}  // namespace detail
}  // namespace tarnisol::chancacher

template <>
inline constexpr bool tarnisol::platform::gob::kByteList<tarnisol::chancacher::detail::SharedPayload> = true;

namespace tarnisol::chancacher {

template <>
struct Codec<std::shared_ptr<entry::Entry>> {
  static bool Absent(const std::shared_ptr<entry::Entry>& e) { return !e; }
  static platform::gob::Any Pack(const std::shared_ptr<entry::Entry>& e) {
    return platform::gob::Any::Of(std::optional<entry::Entry>(*e));
  }
  static std::optional<std::shared_ptr<entry::Entry>> Unpack(const platform::gob::Any& a) {
    if (auto* e = a.Get<std::optional<entry::Entry>>(); e && *e) return std::make_shared<entry::Entry>(**e);
    return std::nullopt;
  }
  // The same bytes and values without the copies into and out of an
  // interface value.
  static Error EncodeTo(platform::gob::Encoder& enc, std::string& out, const std::shared_ptr<entry::Entry>& e) {
    return enc.EncodeInterfaceTo<std::optional<entry::Entry>>(out, *e);
  }
  static Error DecodeFrom(platform::gob::Decoder& dec, std::optional<std::shared_ptr<entry::Entry>>& out) {
    detail::EntryRead r;
    auto got = dec.DecodeInterfaceAs<std::optional<entry::Entry>>(r);
    if (!got) return got.error();
    if (!*got) return {};
    std::shared_ptr<entry::Entry> e = NextEntry();
    e->TS = r.TS;
    e->SRC = r.SRC;
    e->Tag = r.Tag;
    e->Data = std::move(r.Data.bytes);
    e->EVB = std::move(r.EVB);
    if (e->Size() > kBlockEntrySize) {
      // A large entry gets an allocation of its own, so that a block never
      // holds much more memory than the one entry a consumer keeps.
      out = std::make_shared<entry::Entry>(std::move(*e));
      *e = entry::Entry();
      return {};
    }
    out = std::move(e);
    Taken();
    return {};
  }

 private:
  // Entries read back are made a few at a time, in one allocation that
  // lives until the last of them is released: a reader and a consumer on
  // other threads meet in the allocator once per block, not twice per
  // entry. A block holds only fresh entries until they are handed out.
  static constexpr std::size_t kBlock = 16;
  static constexpr uint64_t kBlockEntrySize = 1024;  // encoded size
  using Block = std::array<entry::Entry, kBlock>;
  struct Blocks {
    std::shared_ptr<Block> block;
    std::size_t next = kBlock;
  };
  static Blocks& ThreadBlocks() {
    thread_local Blocks b;
    return b;
  }
  // The next fresh entry of this thread's block (a new block when used up).
  static std::shared_ptr<entry::Entry> NextEntry() {
    Blocks& b = ThreadBlocks();
    if (b.next == kBlock) {
      b.block = std::make_shared<Block>();
      b.next = 0;
    }
    return std::shared_ptr<entry::Entry>(b.block, &(*b.block)[b.next]);
  }
  // The entry NextEntry gave was handed out.
  static void Taken() {
    Blocks& b = ThreadBlocks();
    if (++b.next == kBlock) b.block.reset();
  }
};

// A list travels whole; its absent elements stay absent. An empty list is
// absent: the multiplexer never queues one for delivery (its sync sends one
// through the cache as a marker), so none is stored.
template <>
struct Codec<std::vector<std::shared_ptr<entry::Entry>>> {
  using List = std::vector<std::shared_ptr<entry::Entry>>;
  static bool Absent(const List& l) { return l.empty(); }
  static platform::gob::Any Pack(const List& l) {
    std::vector<std::optional<entry::Entry>> out;
    out.reserve(l.size());
    for (const auto& e : l) {
      if (e) out.emplace_back(*e);
      else out.emplace_back();
    }
    return platform::gob::Any::Of(std::move(out));
  }
  static std::optional<List> Unpack(const platform::gob::Any& a) {
    const auto* l = a.Get<std::vector<std::optional<entry::Entry>>>();
    if (!l) return std::nullopt;
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(e ? std::make_shared<entry::Entry>(*e) : nullptr);
    return out;
  }
};

}  // namespace tarnisol::chancacher
