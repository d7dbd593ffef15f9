/*
 * Feeds hand-built IPFIX and NetFlow v9 messages to ParseBuffer, ParseReader, ParseBufferAll and
 * Read, and compares headers, templates, values, errors and debug lines with exact expectations.
 * The message builders turn lists of sets into bytes, and cutting or extending those bytes yields
 * the malformed inputs. A session carries its templates from one parse to the next, so several
 * tests parse twice: the first message teaches or damages a template and the second shows the
 * effect. Table tests make a new session per case, so that nothing learned in one case reaches
 * another. Behaviour that must hold with and without ID aliasing runs in a loop over both.
 */
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using namespace testing;  // the message builders
using Values = std::vector<std::vector<uint8_t>>;

// Bounds the parse of inputs that could make a parser loop.
constexpr auto kLoopTimeout = std::chrono::seconds(20);

// On the wire this takes 12 bytes: 4 of template header and 4 for either specifier. Tests that cut
// it rely on that layout: prefix(10) ends after the second field's type and before its length.
const wire kTemplate256 = templ(256, {{0, 8, 4}, {0, 12, 4}});  // minimum 8

// Record i is the pair 10.0.0.i and 192.0.2.i, 8 bytes in all, which equals the minimum of
// kTemplate256. Trailing padding must therefore stay below 8 bytes, or it would be read as another
// record.
wire records256(int n) {
  wire w;
  for (int i = 0; i < n; i++) w.u32(0x0A000000u + i).u32(0xC0000200u + i);
  return w;
}

// The expected counts describe the returned message, not the session: a failure empties both lists
// even if a template was registered before it. That is why "set longer than the message" wants 0
// templates although its template set is intact.
TEST(ParseBuffer, Cases) {
  struct Case {
    const char* name;
    wire msg;
    Error want;
    std::size_t templates, records;
  };
  // The message is 16 + 16 + 20 = 52 bytes. Two cases derive from it: one appends two bytes, too
  // few for a set header, and the other drops the last byte, so that the data set claims more than
  // is left.
  const wire full = ipfixMessage({set(2, kTemplate256), set(256, records256(2))});
  // The two cut headers fail differently. With 12 bytes nothing is left for the set loop, so the
  // header's own ErrRead comes back. With 14 the last header field cannot be read and bytes
  // remain, so the loop runs, gets a set length under 4 and returns ErrUnexpectedEOF. An empty set
  // never enters the loop of readSet, which is why reserved id 255 passes when empty while id 4
  // with one byte is a protocol error.
  Case cases[] = {
      {"header only", ipfixMessage({}), Error(), 0, 0},
      {"12 bytes of header", ipfixMessage({}).prefix(12), ErrRead, 0, 0},
      {"14 bytes of header", ipfixMessage({}).prefix(14), platform::ErrUnexpectedEOF, 0, 0},
      {"2 stray bytes after the last set", wire(full).u8(0).u8(0), platform::ErrUnexpectedEOF, 0, 0},
      {"empty set", ipfixMessage({set(256, {})}), Error(), 0, 0},
      {"set length under 4", wire(ipfixMessage({})).u16(256).u16(3).u32(0), platform::ErrUnexpectedEOF, 0, 0},
      {"set longer than the message", full.prefix(full.size() - 1), ErrRead, 0, 0},
      {"data before its template", ipfixMessage({set(256, records256(2)), set(2, kTemplate256)}), Error(), 1, 0},
      {"padding after three records", ipfixMessage({set(2, kTemplate256), set(256, records256(3), 4)}), Error(), 1, 3},
      {"padding ends a data set at the minimum", ipfixMessage({set(2, kTemplate256), set(256, records256(1), 7)}),
       Error(), 1, 1},
      {"reserved set id with bytes", ipfixMessage({set(4, wire{1})}), ErrProtocol, 0, 0},
      {"reserved set id 255, empty", ipfixMessage({set(255, {})}), Error(), 0, 0},
      {"options template sets are skipped",
       ipfixMessage({set(3, templ(300, {{0, 1, 4}})), set(1, wire{1, 2, 3, 4}), set(2, kTemplate256)}), Error(), 1, 0},
      {"data record cut short",
       ipfixMessage({set(2, templ(257, {{0, 8, 4}, {0, 82, kVariableLength}})), set(257, wire().u32(1).u8(10).zeros(3))}),
       ErrRead, 0, 0},
      {"template record cut short", ipfixMessage({set(2, kTemplate256.prefix(10))}), ErrRead, 0, 0},
      {"4 zero bytes after the last template", ipfixMessage({set(2, wire(kTemplate256).zeros(4))}), Error(), 2, 0},
      {"2 bytes of padding after the last template", ipfixMessage({set(2, kTemplate256, 2)}), Error(), 1, 0},
      {"3 bytes of padding in a NetFlow v9 template set", nfv9Message({set(0, kTemplate256, 3)}, 1), Error(), 1, 0},
      {"NetFlow v9 template and data", nfv9Message({set(0, kTemplate256), set(256, records256(2))}, 3), Error(), 1, 2},
      {"IPFIX set ids in a NetFlow v9 message", nfv9Message({set(2, kTemplate256), set(256, records256(2))}, 3),
       Error(), 1, 2},
  };
  // Aliasing changes the ids of records, not how many are found, so one table serves both modes.
  // The session must be new for each case: a template 256 left from an earlier one would make
  // "data before its template" yield records.
  for (bool aliasing : {false, true}) {
    for (Case& c : cases) {
      auto s = NewSession({WithIDAliasing(aliasing)});
      auto [m, err] = s->ParseBuffer(c.msg.span());
      EXPECT_EQ(err, c.want) << c.name << ": " << err.Message();
      EXPECT_EQ(m.TemplateRecords.size(), c.templates) << c.name;
      EXPECT_EQ(m.DataRecords.size(), c.records) << c.name;
    }
  }
}

// Follows one well-formed message through all its parts: header values, the template as returned
// and as stored in the session, and the record values in field order.
TEST(ParseBuffer, HeaderAndRecords) {
  auto s = NewSession();
  wire msg = ipfixMessage({set(2, kTemplate256), set(256, records256(2))}, {1700000001, 77, 5});
  auto [m, err] = s->ParseBuffer(msg.span());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(m.Header, (MessageHeader{10, static_cast<uint16_t>(msg.size()), 0, 1700000001, 77, 5}));
  ASSERT_EQ(m.TemplateRecords.size(), 1u);
  EXPECT_EQ(m.TemplateRecords[0].TemplateID, 256);
  EXPECT_EQ(specs(m.TemplateRecords[0]), (std::vector<TemplateFieldSpecifier>{{0, 8, 4}, {0, 12, 4}}));
  EXPECT_EQ(m.TemplateRecords[0].FieldSpecifiers, s->lookupTemplateFieldSpecifiers(256));
  ASSERT_EQ(m.DataRecords.size(), 2u);
  EXPECT_EQ(m.DataRecords[1].TemplateID, 256);
  EXPECT_EQ(values(m.DataRecords[1]), (Values{{10, 0, 0, 1}, {192, 0, 2, 1}}));

  // Records own their bytes: the input may be overwritten.
  std::vector<uint8_t> copy = msg.bytes();
  // Passing the plain vector lets the test overwrite the input after the parse. The values survive
  // because buildRecords copies them into a shared block before readBuffer drops its views of the
  // input.
  auto [m2, err2] = s->ParseBuffer(copy);
  std::fill(copy.begin(), copy.end(), 0xEE);
  EXPECT_EQ(values(m2.DataRecords[0]), (Values{{10, 0, 0, 0}, {192, 0, 2, 0}}));
}

// Twelve bytes hold version, length, export time and sequence number, so these keep their values
// and the last field stays 0 instead of 5. The length still says 16, since it was written before
// the cut.
TEST(ParseBuffer, CutShortHeaderKeepsWhatWasRead) {
  auto s = NewSession();
  auto [m, err] = s->ParseBuffer(ipfixMessage({}, {1234, 99, 5}).prefix(12).span());
  EXPECT_EQ(err, ErrRead);
  EXPECT_EQ(m.Header, (MessageHeader{10, 16, 0, 1234, 99, 0}));
}

// The same type number, 40005 (0x9C45), is read under both versions. IPFIX takes its top bit as
// the enterprise flag, leaving 7237, and then needs four more bytes for the enterprise number.
// NetFlow v9 keeps 40005 and reads no such bytes.
TEST(ParseBuffer, FieldSpecifiers) {
  // Enterprise bit in IPFIX; all 16 bits of the type in NetFlow v9.
  wire t = wire().u16(300).u16(3).u16(0x8005).u16(4).u32(29305).u16(0x0005).u16(1).u16(40005).u16(2);
  // One session serves both messages, so the second redefines template 300. Its data set of 3
  // bytes then decodes as fields of 1 and 2 bytes, which the first definition, with at least 7
  // bytes per record, would have treated as padding.
  auto s = NewSession();
  auto [m, err] = s->ParseBuffer(ipfixMessage({set(2, wire(t).zeros(4))}).span());
  ASSERT_FALSE(err) << err.Message();
  // In IPFIX 40005 has the enterprise bit: it takes the 4 zero bytes.
  EXPECT_EQ(specs(m.TemplateRecords[0]),
            (std::vector<TemplateFieldSpecifier>{{29305, 5, 4}, {0, 5, 1}, {0, 40005 & 0x7FFF, 2}}));

  wire t9 = wire().u16(300).u16(2).u16(0x0005).u16(1).u16(40005).u16(2);
  auto [m9, err9] = s->ParseBuffer(nfv9Message({set(0, t9), set(300, wire{6, 0, 7})}, 2).span());
  ASSERT_FALSE(err9) << err9.Message();
  EXPECT_EQ(specs(m9.TemplateRecords[0]), (std::vector<TemplateFieldSpecifier>{{0, 5, 1}, {0, 40005, 2}}));
  ASSERT_EQ(m9.DataRecords.size(), 1u);
  EXPECT_EQ(values(m9.DataRecords[0]), (Values{{6}, {0, 7}}));
}

// A length byte below 255 is the length itself, while 255 announces a 16-bit length after it. The
// long form is tested at 256 and 300 bytes, and empty values must still appear as values so that
// later fields keep their positions.
TEST(ParseBuffer, VariableLengthFields) {
  auto s = NewSession();
  auto v300 = repeat(0xAB, 300);
  // 255 0x01 0x00 announces 256 bytes; an empty value; 3 bytes; then 300
  // bytes behind a three-byte prefix and two empty values.
  wire data = wire().u8(255).u16(256).add(repeat(1, 256)).u8(0).u8(3).add(repeat(2, 3));
  data.var(v300).var({}).var({});
  wire msg = ipfixMessage({set(2, templ(256, {{0, 82, kVariableLength}, {0, 83, kVariableLength},
                                             {0, 84, kVariableLength}})),
                           set(256, data)});
  auto [m, err] = s->ParseBuffer(msg.span());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(m.DataRecords.size(), 2u);
  EXPECT_EQ(values(m.DataRecords[0]), (Values{repeat(1, 256), {}, repeat(2, 3)}));
  EXPECT_EQ(values(m.DataRecords[1]), (Values{v300, {}, {}}));

  // The cuts fall at the three reads of readVariableLength. In the first, two one-byte values use
  // up all 4 bytes and the third field finds no length byte. In the second, 255 is followed by one
  // byte where two are needed. In the third, 10 bytes are announced and 9 follow.
  struct {
    const char* name;
    wire body;
  } cut[] = {
      {"no prefix byte", wire().u8(1).u8(9).u8(1).u8(9)},
      {"255 without its length", wire().u8(0).u8(0).u8(255).u8(1)},
      {"value cut short", wire().u8(10).add(repeat(1, 9))},
  };
  for (auto& c : cut) {
    auto s2 = NewSession();
    auto [m2, err2] = s2->ParseBuffer(
        ipfixMessage({set(2, templ(256, {{0, 82, kVariableLength}, {0, 83, kVariableLength},
                                         {0, 84, kVariableLength}})),
                      set(256, c.body)})
            .span());
    EXPECT_EQ(err2, ErrRead) << c.name;
  }
}

// Four zero bytes are just enough for a template header, so they are read as id 0 with no fields,
// which is a withdrawal, and not as padding. With two or three bytes left, readSet would skip them
// instead.
TEST(ParseBuffer, FourZeroBytesWithdrawTemplateZero) {
  auto s = NewSession();
  auto t0 = MakeFieldSpecifierList({{0, 1, 4}});
  TemplateRecord zero{0, t0};
  // Template 0 is registered directly so that the withdrawal has something to remove; otherwise
  // the final lookup would be empty whether or not the withdrawal worked.
  ASSERT_FALSE(s->registerTemplateRecord(zero));
  auto [m, err] = s->ParseBuffer(ipfixMessage({set(2, wire(kTemplate256).zeros(4))}).span());
  ASSERT_FALSE(err);
  ASSERT_EQ(m.TemplateRecords.size(), 2u);
  EXPECT_EQ(m.TemplateRecords[1].TemplateID, 0);
  EXPECT_EQ(m.TemplateRecords[1].size(), 0u);
  EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(0));
}

// The template takes 16 bytes and 13 are kept, so the third specifier has a single byte and reads
// as zeros. readSet registers the record before it reports the pending ErrRead. The message loses
// its template list, but the session keeps the template with its declared count of three fields.
TEST(ParseBuffer, CutShortTemplateIsRegisteredWithZeros) {
  auto s = NewSession();
  wire t = templ(300, {{0, 8, 4}, {0, 12, 4}, {0, 7, 2}});
  auto [m, err] = s->ParseBuffer(ipfixMessage({set(2, t.prefix(t.size() - 3))}).span());
  EXPECT_EQ(err, ErrRead);
  EXPECT_TRUE(m.TemplateRecords.empty());
  auto stored = s->lookupTemplateFieldSpecifiers(300);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored,
            (std::vector<TemplateFieldSpecifier>{{0, 8, 4}, {0, 12, 4}, {0, 0, 0}}));
}

// Aliasing is needed to store such templates: without it, registration treats a minimum length of
// 0 as a withdrawal. With it, just an empty field list withdraws. The third case declares two
// fields and supplies none, so both are stored as zeros although the parse returns ErrRead.
TEST(ParseBuffer, RecordsWithoutBytesEndTheirSet) {
  // Templates of zero-length fields (kept with aliasing), written so or left
  // so by a template record cut short.
  struct {
    const char* name;
    bool aliasing;
    wire templates;
    Error templateErr;
  } cases[] = {
      {"zero-length fields", true, set(2, templ(256, {{0, 1, 0}, {0, 2, 0}})), Error()},
      {"one zero-length field", true, set(2, templ(256, {{0, 1, 0}})), Error()},
      {"template cut short before its fields", true, set(2, wire().u16(256).u16(2)), ErrRead},
  };
  for (auto& c : cases) {
    auto s = NewSession({WithIDAliasing(c.aliasing)});
    auto [m0, err0] = s->ParseBuffer(ipfixMessage({c.templates}).span());
    ASSERT_EQ(err0, c.templateErr) << c.name;
    ASSERT_TRUE(s->lookupTemplateFieldSpecifiers(256)) << c.name;
    // With a minimum of 0 no byte counts as padding, and a record consumes nothing, so the set's
    // remaining length cannot shrink. readSet has to notice that the position did not move, drop
    // the record's views and leave the set. The template set at the end shows that parsing goes on
    // after it.
    wire data = ipfixMessage({set(256, wire().zeros(1)), set(256, wire().zeros(100)), set(2, kTemplate256)});
    // The parse runs on its own thread so that the wait can be bounded. The lambda refers to the
    // session and the data by reference, which holds because fut.get() below joins the work before
    // either goes out of scope.
    auto fut = std::async(std::launch::async, [&] { return s->ParseBuffer(data.span()); });
    if (fut.wait_for(kLoopTimeout) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the parse does not end";
      // Returning from the test would not help here: the destructor of a future from std::async
      // waits for its task, so it would hang on the same parse. Ending the process at once skips
      // that destructor.
      std::_Exit(1);
    }
    auto [m, err] = fut.get();
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_TRUE(m.DataRecords.empty()) << c.name;
    EXPECT_EQ(m.TemplateRecords.size(), 1u) << c.name;  // the set after them is read
  }
}

// The budget of readBuffer is the larger of kMinFieldBudget and the bytes after the header, and
// each decoded record takes its field count from it. This bounds the stored values when records
// are short but have many fields.
TEST(ParseBuffer, FieldsWithoutBytesAreBounded) {
  // One byte per record carries 16,000 empty fields: the message would hold
  // a billion values. It fails once it holds more values than bytes.
  std::vector<TemplateFieldSpecifier> list(16000, TemplateFieldSpecifier{0, 210, 0});
  // One field of one byte gives a minimum length of 1, so the template is also kept without
  // aliasing and each data byte forms a record. With all lengths 0, the rule for records without
  // bytes would end the set first.
  list[0].Length = 1;
  wire t = wire().u16(256).u16(static_cast<unsigned>(list.size()));
  for (auto& f : list) t.u16(f.FieldID).u16(f.Length);
  for (bool aliasing : {false, true}) {
    auto s = NewSession({WithIDAliasing(aliasing)});
    auto [m0, err0] = s->ParseBuffer(ipfixMessage({set(2, t)}).span());
    ASSERT_FALSE(err0) << err0.Message();
    auto [m, err] = s->ParseBuffer(ipfixMessage({set(256, wire().zeros(60000))}).span());
    EXPECT_EQ(err, ErrProtocol);
    EXPECT_TRUE(m.DataRecords.empty());
    // Within the budget the same template decodes.
    auto [m2, err2] = s->ParseBuffer(ipfixMessage({set(256, wire().zeros(4))}).span());
    // Four records need 4 x 16,000 = 64,000 values, while just 8 bytes follow the message header.
    // They fit because of the floor kMinFieldBudget, and because the budget starts afresh for each
    // message.
    EXPECT_FALSE(err2);
    EXPECT_EQ(m2.DataRecords.size(), 4u);
  }
}

// Wire ids 300 and 301 first have the same fields and so share virtual id 256. Redefining 300
// gives it the new virtual id 257 and must leave 301 on 256. The 8 bytes sent under 300 then split
// into two records of two 2-byte fields, and the 4 bytes under 301 still decode as one field.
TEST(ParseBuffer, RedefinedWireIDDecodesWithTheNewTemplate) {
  auto s = NewSession({WithIDAliasing(true)});
  auto [m1, e1] = s->ParseBuffer(
      ipfixMessage({set(2, templ(300, {{0, 8, 4}})), set(2, templ(301, {{0, 8, 4}})), set(300, wire{1, 2, 3, 4})})
          .span());
  ASSERT_FALSE(e1);
  ASSERT_EQ(m1.DataRecords.size(), 1u);
  EXPECT_EQ(m1.DataRecords[0].TemplateID, 256);
  auto [m2, e2] = s->ParseBuffer(
      ipfixMessage({set(2, templ(300, {{0, 7, 2}, {0, 11, 2}})), set(300, wire{0, 80, 1, 187, 0, 22, 0, 23}),
                    set(301, wire{5, 6, 7, 8})})
          .span());
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(m2.DataRecords.size(), 3u);
  EXPECT_EQ(m2.TemplateRecords[0].TemplateID, 257);
  EXPECT_EQ(m2.DataRecords[0].TemplateID, 257);
  EXPECT_EQ(values(m2.DataRecords[1]), (Values{{0, 22}, {0, 23}}));
  EXPECT_EQ(m2.DataRecords[2].TemplateID, 256);
  EXPECT_EQ(values(m2.DataRecords[2]), (Values{{5, 6, 7, 8}}));
}

// A template registered under a template set's own id (an exporter's
// mistake or a hostile one) changes nothing of how later template sets are
// read: everything after it is still learned, its own withdrawal included.
TEST(ParseBuffer, TemplatesUnderReservedIDsDoNotChangeFraming) {
  struct Case {
    const char* name;
    uint16_t setID;  // the template set id, and the id of the odd template
    wire odd;
    bool nfv9;
  } cases[] = {
      {"IPFIX, minimum 65,535", 2, templ(2, {{0, 1, 65534}, {0, 2, 1}}), false},
      {"NetFlow v9, minimum 65,535", 0, templ(0, {{0, 1, 65534}, {0, 2, 1}}), true},
      {"IPFIX, minimum 16", 2, templ(2, {{0, 1, 16}}), false},
  };
  for (bool aliasing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(platform::Sprintf("%s, aliasing %v", c.name, aliasing));
      auto msg = [&](std::initializer_list<wire> sets) {
        return c.nfv9 ? nfv9Message(sets, 0) : ipfixMessage(sets);
      };
      auto s = NewSession({WithIDAliasing(aliasing)});
      auto [m1, e1] = s->ParseBuffer(msg({set(c.setID, c.odd)}).span());
      ASSERT_FALSE(e1) << e1.Message();
      ASSERT_EQ(m1.TemplateRecords.size(), 1u);
      // Two templates in one set, the second shorter than the odd minimum.
      auto [m2, e2] = s->ParseBuffer(
          msg({set(c.setID, wire(kTemplate256).add(templ(257, {{0, 7, 2}}))), set(256, records256(2)),
               set(257, wire{0, 80})})
              .span());
      ASSERT_FALSE(e2) << e2.Message();
      EXPECT_EQ(m2.TemplateRecords.size(), 2u);
      ASSERT_EQ(m2.DataRecords.size(), 3u);
      EXPECT_EQ(values(m2.DataRecords[1]), (Values{{0x0A, 0, 0, 1}, {0xC0, 0, 2, 1}}));
      EXPECT_EQ(values(m2.DataRecords[2]), (Values{{0, 80}}));
      // A template header with no fields is the withdrawal. It is 4 bytes long, shorter than the
      // planted minimums, so it gets through just because template sets ignore them.
      auto [m3, e3] = s->ParseBuffer(msg({set(c.setID, templ(c.setID, {}))}).span());
      ASSERT_FALSE(e3) << e3.Message();
      EXPECT_EQ(m3.TemplateRecords.size(), 1u);
      EXPECT_FALSE(s->lookupTemplateFieldSpecifiers(c.setID));
    }
  }
}

// ParseBuffer records the header's version even when the parse fails, while ParseBufferAll and
// ParseReader leave it alone. Version() reports 9 for NetFlow v9 and 10 for anything else, so a
// new session and a message of version 5 both give 10. Each step depends on the one before it.
TEST(ParseBuffer, Version) {
  auto s = NewSession();
  EXPECT_EQ(s->Version(), 10);
  (void)s->ParseBuffer(nfv9Message({}, 0).span());
  EXPECT_EQ(s->Version(), 9);
  (void)s->ParseBuffer(wire().u16(5).u16(16).zeros(12).span());
  EXPECT_EQ(s->Version(), 10);
  (void)s->ParseBuffer(nfv9Message({set(4, wire{1})}, 0).span());  // fails
  EXPECT_EQ(s->Version(), 9);
  (void)s->ParseBufferAll(ipfixMessage({}).span());
  EXPECT_EQ(s->Version(), 9);
  wire stream = ipfixMessage({});
  platform::io::SpanReader r(stream.span());
  (void)s->ParseReader(r);
  EXPECT_EQ(s->Version(), 9);
}

// Compares the full sequence of debug lines, so a changed wording, order or number of calls fails
// here. The first message stops at set 7 with a protocol error; the second ends in two stray bytes
// that read as set id 9 with length 0.
TEST(ParseBuffer, DebugLines) {
  std::string got = testing::captureDebug([] {
    auto s = NewSession();
    (void)s->ParseBuffer(
        ipfixMessage({set(2, kTemplate256), set(3, wire{0}), set(256, records256(2), 3), set(7, wire{0})}).span());
    (void)s->ParseBuffer(nfv9Message({set(0, kTemplate256), set(1, wire{0}), set(5, {}), wire{0, 9}}, 0).span());
  });
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) {
    // The message text starts at column 24. The tag in the first 8 characters is checked and the
    // 16 after it are dropped uncompared.
    ASSERT_GT(l.size(), 24u);
    EXPECT_EQ(l.substr(0, 8), "[ipfix] ");
    lines.push_back(l.substr(24));
  }
  // Lengths include the 4-byte set header: the data set has 4 + 16 + 3 = 23. Its records log
  // "parsing data set" once each, and the 3 bytes left are under the minimum of 8. The empty set 5
  // logs its header and nothing else, as readSet has no bytes to judge.
  const std::vector<std::string> want = {
      "setHdr: {SetID:2 Length:16}",
      "parsing template set",
      "templateHeader: {TemplateID:256 FieldCount:2}",
      "setHdr: {SetID:3 Length:5}",
      "skipping option template set",
      "setHdr: {SetID:256 Length:23}",
      "parsing data set",
      "parsing data set",
      "ignoring padding",
      "setHdr: {SetID:7 Length:5}",
      "bad SetID 7",
      "readSet: protocol error",
      "setHdr: {SetID:0 Length:16}",
      "parsing NFv9 template set",
      "templateHeader: {TemplateID:256 FieldCount:2}",
      "setHdr: {SetID:1 Length:5}",
      "skipping NFv9 option template set",
      "setHdr: {SetID:5 Length:4}",
      "setHdr: {SetID:9 Length:0}",
      "setHdr too short",
  };
  EXPECT_EQ(lines, want);
}

// Places messages back to back with nothing between them; a reader finds the boundaries from the
// length in each header.
std::vector<uint8_t> concat(std::initializer_list<wire> parts) {
  std::vector<uint8_t> out;
  for (const wire& w : parts) out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  return out;
}

// The second message has no template of its own and decodes because the session remembers the
// first. ParseBufferAll must give equal messages from the same bytes on a session that starts
// empty.
TEST(ParseReader, StreamOfMessages) {
  wire a = ipfixMessage({set(2, kTemplate256), set(256, records256(1))}, {1, 1, 0});
  wire b = ipfixMessage({set(256, records256(2))}, {2, 2, 0});
  auto stream = concat({a, b});
  for (bool aliasing : {false, true}) {
    auto s = NewSession({WithIDAliasing(aliasing)});
    platform::io::SpanReader r(stream);
    auto [m1, e1] = s->ParseReader(r);
    ASSERT_FALSE(e1) << e1.Message();
    EXPECT_EQ(m1.Header.SequenceNumber, 1u);
    EXPECT_EQ(m1.DataRecords.size(), 1u);
    auto [m2, e2] = s->ParseReader(r);
    ASSERT_FALSE(e2);
    EXPECT_EQ(m2.DataRecords.size(), 2u);
    auto [m3, e3] = s->ParseReader(r);
    // At a message boundary the header read gets no bytes at all, which is reported as ErrEOF.
    // Callers can tell this normal end of a stream from ErrUnexpectedEOF inside a message.
    EXPECT_EQ(e3, platform::ErrEOF);

    auto [all, eall] = NewSession({WithIDAliasing(aliasing)})->ParseBufferAll(stream);
    ASSERT_FALSE(eall);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], m1);
    EXPECT_EQ(all[1], m2);
  }
}

// ParseReader returns an empty Message when Read fails, so the header version is 0 there. "bad
// set" is framed correctly and fails in the set loop, which is why it alone keeps its header.
TEST(ParseReader, Failures) {
  wire a = ipfixMessage({set(2, kTemplate256), set(256, records256(1))});
  struct {
    const char* name;
    std::vector<uint8_t> stream;
    Error want;
    uint16_t wantVersion;
  } cases[] = {
      {"empty stream", {}, platform::ErrEOF, 0},
      {"header cut short", a.prefix(10).bytes(), platform::ErrUnexpectedEOF, 0},
      {"body cut short", a.prefix(a.size() - 1).bytes(), platform::ErrUnexpectedEOF, 10},
      {"NetFlow v9", nfv9Message({}, 0).bytes(), ErrVersion, 9},
      {"length under 16", wire().u16(10).u16(15).zeros(12).bytes(), platform::ErrUnexpectedEOF, 10},
      {"bad set", ipfixMessage({set(4, wire{1})}).bytes(), ErrProtocol, 10},
  };
  for (auto& c : cases) {
    auto s = NewSession();
    platform::io::SpanReader r(c.stream);
    auto [m, err] = s->ParseReader(r);
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Message();
    EXPECT_TRUE(m.DataRecords.empty() && m.TemplateRecords.empty()) << c.name;
    EXPECT_EQ(m.Header.Version, c.name == std::string("bad set") ? 10 : 0) << c.name;

    // Read itself returns the header once all 16 bytes have arrived, even if it then rejects the
    // version or the length. Hence wantVersion is 9 or 10 in cases where ParseReader's message
    // shows 0.
    std::vector<uint8_t> buf;
    platform::io::SpanReader r2(c.stream);
    auto [bytes, h, err2] = Read(r2, buf);
    if (c.name != std::string("bad set")) {
      EXPECT_EQ(err2, c.want) << c.name;
      EXPECT_TRUE(bytes.empty()) << c.name;
    }
    EXPECT_EQ(h.Version, c.wantVersion) << c.name;
  }
}

// The message is 60 bytes. A buffer of exactly that size must be used in place, with the returned
// bytes pointing into it.
TEST(Read, UsesTheBufferWhenLargeEnough) {
  wire a = ipfixMessage({set(2, kTemplate256), set(256, records256(3))});
  std::vector<uint8_t> buf(a.size());
  const uint8_t* storage = buf.data();
  platform::io::SpanReader r(a.span());
  auto [bytes, h, err] = Read(r, buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_TRUE(std::ranges::equal(bytes, a.bytes()));
  EXPECT_EQ(h.Length, a.size());

  // Sizes 0 and 15 cannot hold the header, so the buffer is replaced before the first read. Sizes
  // 16 and 59 hold the header but not the message, so it is replaced after that read and the
  // header bytes must be copied over; the comparison of all bytes would show their loss.
  for (std::size_t small : {std::size_t{0}, std::size_t{15}, std::size_t{16}, a.size() - 1}) {
    std::vector<uint8_t> sb(small);
    platform::io::SpanReader r2(a.span());
    auto [b2, h2, e2] = Read(r2, sb);
    ASSERT_FALSE(e2) << small;
    EXPECT_EQ(sb.size(), 65536u) << small;
    EXPECT_TRUE(std::ranges::equal(b2, a.bytes())) << small;
  }
}

// Messages completed before the failure are returned with the error, and the failed one is left
// out. A length of 12 gives 12 - 16 = -4, which becomes 65,532 as a 16-bit value and cannot be cut
// from the buffer: ErrRead, where ParseReader gives ErrUnexpectedEOF. An empty buffer is no error
// here.
TEST(ParseBufferAll, Failures) {
  wire a = ipfixMessage({set(2, kTemplate256), set(256, records256(1))});
  wire b = ipfixMessage({set(256, records256(2))});
  struct {
    const char* name;
    std::vector<uint8_t> buf;
    std::size_t messages;
    Error want;
  } cases[] = {
      {"second cut short", concat({a, b.prefix(b.size() - 2)}), 1, ErrRead},
      {"second header cut short", concat({a, b.prefix(10)}), 1, ErrRead},
      {"length under 16", concat({a, wire().u16(10).u16(12).zeros(12)}), 1, ErrRead},
      {"bad set in the second", concat({a, ipfixMessage({set(4, wire{1})})}), 1, ErrProtocol},
      {"empty", {}, 0, Error()},
  };
  for (auto& c : cases) {
    auto [all, err] = NewSession()->ParseBufferAll(c.buf);
    EXPECT_EQ(err, c.want) << c.name;
    EXPECT_EQ(all.size(), c.messages) << c.name;
  }
}

}  // namespace
}  // namespace tarnisol::ipfix
