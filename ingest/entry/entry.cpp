/*
 * Converts entries to and from their binary form: a 34-byte header, the payload, then a value
 * block if the header's flag says so. The encoders check the payload length and then share
 * PutHeader, while the decoders share ReadHeader, so the layout is defined in those two places.
 * Decoding comes in copying, buffer-sharing and streaming variants, and smaller functions read
 * just the header or the total size. The value block does its own encoding and decoding; the entry
 * only passes it the position after the payload.
 */
#include "ingest/entry/entry.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ingest/entry/json_forms.hpp"
#include "ingest/entry/le.hpp"
#include "platform/startup.hpp"

namespace tarnisol::entry {

using platform::Fail;
using platform::NewError;
using platform::Result;
namespace gob = platform::gob;

std::string DefaultTagName = "default";
std::string TarnisolTagName = "tarnisol";

Error ErrInvalidHeader = NewError("Invalid Entry header in decode");
Error ErrDataSizeTooLarge = NewError("Entry data size is too large, must be < 1GB");
Error ErrFailedHeaderWrite = NewError("Failed to write header while encoding");
Error ErrInvalidKey = NewError("Entry key does not match block");

namespace {

// One 32-bit word holds the payload length in its low 30 bits and two flags above it. For example
// 0xC0000003 means 3 payload bytes, a value block and an IPv4 source.
constexpr uint32_t kLenMask = 0x3FFFFFFF;
constexpr uint32_t kEVFlag = 0x40000000;
constexpr uint32_t kIPv4Flag = 0x80000000;
constexpr std::size_t kHdr = ENTRY_HEADER_SIZE;
// Stream decoding reads large payloads in steps from this size upward, so
// that memory follows the bytes that actually arrive.
constexpr std::size_t kReadStep = 64 * 1024;

struct RawHeader {
  uint32_t dataLen;
  bool hasEVs, ipv4;
  Timestamp ts;
  EntryTag tag;
};

// Reads offsets 0 to 17 only and checks no length, so the caller must make sure those bytes exist.
RawHeader ReadHeader(const uint8_t* p) {
  uint32_t w = le::Get32(p);
  RawHeader h;
  h.dataLen = w & kLenMask;
  h.hasEVs = (w & kEVFlag) != 0;
  h.ipv4 = (w & kIPv4Flag) != 0;
  h.ts.Sec = static_cast<int64_t>(le::Get64(p + 4));
  h.ts.Nsec = static_cast<int64_t>(le::Get32(p + 12));
  h.tag = le::Get16(p + 16);
  return h;
}

// The source starts at offset 18. For IPv4 only the first 4 of its 16 bytes are used.
platform::net::IP ReadSource(const uint8_t* p, bool ipv4) {
  return platform::net::IP(std::span<const uint8_t>(p + 18, ipv4 ? IPV4_SRC_SIZE : SRC_SIZE));
}

}  // namespace

void Startup() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished registering the types.
  std::call_once(once, [] {
    platform::StartupStep("entry");
    gob::Register<std::optional<EVBlock>>("*entry.EVBlock");
    gob::Register<std::optional<Entry>>("*entry.Entry");
    gob::Register<std::vector<Entry>>("[]entry.Entry");
    gob::Register<std::vector<std::optional<Entry>>>("[]*entry.Entry");
  });
}

// ---- values ----

Error Entry::AddEnumeratedValue(const EnumeratedValue& ev) {
  if (!ev.Valid()) return ErrInvalid;
  EVB.Add(ev);
  return {};
}

Error Entry::AddEnumeratedValues(std::span<const EnumeratedValue> list) {
  // The whole list is checked before anything is added, so one bad value leaves the block
  // unchanged.
  for (const auto& ev : list)
    if (!ev.Valid()) return ErrInvalid;
  EVB.AddSet(list);
  return {};
}

Error Entry::AddEnumeratedValueEx(std::string_view name, const NativeValue& value) {
  auto ev = NewEnumeratedValue(name, value);
  if (!ev) return ev.error();
  EVB.Add(*ev);
  return {};
}

std::pair<NativeValue, bool> Entry::GetEnumeratedValue(std::string_view name) const {
  auto [ev, found] = EVB.Get(name);
  if (!found) return {std::monostate{}, false};
  NativeValue v = ev.Value.Interface();
  // A value that is found but has no native form is reported as not found too.
  bool has = !std::holds_alternative<std::monostate>(v);
  return {std::move(v), has};
}

void Entry::CopyEnumeratedBlock(const Entry* src) {
  if (src == nullptr || !src->EVB.Populated()) return;
  EVB.Append(src->EVB);
}

Entry Entry::DeepCopy() const {
  Entry c;
  c.TS = TS;
  c.Tag = Tag;
  c.SRC = SRC;
  // Copying gives the new entry its own storage even where this payload is borrowed, and nil stays
  // nil.
  c.Data = Data.IsNil() ? Bytes() : Bytes::Copy(Data.span());
  c.EVB = EVB.DeepCopy();
  return c;
}

// Returns the first difference found, or no error when the entries match. A nil payload equals an
// empty one, because the encoded form cannot tell them apart.
Error Entry::Compare(const Entry* other) const {
  if (other == nullptr) return NewError("mismatched nil");
  if (!TS.Equal(other->TS)) return NewError("differing timestamp");
  if (Tag != other->Tag) return NewError("differing tags");
  if (!SRC.Equal(other->SRC)) return NewError("differeing source values");
  if (!(Data == other->Data)) return NewError("differing data");
  return EVB.Compare(other->EVB);
}

// ---- encoding ----

namespace {

// The header of e at p (34 bytes), once the checks passed; gives bit 30.
bool PutHeader(const Entry& e, uint8_t* p) {
  bool evs = e.EVB.Populated();
  const std::size_t srcLen = std::min<std::size_t>(e.SRC.size(), SRC_SIZE);
  // Callers must have checked the payload length against MaxDataSize, since a longer one would
  // spill into the flag bits.
  uint32_t w = static_cast<uint32_t>(e.Data.size()) | (evs ? kEVFlag : 0) | (srcLen == IPV4_SRC_SIZE ? kIPv4Flag : 0);
  le::Put32(p, w);
  le::Put64(p + 4, static_cast<uint64_t>(e.TS.Sec));
  le::Put32(p + 12, static_cast<uint32_t>(e.TS.Nsec));
  le::Put16(p + 16, e.Tag);
  // The whole source field is written: bytes the address does not fill are
  // zeroed, so a reused buffer never carries a previous entry's address.
  if (srcLen == SRC_SIZE) {
    std::memcpy(p + 18, e.SRC.data(), SRC_SIZE);
  } else {
    std::memset(p + 18, 0, SRC_SIZE);
    if (srcLen) std::memcpy(p + 18, e.SRC.data(), IPV4_SRC_SIZE);
  }
  return evs;
}

}  // namespace

Entry::FlagErr Entry::EncodeHeader(std::span<uint8_t> buf) const {
  if (buf.size() < kHdr) return {false, ErrInvalidBufferSize};
  if (Data.size() > MaxDataSize) return {false, ErrDataSizeTooLarge};
  return {PutHeader(*this, buf.data()), {}};
}

NErr Entry::Encode(std::span<uint8_t> buf) const {
  if (buf.size() < kHdr) return {-1, ErrInvalidBufferSize};
  std::size_t dl = Data.size();
  // Checked before the sum below and before the header is written. A failure in the value block
  // comes later, when header and payload are already in the buffer.
  if (dl > MaxDataSize) return {-1, ErrDataSizeTooLarge};
  if (buf.size() < kHdr + dl) return {-1, ErrInvalidBufferSize};
  bool evs = PutHeader(*this, buf.data());
  uint8_t* at = buf.data() + kHdr;
  // Nothing is copied when the payload already sits at its place in the destination.
  if (dl && Data.data() != at) std::memmove(at, Data.data(), dl);
  int64_t n = static_cast<int64_t>(kHdr + dl);
  if (evs) {
    auto r = EVB.EncodeBuffer(buf.subspan(kHdr + dl));
    if (r.err) return {-1, r.err};
    n += r.n;
  }
  return {n, {}};
}

Result<std::vector<uint8_t>> Entry::MarshallBytes() const {
  std::vector<uint8_t> b(Size());
  auto r = Encode(b);
  if (r.err) return Fail(r.err);
  // Cuts the buffer to the bytes actually written.
  b.resize(static_cast<std::size_t>(r.n));
  return b;
}

NErr Entry::EncodeWriter(platform::io::Writer& w) const {
  uint8_t h[kHdr] = {};
  auto hr = EncodeHeader(h);
  if (hr.err) return {-1, hr.err};
  auto wr = w.Write(h);
  if (wr.err) return {-1, wr.err};
  // A writer may take fewer bytes without reporting an error, and a cut header must not be
  // followed by the payload. Errors from here on leave a partial entry in the stream.
  if (wr.n < kHdr) return {-1, ErrFailedHeaderWrite};
  if (Error e = writeAll(w, Data.span())) return {-1, e};
  int64_t n = static_cast<int64_t>(kHdr + Data.size());
  if (!hr.hasEVs) return {n, {}};
  auto r = EVB.EncodeWriter(w);
  if (r.err) return {-1, r.err};
  return {n + r.n, {}};
}

// ---- decoding ----

Entry::HeaderResult Entry::DecodeHeader(std::span<const uint8_t> buf) {
  if (buf.size() < kHdr) return {0, false, ErrInvalidBufferSize};
  RawHeader h = ReadHeader(buf.data());
  TS = h.ts;
  Tag = h.tag;
  SRC = ReadSource(buf.data(), h.ipv4);
  return {h.dataLen, h.hasEVs, {}};
}

NErr Entry::Decode(std::span<const uint8_t> buf) {
  // The input may lie in this entry's own payload: keep that alive until
  // everything is read.
  const Bytes keep = Data;
  if (buf.size() < kHdr) return {-1, ErrInvalidBufferSize};
  RawHeader h = ReadHeader(buf.data());
  TS = h.ts;
  Tag = h.tag;
  SRC = ReadSource(buf.data(), h.ipv4);
  std::size_t end = kHdr + h.dataLen;
  // By now time, tag and source are already replaced, so a failed decode leaves the entry changed.
  // This also holds for the other decoders below.
  if (buf.size() < end) return {-1, ErrInvalidBufferSize};
  Data.SetCopy(buf.subspan(kHdr, h.dataLen));
  if (!h.hasEVs) {
    // Without the flag, values left from an earlier decode must be dropped, or they would appear
    // to belong to this entry.
    EVB.Reset();
    return {static_cast<int64_t>(end), {}};
  }
  auto r = EVB.Decode(buf.subspan(end));
  // Here the payload is already in place, so the count covers header and payload and comes with
  // the error, unlike the -1 of the earlier failures.
  if (r.err) return {static_cast<int64_t>(end), r.err};
  return {static_cast<int64_t>(end) + r.n, {}};
}

NErr Entry::DecodeAlt(const Bytes& input) {
  // The input may be, or lie in, this entry's own payload: keep that alive
  // until everything is read.
  const Bytes keep = Data;
  // If the input is this entry's own payload object, SetSub would overwrite it while the value
  // block still has to be read from it, so the copy is read instead.
  const Bytes& buf = &input == &Data ? keep : input;
  if (buf.size() < kHdr) return {0, ErrInvalidBufferSize};
  RawHeader h = ReadHeader(buf.data());
  TS = h.ts;
  Tag = h.tag;
  SRC = ReadSource(buf.data(), h.ipv4);
  std::size_t end = kHdr + h.dataLen;
  if (buf.size() < end) return {0, ErrInvalidBufferSize};
  // Payloads over 16 bytes refer to the input's storage; shorter ones are copied into the object.
  Data.SetSub(buf, kHdr, h.dataLen);
  if (!h.hasEVs) {
    EVB.Reset();
    return {static_cast<int64_t>(end), {}};
  }
  // Passing the Bytes with an offset, not a bare span, lets the values share the buffer's owner as
  // well.
  auto r = EVB.decodeAltAt(buf, end);
  if (r.err) return {0, r.err};
  return {static_cast<int64_t>(end) + r.n, {}};
}

Error Entry::DecodeEntry(std::span<const uint8_t> buf) { return Decode(buf).err; }

Error Entry::DecodeEntryAlt(const Bytes& input) {
  // The input may be, or lie in, this entry's own payload: keep that alive
  // until everything is read.
  const Bytes keep = Data;
  const Bytes& buf = &input == &Data ? keep : input;
  if (buf.size() < kHdr) return ErrInvalidBufferSize;
  RawHeader h = ReadHeader(buf.data());
  TS = h.ts;
  Tag = h.tag;
  SRC = ReadSource(buf.data(), h.ipv4);
  std::size_t end = kHdr + h.dataLen;
  if (buf.size() < end) return ErrInvalidBufferSize;
  Data.SetSub(buf, kHdr, h.dataLen);
  if (!h.hasEVs) {
    EVB.Reset();
    return {};
  }
  // Unlike DecodeAlt, this hands over a plain span, which carries no owner for the values to
  // share.
  return EVB.Decode(buf.span().subspan(end)).err;
}

Error Entry::DecodeReader(platform::io::Reader& r) {
  uint8_t hb[kHdr];
  if (Error e = readAll(r, hb)) return e;
  RawHeader h = ReadHeader(hb);
  TS = h.ts;
  Tag = h.tag;
  SRC = ReadSource(hb, h.ipv4);
  // Any length the header can hold (up to MaxDataSize) is accepted, as the
  // encoders write it, so every entry written can be read back.
  std::size_t n = h.dataLen;
  if (n <= kReadStep) {
    Error err;
    // The fill function returns nothing, so the read error is carried out through the captured
    // variable.
    Data = Bytes::Make(n, [&](uint8_t* p) { err = readAll(r, {p, n}); });
    if (err) return err;
  } else {
    std::vector<uint8_t> buf;
    while (buf.size() < n) {
      // Each step reads at most as much as has already arrived, but at least 64 KiB. A payload of
      // 200000 bytes comes in steps of 65536, 65536 and 68928, and a false length of nearly 1 GB
      // costs only one small step if the stream ends at once.
      std::size_t want = std::min(n - buf.size(), std::max(kReadStep, buf.size()));
      std::size_t old = buf.size();
      buf.resize(old + want);
      if (Error e = readAll(r, {buf.data() + old, want})) return e;
    }
    Data = Bytes(std::move(buf));
  }
  if (!h.hasEVs) {
    EVB.Reset();
    return {};
  }
  return EVB.DecodeReader(r).err;
}

Header DecodeHeader(std::span<const uint8_t> buf) {
  if (buf.size() < kHdr) return {};  // nothing is read past the span
  RawHeader h = ReadHeader(buf.data());
  Header out;
  out.TS = h.ts;
  // The length of the source, 4 or 16 bytes, tells the address family.
  out.SRC = buf.subspan(18, h.ipv4 ? IPV4_SRC_SIZE : SRC_SIZE);
  out.Tag = h.tag;
  out.hasEVs = h.hasEVs;
  out.dataLen = h.dataLen;
  return out;
}

std::pair<EntryTag, int64_t> DecodeHeaderTagSec(std::span<const uint8_t> buf) {
  // Tag and seconds end before the source field, so 18 bytes are enough. A shorter buffer gives
  // zeros, which look the same as a real tag 0 at second 0.
  if (buf.size() < 18) return {0, 0};
  return {le::Get16(buf.data() + 16), static_cast<int64_t>(le::Get64(buf.data() + 4))};
}

PartialHeader DecodePartialHeader(std::span<const uint8_t> buf) {
  if (buf.size() < 18) return {};
  // The header without its source field: offsets 0 to 17.
  uint8_t head[kHdr] = {};
  std::memcpy(head, buf.data(), 18);
  RawHeader h = ReadHeader(head);
  return PartialHeader{h.ts, h.tag, h.ipv4, h.hasEVs, h.dataLen};
}

std::pair<uint64_t, Error> EntrySize(std::span<const uint8_t> buf) {
  if (buf.size() < kHdr) return {0, ErrInvalidHeader};
  RawHeader h = ReadHeader(buf.data());
  uint64_t n = kHdr + h.dataLen;
  // The size of header and payload is returned even when the buffer is too short, so the caller
  // learns how many bytes that part needs.
  if (buf.size() < n) return {n, ErrInvalidBufferSize};
  if (!h.hasEVs) return {n, {}};
  auto bh = DecodeEVBlockHeader(buf.subspan(n));
  // A short buffer is kept apart from a damaged block: more bytes can cure the first, while other
  // errors are reported as corruption.
  if (bh.err == ErrInvalidBufferSize) return {n, ErrInvalidBufferSize};
  if (bh.err) return {n, ErrEnumeratedValueBlockCorrupt};
  // With 8 payload bytes and a value block of 18, this gives 34 + 8 + 18 = 60.
  return {n + bh.header.Size, {}};
}

// ---- JSON ----

Result<std::string> Entry::MarshalJSON() const { return jsonforms::Text(jsonforms::AppendEntry, *this); }

Error Entry::UnmarshalJSON(std::string_view b) {
  auto v = platform::json::Parse(b);
  if (!v) return v.error();
  // Works on a copy, so that JSON failing halfway leaves this entry unchanged.
  Entry tmp = *this;
  if (Error e = jsonforms::EntryFromJSON(*v, tmp)) return e;
  *this = std::move(tmp);
  return {};
}

}  // namespace tarnisol::entry
