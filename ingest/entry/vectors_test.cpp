// Known byte forms of the entry model, encoded and decoded back.
#include <gtest/gtest.h>

#include <functional>

#include "ingest/entry/entry.hpp"
#include "platform/io/io.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
using entry::Bytes;
using entry::Entry;
using tarnisol::platform::net::ParseIP;

// Pairs hex digits, high one first, and skips every other character, so the tables below can put
// spaces between fields: "0b00 02" gives the bytes 0b, 00 and 02. An unpaired last digit is
// dropped.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  // -1 means no high digit is waiting. A skipped character leaves it alone, so a space may even
  // split a pair.
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The seconds are a parameter because the single-entry rows use 1 and the block row uses 1000.
Entry Small(int64_t sec) {
  Entry e;
  e.TS = {sec, 2};
  // To4 gives the four-byte address, which the encoding pads with twelve zero bytes.
  e.SRC = ParseIP("10.0.0.1").To4();
  e.Tag = 3;
  e.Data = Bytes{'a', 'b', 'c'};
  return e;
}

// The counterpart to Small: a 16-byte address, the largest tag and 16 data bytes, which with 34
// fixed bytes make 50.
Entry Fifty() {
  Entry e;
  e.TS = {1000, 0};
  e.SRC = ParseIP("::1");
  e.Tag = 0xFFFF;
  e.Data = Bytes(std::string_view("0123456789abcdef"));
  return e;
}

// The first word is little-endian and its low byte is the data length, 3. Then come Sec 1, Nsec 2,
// tag 3, 16 address bytes and "abc": 4 + 8 + 4 + 2 + 16 + 3 = 37.
constexpr std::string_view kEntry37 =
    "03000080 0100000000000000 02000000 0300 0a000001 000000000000000000000000 616263";
// 0b00 is the total, 11; 6f6b is the name "ok" and the last 01 is true.
constexpr std::string_view kValue11 = "0b00 0200 0100 02 00 6f6b 01";
// 0x13 is the total, 19: eight bytes of header and the 11 bytes of kValue11.
constexpr std::string_view kBlock19 = "13000000 0100 0000 0b000200010002006f6b01";
// A 16-byte header precedes the entries: 0x57 is 87, the 37 and 50 bytes of the two entries,
// followed by their number, 2, and the key 1000 (0x3e8).
constexpr std::string_view kEntryBlock103 =
    "57000000 02000000 e803000000000000"
    "03000080 e803000000000000 02000000 0300 0a000001 000000000000000000000000 616263"
    "10000000 e803000000000000 00000000 ffff 00000000000000000000000000000001 30313233343536373839616263646566";

// Each row is checked against fixed bytes in both directions, so an error made alike by encoder
// and decoder cannot cancel out.
TEST(ByteForms, Table) {
  entry::EnumeratedValue ok{"ok", entry::BoolEnumData(true)};
  // Lambdas in the table capture ok and okBlock by reference, so both must outlive the rows.
  entry::EVBlock okBlock;
  okBlock.Add(ok);
  struct Row {
    const char* name;
    std::function<std::vector<uint8_t>()> encode;
    std::string_view want;
    // Decodes the bytes and encodes what it got again.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> again;
  } rows[] = {
      {"entry of 37 bytes", [] { return *Small(1).MarshallBytes(); }, kEntry37,
       [](const std::vector<uint8_t>& b) {
         Entry e;
         // n must cover the whole input, which shows that no byte was left unread.
         EXPECT_EQ(e.Decode(b).n, 37);
         const Entry want = Small(1);
         EXPECT_FALSE(e.Compare(&want));
         return *e.MarshallBytes();
       }},
      {"entry through the stream form",
       [] {
         io::VectorWriter w;
         // The stream form is held to the same 37 bytes as MarshallBytes.
         EXPECT_EQ(Small(1).EncodeWriter(w).n, 37);
         return w.bytes();
       },
       kEntry37,
       [](const std::vector<uint8_t>& b) {
         io::SpanReader r(b);
         Entry e;
         EXPECT_FALSE(e.DecodeReader(r));
         io::VectorWriter w;
         e.EncodeWriter(w);
         return w.bytes();
       }},
      {"value of 11 bytes", [&] { return ok.Encode(); }, kValue11,
       [](const std::vector<uint8_t>& b) {
         entry::EnumeratedValue v;
         EXPECT_EQ(v.Decode(b).n, 11);
         return v.Encode();
       }},
      {"block of 19 bytes", [&] { return *okBlock.Encode(); }, kBlock19,
       [](const std::vector<uint8_t>& b) {
         entry::EVBlock v;
         EXPECT_EQ(v.Decode(b).n, 19);
         return *v.Encode();
       }},
      {"entry block of 103 bytes",
       [] {
         auto blk = entry::NewEntryBlock({std::make_shared<Entry>(Small(1000)), std::make_shared<Entry>(Fifty())}, 0);
         std::vector<uint8_t> into(103);
         // n counts just the 87 bytes of entries, although all 103 bytes are filled in.
         EXPECT_EQ(blk.EncodeInto(into).n, 87);
         EXPECT_EQ(into, *blk.Encode());
         return into;
       },
       kEntryBlock103,
       [](const std::vector<uint8_t>& b) {
         entry::EntryBlock blk;
         EXPECT_FALSE(blk.Decode(Bytes::Borrow(b)));
         EXPECT_EQ(blk.Key(), 1000);
         return *blk.Encode();
       }},
      {"empty entry list",
       [] {
         io::VectorWriter w;
         // An empty list still writes eight bytes.
         EXPECT_FALSE(entry::EntrySlice().EncodeWriter(w));
         return w.bytes();
       },
       "00000000 08000000",
       [](const std::vector<uint8_t>& b) {
         io::SpanReader r(b);
         entry::EntrySlice s;
         EXPECT_FALSE(s.DecodeReader(r));
         EXPECT_TRUE(s.empty());
         io::VectorWriter w;
         s.EncodeWriter(w);
         return w.bytes();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto want = Hex(row.want);
    EXPECT_EQ(row.encode(), want);
    // Decoding starts from the expected bytes, not from the encoder's output, so it is tested even
    // when encoding fails.
    EXPECT_EQ(row.again(want), want);
  }
}

}  // namespace
