/*
 * Exercises Entry by building small entries, encoding them through the buffer, stream, object and
 * JSON forms, decoding the result and comparing it with the original. Sample supplies nearly all
 * the input, so the sizes expected in the tests follow from its fixed fields and from the data
 * length passed in. Compare returns an error that is empty on a match, which is why equality is
 * written as EXPECT_FALSE. Other cases feed short buffers, failing writers and invalid values, and
 * check which error comes back and what the target still holds afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ingest/entry/entry.hpp"
#include "platform/gob/gob.hpp"
#include "platform/io/io.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
namespace gob = tarnisol::platform::gob;
using entry::Bytes;
using entry::Entry;
using entry::EnumeratedValue;
using entry::NErr;
using tarnisol::platform::net::ParseIP;

// The bytes step by 7 modulo 256, so shifted or truncated data shows up in a comparison. With
// values, the block takes 42 bytes: an 8-byte block header, then 8 + 4 + 5 for "host" and 8 + 1 +
// 8 for "n". The source is cut to its 4-byte form so that the encoders set the IPv4 flag.
Entry Sample(std::size_t dataLen, bool values) {
  Entry e;
  e.TS = {63700000000, 250};
  e.SRC = ParseIP("192.168.1.20").To4();
  e.Tag = 9;
  std::vector<uint8_t> d(dataLen);
  for (std::size_t i = 0; i < dataLen; i++) d[i] = static_cast<uint8_t>(i * 7);
  e.Data = Bytes(std::move(d));
  if (values) {
    e.EVB.Add({"host", entry::StringEnumData("web-1")});
    e.EVB.Add({"n", entry::Int64EnumData(-5)});
  }
  return e;
}

TEST(Entry, RecordOperations) {
  Entry e = Sample(10, false);
  EXPECT_EQ(e.Key(), 63700000000);
  // 34 header bytes plus 10 of data; an entry without values adds nothing, not even a block
  // header.
  EXPECT_EQ(e.Size(), 44u);
  EXPECT_EQ(e.EVCount(), 0);
  EXPECT_TRUE(e.EnumeratedValues().empty());

  EXPECT_EQ(e.AddEnumeratedValue({"", entry::BoolEnumData(true)}), entry::ErrInvalid);
  ASSERT_FALSE(e.AddEnumeratedValue({"a", entry::BoolEnumData(true)}));
  ASSERT_FALSE(e.AddEnumeratedValueEx("a", int32_t{3}));  // replaces
  EXPECT_EQ(e.EVCount(), 1);
  // 8 is the block header and 13 the one value: 8 bytes of overhead, a 1-byte name and a 4-byte
  // int32. The replaced bool no longer counts.
  EXPECT_EQ(e.Size(), 44u + 8 + 13);
  EXPECT_EQ(e.EVSize(), 21u);
  EXPECT_EQ(e.AddEnumeratedValueEx(std::string(1025, 'x'), true), entry::ErrInvalidName);
  EXPECT_EQ(e.AddEnumeratedValueEx("y", std::monostate{}), entry::ErrUnknownType);

  // One invalid value refuses the whole list.
  std::vector<EnumeratedValue> list = {{"b", entry::BoolEnumData(true)}, {"c", entry::EnumeratedData(0, Bytes{1})}};
  EXPECT_EQ(e.AddEnumeratedValues(list), entry::ErrInvalid);
  // The valid "b" stands before the invalid "c", so a count of 1 shows that the list is checked
  // before any of it is added.
  EXPECT_EQ(e.EVCount(), 1);
  list.pop_back();
  ASSERT_FALSE(e.AddEnumeratedValues(list));
  EXPECT_EQ(e.EVCount(), 2);

  auto [v, ok] = e.GetEnumeratedValue("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::get<int32_t>(v), 3);
  EXPECT_FALSE(e.GetEnumeratedValue("zz").second);
  Entry odd;
  // Adding straight to EVB avoids the check in AddEnumeratedValue, which lets the test store a
  // value of a type with no native form.
  odd.EVB.Add({"u", entry::EnumeratedData(40, Bytes{1})});
  EXPECT_FALSE(odd.GetEnumeratedValue("u").second);  // no native form

  Entry other;
  other.CopyEnumeratedBlock(&e);
  other.CopyEnumeratedBlock(nullptr);
  EXPECT_EQ(other.EVCount(), 2);
  other.CopyEnumeratedBlock(&odd);  // the invalid value is skipped
  EXPECT_EQ(other.EVCount(), 2);

  e.ClearEnumeratedValues();
  EXPECT_EQ(e.Size(), 44u);
}

TEST(Entry, EncodeDecodeRoundTrips) {
  for (bool values : {false, true}) {
    for (std::size_t n : {0u, 1u, 17u, 300u}) {
      Entry e = Sample(n, values);
      auto m = e.MarshallBytes();
      ASSERT_TRUE(m);
      ASSERT_EQ(m->size(), e.Size());
      io::VectorWriter w;
      auto wr = e.EncodeWriter(w);
      EXPECT_EQ(wr.n, static_cast<int64_t>(e.Size()));
      EXPECT_EQ(w.bytes(), *m);

      Entry a, b, c, d, s;
      // Each decoder gets its own fresh Entry, so none can pass on fields left behind by another.
      EXPECT_EQ(a.Decode(*m).n, static_cast<int64_t>(e.Size()));
      Bytes owned{std::vector<uint8_t>(*m)};
      EXPECT_EQ(b.DecodeAlt(owned).n, static_cast<int64_t>(e.Size()));
      EXPECT_FALSE(c.DecodeEntry(*m));
      EXPECT_FALSE(d.DecodeEntryAlt(owned));
      io::SpanReader r(*m);
      EXPECT_FALSE(s.DecodeReader(r));
      for (Entry* x : {&a, &b, &c, &d, &s}) {
        EXPECT_FALSE(x->Compare(&e)) << n << values;
        // Compare treats the 4-byte and 16-byte forms of an IPv4 address as equal, so the length
        // needs its own check.
        EXPECT_EQ(x->SRC.size(), 4u);
      }
      // Payloads up to kInline are left out because pointer identity is expected only of longer
      // ones. Those must start right after the 34-byte header inside the caller's buffer, which
      // proves that no copy was made.
      if (n > Bytes::kInline) {
        EXPECT_EQ(b.Data.data(), owned.data() + 34);
      }
    }
  }
}

// The targets already hold values while the input has header bit 30 clear. A decoder that merely
// skipped the absent block would leave the old values attached to the new entry.
TEST(Entry, DecodingReplacesValues) {
  Entry plain = Sample(3, false);
  auto m = *plain.MarshallBytes();
  Entry held = Sample(3, true);
  ASSERT_FALSE(held.DecodeEntry(m));
  EXPECT_FALSE(held.EVB.Populated());
  Entry held2 = Sample(3, true);
  io::SpanReader r(m);
  ASSERT_FALSE(held2.DecodeReader(r));
  EXPECT_FALSE(held2.EVB.Populated());
}

TEST(Entry, AliasedEntryReencodesInPlace) {
  Entry e = Sample(40, true);
  auto m = *e.MarshallBytes();
  std::vector<uint8_t> buf = m;
  Entry a;
  // Borrow takes no ownership, so buf has to outlive the entry. The data now lies exactly where
  // Encode will write it, making source and destination the same memory.
  ASSERT_EQ(a.DecodeAlt(Bytes::Borrow(buf)).n, static_cast<int64_t>(buf.size()));
  ASSERT_EQ(a.Data.data(), buf.data() + 34);
  EXPECT_EQ(a.Encode(buf).n, static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf, m);
}

TEST(Entry, DecodingFromItsOwnPayload) {
  // An entry whose payload is another encoded entry decodes that one in
  // place of itself; the old payload stays alive until the read is done.
  Entry inner = Sample(200, true);
  for (int mode = 0; mode < 3; mode++) {
    Entry outer = Sample(1, false);
    outer.Data = Bytes(*inner.MarshallBytes());
    NErr r;
    // The span points into storage held by outer.Data, the very field that Decode replaces.
    // Releasing the old payload before the values are read would leave the span dangling.
    if (mode == 0) r = outer.Decode(outer.Data.span());
    // Here the argument is a reference to the member being assigned, so the decoder must hold on
    // to the buffer before it overwrites Data.
    if (mode == 1) r = outer.DecodeAlt(outer.Data);
    if (mode == 2) r.err = outer.DecodeEntryAlt(outer.Data);
    ASSERT_FALSE(r.err) << mode;
    EXPECT_FALSE(outer.Compare(&inner)) << mode;
  }
  // The same hazard one level down: the block decodes from bytes owned by one of its own values,
  // which decoding discards.
  entry::EVBlock b;
  entry::EVBlock src;
  src.Add({"x", entry::StringEnumData(std::string(40, 'x'))});
  b.Add({"raw", entry::SliceEnumData(Bytes(*src.Encode()))});
  ASSERT_FALSE(b.Decode(b.Values()[0].ValueBuff().span()).err);
  EXPECT_FALSE(b.Compare(src));
}

TEST(Entry, SourceFieldNeverCarriesStaleBytes) {
  // One reused frame buffer, as an entry writer keeps: an entry without a
  // source, or with a shorter one, must not inherit the previous address.
  std::vector<uint8_t> frame(64, 0);
  // An IPv6 source fills all 16 bytes from offset 18, so every byte that a later encode fails to
  // clear would be visible.
  Entry v6 = Sample(2, false);
  v6.SRC = ParseIP("2001:db8::1");
  ASSERT_FALSE(v6.Encode(frame).err);
  Entry none = Sample(2, false);
  none.SRC = {};
  ASSERT_FALSE(none.Encode(frame).err);
  EXPECT_TRUE(std::all_of(frame.begin() + 18, frame.begin() + 34, [](uint8_t b) { return b == 0; }));
  Entry back;
  // The frame is longer than the entry, so the input is cut to 34 header bytes plus 2 of data. A
  // missing source has no marker of its own in the header and reads back as the unspecified
  // address.
  ASSERT_FALSE(back.DecodeEntry(std::span(frame).first(36)));
  EXPECT_TRUE(back.SRC.IsUnspecified());

  ASSERT_FALSE(v6.Encode(frame).err);
  Entry v4 = Sample(2, false);
  ASSERT_FALSE(v4.Encode(frame).err);
  // The IPv4 address occupies offsets 18 to 21; the other 12 bytes of the field must be zero.
  EXPECT_TRUE(std::all_of(frame.begin() + 22, frame.begin() + 34, [](uint8_t b) { return b == 0; }));
}

TEST(Entry, MappedSourceAndCompare) {
  Entry a = Sample(3, true);
  Entry b = a.DeepCopy();
  b.SRC = a.SRC.To16();
  auto hb = *b.MarshallBytes();
  // The first header word is little-endian, so byte 3 holds its top bits and 0x80 there is bit 31.
  // The flag follows the stored length of the address, not whether it is an IPv4 one.
  EXPECT_EQ(hb[3] & 0x80, 0);  // 16 bytes: IPv4 flag clear
  EXPECT_EQ(0, std::memcmp(hb.data() + 18, b.SRC.data(), 16));
  EXPECT_FALSE(a.Compare(&b));

  // Each case alters one field of a fresh copy, so the message identifies the check that fired.
  // The texts are matched letter for letter, and rewording one in Compare breaks this test. In the
  // last case, 42 is the block size of Sample's two values.
  struct Case {
    void (*change)(Entry&);
    const char* want;
  } cases[] = {
      {[](Entry& e) { e.TS.Nsec++; }, "differing timestamp"},
      {[](Entry& e) { e.Tag++; }, "differing tags"},
      {[](Entry& e) { e.SRC = ParseIP("10.0.0.1"); }, "differeing source values"},
      {[](Entry& e) { e.SRC = {}; }, "differeing source values"},
      {[](Entry& e) { e.Data = Bytes{1}; }, "differing data"},
      {[](Entry& e) { e.EVB.Reset(); }, "mismatch size: 42 != 0"},
  };
  for (const auto& c : cases) {
    Entry x = a.DeepCopy();
    c.change(x);
    EXPECT_EQ(a.Compare(&x).Message(), c.want);
  }
  EXPECT_EQ(a.Compare(nullptr).Message(), "mismatched nil");
  Entry n1, n2;
  EXPECT_FALSE(n1.Compare(&n2));  // two empty sources are equal

  // Deep copies own everything.
  Entry big = Sample(100, true);
  Entry copy = big.DeepCopy();
  EXPECT_NE(copy.Data.data(), big.Data.data());
  EXPECT_FALSE(copy.Compare(&big));
  Entry nil;
  // A copy keeps null data null and does not turn it into an empty payload.
  EXPECT_TRUE(nil.DeepCopy().Data.IsNil());
}

TEST(Entry, HeaderReaders) {
  Entry e = Sample(5, true);
  e.SRC = ParseIP("2001:db8::7");
  auto m = *e.MarshallBytes();
  auto h = entry::DecodeHeader(m);
  EXPECT_EQ(h.TS, e.TS);
  EXPECT_EQ(h.Tag, 9);
  EXPECT_TRUE(h.hasEVs);
  EXPECT_EQ(h.dataLen, 5u);
  ASSERT_EQ(h.SRC.size(), 16u);
  // The free DecodeHeader returns a view, so the source is valid only as long as the buffer is.
  EXPECT_EQ(h.SRC.data(), m.data() + 18);
  auto [tag, sec] = entry::DecodeHeaderTagSec(m);
  EXPECT_EQ(tag, 9);
  EXPECT_EQ(sec, e.TS.Sec);
  auto p = entry::DecodePartialHeader(m);
  EXPECT_FALSE(p.ipv4);
  EXPECT_TRUE(p.hasEVs);
  EXPECT_EQ(p.TS, e.TS);

  // Short buffers are not read past their end.
  EXPECT_EQ(entry::DecodeHeader(std::span(m).first(33)).dataLen, 0u);
  EXPECT_EQ(entry::DecodeHeaderTagSec(std::span(m).first(17)).first, 0);
  // Offsets 0 to 17 hold everything but the source, so 18 bytes suffice here, whereas the full
  // header reader gives zeros at 33.
  EXPECT_EQ(entry::DecodePartialHeader(std::span(m).first(18)).dataLen, 5u);
  entry::Timestamp t{1, 1};
  // A timestamp takes 12 bytes; with 11 the target keeps its previous value.
  t.Decode(std::span(m).first(11));
  EXPECT_EQ(t, (entry::Timestamp{1, 1}));

  Entry into = Sample(1, true);
  auto hr = into.DecodeHeader(m);
  EXPECT_EQ(hr.dataLen, 5u);
  EXPECT_TRUE(hr.hasEVs);
  EXPECT_TRUE(into.SRC.Equal(e.SRC));
  EXPECT_EQ(into.Data.size(), 1u);  // left alone
  EXPECT_EQ(into.DecodeHeader(std::span(m).first(33)).err, entry::ErrInvalidBufferSize);

  // EntrySize reads the value block's header only.
  auto [n, err] = entry::EntrySize(std::span(m).first(34 + 5 + 8));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, m.size());
  EXPECT_EQ(entry::EntrySize(std::span(m).first(34 + 5 + 7)).second, entry::ErrInvalidBufferSize);
  EXPECT_EQ(entry::EntrySize(std::span(m).first(30)).second, entry::ErrInvalidHeader);
  // When the buffer ends inside the data, the error comes with the size known so far, 34 + 5 = 39,
  // without the values.
  EXPECT_EQ(entry::EntrySize(std::span(m).first(36)), (std::pair<uint64_t, entry::Error>{39, entry::ErrInvalidBufferSize}));
}

TEST(Entry, StreamDecodingGrowsWithTheInput) {
  // Announces the largest length but delivers a little: the decoder fails at
  // the end of the stream having allocated for what arrived, not for 1 GiB.
  std::vector<uint8_t> head(34 + 1000, 0);
  // All 30 length bits are set and both flags are clear, so the header announces MaxDataSize bytes
  // with no values.
  uint32_t w = 0x3FFFFFFF;
  std::memcpy(head.data(), &w, 4);
  io::SpanReader r(head);
  Entry e;
  EXPECT_EQ(e.DecodeReader(r), tarnisol::platform::ErrEOF);

  // Large entries arrive whole.
  Entry big = Sample(300000, true);
  io::VectorWriter out;
  ASSERT_FALSE(big.EncodeWriter(out).err);
  io::SpanReader r2(out.bytes());
  Entry back;
  ASSERT_FALSE(back.DecodeReader(r2));
  EXPECT_FALSE(back.Compare(&big));

  // Empty data reads back (the encoders write it).
  Entry empty = Sample(0, false);
  io::VectorWriter o3;
  ASSERT_FALSE(empty.EncodeWriter(o3).err);
  io::SpanReader r3(o3.bytes());
  Entry e3;
  EXPECT_FALSE(e3.DecodeReader(r3));
  EXPECT_FALSE(e3.Compare(&empty));
}

TEST(Entry, WriterFailures) {
  struct Short final : io::Writer {
    // Accepts at most 20 bytes and reports no error, so the 34-byte header is cut short silently.
    // EncodeWriter has to notice the count itself.
    io::IOResult Write(std::span<const uint8_t> p) override { return {std::min<std::size_t>(p.size(), 20), {}}; }
  } shortw;
  Entry e = Sample(3, false);
  auto r = e.EncodeWriter(shortw);
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.err, entry::ErrFailedHeaderWrite);
  EXPECT_EQ(r.err.Message(), "Failed to write header while encoding");

  struct Broken final : io::Writer {
    io::IOResult Write(std::span<const uint8_t>) override { return {0, tarnisol::platform::ErrClosed}; }
  } broken;
  // An error from the writer is passed on as it is; ErrFailedHeaderWrite stands for a short write
  // without one.
  EXPECT_EQ(e.EncodeWriter(broken).err, tarnisol::platform::ErrClosed);

  // An invalid value fails the buffer forms as it fails the stream form.
  Entry bad = Sample(3, false);
  bad.EVB.Add({"", entry::BoolEnumData(true)});
  EXPECT_EQ(bad.MarshallBytes().error(), entry::ErrInvalid);
  io::VectorWriter w;
  EXPECT_EQ(bad.EncodeWriter(w).err, entry::ErrInvalid);
  // The buffer has the full encoded size, so the failure comes from the invalid value and not from
  // lack of room.
  std::vector<uint8_t> buf(bad.Size());
  EXPECT_EQ(bad.Encode(buf).n, -1);

  // Data over MaxDataSize, checked before anything is written (the bytes
  // themselves are never read).
  uint8_t one = 0;
  Entry huge;
  // 0x40000000 is one more than MaxDataSize. As a length it would need bit 30, which the header
  // uses for the values flag.
  huge.Data = Bytes::Borrow({&one, 0x40000000});
  std::vector<uint8_t> h(34);
  EXPECT_EQ(huge.EncodeHeader(h).err, entry::ErrDataSizeTooLarge);
  EXPECT_EQ(huge.EncodeHeader(h).err.Message(), "Entry data size is too large, must be < 1GB");
  EXPECT_EQ(huge.EncodeHeader(std::span(h).first(33)).err, entry::ErrInvalidBufferSize);
  // The entry needs 34 + 3 = 37 bytes, one more than it gets.
  EXPECT_EQ(e.Encode(std::span(buf).first(36)).err, entry::ErrInvalidBufferSize);
}

TEST(Entry, ObjectEncodingRoundTrip) {
  entry::Startup();  // the record types' names
  // Interface values as cache files hold them.
  std::vector<std::optional<Entry>> list;
  list.emplace_back(Sample(3, true));
  // Covers fields at their zero values, which must come back as they were; the check on IsNil
  // below tells null data from empty.
  Entry zero;  // zero TS, no source, no data, no values
  list.emplace_back(zero);
  Entry v6 = Sample(20, false);
  v6.SRC = ParseIP("fe80::1");
  list.emplace_back(v6);
  std::vector<gob::Any> in = {gob::Any::Of(std::optional<Entry>(Sample(4, true))), gob::Any::Of(list)};
  auto bytes = gob::Marshal(in);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  std::vector<gob::Any> out;
  ASSERT_FALSE(gob::Unmarshal(*bytes, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].TypeString(), "*entry.Entry");
  ASSERT_TRUE(out[0].Get<std::optional<Entry>>());
  Entry want = Sample(4, true);
  EXPECT_FALSE((*out[0].Get<std::optional<Entry>>())->Compare(&want));
  const auto* got = out[1].Get<std::vector<std::optional<Entry>>>();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  for (std::size_t i = 0; i < 3; i++) EXPECT_FALSE((*got)[i]->Compare(&*list[i])) << i;
  EXPECT_TRUE((*got)[1]->Data.IsNil());

  // The other two registered types.
  entry::EVBlock blk = Sample(0, true).EVB;
  std::vector<Entry> values = {Sample(5, true), Sample(0, false)};
  auto more = gob::Marshal(std::vector<gob::Any>{gob::Any::Of(std::optional<entry::EVBlock>(blk)), gob::Any::Of(values)});
  ASSERT_TRUE(more) << more.error().Message();
  std::vector<gob::Any> back;
  ASSERT_FALSE(gob::Unmarshal(*more, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].TypeString(), "*entry.EVBlock");
  EXPECT_FALSE((*back[0].Get<std::optional<entry::EVBlock>>())->Compare(blk));
  EXPECT_EQ(back[1].TypeString(), "[]entry.Entry");
  ASSERT_EQ(back[1].Get<std::vector<Entry>>()->size(), 2u);
  EXPECT_FALSE((*back[1].Get<std::vector<Entry>>())[0].Compare(&values[0]));

  // An entry whose block cannot be read back is refused by the encoder.
  Entry bad = Sample(1, false);
  // EVB.Add takes a name longer than decoding accepts, so the refusal has to come when the entry
  // is marshalled.
  bad.EVB.Add({std::string(2000, 'n'), entry::BoolEnumData(true)});
  EXPECT_FALSE(gob::Marshal(gob::Any::Of(std::optional<Entry>(bad))));
}

TEST(Entry, Json) {
  Entry e;
  e.TS = entry::UnixTime(0, 0);
  e.SRC = ParseIP("10.0.0.1").To4();
  e.Tag = 3;
  e.Data = Bytes{'h', 'i'};
  auto j = e.MarshalJSON();
  ASSERT_TRUE(j);
  std::string ts = *e.TS.MarshalJSON();
  // The timestamp text comes from its own MarshalJSON, so this line fixes only the key order and
  // the other fields. Data is base64: "hi" becomes "aGk=".
  EXPECT_EQ(*j, R"({"TS":)" + ts + R"(,"SRC":"10.0.0.1","Tag":3,"Data":"aGk=","EVB":[]})");
  EXPECT_EQ(*Entry().MarshalJSON(), R"({"TS":"0001-01-01T00:00:00Z","SRC":"","Tag":0,"Data":null,"EVB":[]})");

  Entry back;
  ASSERT_FALSE(back.UnmarshalJSON(*j));
  EXPECT_FALSE(back.Compare(&e));
  EXPECT_EQ(back.SRC.size(), 16u);  // IPv4 comes back in its 16-byte form

  Entry k;
  // Lower-case keys still match, and an empty string gives data that is empty but not null, unlike
  // the null written for an entry without data.
  ASSERT_FALSE(k.UnmarshalJSON(R"({"tag":7,"data":"","evb":[{"Name":"a","Value":1}],"extra":true})"));
  EXPECT_EQ(k.Tag, 7);
  EXPECT_FALSE(k.Data.IsNil());
  EXPECT_TRUE(k.Data.empty());
  EXPECT_EQ(k.EVCount(), 1);

  // These cover a tag above 65535, a fraction, wrong JSON types, an unparsable address, bad
  // base64, a bad time, an array in place of the object and input that ends early.
  const char* bad[] = {
      R"({"Tag":70000})", R"({"Tag":1.5})", R"({"Tag":"1"})", R"({"SRC":"nonsense"})", R"({"SRC":5})",
      R"({"Data":"!!"})", R"({"TS":"yesterday"})", R"({"EVB":{}})", R"([])", R"({"Tag":1)",
  };
  for (const char* s : bad) {
    // The target starts fully populated, so a field assigned before the failure was found would
    // show up against orig.
    Entry keep = Sample(2, true);
    const Entry orig = Sample(2, true);
    EXPECT_TRUE(keep.UnmarshalJSON(s)) << s;
    EXPECT_FALSE(keep.Compare(&orig)) << s;
  }
  Entry t;
  auto err = t.UnmarshalJSON(R"({"Tag":70000})");
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 70000 into Go struct field Entry.Tag of type entry.EntryTag");
}

}  // namespace
