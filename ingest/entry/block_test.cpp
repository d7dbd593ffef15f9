/*
 * Pins down how entry blocks and the stream form of entry lists behave: keys, sizes, peeling,
 * encoding, decoding and copying. The tests build entries with Make at an exact encoded size, so
 * the expected numbers can be added up by hand: 16 bytes of block header, then the entries, which
 * take 34 bytes each before payload and values. Encoded buffers are then decoded again, or damaged
 * at a known offset to reach one particular error. Several tests go on using the same block, so
 * their checks depend on the steps before them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ingest/entry/entry.hpp"
#include "platform/io/io.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
using entry::Bytes;
using entry::Entry;
using entry::EntryBlock;
using entry::EntrySlice;

// An entry of exactly `size` encoded bytes (at least 34).
std::shared_ptr<Entry> Make(int64_t sec, std::size_t size, bool values = false) {
  auto e = std::make_shared<Entry>();
  e->TS = {sec, 1};
  e->Tag = 2;
  // A four-byte address still occupies the full 16-byte source field, so the header stays at 34
  // bytes.
  e->SRC = tarnisol::platform::net::ParseIP("127.0.0.1").To4();
  // The one-value block takes 18 encoded bytes, so with values the size must be at least 52.
  // Make(1, 60, true) leaves 60 - 34 - 18 = 8 payload bytes; a smaller size than the minimum would
  // wrap the unsigned subtraction below.
  std::size_t evs = values ? 8 + 8 + 1 + 1 : 0;
  e->Data = Bytes(std::vector<uint8_t>(size - 34 - evs, 'd'));
  if (values) e->EVB.Add({"v", entry::BoolEnumData(true)});
  return e;
}

TEST(EntryBlock, BuildAndKeys) {
  EntryBlock b = entry::NewEntryBlock({Make(1000, 37), Make(1001, 50)}, 0);
  EXPECT_EQ(b.Key(), 1000);
  EXPECT_EQ(b.Size(), 87u);
  // The entries take 37 + 50 = 87 bytes and the block header adds 16, giving 103.
  EXPECT_EQ(b.EncodedSize(), 103u);
  EXPECT_EQ(b.Count(), 2u);
  EXPECT_EQ(b.Entry(1)->TS.Sec, 1001);
  EXPECT_EQ(b.Entry(2), nullptr);
  EXPECT_EQ(b.Entry(-1), nullptr);
  EXPECT_EQ(b.EntryKey(1), (std::pair<int64_t, entry::Error>{1001, {}}));
  EXPECT_EQ(b.EntryKey(2).first, -1);
  EXPECT_EQ(b.EntryKey(2).second.Message(), "invalid index");
  EXPECT_EQ(entry::NewEntryBlock({Make(1, 40)}, 999).Size(), 999u);  // taken as given

  // An absent entry keeps its index and its place in the count but adds no bytes. As the first
  // entry it also leaves the key at 0, although the second has seconds 5.
  EntryBlock withNull = entry::NewEntryBlock({nullptr, Make(5, 40)}, 0);
  EXPECT_EQ(withNull.Key(), 0);
  EXPECT_EQ(withNull.Size(), 40u);
  EXPECT_EQ(withNull.EntryKey(0).first, 0);
  EXPECT_EQ(withNull.EntryKey(0).second.Message(), "Invalid entry");

  // A first entry with seconds 0 keeps the key at 0 until something sets it.
  EntryBlock z;
  z.Add(Make(0, 40));
  z.Add(Make(0, 40));
  EXPECT_EQ(z.Key(), 0);
  // Key 0 means "not set", so the block cannot be encoded until an entry with other seconds
  // arrives.
  EXPECT_EQ(z.Encode().error(), entry::ErrInvalidEntryBlock);
  EXPECT_EQ(z.SetKey(0), entry::ErrBadKey);
  EXPECT_EQ(z.SetKey(0).Message(), "EntryBlock key is invalid");
  z.Add(Make(77, 40));
  EXPECT_EQ(z.Key(), 77);
  EXPECT_TRUE(z.Encode());
  EXPECT_EQ(z.SetKey(5), entry::ErrKeyAlreadySet);
  EXPECT_EQ(z.SetKey(5).Message(), "Entry key for block already set");

  // Merging needs equal keys. The sizes add up to 40 + 41 = 81, and a block with key 8 is refused
  // by one with key 7.
  EntryBlock m1 = entry::NewEntryBlock({Make(7, 40)}, 0), m2 = entry::NewEntryBlock({Make(7, 41)}, 0);
  ASSERT_FALSE(m1.Merge(m2));
  EXPECT_EQ(m1.Count(), 2u);
  EXPECT_EQ(m1.Size(), 81u);
  EXPECT_EQ(m1.Entry(1), m2.Entry(0));  // shared
  EXPECT_EQ(m1.Merge(entry::NewEntryBlock({Make(8, 40)}, 0)), entry::ErrBadKey);

  // The block points at the elements of this vector instead of copying them, so the vector must
  // outlive the block and must not reallocate. Two bare entries give 2 * 34 = 68 bytes.
  std::vector<Entry> values(2);
  values[0].TS.Sec = 12;
  EntryBlock np = entry::NewEntryBlockNP(values, 0);
  EXPECT_EQ(np.Key(), 12);
  EXPECT_EQ(np.Size(), 68u);
  EXPECT_EQ(np.Entry(1).get(), &values[1]);
}

TEST(EntryBlock, Peel) {
  std::vector<std::shared_ptr<Entry>> five;
  for (int i = 0; i < 5; i++) five.push_back(Make(100 + i, 60));
  EntryBlock b = entry::NewEntryBlock(five, 0);
  // The limit is tested before an entry is taken: at 60 bytes the peeled block is still under 100,
  // so a second entry goes in and makes 120. The remaining block keeps key 100 although its first
  // entry now has seconds 102.
  EntryBlock p = b.Peel(10, 100);
  EXPECT_EQ(p.Count(), 2u);  // the entry that passes maxSize is still taken
  EXPECT_EQ(p.Size(), 120u);
  EXPECT_EQ(p.Key(), 100);
  EXPECT_EQ(b.Count(), 3u);
  EXPECT_EQ(b.Size(), 180u);
  EXPECT_EQ(b.Key(), 100);
  EXPECT_EQ(b.Entry(0)->TS.Sec, 102);

  EXPECT_EQ(b.Peel(0, 100).Count(), 0u);
  EXPECT_EQ(b.Peel(-3, 100).Count(), 0u);
  // With a size limit of 0 nothing is taken, and the source block stays as it was.
  EntryBlock none = b.Peel(10, 0);
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(none.Key(), 0);
  EXPECT_EQ(b.Count(), 3u);
  EXPECT_EQ(b.Peel(1, 1000).Count(), 1u);
  EXPECT_EQ(b.Peel(10, 1000).Size(), 120u);
  EXPECT_EQ(b.Size(), 0u);
}

TEST(EntryBlock, EncodeDecode) {
  EntryBlock b = entry::NewEntryBlock({Make(1000, 37), Make(1001, 80, true), Make(1002, 34)}, 0);
  auto enc = b.Encode();
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), b.EncodedSize());

  // Five spare bytes show that a destination larger than needed is accepted; one byte less than
  // the encoded size is not.
  std::vector<uint8_t> into(b.EncodedSize() + 5, 0xAA);
  auto r = b.EncodeInto(into);
  EXPECT_EQ(r.n, static_cast<int64_t>(b.Size()));  // the header is not counted
  EXPECT_TRUE(std::equal(enc->begin(), enc->end(), into.begin()));
  std::vector<uint8_t> small(b.EncodedSize() - 1);
  EXPECT_EQ(b.EncodeInto(small).err, entry::ErrInvalidDestBuff);
  EXPECT_EQ(b.EncodeInto(small).err.Message(), "EntryBlock buffer is too small");
  std::vector<uint8_t> entries(b.Size());
  EXPECT_EQ(b.EncodeEntries(entries).n, static_cast<int64_t>(b.Size()));
  // EncodeEntries writes the same bytes as Encode without the 16-byte block header.
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), enc->begin() + 16));
  EXPECT_EQ(b.EncodeEntries(std::span(entries).first(10)).err, entry::ErrInvalidDestBuff);

  Bytes owned{std::vector<uint8_t>(*enc)};
  EntryBlock d;
  ASSERT_FALSE(d.Decode(owned));
  EXPECT_EQ(d.Key(), 1000);
  EXPECT_EQ(d.Size(), b.Size());
  ASSERT_EQ(d.Count(), 3u);
  for (std::size_t i = 0; i < 3; i++) EXPECT_FALSE(d.Entry(i)->Compare(b.Entry(i).get())) << i;
  // Entry 1 is used because its payload has 80 - 34 - 18 = 28 bytes. Runs of up to 16 bytes, such
  // as the 3 bytes of entry 0, are copied into the Bytes object and would not point into the
  // buffer.
  EXPECT_EQ(d.Entry(1)->Data.data(), owned.data() + 16 + 37 + 34);  // refers into the buffer
  // The decoded block keeps its buffer alive.
  const uint8_t* at = d.Entry(1)->Data.data();
  owned = Bytes();
  EXPECT_EQ(d.Entry(1)->Data.data(), at);
  EXPECT_EQ(d.Entry(1)->Data[0], 'd');

  // Decoding into a block that holds entries appends them.
  EntryBlock twice = d;
  ASSERT_FALSE(twice.Decode(Bytes::Borrow(*enc)));
  EXPECT_EQ(twice.Count(), 6u);
  EXPECT_EQ(twice.Size(), 2 * b.Size());

  // The given size plus the 16-byte header comes to 0x80000001, so the limit is reached without
  // allocating that much.
  EntryBlock big = entry::NewEntryBlock({Make(1, 40)}, 0x80000000ULL - 15);
  EXPECT_EQ(big.Encode().error(), entry::ErrBlockTooLarge);
}

TEST(EntryBlock, EncodeAppend) {
  EntryBlock a = entry::NewEntryBlock({Make(500, 40), Make(501, 45)}, 0);
  EntryBlock c = entry::NewEntryBlock({Make(900, 60, true)}, 0);
  // Appending to an empty buffer must give exactly what Encode gives.
  auto first = a.EncodeAppend({});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *a.Encode());
  auto both = c.EncodeAppend(*first);
  ASSERT_TRUE(both);
  EntryBlock d;
  ASSERT_FALSE(d.Decode(Bytes::Borrow(*both)));
  EXPECT_EQ(d.Count(), 3u);
  EXPECT_EQ(d.Key(), 500);  // the first block's key stays
  EXPECT_EQ(d.Size(), 145u);
}

TEST(EntryBlock, DecodeFailures) {
  EntryBlock two = entry::NewEntryBlock({Make(1, 40), Make(2, 40)}, 0);
  const std::vector<uint8_t> good = *two.Encode();
  // The count sits at offset 4 of the block header, after the four-byte size.
  auto withCount = [&](uint32_t n) {
    auto b = good;
    std::memcpy(b.data() + 4, &n, 4);
    return b;
  };
  auto longer = good;
  longer.push_back(0);
  auto bigSize = good;
  uint32_t s = 0x80000001u;
  std::memcpy(bigSize.data(), &s, 4);
  auto dataPast = good;
  uint32_t len = 1000;
  // Offset 16 is the first entry's length word. It now claims 1000 payload bytes in a block of 96
  // bytes.
  std::memcpy(dataPast.data() + 16, &len, 4);
  auto badValues = *entry::NewEntryBlock({Make(1, 60, true)}, 0).Encode();
  // Skips the block header, the entry header and the 8 payload bytes to reach the first byte of
  // the value block.
  badValues[16 + 34 + 8] = 0xFF;  // the value block's size
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    entry::Error err;
  } cases[] = {
      {"15 bytes", std::vector<uint8_t>(15), entry::ErrInvalidSrcBuff},
      {"one byte longer", longer, entry::ErrInvalidSrcBuff},
      {"size above the limit", bigSize, entry::ErrBlockTooLarge},
      {"count three over two", withCount(3), entry::ErrInvalidBufferSize},
      {"count one over two", withCount(1), entry::ErrPartialDecode},
      {"data past the end", dataPast, entry::ErrInvalidSrcBuff},
      {"bad value block", badValues, entry::ErrInvalidSrcBuff},
  };
  for (const auto& c : cases) {
    EntryBlock b;
    EXPECT_EQ(b.Decode(Bytes::Borrow(c.in)), c.err) << c.name;
    EXPECT_EQ(b.Count(), 0u) << c.name;  // nothing half-decoded stays
  }
  EXPECT_EQ(entry::ErrPartialDecode.Message(), "Buffer is short/invalid for EntryBlock decode");
  EXPECT_EQ(entry::ErrInvalidSrcBuff.Message(), "Buffer is invalid for an EntryBlock");
}

TEST(EntryBlock, DeepCopy) {
  auto e1 = Make(10, 100, true), e2 = Make(11, 40), e3 = Make(12, 2000);
  e2->Data = Bytes();
  EntryBlock b = entry::NewEntryBlock({e1, nullptr, e2, e3}, 0);
  // The size argument must not change the result, whether it is absent, exact or far too small.
  for (uint64_t size : {uint64_t{0}, b.Size(), uint64_t{10}}) {
    EntryBlock c = entry::NewDeepCopyEntryBlock(b.Entries(), size);
    ASSERT_EQ(c.Count(), 3u);  // the absent entry is skipped
    EXPECT_EQ(c.Key(), 10);
    EXPECT_EQ(c.Size(), e1->Size() + e2->Size() + e3->Size());
    EXPECT_FALSE(c.Entry(0)->Compare(e1.get()));
    // A nil payload stays nil in the copy and does not become an empty run.
    EXPECT_TRUE(c.Entry(1)->Data.IsNil());
    EXPECT_FALSE(c.Entry(2)->Compare(e3.get()));
    EXPECT_NE(c.Entry(2)->Data.data(), e3->Data.data());
  }
  // Copies outlive the block and the originals.
  std::shared_ptr<Entry> kept;
  {
    EntryBlock c = b.DeepCopy();
    kept = c.Entry(2);
  }
  e3.reset();
  // The block still shared the third entry after e3 was reset; clearing it drops the last
  // reference to the original.
  b = EntryBlock();
  EXPECT_EQ(kept->Data.size(), 2000u - 34);
  EXPECT_EQ(kept->Data[1999 - 34], 'd');
  EXPECT_EQ(entry::NewDeepCopyEntryBlock({}, 100).Count(), 0u);
}

TEST(EntrySlice, StreamForm) {
  EntrySlice none;
  io::VectorWriter w;
  ASSERT_FALSE(none.EncodeWriter(w));
  // The stream header is a four-byte count and a four-byte total that includes these 8 bytes, so
  // an empty list writes 0 and 8.
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(none.Size(), 8u);

  EntrySlice list;
  list.push_back(*Make(1, 40));
  list.push_back(*Make(2, 90, true));
  io::VectorWriter w2;
  ASSERT_FALSE(list.EncodeWriter(w2));
  EXPECT_EQ(w2.bytes().size(), 8u + 130);
  EXPECT_EQ(list.Size(), 138u);
  io::SpanReader r(w2.bytes());
  EntrySlice back;
  // This entry must be gone after decoding: a list is replaced, whereas EntryBlock::Decode
  // appends.
  back.push_back(*Make(9, 40));
  ASSERT_FALSE(back.DecodeReader(r));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[1].Compare(&list[1]));

  // A count above the limit is refused before any entry is read.
  std::vector<uint8_t> huge = {0x00, 0x00, 0x00, 0x40, 8, 0, 0, 0};
  io::SpanReader rh(huge);
  EXPECT_EQ(back.DecodeReader(rh), entry::ErrSliceLenTooLarge);
  EXPECT_EQ(entry::ErrSliceLenTooLarge.Message(), "Slice length is too large for encoding");
  // A count the stream does not hold fails at its end, partly filled.
  std::vector<uint8_t> cut = w2.bytes();
  // Claims three entries where the stream holds two.
  cut[0] = 3;
  io::SpanReader rc(cut);
  EXPECT_EQ(back.DecodeReader(rc), tarnisol::platform::ErrEOF);
  EXPECT_EQ(back.size(), 2u);
}

}  // namespace
