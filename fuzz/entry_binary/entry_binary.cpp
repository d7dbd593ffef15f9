// Fuzz target: the binary decoders of the entry model (entries from buffers
// and streams, EntrySize, value blocks, single values, entry blocks and
// entry lists). The first byte picks the decoder and the size of the chunks
// a stream hands out; the rest is the input. Properties: no crash or
// out-of-bounds access; a decoder never consumes more than it was given; what
// decodes encodes again and decodes to an equal value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ingest/entry/entry.hpp"
#include "platform/io/io.hpp"

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
using entry::Bytes;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A stream that hands out at most `chunk` bytes per read.
class Chunked final : public io::Reader {
 public:
  Chunked(std::span<const uint8_t> d, std::size_t chunk) : d_(d), chunk_(chunk) {}
  io::IOResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, {}};
    if (off_ == d_.size()) return {0, tarnisol::platform::ErrEOF};
    std::size_t n = std::min({p.size(), chunk_, d_.size() - off_});
    std::copy_n(d_.data() + off_, n, p.data());
    off_ += n;
    return {n, {}};
  }
  std::size_t consumed() const { return off_; }

 private:
  std::span<const uint8_t> d_;
  std::size_t chunk_, off_ = 0;
};

void SameEntry(const entry::Entry& a, const entry::Entry& b) { Check(!a.Compare(&b)); }

void Entries(std::span<const uint8_t> in) {
  entry::Entry a, b, c, d;
  auto ra = a.Decode(in);
  auto rb = b.DecodeAlt(Bytes::Borrow(in));
  // Same failures as Decode: only the results' shape differs.
  Check(static_cast<bool>(c.DecodeEntry(in)) == static_cast<bool>(ra.err));
  (void)d.DecodeEntryAlt(Bytes::Borrow(in));
  Check(ra.n <= static_cast<int64_t>(in.size()) && rb.n <= static_cast<int64_t>(in.size()));
  if (!ra.err) {
    auto m = a.MarshallBytes();
    Check(m.has_value());
    entry::Entry again;
    Check(again.Decode(*m).n == static_cast<int64_t>(m->size()));
    SameEntry(again, a);
  }
  if (!rb.err) {
    Check(!ra.err);
    SameEntry(a, b);
  }
  // The readers without a failure result read nothing past the input.
  auto h = entry::DecodeHeader(in);
  auto p = entry::DecodePartialHeader(in);
  auto ts = entry::DecodeHeaderTagSec(in);
  Check(h.dataLen == p.dataLen || in.size() < 34);
  Check(ts.second == p.TS.Sec);
  entry::Timestamp t;
  t.Decode(in);
  auto [n, err] = entry::EntrySize(in);
  if (!err && !ra.err && a.EVB.Populated()) Check(n == static_cast<uint64_t>(ra.n));
}

void Stream(std::span<const uint8_t> in, std::size_t chunk) {
  Chunked r(in, chunk);
  entry::Entry e;
  if (e.DecodeReader(r)) return;
  Check(r.consumed() <= in.size());
  io::VectorWriter w;
  Check(!e.EncodeWriter(w).err);
  io::SpanReader back(w.bytes());
  entry::Entry again;
  Check(!again.DecodeReader(back));
  SameEntry(again, e);
}

void Block(std::span<const uint8_t> in, std::size_t chunk) {
  entry::EVBlock a, b, s;
  auto ra = a.Decode(in);
  auto rb = b.DecodeAlt(Bytes::Borrow(in));
  Chunked r(in, chunk);
  auto rs = s.DecodeReader(r);
  Check(ra.n <= static_cast<int64_t>(in.size()));
  if (!ra.err) {
    Check(a.Size() == static_cast<uint64_t>(a.Populated() ? ra.n : 0));
    auto enc = a.Encode();
    Check(enc.has_value());
    entry::EVBlock again;
    Check(!again.Decode(*enc).err);
    Check(!again.Compare(a));
  }
  if (!rb.err) Check(!b.Compare(a));
  if (!rs.err) Check(!ra.err && !s.Compare(a));
}

void Value(std::span<const uint8_t> in, std::size_t chunk) {
  entry::EnumeratedValue a, b, s;
  auto ra = a.Decode(in);
  auto rb = b.DecodeAlt(Bytes::Borrow(in));
  Chunked r(in, chunk);
  auto rs = s.DecodeReader(r);
  Check(ra.n <= static_cast<int64_t>(in.size()));
  if (!ra.err) {
    Check(a.Valid());
    auto enc = a.Encode();
    Check(enc.size() == static_cast<std::size_t>(ra.n));
    entry::EnumeratedValue again;
    Check(!again.Decode(enc).err && !again.Compare(a));
  }
  if (!rb.err) Check(!b.Compare(a));
  if (!rs.err) Check(!ra.err && !s.Compare(a));
}

void EntryBlock(std::span<const uint8_t> in) {
  entry::EntryBlock b;
  if (b.Decode(Bytes::Borrow(in))) return;
  auto enc = b.Encode();
  if (!enc) return;  // a key of 0 or below decodes but does not encode
  entry::EntryBlock again;
  Check(!again.Decode(Bytes::Borrow(*enc)));
  Check(again.Count() == b.Count() && again.Size() == b.Size());
  for (std::size_t i = 0; i < b.Count(); i++) SameEntry(*again.Entry(static_cast<int64_t>(i)), *b.Entry(static_cast<int64_t>(i)));
  entry::EntryBlock copy = b.DeepCopy();
  Check(copy.Size() == b.Size());
}

void Slice(std::span<const uint8_t> in, std::size_t chunk) {
  Chunked r(in, chunk);
  entry::EntrySlice s;
  if (s.DecodeReader(r)) return;
  io::VectorWriter w;
  Check(!s.EncodeWriter(w));
  io::SpanReader back(w.bytes());
  entry::EntrySlice again;
  Check(!again.DecodeReader(back));
  Check(again.size() == s.size());
  for (std::size_t i = 0; i < s.size(); i++) SameEntry(again[i], s[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  std::size_t chunk = 1 + (sel >> 3);
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (sel & 7) {
    case 0: Entries(in); break;
    case 1: Stream(in, chunk); break;
    case 2: Block(in, chunk); break;
    case 3: Value(in, chunk); break;
    case 4: EntryBlock(in); break;
    case 5: Slice(in, chunk); break;
    default: Entries(in); Stream(in, 4096); break;
  }
  return 0;
}
