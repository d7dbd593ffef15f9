/*
 * Pins the encoder's exact bytes and its refusals, then checks that its output parses back.
 * Expected layouts are written out by hand, so an encoder and a parser that shared the same
 * mistake would still be caught there. The round trips feed the encoding to a fresh session, which
 * must learn the templates from those bytes alone. Messages go through Message::Marshal, which
 * knows just the templates in the message, or through Session::Marshal, which asks the session's
 * store; the two report a surplus field with different errors.
 */
#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using namespace testing;  // the message builders
using B = std::vector<uint8_t>;

// Specifiers are listed as enterprise number, field id, length: {29305, 1, 4} is field 1 of
// enterprise 29305, four bytes long, and a leading 0 means no enterprise number.
TemplateRecord tr(uint16_t id, std::vector<TemplateFieldSpecifier> l) {
  return TemplateRecord{id, MakeFieldSpecifierList(std::move(l))};
}

Message message(uint16_t version, std::vector<TemplateRecord> ts, std::vector<DataRecord> rs) {
  Message m;
  // The second value, Length, stays 0 because the encoder computes that header word itself. The 77
  // is the uptime, which goes out under version 9 and is left off the wire for IPFIX. The last
  // three values use bytes 1 to 12 in order, so a swapped or byte-reversed field shows at once.
  m.Header = MessageHeader{version, 0, 77, 0x01020304, 0x05060708, 0x090A0B0C};
  m.TemplateRecords = std::move(ts);
  m.DataRecords = std::move(rs);
  return m;
}

// The specifiers case gives a set of 4 + 4 + 4 + 8 = 20 bytes: set header, record header, a plain
// specifier, and one with its enterprise number, whose id 1 becomes 0x8001. Type 40005 (0x9C45)
// already has the top bit set; version 9 has no enterprise bit, so it goes out unchanged and no
// number follows. The withdrawal has a null specifier list and is written as an id and a field
// count of 0.
TEST(Marshal, ByteLayouts) {
  struct {
    const char* name;
    Message m;
    B want;
  } cases[] = {
      {"empty IPFIX message", message(10, {}, {}),
       {0x00, 0x0A, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"empty NetFlow v9 message", message(9, {}, {}),
       {0x00, 0x09, 0x00, 0x00, 0, 0, 0, 77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"specifiers", message(10, {tr(256, {{0, 8, 4}, {29305, 1, 4}})}, {}),
       wire().u16(10).u16(16 + 4 + 4 + 4 + 8).u32(0x01020304).u32(0x05060708).u32(0x090A0B0C)
           .add(wire{0x00, 0x02, 0x00, 20, 0x01, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0x04, 0x80, 0x01, 0x00, 0x04,
                     0x00, 0x00, 0x72, 0x79})
           .bytes()},
      {"NetFlow v9 type 40005", message(9, {tr(300, {{0, 40005, 2}})}, {}),
       wire().u16(9).u16(1).u32(77).u32(0x01020304).u32(0x05060708).u32(0x090A0B0C)
           .add(wire{0x00, 0x00, 0x00, 12, 0x01, 0x2C, 0x00, 0x01, 0x9C, 0x45, 0x00, 0x02})
           .bytes()},
      {"withdrawal", message(10, {TemplateRecord{300, nullptr}}, {}),
       wire().u16(10).u16(24).u32(0x01020304).u32(0x05060708).u32(0x090A0B0C).add(wire{0, 2, 0, 8, 1, 0x2C, 0, 0}).bytes()},
  };
  for (auto& c : cases) {
    auto got = c.m.Marshal();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Marshal, NetflowV9CountAndTemplateOffset) {
  auto t1 = tr(256, {{0, 8, 4}}), t2 = tr(257, {{0, 7, 2}});
  // Version 9 counts records, not sets: two templates and three data records make 5, though just
  // three sets are written.
  auto m = message(9, {t1, t2}, {{256, {B{1, 2, 3, 4}}}, {256, {B{5, 6, 7, 8}}}, {257, {B{0, 80}}}});
  auto got = m.Marshal();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2], 0);
  EXPECT_EQ((*got)[3], 5);
  EXPECT_EQ((*got)[20], 0);
  EXPECT_EQ((*got)[21], 0);  // template set id 0 at offset 20
  auto [back, err] = NewSession()->ParseBuffer(*got);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.DataRecords, m.DataRecords);
  EXPECT_EQ(back.TemplateRecords, m.TemplateRecords);
}

TEST(Marshal, OneDataSetPerRun) {
  auto t1 = tr(256, {{0, 4, 1}}), t2 = tr(257, {{0, 5, 1}});
  auto m = message(10, {t1, t2}, {{256, {B{1}}}, {256, {B{2}}}, {257, {B{3}}}, {256, {B{4}}}});
  auto got = m.Marshal();
  ASSERT_TRUE(got);
  // After the header and the template set (4 + 2 * 8 bytes): 256 {1 2}, 257 {3}, 256 {4}.
  B sets(got->begin() + 16 + 20, got->end());
  // A set closes when the template id changes, and runs are not merged, so 256 appears twice and
  // record order survives. The first length is 4 + 2 = 6; the one-record sets have 5.
  EXPECT_EQ(sets, (B{0x01, 0x00, 0, 6, 1, 2, 0x01, 0x01, 0, 5, 3, 0x01, 0x00, 0, 5, 4}));
}

TEST(Marshal, VariableLengthValues) {
  struct {
    std::size_t n;
    B prefix;
  } cases[] = {{0, {0x00}}, {254, {0xFE}}, {255, {0xFF, 0x00, 0xFF}}, {300, {0xFF, 0x01, 0x2C}}, {65535, {0xFF, 0xFF, 0xFF}}};
  for (auto& c : cases) {
    B v = repeat(0x5A, c.n);
    auto m = message(10, {tr(256, {{0, 82, kVariableLength}})}, {{256, {v}}});
    auto got = m.Marshal();
    if (c.n == 65535) {
      EXPECT_EQ(got.error(), ErrFieldOverflow);  // the value fits its prefix, the message does not
      continue;
    }
    ASSERT_TRUE(got) << c.n;
    // Header 16, template set 4 + 4 + 4 = 12, data set header 4: the value's prefix starts at byte
    // 32.
    const std::size_t at = 16 + 12 + 4;
    EXPECT_EQ(got->size(), at + c.prefix.size() + c.n) << c.n;
    EXPECT_EQ(B(got->begin() + at, got->begin() + static_cast<std::ptrdiff_t>(at + c.prefix.size())), c.prefix);
    auto [back, err] = NewSession()->ParseBuffer(*got);
    ASSERT_FALSE(err);
    EXPECT_EQ(back.DataRecords[0].Fields[0].size(), c.n);
  }
}

// Which error comes back depends on the order of the checks. The version is tested first, so
// version 0 fails even with a usable template. The id of each run is tested before its template is
// looked up, so ids below 256 give ErrProtocol although the message defines them. In the case of
// 300 records, each takes 4 + 1 + 250 = 255 bytes, and the sum passes 65535 at the 257th record.
TEST(Marshal, Failures) {
  auto t = tr(256, {{0, 8, 4}, {0, 82, kVariableLength}});
  auto fixed = tr(256, {{0, 8, 4}});
  struct {
    const char* name;
    Message m;
    Error want;
  } cases[] = {
      {"unknown template", message(10, {}, {{256, {B{1, 2, 3, 4}}}}), ErrUnknownTemplate},
      {"template without specifiers", message(10, {TemplateRecord{256, nullptr}}, {{256, {B{1}}}}), ErrUnknownTemplate},
      {"one field too many", message(10, {fixed}, {{256, {B{1, 2, 3, 4}, B{5}}}}), ErrTooManyTemplates},
      {"one field too few", message(10, {t}, {{256, {B{1, 2, 3, 4}}}}), ErrTemplateMismatch},
      {"fixed value too long", message(10, {t}, {{256, {B{1, 2, 3, 4, 5}, B{}}}}), ErrTemplateMismatch},
      {"fixed value too short", message(10, {t}, {{256, {B{1, 2, 3}, B{}}}}), ErrTemplateMismatch},
      {"value beyond 16 bits", message(10, {t}, {{256, {B{1, 2, 3, 4}, B(70000, 1)}}}), ErrFieldOverflow},
      {"message beyond 16 bits", message(10, {t}, std::vector<DataRecord>(300, DataRecord{256, {B{1, 2, 3, 4}, B(250, 1)}})),
       ErrFieldOverflow},
      {"IPFIX field id with the enterprise bit", message(10, {tr(256, {{0, 0x8001, 4}})}, {}), ErrFieldOverflow},
      {"IPFIX enterprise field id with the enterprise bit", message(10, {tr(256, {{9, 0x8001, 4}})}, {}), ErrFieldOverflow},
      {"NetFlow v9 enterprise number", message(9, {tr(256, {{29305, 1, 4}})}, {}), ErrFieldOverflow},
      // Their sets would carry a template set's or a reserved set id, which
      // no reader takes for data.
      {"data record under id 2", message(10, {tr(2, {{0, 8, 4}})}, {{2, {B{1, 2, 3, 4}}}}), ErrProtocol},
      {"data record under id 255", message(10, {tr(255, {{0, 8, 4}})}, {{255, {B{1, 2, 3, 4}}}}), ErrProtocol},
      {"NetFlow v9 data record under id 0", message(9, {tr(0, {{0, 8, 4}})}, {{0, {B{1, 2, 3, 4}}}}), ErrProtocol},
      {"a later run under id 3", message(10, {fixed, tr(3, {{0, 8, 4}})}, {{256, {B{1, 2, 3, 4}}}, {3, {B{1, 2, 3, 4}}}}),
       ErrProtocol},
      {"version 5", message(5, {}, {}), ErrVersion},
      {"version 0", message(0, {fixed}, {{256, {B{1, 2, 3, 4}}}}), ErrVersion},
  };
  for (auto& c : cases) {
    auto got = c.m.Marshal();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Message();
  }
}

TEST(Marshal, SessionEntryPoint) {
  auto s = NewSession();
  auto t = tr(300, {{0, 8, 4}});
  ASSERT_FALSE(s->registerTemplateRecord(t));
  auto m = message(10, {}, {{300, {B{1, 2, 3, 4}}}});
  // The message carries no template, and its own entry point does not consult the session, so the
  // same message fails here and succeeds through the session.
  EXPECT_EQ(m.Marshal().error(), ErrUnknownTemplate);
  auto viaSession = s->Marshal(m);
  ASSERT_TRUE(viaSession);
  auto completed = s->LookupTemplateRecords(m);
  ASSERT_TRUE(completed);
  Message withTemplates = m;
  withTemplates.TemplateRecords = *completed;
  auto viaMessage = withTemplates.Marshal();
  ASSERT_TRUE(viaMessage);
  // Session::Marshal does not add the templates it looks up to the output: the difference is one
  // set of 4 + 4 + 4 bytes.
  EXPECT_EQ(viaMessage->size(), viaSession->size() + 12);  // the template set

  auto tooMany = message(10, {}, {{300, {B{1, 2, 3, 4}, B{5}}}});
  EXPECT_EQ(s->Marshal(tooMany).error(), ErrSessionTooManyFields);
  // The two errors share their text yet must compare unequal, so callers can tell which entry
  // point refused the message.
  EXPECT_NE(ErrSessionTooManyFields, ErrTooManyTemplates);
  EXPECT_EQ(ErrSessionTooManyFields.Message(), ErrTooManyTemplates.Message());
  auto tooManyMessage = tooMany;
  tooManyMessage.TemplateRecords = *completed;
  EXPECT_EQ(tooManyMessage.Marshal().error(), ErrTooManyTemplates);
  EXPECT_EQ(message(10, {}, {{301, {B{1}}}}).Marshal().error(), ErrUnknownTemplate);
  EXPECT_EQ(s->Marshal(message(10, {}, {{301, {B{1}}}})).error(), ErrUnknownTemplate);
  // A template the session holds under a reserved id writes no data set.
  auto reserved = tr(4, {{0, 8, 4}});
  // Registration accepts id 4, so the refusal has to come from the encoder.
  ASSERT_FALSE(s->registerTemplateRecord(reserved));
  EXPECT_EQ(s->Marshal(message(10, {}, {{4, {B{1, 2, 3, 4}}}})).error(), ErrProtocol);
}

// A fixed length of 0 makes both records add no bytes, and the set is just its header. Its length
// must still be 4, since it covers the header itself. An IPFIX header holds no record count, so
// just a clean parse is checked, not the number of records.
TEST(Marshal, RecordsWithoutBytesGetTheirSetLength) {
  auto m = message(10, {tr(256, {{0, 210, 0}})}, {{256, {B{}}}, {256, {B{}}}});
  auto got = m.Marshal();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 16u + 12u + 4u);
  EXPECT_EQ(B(got->end() - 4, got->end()), (B{0x01, 0x00, 0x00, 0x04}));
  auto [back, err] = NewSession()->ParseBuffer(*got);
  EXPECT_FALSE(err) << err.Message();
}

TEST(Marshal, ParsedMessagesComeBack) {
  // Template sets (with padding, an options set and a withdrawal) and data
  // sets in one message: one template set and one data set per run come out,
  // and parsing the encoding gives the message again.
  wire msg = ipfixMessage({set(2, templ(256, {{0, 8, 4}, {29305, 1, 8}}), 2), set(3, wire{1, 2, 3, 4}),
                           set(2, templ(257, {{0, 82, kVariableLength}})), set(256, wire().u32(1).u64(2).u32(3).u64(4)),
                           set(256, wire().u32(5).u64(6), 3), set(257, wire().var(repeat(7, 300)).var({}))},
                          {1700000000, 42, 7});
  wire v9 = nfv9Message({set(0, templ(300, {{0, 40005, 2}, {0, 8, 4}}, true)), set(300, wire().u16(1).u32(2))}, 2);
  for (const wire* w : {&msg, &v9}) {
    for (bool aliasing : {false, true}) {
      auto s = NewSession({WithIDAliasing(aliasing)});
      auto [m, err] = s->ParseBuffer(w->span());
      ASSERT_FALSE(err) << err.Message();
      for (bool viaSession : {false, true}) {
        auto enc = viaSession ? s->Marshal(m) : m.Marshal();
        ASSERT_TRUE(enc) << enc.error().Message();
        // A new session, so that templates remembered from the first parse cannot hide a missing
        // template set.
        auto s2 = NewSession({WithIDAliasing(aliasing)});
        auto [back, err2] = s2->ParseBuffer(*enc);
        ASSERT_FALSE(err2) << err2.Message();
        // The encoder writes the header's Length anew (the IPFIX length or
        // the v9 count); all else comes back.
        Message want = m;
        want.Header.Length = static_cast<uint16_t>(
            w == &msg ? enc->size() : m.DataRecords.size() + m.TemplateRecords.size());
        // With aliasing on, whole messages are not compared; the record count and field values
        // below are checked in both modes.
        if (!aliasing) {
          EXPECT_EQ(back, want);
        }
        EXPECT_EQ(back.DataRecords.size(), m.DataRecords.size());
        for (std::size_t i = 0; i < m.DataRecords.size(); i++) EXPECT_EQ(back.DataRecords[i].Fields, m.DataRecords[i].Fields);
        if (w == &msg) {
          // Byte 17 is the low byte of the first set id, and 2 marks an IPFIX template set. It
          // must precede the data sets, whose layout the reader takes from it.
          EXPECT_EQ((*enc)[16 + 1], 2);  // one template set right after the header
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnisol::ipfix
