/*
 * Checks the layer beneath the parser and the walker: reading from a cursor, decoding headers,
 * summing record lengths, and storing field values. The cursor tests fix the rule the header test
 * builds on, that a failed read yields zero and leaves an error that later reads don't clear.
 * Expected values are written out by hand, so a change in layout or arithmetic shows up here.
 */
#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using testing::wire;

// A u32 needs four bytes and finds three, so it returns 0 and consumes nothing. The u16 and u8
// after it still get those bytes, while the first error stays.
TEST(Cursor, ShortReadsLeaveBytesAndStayPending) {
  wire w{0x01, 0x02, 0x03};
  cursor c(w.span());
  EXPECT_EQ(c.u32(), 0u);
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Err(), ErrRead);
  EXPECT_EQ(c.u16(), 0x0102u);
  EXPECT_EQ(c.Err(), ErrRead);
  EXPECT_EQ(c.u8(), 0x03u);
  EXPECT_EQ(c.u8(), 0u);
}

// Unlike the integer reads, a cut that asks for too much hands over what is left and empties the
// cursor, besides setting the error. A cut of exactly the remaining size is no error.
TEST(Cursor, CutPastTheEndTakesTheRest) {
  wire w = wire().zeros(6);
  cursor c(w.span());
  auto v = c.cut(10);
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Err(), ErrRead);

  cursor d(w.span());
  EXPECT_EQ(d.cut(6).size(), 6u);
  EXPECT_FALSE(d.Err());
  d.skipRest();
  EXPECT_EQ(d.Len(), 0u);
}

TEST(Header, Layouts) {
  struct {
    const char* name;
    wire bytes;
    MessageHeader want;
    bool short_;
  } cases[] = {
      {"ipfix", wire().u16(10).u16(52).u32(7).u32(8).u32(9), {10, 52, 0, 7, 8, 9}, false},
      {"nfv9", wire().u16(9).u16(3).u32(6).u32(7).u32(8).u32(9), {9, 3, 6, 7, 8, 9}, false},
      {"version 5 reads as ipfix", wire().u16(5).u16(52).u32(7).u32(8).u32(9).u32(1), {5, 52, 0, 7, 8, 9}, false},
      {"cut short", wire().u16(10).u16(52).u32(7).u32(8), {10, 52, 0, 7, 8, 0}, true},
      {"nfv9 cut short", wire().u16(9).u16(3).u32(6), {9, 3, 6, 0, 0, 0}, true},
  };
  for (auto& c : cases) {
    cursor cur(c.bytes.span());
    EXPECT_EQ(unmarshalHeader(cur), c.want) << c.name;
    // Only this tells a missing field from one that was sent as zero.
    EXPECT_EQ(cur.failed(), c.short_) << c.name;
  }
}

// Sums past 65,535 keep their low 16 bits: 65,534 + 6 = 65,540 gives 4.
TEST(MinRecordLength, SumsIn16Bits) {
  using S = std::vector<TemplateFieldSpecifier>;
  struct {
    S specs;
    uint16_t want;
  } cases[] = {
      {S{{0, 1, 4}, {0, 2, 4}, {0, 3, kVariableLength}}, 9},
      {S{}, 0},
      {S{{0, 1, 0}}, 0},
      {S{{0, 1, 65535 - 1}, {0, 2, 2}}, 0},  // 65,536 wraps to 0
      {S{{0, 1, 65534}, {0, 2, 6}}, 4},
      {S{{0, 1, kVariableLength}, {0, 2, kVariableLength}}, 2},
  };
  for (auto& c : cases) EXPECT_EQ(minRecordLength(c.specs), c.want);
}

// The original list dies with the inner scope, so the copy and the moved list must keep the block
// alive themselves.
TEST(FieldList, CopiesShareTheBlock) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {}, c = {9};
  FieldList* moved;
  FieldList copy;
  {
    FieldList orig{a, b, c};
    a[0] = 7;  // the list holds its own copy
    copy = orig;
    moved = new FieldList(std::move(orig));
  }
  std::vector<std::vector<uint8_t>> want = {{1, 2, 3}, {}, {9}};
  for (const FieldList* l : {static_cast<const FieldList*>(&copy), static_cast<const FieldList*>(moved)}) {
    ASSERT_EQ(l->size(), 3u);
    for (std::size_t i = 0; i < 3; i++) EXPECT_TRUE(std::ranges::equal((*l)[i], want[i]));
  }
  EXPECT_EQ(copy, *moved);
  // The copy is still used below, after the other owner has gone.
  delete moved;
  EXPECT_TRUE(FieldList().empty());
  EXPECT_NE(copy, (FieldList{want[0], want[1]}));
  EXPECT_EQ((FieldList{}), FieldList());
}

// Compares the exact wording, so changing a listed message means changing it here too.
TEST(Errors, Texts) {
  struct {
    const Error* err;
    const char* text;
  } cases[] = {
      {&ErrVersion, "incorrect version field in message header - out of sync?"},
      {&ErrRead, "short read - malformed packet?"},
      {&ErrProtocol, "protocol error"},
      {&ErrUnknownTemplate, "unknown template"},
      {&ErrTooManyTemplates, "too many fields for template"},
      {&ErrFieldOverflow, "encoded field overflows message"},
      {&ErrNilCallback, "nil callback"},
      {&ErrVirtualTemplateIDs, "IPFIX has run out of virtual template ids!"},
  };
  for (auto& c : cases) EXPECT_EQ(c.err->Message(), c.text);
}

}  // namespace
}  // namespace tarnisol::ipfix
