// How the multiplexer's queued entries travel in the spill files of its disk
// caches: an entry as "*entry.Entry", a batch as "[]*entry.Entry", the
// forms the entry model registers with the object encoding.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "chancacher/chancacher.hpp"
#include "ingest/entry/entry.hpp"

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
    std::shared_ptr<entry::Entry> e = NextEntry();
    auto got = dec.DecodeInterfaceAs<std::optional<entry::Entry>>(*e);
    if (!got) {
      *e = entry::Entry();
      return got.error();
    }
    if (!*got) {
      *e = entry::Entry();
      return {};
    }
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

// A list travels whole; its absent elements stay absent.
template <>
struct Codec<std::vector<std::shared_ptr<entry::Entry>>> {
  using List = std::vector<std::shared_ptr<entry::Entry>>;
  static bool Absent(const List&) { return false; }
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
