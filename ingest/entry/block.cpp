/*
 * Collects entries into blocks and converts blocks and entry slices to and from bytes. A block
 * keeps a byte size and a key next to its list of entries: Add, Merge, Peel and Decode adjust the
 * size along with the list, and the encoders size their output and write the header from these
 * fields. The key normally comes from the Sec of the first entry, and 0 means not set. In encoded
 * form a block is a header followed by its entries, and Decode accepts only a buffer that its
 * header describes exactly.
 */
#include <algorithm>
#include <cstring>

#include "ingest/entry/entry.hpp"
#include "ingest/entry/le.hpp"

namespace tarnisol::entry {

using platform::Fail;
using platform::NewError;
using platform::Result;

Error ErrBadKey = NewError("EntryBlock key is invalid");
Error ErrKeyAlreadySet = NewError("Entry key for block already set");
Error ErrInvalidEntryBlock = NewError("EntryBlock is invalid");
Error ErrBlockTooLarge = NewError("EntryBlock is too large to encode");
Error ErrInvalidDestBuff = NewError("EntryBlock buffer is too small");
Error ErrInvalidSrcBuff = NewError("Buffer is invalid for an EntryBlock");
Error ErrPartialDecode = NewError("Buffer is short/invalid for EntryBlock decode");
Error ErrSliceLenTooLarge = NewError("Slice length is too large for encoding");
Error ErrSliceSizeTooLarge = NewError("Slice size is too large for encoding");
Error ErrNilEntry = NewError("Cannot add nil entry");

namespace {

constexpr uint64_t kMaxBlock = 0x80000000ULL;
constexpr std::size_t kHdr = EntryBlockHeaderSize;

// Size at 0, count at 4 and key at 8; Decode and EncodeAppend read the same offsets back. The size
// covers the entries without this header.
void PutHeader(uint8_t* p, uint64_t size, uint64_t count, EntryKey key) {
  le::Put32(p, static_cast<uint32_t>(size));
  le::Put32(p + 4, static_cast<uint32_t>(count));
  le::Put64(p + 8, static_cast<uint64_t>(key));
}

uint64_t SumSizes(const std::vector<std::shared_ptr<Entry>>& entries) {
  uint64_t n = 0;
  for (const auto& e : entries)
    if (e) n += e->Size();
  return n;
}

EntryKey FirstKey(const std::vector<std::shared_ptr<Entry>>& entries) {
  return !entries.empty() && entries.front() ? entries.front()->TS.Sec : 0;
}

}  // namespace

EntryBlock NewEntryBlock(std::vector<std::shared_ptr<Entry>> entries, uint64_t size) {
  EntryBlock b;
  // Key and size have to be worked out before entries is moved from. A nonzero size is taken as
  // given, with no comparison to the entries.
  b.key_ = FirstKey(entries);
  b.size_ = size != 0 ? size : SumSizes(entries);
  b.entries_ = std::move(entries);
  return b;
}

// The block points into the caller's vector, so it is valid only while that vector lives and does
// not reallocate.
EntryBlock NewEntryBlockNP(std::vector<Entry>& entries, uint64_t size) {
  std::vector<std::shared_ptr<Entry>> refs;
  refs.reserve(entries.size());
  // Views of the caller's values: no ownership is taken.
  for (auto& e : entries) refs.emplace_back(std::shared_ptr<Entry>(), &e);
  return NewEntryBlock(std::move(refs), size);
}

// Null entries are dropped, and size and key are worked out again from the copies: a list of a
// null and an entry with Sec 7 gives one entry and key 7, where NewEntryBlock would give key 0.
EntryBlock NewDeepCopyEntryBlock(const std::vector<std::shared_ptr<Entry>>& entries, uint64_t size) {
  (void)size;  // the storage below is sized exactly from the entries
  EntryBlock b;
  if (entries.empty()) return b;
  // One storage area for every payload too long to live inside its Bytes,
  // allocated once at its final size, so nothing handed out ever moves.
  std::size_t area = 0;
  // The test on kInline must be the same here and in the copy loop, or the copies would run past
  // the area. Two payloads of 1000 and 500 bytes, both above kInline, give an area of 1500 and
  // offsets 0 and 1000.
  for (const auto& e : entries)
    if (e && e->Data.size() > Bytes::kInline) area += e->Data.size();
  std::shared_ptr<uint8_t[]> store;
  if (area) store.reset(new uint8_t[area]);
  std::shared_ptr<const void> owner = store;
  std::size_t off = 0;
  b.entries_.reserve(entries.size());
  for (const auto& e : entries) {
    if (!e) continue;
    auto c = std::make_shared<Entry>();
    c->TS = e->TS;
    c->Tag = e->Tag;
    c->SRC = e->SRC;
    const Bytes& d = e->Data;
    if (d.IsNil()) {
      c->Data = Bytes();
    } else if (d.size() <= Bytes::kInline) {
      c->Data = Bytes::Copy(d.span());
    } else {
      std::memcpy(store.get() + off, d.data(), d.size());
      c->Data = Bytes::Share({store.get() + off, d.size()}, owner);
      off += d.size();
    }
    c->EVB = e->EVB.DeepCopy();
    b.size_ += c->Size();
    b.entries_.push_back(std::move(c));
  }
  b.key_ = FirstKey(b.entries_);
  return b;
}

void EntryBlock::Add(std::shared_ptr<::tarnisol::entry::Entry> e) {
  if (!e) return;
  size_ += e->Size();
  if (key_ == 0) key_ = e->TS.Sec;
  entries_.push_back(std::move(e));
}

Error EntryBlock::Merge(const EntryBlock& other) {
  if (other.key_ != key_) return ErrBadKey;
  size_ += other.size_;
  // Inserting a vector's own range into itself is undefined, as growth invalidates the iterators,
  // so a self-merge goes through a copy.
  if (&other == this) {
    auto copy = entries_;
    entries_.insert(entries_.end(), copy.begin(), copy.end());
  } else {
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  }
  return {};
}

std::shared_ptr<Entry> EntryBlock::Entry(int64_t i) const {
  if (i < 0 || static_cast<uint64_t>(i) >= entries_.size()) return nullptr;
  return entries_[static_cast<std::size_t>(i)];
}

Error EntryBlock::SetKey(::tarnisol::entry::EntryKey k) {
  if (key_ > 0) return ErrKeyAlreadySet;
  if (k <= 0) return ErrBadKey;
  key_ = k;
  return {};
}

std::pair<int64_t, Error> EntryBlock::EntryKey(int64_t i) const {
  if (i < 0 || static_cast<uint64_t>(i) >= entries_.size()) return {-1, NewError("invalid index")};
  const auto& e = entries_[static_cast<std::size_t>(i)];
  if (!e) return {0, NewError("Invalid entry")};
  return {e->TS.Sec, {}};
}

// The limit is tested before each entry, so the last one may exceed it: with entries of 100 bytes,
// a large count and maxSize 150, two are taken, 200 bytes in all. The rest of the block keeps its
// key.
EntryBlock EntryBlock::Peel(int64_t count, uint64_t maxSize) {
  EntryBlock out;
  if (entries_.empty() || maxSize == 0) return out;
  std::size_t i = 0;
  uint64_t total = 0;
  while (i < entries_.size() && count > 0 && static_cast<uint64_t>(i) < static_cast<uint64_t>(count) &&
         total <= maxSize) {
    if (entries_[i]) total += entries_[i]->Size();
    i++;
  }
  out.entries_.assign(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
  out.size_ = total;
  out.key_ = key_;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // size_ may have been given by the caller and be smaller than the real sum; without min the
  // subtraction would wrap around to a huge value.
  size_ -= std::min(size_, total);
  return out;
}

EntryBlock EntryBlock::DeepCopy() const { return NewDeepCopyEntryBlock(entries_, size_); }

bool EntryBlock::encodable() const { return !entries_.empty() && key_ > 0 && size_ > 0; }

Result<std::vector<uint8_t>> EntryBlock::Encode() const {
  if (!encodable()) return Fail(ErrInvalidEntryBlock);
  if (size_ + kHdr > kMaxBlock) return Fail(ErrBlockTooLarge);
  std::vector<uint8_t> b(size_ + kHdr);
  PutHeader(b.data(), size_, entries_.size(), key_);
  auto r = EncodeEntries(std::span<uint8_t>(b).subspan(kHdr));
  if (r.err) return Fail(r.err);
  return b;
}

NErr EntryBlock::EncodeInto(std::span<uint8_t> buf) const {
  if (!encodable()) return {0, ErrInvalidEntryBlock};
  if (size_ + kHdr > kMaxBlock) return {0, ErrBlockTooLarge};
  if (buf.size() < size_ + kHdr) return {0, ErrInvalidDestBuff};
  PutHeader(buf.data(), size_, entries_.size(), key_);
  return EncodeEntries(buf.subspan(kHdr));
}

NErr EntryBlock::EncodeEntries(std::span<uint8_t> buf) const {
  if (buf.size() < size_) return {0, ErrInvalidDestBuff};
  std::size_t off = 0;
  for (const auto& e : entries_) {
    if (!e) continue;
    uint64_t n = e->Size();
    // The first test goes by size_, which can be less than the entries need: with size_ and buffer
    // at 100 and two entries of 60, the second finds 40 bytes left and stops here.
    if (n > buf.size() - off) return {0, ErrInvalidDestBuff};
    auto r = e->Encode(buf.subspan(off, static_cast<std::size_t>(n)));
    if (r.err) return {0, r.err};
    off += static_cast<std::size_t>(r.n);
  }
  return {static_cast<int64_t>(off), {}};
}

Result<std::vector<uint8_t>> EntryBlock::EncodeAppend(std::vector<uint8_t> buf) const {
  uint64_t size = 0, count = 0;
  ::tarnisol::entry::EntryKey key = key_;
  // Anything no longer than a header is discarded and started afresh with this block's key. A
  // longer buffer keeps its own key, and its size and count are added to: 300 bytes in 3 entries
  // plus 200 in 2 become 500 in 5.
  if (buf.size() <= kHdr) {
    buf.assign(kHdr, 0);
  } else {
    size = le::Get32(buf.data());
    count = le::Get32(buf.data() + 4);
    key = static_cast<int64_t>(le::Get64(buf.data() + 8));
  }
  std::size_t at = buf.size();
  buf.resize(at + size_);
  auto r = EncodeEntries(std::span<uint8_t>(buf).subspan(at));
  if (r.err) return Fail(r.err);
  PutHeader(buf.data(), size + size_, count + entries_.size(), key);
  return buf;
}

Error EntryBlock::Decode(const Bytes& buf) {
  if (buf.size() < kHdr) return ErrInvalidSrcBuff;
  const uint8_t* p = buf.data();
  uint64_t size = le::Get32(p);
  uint64_t count = le::Get32(p + 4);
  auto key = static_cast<int64_t>(le::Get64(p + 8));
  if (size > kMaxBlock) return ErrBlockTooLarge;
  if (buf.size() != size + kHdr) return ErrInvalidSrcBuff;
  // Entries gather here first, so a buffer that fails partway leaves the block as it was.
  std::vector<std::shared_ptr<::tarnisol::entry::Entry>> got;
  // count is only a claim of the header, so the reservation is capped by how many entry headers
  // the bytes could hold.
  got.reserve(std::min<uint64_t>(count, (buf.size() - kHdr) / ENTRY_HEADER_SIZE));
  std::size_t off = kHdr;
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (buf.size() - off < static_cast<std::size_t>(ENTRY_HEADER_SIZE)) return ErrInvalidBufferSize;
    auto e = std::make_shared<::tarnisol::entry::Entry>();
    auto h = e->DecodeHeader(buf.span().subspan(off));
    std::size_t dataAt = off + ENTRY_HEADER_SIZE;
    if (h.dataLen > buf.size() - dataAt) return ErrInvalidSrcBuff;
    e->Data.SetSub(buf, dataAt, h.dataLen);
    std::size_t next = dataAt + h.dataLen;
    if (h.hasEVs) {
      auto r = e->EVB.Decode(buf.span().subspan(next));
      if (r.err) return ErrInvalidSrcBuff;
      next += static_cast<std::size_t>(r.n);
    }
    off = next;
    total += e->Size();
    got.push_back(std::move(e));
  }
  if (off != buf.size() || size != total) return ErrPartialDecode;
  // Entries are appended; a block that held none takes the buffer's key.
  bool wasEmpty = entries_.empty();
  entries_.insert(entries_.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  // A block without entries can still carry a size given at construction, so it is replaced rather
  // than added to.
  size_ = wasEmpty ? total : size_ + total;
  if (wasEmpty || key_ == 0) key_ = key;
  return {};
}

// ---- EntrySlice ----

uint64_t EntrySlice::Size() const {
  // Eight bytes for the two 32-bit fields that EncodeWriter puts in front, the count and this
  // total.
  uint64_t n = 8;
  for (const auto& e : *this) n += e.Size();
  return n;
}

Error EntrySlice::EncodeWriter(platform::io::Writer& w) const {
  // Both limits are tested before the first write, so a slice refused by them writes nothing; a
  // failure further down leaves partial output.
  if (size() > MaxSliceCount) return ErrSliceLenTooLarge;
  uint64_t total = Size();
  if (total > 0xFFFFFFFFULL) return ErrSliceSizeTooLarge;
  uint8_t h[8];
  le::Put32(h, static_cast<uint32_t>(size()));
  le::Put32(h + 4, static_cast<uint32_t>(total));
  if (Error e = writeAll(w, h)) return e;
  for (const auto& e : *this)
    if (auto r = e.EncodeWriter(w); r.err) return r.err;
  return {};
}

Error EntrySlice::DecodeReader(platform::io::Reader& r) {
  uint8_t b[4];
  if (Error e = readAll(r, b)) return e;
  uint32_t count = le::Get32(b);
  if (count > MaxSliceCount) return ErrSliceLenTooLarge;
  if (Error e = readAll(r, b)) return e;  // the total is not needed
  // Old entries go only once both header fields are read; a failure after this leaves the ones
  // decoded so far.
  clear();
  for (uint32_t i = 0; i < count; i++) {
    ::tarnisol::entry::Entry e;
    if (Error err = e.DecodeReader(r)) return err;
    push_back(std::move(e));
  }
  return {};
}

}  // namespace tarnisol::entry
