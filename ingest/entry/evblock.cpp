/*
 * Keeps an ordered list of named values together with the length its binary form would have, and
 * moves the two to and from buffers, streams and JSON. A size_ of 0 stands for an empty block;
 * otherwise it is the 8 header bytes plus the size of each value, and the encoders write it into
 * the header as it stands. Decode and DecodeAlt share decodeBuf, while DecodeReader runs its own
 * loop because a stream does not tell how many bytes follow. A failed binary decode leaves the
 * block empty, a failed JSON decode leaves it as it was.
 */
#include "ingest/entry/evblock.hpp"

#include <algorithm>

#include "ingest/entry/json_forms.hpp"
#include "ingest/entry/le.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::entry {

using platform::Fail;
using platform::NewError;
using platform::Result;

Error ErrEnumeratedValueBlockInvalidCount = NewError("enumerated value block has too many evs");
Error ErrEnumeratedValueBlockInvalidSize = NewError("enumerated value block is too large");
// Reported by the decoders for a header that cannot hold, which includes a size above the limit. A
// size that disagrees with the values read gives ErrCorruptedEnumeratedValue instead.
Error ErrEnumeratedValueBlockCorrupt = NewError("enumerated value block buffer is corrupted");

EVBlockHeaderResult DecodeEVBlockHeader(std::span<const uint8_t> buf) {
  EVBlockHeaderResult r;
  if (buf.size() < static_cast<std::size_t>(EVBlockHeaderLen)) {
    r.err = ErrInvalidBufferSize;
    return r;
  }
  r.header.Size = le::Get32(buf.data());
  r.header.Count = le::Get16(buf.data() + 4);
  r.header.Reserved = le::Get16(buf.data() + 6);
  // The fields stay filled in on this error, so a caller can still look at them. A Size below 8
  // passes here and fails later, when the decoders compare it with the bytes they took.
  if (r.header.Reserved != 0 || r.header.Size > MaxEvBlockSize) r.err = ErrEnumeratedValueBlockCorrupt;
  return r;
}

void EVBlock::Add(const EnumeratedValue& ev) {
  // The first value also brings in the header's 8 bytes, which an empty block does not count.
  if (size_ == 0) {
    evs_.clear();
    evs_.push_back(ev);
    size_ = EVBlockHeaderLen + static_cast<uint64_t>(ev.Size());
    return;
  }
  for (auto& v : evs_) {
    if (v.Name == ev.Name) {
      // The old size has to come off before the assignment below overwrites v. Replacing a 13-byte
      // value by a 20-byte one in a block of 35 gives 35 - 13 + 20 = 42.
      size_ = size_ - static_cast<uint64_t>(v.Size()) + static_cast<uint64_t>(ev.Size());
      v = ev;
      return;
    }
  }
  evs_.push_back(ev);
  size_ += static_cast<uint64_t>(ev.Size());
}

void EVBlock::AddSet(std::span<const EnumeratedValue> list) {
  if (list.empty()) return;
  if (size_ == 0) {
    evs_.assign(list.begin(), list.end());
    size_ = EVBlockHeaderLen;
    for (const auto& ev : list) size_ += static_cast<uint64_t>(ev.Size());
    return;
  }
  for (const auto& ev : list) Add(ev);
}

void EVBlock::Append(const EVBlock& other) {
  if (&other == this) {
    // Every name is present already, so nothing is appended and the list
    // does not move while it is walked.
    for (std::size_t i = 0; i < evs_.size(); i++) {
      // A copy, since Add may assign to this very element. With repeated names the call does
      // change the block: [x=1, x=2] becomes [x=2, x=2], because Add replaces the first match.
      EnumeratedValue ev = evs_[i];
      if (ev.Valid()) Add(ev);
    }
    return;
  }
  for (const auto& ev : other.evs_)
    if (ev.Valid()) Add(ev);
}

std::pair<EnumeratedValue, bool> EVBlock::Get(std::string_view name) const {
  for (const auto& v : evs_)
    if (v.Name == name) return {v, true};
  return {EnumeratedValue{}, false};
}

void EVBlock::Reset() {
  size_ = 0;
  evs_.clear();
}

// Looks at the count and the total size only; single values are checked when they are encoded.
Error EVBlock::Valid() const {
  if (evs_.size() > static_cast<std::size_t>(MaxEvBlockCount)) return ErrEnumeratedValueBlockInvalidCount;
  if (size_ > static_cast<uint64_t>(MaxEvBlockSize)) return ErrEnumeratedValueBlockInvalidSize;
  return {};
}

EVBlock EVBlock::DeepCopy() const {
  EVBlock out;
  if (size_ == 0 || evs_.empty()) return out;
  out.size_ = size_;
  out.evs_.reserve(evs_.size());
  for (const auto& v : evs_) {
    EnumeratedValue c;
    c.Name = v.Name;
    const Bytes& d = v.Value.data();
    // Gives the copy storage of its own, which also frees it from the buffer that DecodeAlt's
    // values refer into. Nil data stays nil.
    c.Value = EnumeratedData(v.Value.evtype(), d.IsNil() ? Bytes() : Bytes::Copy(d.span()));
    out.evs_.push_back(std::move(c));
  }
  return out;
}

// Order counts: the same values in another order are a difference. The size goes first, so blocks
// that differ in both size and count report the size.
Error EVBlock::Compare(const EVBlock& other) const {
  if (size_ != other.size_) return platform::Errorf("mismatch size: %d != %d", size_, other.size_);
  if (evs_.size() != other.evs_.size())
    return platform::Errorf("mismatch count: %d != %d", evs_.size(), other.evs_.size());
  for (std::size_t i = 0; i < evs_.size(); i++)
    if (Error e = evs_[i].Compare(other.evs_[i])) return platform::Errorf("EV compare on %d failed: %v", i, e);
  return {};
}

// ---- encoding ----

Error EVBlock::checkEncode() const {
  if (evs_.size() > static_cast<std::size_t>(MaxEvBlockCount)) return ErrEnumeratedValueBlockInvalidCount;
  if (size_ > static_cast<uint64_t>(MaxEvBlockSize)) return ErrEnumeratedValueBlockInvalidSize;
  return {};
}

Result<std::vector<uint8_t>> EVBlock::Encode() const {
  if (evs_.empty()) return std::vector<uint8_t>();
  if (Error e = checkEncode()) return Fail(e);
  std::vector<uint8_t> b(size_);
  auto r = EncodeBuffer(b);
  if (r.err) return Fail(r.err);
  return b;
}

// An error with n = 0 means buf was not touched; with n = -1 the header, and perhaps some values,
// are already in it.
NErr EVBlock::EncodeBuffer(std::span<uint8_t> buf) const {
  if (evs_.empty()) return {0, {}};
  if (Error e = checkEncode()) return {0, e};
  if (buf.size() < size_) return {0, ErrInvalidBufferSize};
  uint8_t* p = buf.data();
  // Neither cast loses bits, as checkEncode has held the size to 33554432 and the count to 65535.
  le::Put32(p, static_cast<uint32_t>(size_));
  le::Put16(p + 4, static_cast<uint16_t>(evs_.size()));
  le::Put16(p + 6, 0);
  std::size_t off = EVBlockHeaderLen;
  for (const auto& ev : evs_) {
    // A value every decoder would refuse is refused here too.
    if (!ev.Valid()) return {-1, ErrInvalid};
    auto n = static_cast<std::size_t>(ev.Size());
    if (n > buf.size() - off) return {-1, ErrInvalidBufferSize};
    ev.put(p + off);
    off += n;
  }
  return {static_cast<int64_t>(off), {}};
}

NErr EVBlock::EncodeWriter(platform::io::Writer& w) const {
  if (evs_.empty()) return {0, {}};
  if (Error e = checkEncode()) return {0, e};
  uint8_t h[EVBlockHeaderLen];
  le::Put32(h, static_cast<uint32_t>(size_));
  le::Put16(h + 4, static_cast<uint16_t>(evs_.size()));
  le::Put16(h + 6, 0);
  // The header goes out before the values are looked at, so a value that fails later leaves a
  // partial block in the writer.
  if (Error e = writeAll(w, h)) return {0, e};
  int64_t n = EVBlockHeaderLen;
  for (const auto& ev : evs_) {
    auto r = ev.EncodeWriter(w);
    if (r.err) return {-1, r.err};
    n += r.n;
  }
  return {n, {}};
}

// ---- decoding ----

template <class Dec>
NErr EVBlock::decodeBuf(std::span<const uint8_t> buf, bool allowEmpty, Dec dec) {
  // The values are read into a list of their own and the old ones go only
  // at the end, since the input may lie in one of them.
  std::vector<EnumeratedValue> got;
  // Each return goes through here, so a failure also drops the values read before it.
  auto done = [&](NErr r) {
    evs_.swap(got);
    if (r.err) evs_.clear();
    return r;
  };
  size_ = 0;
  if (buf.empty() && allowEmpty) return done({0, {}});
  auto h = DecodeEVBlockHeader(buf);
  // Too few bytes for a header keeps its own error; the other header faults, and a size past the
  // end of the buffer, count as corrupt.
  if (h.err == ErrInvalidBufferSize) return done({-1, ErrInvalidBufferSize});
  if (h.err || buf.size() < h.header.Size) return done({-1, ErrEnumeratedValueBlockCorrupt});
  // Every value takes at least 9 bytes: never reserve past what the buffer holds.
  got.reserve(std::min<std::size_t>(h.header.Count, (buf.size() - EVBlockHeaderLen) / 9));
  std::size_t off = EVBlockHeaderLen;
  for (uint16_t i = 0; i < h.header.Count; i++) {
    // dec gets an offset rather than a slice, so that DecodeAlt can address the buffer its values
    // refer into.
    auto r = dec(got.emplace_back(), off);
    if (r.err) return done({-1, r.err});
    off += static_cast<std::size_t>(r.n);
  }
  // The values are bounded by the buffer, not by Size, so this is what catches a mismatch: size 20
  // over one 11-byte value stops at 8 + 11 = 19.
  if (off != h.header.Size) return done({-1, ErrCorruptedEnumeratedValue});
  // A header that counts no values leaves the block empty (size 0), so that
  // the block's size stays in step with its values.
  size_ = got.empty() ? 0 : off;
  return done({static_cast<int64_t>(off), {}});
}

NErr EVBlock::Decode(std::span<const uint8_t> buf) {
  return decodeBuf(buf, true, [&](EnumeratedValue& ev, std::size_t off) { return ev.Decode(buf.subspan(off)); });
}

NErr EVBlock::DecodeAlt(const Bytes& buf) { return decodeAltAt(buf, 0); }

// Offsets in decodeBuf count from the block's start, hence at + off for the place in buf; the
// returned length does not include `at`.
NErr EVBlock::decodeAltAt(const Bytes& buf, std::size_t at) {
  return decodeBuf(buf.span().subspan(at), false, [&](EnumeratedValue& ev, std::size_t off) {
    return ev.decodeAltAt(buf, at + off);
  });
}

NErr EVBlock::DecodeReader(platform::io::Reader& r) {
  // size_ stays 0 until the last value is in, so the error paths below need to clear only the
  // list.
  Reset();
  uint8_t hb[EVBlockHeaderLen];
  if (Error e = readAll(r, hb)) return {-1, e};
  auto h = DecodeEVBlockHeader(hb);
  if (h.err) return {-1, h.err};
  int64_t n = EVBlockHeaderLen;
  for (uint16_t i = 0; i < h.header.Count; i++) {
    // A header whose count promises more than its size holds ends where the
    // size does: the values read never take more than the size.
    const int64_t room = static_cast<int64_t>(h.header.Size) - n;
    EnumeratedValue ev;
    // room is signed on purpose: a header size of 4 gives -4, which fails this test instead of
    // wrapping to a huge length.
    auto res = room < EvHeaderLen + 1 ? NErr{-1, ErrCorruptedEnumeratedValue}
                                      : ev.decodeReaderWithin(r, static_cast<std::size_t>(room));
    if (res.err) {
      evs_.clear();
      return {-1, res.err};
    }
    n += res.n;
    evs_.push_back(std::move(ev));
  }
  if (n != static_cast<int64_t>(h.header.Size)) {
    evs_.clear();
    return {-1, ErrCorruptedEnumeratedValue};
  }
  size_ = evs_.empty() ? 0 : static_cast<uint64_t>(n);
  return {n, {}};
}

Result<std::string> EVBlock::GobEncode() const {
  auto b = Encode();
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

Error EVBlock::GobDecode(std::string_view b) {
  // An empty block travels as no bytes, which Decode accepts; DecodeAlt would refuse them.
  return Decode({reinterpret_cast<const uint8_t*>(b.data()), b.size()}).err;
}

Result<std::string> EVBlock::MarshalJSON() const { return jsonforms::Text(jsonforms::AppendBlock, *this); }

Error EVBlock::UnmarshalJSON(std::string_view b) {
  if (b.empty()) {
    Reset();
    return {};
  }
  auto v = platform::json::Parse(b);
  if (!v) return v.error();
  std::vector<EnumeratedValue> evs;
  if (Error e = jsonforms::ValuesFromJSON(*v, evs)) return e;
  // Replaced only after parsing and conversion have both succeeded. The size is then summed
  // afresh, and stays 0 for an empty list.
  evs_ = std::move(evs);
  size_ = 0;
  if (!evs_.empty()) {
    size_ = EVBlockHeaderLen;
    for (const auto& ev : evs_) size_ += static_cast<uint64_t>(ev.Size());
  }
  return {};
}

}  // namespace tarnisol::entry
