/*
 * Checks the block of named values through its public calls: adding, sizes, the binary form, JSON,
 * copying and comparing. Expected sizes are written out as sums, 8 for the block header plus 8,
 * the name and the data for each value, so a drift in the running size shows up at once. The
 * decoders are run over the same bytes and must agree on results, and the two buffer decoders on
 * errors too. An endless reader shows that the stream decoder is bounded by the header's size and
 * not by its count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ingest/entry/entry.hpp"
#include "platform/io/io.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
using entry::Bytes;
using entry::EnumeratedValue;
using entry::EVBlock;

// Such a value takes 8 + name length + 4 bytes: 13 for a one-letter name, 14 for "bb".
EnumeratedValue V(std::string name, int32_t v) { return {std::move(name), entry::Int32EnumData(v)}; }

TEST(EVBlock, AddReplacesByName) {
  EVBlock b;
  EXPECT_EQ(b.Size(), 0u);
  b.Add(V("a", 1));
  EXPECT_EQ(b.Size(), 8u + 13u);
  b.Add(V("bb", 2));
  EXPECT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Size(), 8u + 13u + 14u);
  // Same name: replaced in place, the size moves by the difference.
  b.Add({"a", entry::StringEnumData("longer text")});
  EXPECT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Values()[0].Value.String(), "longer text");
  // The new "a" takes 20 bytes where the old took 13, so the total goes from 35 to 42.
  EXPECT_EQ(b.Size(), 8u + (8 + 1 + 11) + 14u);
  auto [got, found] = b.Get("bb");
  EXPECT_TRUE(found);
  EXPECT_EQ(got.Value.String(), "2");
  EXPECT_FALSE(b.Get("BB").second);  // case matters

  b.Reset();
  EXPECT_FALSE(b.Populated());
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_TRUE(b.Values().empty());
}

TEST(EVBlock, AddSet) {
  std::vector<EnumeratedValue> twins = {V("x", 1), V("x", 2)};
  EVBlock empty;
  empty.AddSet(twins);
  EXPECT_EQ(empty.Count(), 2);  // taken as it is
  EXPECT_EQ(empty.Get("x").first.Value.String(), "1");
  // Both twins are counted, 8 + 13 + 13 = 34, since no name lookup takes place on an empty block.
  EXPECT_EQ(empty.Size(), 8u + 2 * 13u);

  EVBlock held;
  held.Add(V("y", 0));
  held.AddSet(twins);
  EXPECT_EQ(held.Count(), 2);  // y, then one x: the last, at the first's place
  EXPECT_EQ(held.Get("x").first.Value.String(), "2");
  // The second x replaces the first at equal size, so the total does not move.
  EXPECT_EQ(held.Size(), 8u + 2 * 13u);

  EVBlock same;
  same.AddSet({});
  EXPECT_FALSE(same.Populated());

  // Append skips invalid values.
  EVBlock src;
  // The unnamed value gets in because AddSet does not check validity; only Append filters.
  src.AddSet(std::vector<EnumeratedValue>{V("ok", 1), {"", entry::BoolEnumData(true)}});
  EVBlock dst;
  dst.Append(src);
  EXPECT_EQ(dst.Count(), 1);
}

TEST(EVBlock, EncodeAndDecode) {
  EVBlock b;
  b.Add({"ok", entry::BoolEnumData(true)});
  // The first word is the whole block's length, 0x13 = 19: 8 header bytes and one value of 11. The
  // count of 1 and the zero reserved word follow.
  const std::vector<uint8_t> want = {0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x00,
                                     0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x6F, 0x6B, 0x01};
  auto enc = b.Encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, want);
  std::vector<uint8_t> buf(19);
  EXPECT_EQ(b.EncodeBuffer(buf).n, 19);
  EXPECT_EQ(buf, want);
  // One byte short of the 19 needed, which EncodeBuffer refuses before it writes anything.
  std::vector<uint8_t> small(18);
  EXPECT_EQ(b.EncodeBuffer(small).err, entry::ErrInvalidBufferSize);
  io::VectorWriter w;
  EXPECT_EQ(b.EncodeWriter(w).n, 19);
  EXPECT_EQ(w.bytes(), want);

  // Bytes after the block are not looked at.
  std::vector<uint8_t> more = want;
  more.push_back(0xEE);
  EVBlock c, d, e;
  EXPECT_EQ(c.Decode(more).n, 19);
  // Compare returns an error for a difference, so false here means the blocks are equal.
  EXPECT_FALSE(c.Compare(b));
  EXPECT_EQ(d.DecodeAlt(Bytes::Borrow(more)).n, 19);
  EXPECT_FALSE(d.Compare(b));
  io::SpanReader r(more);
  EXPECT_EQ(e.DecodeReader(r).n, 19);
  EXPECT_FALSE(e.Compare(b));

  // Empty: no bytes either way, except that the aliasing decoder needs some.
  EVBlock none;
  auto ne = none.Encode();
  ASSERT_TRUE(ne);
  EXPECT_TRUE(ne->empty());
  EXPECT_EQ(none.EncodeBuffer(buf).n, 0);
  EXPECT_EQ(*none.MarshalJSON(), "[]");
  EVBlock f;
  // Filled first, so that the decode of no bytes can be seen to empty the block.
  f.Add(V("q", 1));
  auto fr = f.Decode({});
  EXPECT_EQ(fr.n, 0);
  EXPECT_FALSE(fr.err);
  EXPECT_FALSE(f.Populated());
  EXPECT_EQ(f.DecodeAlt(Bytes()).err, entry::ErrInvalidBufferSize);
  EXPECT_EQ(f.DecodeAlt(Bytes()).err.Message(), "Invalid buffer size, too small");
}

TEST(EVBlock, DecodeFailures) {
  const std::vector<uint8_t> good = {0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x00,
                                     0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x6F, 0x6B, 0x01};
  // A copy of the good block with one byte changed, so each case built with it differs from a
  // valid block in a single place.
  auto with = [&](std::size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> bigger = good;  // header size 20 over one 11-byte value and a spare byte
  bigger[0] = 0x14;
  bigger.push_back(0);
  std::vector<uint8_t> oversize = {0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};  // 33554433
  // Where two checks could apply, the expected error tells which one fires first. Size 0x14 = 20
  // over 19 bytes fails before a value is read. With a count of 2 the first value ends at offset
  // 19, the end of the buffer, so the second finds no bytes and is truncated rather than corrupt.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    entry::Error err;
  } cases[] = {
      {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), entry::ErrInvalidBufferSize},
      {"reserved word 1", with(6, 1), entry::ErrEnumeratedValueBlockCorrupt},
      {"size past the bytes", with(0, 0x14), entry::ErrEnumeratedValueBlockCorrupt},
      {"size above the limit", oversize, entry::ErrEnumeratedValueBlockCorrupt},
      {"size larger than the values", bigger, entry::ErrCorruptedEnumeratedValue},
      {"bad value", with(15, 1), entry::ErrCorruptedEnumeratedValue},
      {"count past the values", with(4, 2), entry::ErrTruncatedEnumeratedValue},
  };
  for (const auto& c : cases) {
    EVBlock a, b;
    auto ra = a.Decode(c.in);
    EXPECT_EQ(ra.n, -1) << c.name;
    EXPECT_EQ(ra.err, c.err) << c.name << ": " << ra.err.Message();
    // The case "size larger than the values" reads one good value before it fails, so this also
    // shows that partial results are dropped.
    EXPECT_FALSE(a.Populated()) << c.name;
    EXPECT_EQ(a.Size(), 0u) << c.name;
    auto rb = b.DecodeAlt(Bytes::Borrow(c.in));
    EXPECT_EQ(rb.err, c.err) << c.name;
  }
  EXPECT_EQ(entry::ErrEnumeratedValueBlockCorrupt.Message(), "enumerated value block buffer is corrupted");

  // A stream that ends inside the header reports the stream's end.
  io::SpanReader r(std::span<const uint8_t>(good).first(5));
  EVBlock s;
  // The same shortage in a buffer gives ErrInvalidBufferSize; a stream passes on the reader's own
  // error.
  EXPECT_EQ(s.DecodeReader(r).err, tarnisol::platform::ErrEOF);

  // A header that counts no values gives an empty block.
  const std::vector<uint8_t> zero = {8, 0, 0, 0, 0, 0, 0, 0};
  EVBlock z;
  auto rz = z.Decode(zero);
  // The 8 header bytes count as consumed although the block's own size is 0.
  EXPECT_EQ(rz.n, 8);
  EXPECT_FALSE(rz.err);
  EXPECT_FALSE(z.Populated());
  EXPECT_EQ(z.Size(), 0u);
}

// A block header, then the same value over and over for as long as anyone
// reads; it counts what was read.
class EndlessValues final : public io::Reader {
 public:
  // Writes the numbers low byte first, as the decoder reads them. The value's three lengths are 16
  // bits wide, and the largest case just fits: 8 + 1024 + 64503 = 65535.
  EndlessValues(uint32_t size, uint16_t count, std::size_t nameLen, std::size_t dataLen) {
    head_ = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0, 0};
    const std::size_t total = 8 + nameLen + dataLen;
    value_ = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(nameLen),
              static_cast<uint8_t>(nameLen >> 8), static_cast<uint8_t>(dataLen), static_cast<uint8_t>(dataLen >> 8),
              entry::TypeSlice, 0};
    // Fills name and data alike with 'v', so the repeated values all carry the same name.
    value_.resize(total, 'v');
  }
  // Fills p completely on every call and never reports an end, so only the decoder's own limits
  // can stop the reading.
  io::IOResult Read(std::span<uint8_t> p) override {
    std::size_t n = 0;
    while (n < p.size()) {
      const auto& src = pos_ < head_.size() ? head_ : value_;
      // Past the header the position wraps at the value's length: with 9-byte values, position 20
      // is (20 - 8) % 9 = 3 within a value.
      const std::size_t at = pos_ < head_.size() ? pos_ : (pos_ - head_.size()) % value_.size();
      // Copies at most to the end of the current piece; the loop then goes on with the next
      // repetition.
      const std::size_t k = std::min(p.size() - n, src.size() - at);
      std::memcpy(p.data() + n, src.data() + at, k);
      n += k;
      pos_ += k;
    }
    return {n, {}};
  }
  uint64_t Consumed() const { return pos_; }

 private:
  std::vector<uint8_t> head_, value_;
  uint64_t pos_ = 0;
};

TEST(EVBlock, StreamDecoderStopsWhereTheHeaderSizeEnds) {
  // The header's count promises more values than its size holds; the
  // source never ends. The decoder reads no further than the size.
  struct Case {
    // The cases stop at different points. Size 8 leaves no room for a first value. At the largest
    // size, 512 values of 65535 bytes fit and leave 504 bytes, too few for the next. The 9-byte
    // values are all read, 8 + 65535 * 9 = 589823 bytes, and only the final comparison with the
    // size fails. In the size 37 case the first value takes 19 bytes and leaves 10 for another 19.
    const char* what;
    uint32_t size;
    uint16_t count;
    std::size_t nameLen, dataLen;
  } cases[] = {
      {"size 8, 65535 values of the largest size", 8, 65535, 1024, 64503},
      {"the largest size, 65535 values of the largest size", entry::MaxEvBlockSize, 65535, 1024, 64503},
      {"the largest size, 65535 values of 9 bytes", entry::MaxEvBlockSize, 65535, 1, 0},
      {"one value fits, the second not", 8 + 19 + 10, 2, 1, 10},
      {"a size smaller than the header", 4, 1, 1, 0},
  };
  for (const auto& c : cases) {
    EndlessValues src(c.size, c.count, c.nameLen, c.dataLen);
    EVBlock b;
    auto r = b.DecodeReader(src);
    EXPECT_EQ(r.n, -1) << c.what;
    EXPECT_EQ(r.err, entry::ErrCorruptedEnumeratedValue) << c.what << ": " << r.err.Message();
    // The 8 header bytes have to be read before the size is known, so they are the least that is
    // consumed, even for size 4.
    EXPECT_LE(src.Consumed(), std::max<uint64_t>(c.size, entry::EVBlockHeaderLen)) << c.what;
    EXPECT_FALSE(b.Populated()) << c.what;
    EXPECT_EQ(b.Size(), 0u) << c.what;
  }
  EXPECT_EQ(entry::ErrCorruptedEnumeratedValue.Message(), "enumerated value buffer is corrupt");
}

TEST(EVBlock, HeaderReader) {
  auto h = entry::DecodeEVBlockHeader(std::vector<uint8_t>{0x13, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.header.Size, 0x13u);
  EXPECT_EQ(h.header.Count, 2);
  EXPECT_EQ(entry::DecodeEVBlockHeader(std::vector<uint8_t>{1, 2}).err, entry::ErrInvalidBufferSize);
  auto bad = entry::DecodeEVBlockHeader(std::vector<uint8_t>{0x13, 0, 0, 0, 2, 0, 1, 0});
  EXPECT_EQ(bad.err, entry::ErrEnumeratedValueBlockCorrupt);
  // The fields are filled in even when the header is refused.
  EXPECT_EQ(bad.header.Reserved, 1);
}

TEST(EVBlock, LimitsAndInvalidValues) {
  EVBlock many;
  // One more than the limit of 65535. The equal names survive because AddSet takes a list whole
  // into an empty block; Add would have kept a single value.
  std::vector<EnumeratedValue> vals(65536, V("v", 1));
  many.AddSet(vals);
  EXPECT_EQ(many.Valid(), entry::ErrEnumeratedValueBlockInvalidCount);
  EXPECT_EQ(many.Valid().Message(), "enumerated value block has too many evs");
  EXPECT_EQ(many.Encode().error(), entry::ErrEnumeratedValueBlockInvalidCount);
  io::VectorWriter w0;
  auto r0 = many.EncodeWriter(w0);
  // Zero rather than -1, as the count is checked before the header is written.
  EXPECT_EQ(r0.n, 0);
  EXPECT_EQ(r0.err, entry::ErrEnumeratedValueBlockInvalidCount);

  EVBlock large;
  Bytes chunk(std::vector<uint8_t>(60000));
  // 600 values of 60000 data bytes come to at least 36000000, above the limit of 33554432, while
  // the count stays far below its own. The names must differ, or each Add would replace the value
  // before it.
  for (int i = 0; i < 600; i++) large.Add({"n" + std::to_string(i), entry::SliceEnumData(chunk)});
  EXPECT_EQ(large.Valid(), entry::ErrEnumeratedValueBlockInvalidSize);
  EXPECT_EQ(large.Encode().error(), entry::ErrEnumeratedValueBlockInvalidSize);

  // Values no decoder would take back are refused by every encoder.
  EnumeratedValue bad[] = {
      {"", entry::BoolEnumData(true)},
      {std::string(1025, 'n'), entry::BoolEnumData(true)},
      {"d", entry::SliceEnumData(Bytes(std::vector<uint8_t>(64504)))},
      {"b", entry::EnumeratedData(2, Bytes{1, 1})},
  };
  // The bad values are an empty name, a name one byte above 1024, data one byte above 64503, and a
  // value of type 2 with two data bytes.
  for (const auto& ev : bad) {
    EVBlock b;
    b.Add(V("fine", 1));
    b.Add(ev);
    EXPECT_EQ(b.Encode().error(), entry::ErrInvalid) << ev.Name.size();
    // As large as the block asks for, so the refusal can only come from the value and not from a
    // lack of room.
    std::vector<uint8_t> buf(b.Size());
    auto r = b.EncodeBuffer(buf);
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.err, entry::ErrInvalid);
    io::VectorWriter w;
    EXPECT_EQ(b.EncodeWriter(w).err, entry::ErrInvalid);
    EXPECT_EQ(b.EncodeWriter(w).n, -1);
  }
}

TEST(EVBlock, CompareAndDeepCopy) {
  EVBlock a, b;
  a.AddSet(std::vector<EnumeratedValue>{V("x", 1), V("y", 2)});
  b.AddSet(std::vector<EnumeratedValue>{V("x", 1), V("z", 2)});
  // Both blocks take 34 bytes and hold two values, so the comparison gets as far as the values;
  // the number in the message is the index, counted from 0.
  EXPECT_EQ(a.Compare(b).Message(), "EV compare on 1 failed: Names do not");
  EVBlock c;
  c.Add(V("x", 1));
  EXPECT_EQ(a.Compare(c).Message(), "mismatch size: 34 != 21");
  EVBlock d;
  d.AddSet(std::vector<EnumeratedValue>{V("x", 1), {"q", entry::Int32EnumData(5)}, V("y", 2)});
  // After Reset nothing of the earlier values may remain in the size, or the comparison with e,
  // built in one go, would fail.
  d.Reset();
  d.AddSet(std::vector<EnumeratedValue>{V("xy", 1)});
  d.Add(V("z", 2));  // size 35, two values
  EVBlock e;
  e.AddSet(std::vector<EnumeratedValue>{V("xy", 1), V("z", 2)});
  EXPECT_FALSE(d.Compare(e));

  EVBlock big;
  big.Add({"s", entry::StringEnumData(std::string(100, 'k'))});
  EVBlock copy = big.DeepCopy();
  EXPECT_FALSE(copy.Compare(big));
  // Different addresses show that the copy holds its own data and does not share that of the
  // source.
  EXPECT_NE(copy.Values()[0].ValueBuff().data(), big.Values()[0].ValueBuff().data());
  EXPECT_FALSE(EVBlock().DeepCopy().Populated());
}

TEST(EVBlock, Json) {
  EVBlock b;
  b.Add({"ok", entry::BoolEnumData(true)});
  b.Add({"n", entry::Uint16EnumData(5)});
  auto j = b.MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"([{"Name":"ok","Value":true},{"Name":"n","Value":5}])");

  EVBlock back;
  ASSERT_FALSE(back.UnmarshalJSON(*j));
  EXPECT_EQ(back.Count(), 2);
  // JSON does not carry the integer type, so the Uint16 value 5 comes back as a float64.
  EXPECT_EQ(back.Values()[1].TypeID(), entry::TypeFloat64);
  auto enc = back.Encode();
  ASSERT_TRUE(enc);
  // The size summed by UnmarshalJSON goes into the header, so it has to match the bytes really
  // written for the new types.
  EXPECT_EQ(entry::DecodeEVBlockHeader(*enc).header.Size, enc->size());

  // Keys match ignoring case; unknown keys are skipped.
  EVBlock k;
  ASSERT_FALSE(k.UnmarshalJSON(R"([{"name":"a","VALUE":"x","other":1}])"));
  EXPECT_EQ(k.Values()[0].String(), "a:x");
  // k still holds "a" at this point, so empty input is seen to clear it.
  ASSERT_FALSE(k.UnmarshalJSON(""));
  EXPECT_FALSE(k.Populated());
  ASSERT_FALSE(k.UnmarshalJSON("null"));
  EXPECT_FALSE(k.Populated());

  // A failure leaves the block as it was.
  EVBlock keep;
  keep.Add(V("keep", 1));
  // In order: not an array, an element that is no object, a null value, a name that is no string,
  // broken syntax, and an array as value.
  const char* bad[] = {"{}", "[1]", R"([{"Name":"a","Value":null}])", R"([{"Name":5,"Value":1}])", "[", "[{\"Value\":[1]}]"};
  for (const char* s : bad) {
    // An error converts to true, so this expects each input to be refused.
    EXPECT_TRUE(keep.UnmarshalJSON(s)) << s;
    EXPECT_EQ(keep.Count(), 1) << s;
    EXPECT_EQ(keep.Values()[0].Name, "keep") << s;
  }
}

}  // namespace
