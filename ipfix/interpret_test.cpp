/*
 * Tests the interpreter at two levels: interpretBytes alone, over a table of types and byte
 * strings, and Interpreter objects on records that a session parsed from built messages. show
 * turns a value into text that names its type, so one string comparison checks both the type and
 * the value. The salt and the dictionaries are shared by the whole process, so the tests that
 * change them put them back for the others.
 */
#include <cmath>

#include "ipfix/internal.hpp"
#include "tests/support/ipfix_messages.hpp"

namespace tarnisol::ipfix {
namespace {

using namespace testing;  // the message builders
using B = std::vector<uint8_t>;

// A readable form of a value: "u16 258", "bytes 0102", "time 1970-01-01T00:00:01.5Z" ...
std::string show(const FieldValue& v) {
  // One overload for each type a FieldValue can hold; std::visit does not compile if one is
  // unhandled. The prefix tells "u8 2" from "u16 2", which the number alone would not.
  struct {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(uint8_t x) const { return "u8 " + std::to_string(x); }
    std::string operator()(uint16_t x) const { return "u16 " + std::to_string(x); }
    std::string operator()(uint32_t x) const { return "u32 " + std::to_string(x); }
    std::string operator()(uint64_t x) const { return "u64 " + std::to_string(x); }
    std::string operator()(int8_t x) const { return "i8 " + std::to_string(x); }
    std::string operator()(int16_t x) const { return "i16 " + std::to_string(x); }
    std::string operator()(int32_t x) const { return "i32 " + std::to_string(x); }
    std::string operator()(int64_t x) const { return "i64 " + std::to_string(x); }
    std::string operator()(float x) const { return platform::Sprintf("f32 %v", x); }
    std::string operator()(double x) const { return platform::Sprintf("f64 %v", x); }
    std::string operator()(bool x) const { return x ? "bool true" : "bool false"; }
    std::string operator()(const std::string& x) const { return "text " + x; }
    std::string operator()(const platform::Time& t) const {
      // Converted to UTC because the values carry the local zone; the expected text would
      // otherwise depend on the machine.
      return "time " + t.UTC().Format("2006-01-02T15:04:05.999999999Z07:00");
    }
    std::string operator()(const IPAddress& a) const { return "ip " + a.String(); }
    std::string operator()(std::span<const uint8_t> b) const {
      std::string s = "bytes ";
      for (uint8_t c : b) s += platform::Sprintf("%02x", c);
      return s;
    }
  } visit;
  return std::visit(visit, v);
}

// The table covers exact, short and overlong fields. Integers take short fields and keep the low
// bytes of long ones: five bytes 1 to 5 as Uint32 leave 0x02030405, which is 33752069. A type with
// a minimum length gives back the raw bytes below it. The text case states its length, 10, so that
// the zero byte inside is compared too. An Ipv4Address field of 16 bytes prints as IPv6, since the
// length decides, but 4 bytes are too few for Ipv6Address.
TEST(InterpretBytes, Conversions) {
  struct {
    FieldType type;
    B bytes;
    std::string want;
  } cases[] = {
      {Uint16, {0x01, 0x02}, "u16 258"},
      {Uint16, {0x05}, "u16 5"},
      {Uint16, {}, "bytes "},
      {Uint8, {0x01, 0x02}, "u8 2"},
      {Uint32, {0x01, 0x02, 0x03, 0x04, 0x05}, "u32 33752069"},
      {Int16, {0xFF, 0xFE}, "i16 -2"},
      {Int16, {0xFF}, "i16 255"},
      {Int8, {0xFF}, "i8 -1"},
      {Int32, {0x80, 0, 0, 0}, "i32 -2147483648"},
      {Int64, B(8, 0xFF), "i64 -1"},
      {Uint24, {0x00, 0x01, 0x02}, "u32 258"},
      {Uint64, B(9, 1), "u64 0"},
      {VarInt, B(9, 1), "u64 0"},
      {VarInt, {0x01, 0x00}, "u64 256"},
      {Float64, {0x3F, 0xF0, 0, 0}, "bytes 3ff00000"},
      {Float64, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xAA}, "f64 1.5"},
      {Float32, {0x3F, 0x80, 0, 0}, "f32 1"},
      {Boolean, {0x01}, "bool true"},
      {Boolean, {0x02}, "bool false"},
      {Boolean, {0x00}, "bool false"},
      {String, {'e', 't', 'h', 0, '0'}, std::string("text eth\0" "0", 10)},
      {String, {}, "text "},
      {DateTimeSeconds, {0, 0, 0, 0}, "time 1970-01-01T00:00:00Z"},
      {DateTimeSeconds, {0xFF, 0xFF, 0xFF, 0xFF}, "time 2106-02-07T06:28:15Z"},
      {DateTimeSeconds, {0, 0, 0}, "bytes 000000"},
      {DateTimeMilliseconds, {0, 0, 0, 0, 0, 0, 0x05, 0xDC}, "time 1970-01-01T00:00:01.5Z"},
      {DateTimeMilliseconds, {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x06}, "time 2023-11-14T22:13:20.006Z"},
      // NTP: 0xE8FE6F80 s since 1900 is 1,700,000,000 s since 1970; the
      // fraction 0x0197A248 is 6,219,999.86 ns (6,220 µs as the exporter
      // meant; dateTimeMicroseconds ignores the 11 low bits).
      {DateTimeMicroseconds, {0xE8, 0xFE, 0x6F, 0x80, 0x01, 0x97, 0xA2, 0x48}, "time 2023-11-14T22:13:20.00622Z"},
      {DateTimeNanoseconds, {0xE8, 0xFE, 0x6F, 0x80, 0x01, 0x97, 0xA2, 0x48}, "time 2023-11-14T22:13:20.00622Z"},
      {DateTimeNanoseconds, {0x83, 0xAA, 0x7E, 0x80, 0x80, 0, 0, 0}, "time 1970-01-01T00:00:00.5Z"},
      {MacAddress, {1, 2, 3, 4, 5, 6}, "bytes 010203040506"},
      {MacAddress, {1, 2, 3}, "bytes 010203"},
      {OctetArray, {9, 8}, "bytes 0908"},
      {Unknown, {7}, "bytes 07"},
      {FieldType(99), {7}, "bytes 07"},
      {FieldType(-1), {7}, "bytes 07"},
      {Ipv4Address, {0xC0, 0xA8, 0x00, 0x01}, "ip 192.168.0.1"},
      {Ipv4Address, {0xC0, 0xA8, 0x00}, "bytes c0a800"},
      {Ipv4Address, B{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "ip 2001:db8::1"},
      {Ipv4Address, {1, 2, 3, 4, 5}, "ip ?0102030405"},
      {Ipv6Address, B{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "ip 2001:db8::1"},
      {Ipv6Address, {0xC0, 0xA8, 0x00, 0x01}, "bytes c0a80001"},
  };
  // The results may be views of c.bytes, which live as long as the table does.
  for (auto& c : cases) EXPECT_EQ(show(interpretBytes(c.type, c.bytes)), c.want) << c.type.value;
}

TEST(InterpretBytes, TimesAreInTheLocalZoneAndWrap) {
  // The temporary bytes may go at the end of the line, since a time holds no view of them.
  auto v = interpretBytes(DateTimeSeconds, B{0, 0, 0, 0});
  ASSERT_TRUE(std::holds_alternative<platform::Time>(v));
  EXPECT_EQ(std::get<platform::Time>(v).Location(), platform::Local());
  // 2^63 / 10^6 ms and more: the nanosecond count wraps as a signed 64-bit number.
  uint64_t count = (uint64_t{1} << 63) / 1000000 + 1;
  B b;
  // Eight bytes, highest first, as the field is laid out in a message.
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(count >> s));
  auto w = interpretBytes(DateTimeMilliseconds, b);
  // The count is 9223372036855, so the product 9223372036855000000 is just above 2^63 - 1 and
  // turns into -9223372036854551616.
  int64_t ns = static_cast<int64_t>(count * 1000000u);
  EXPECT_EQ(std::get<platform::Time>(w).UnixNano(), ns);
  EXPECT_LT(ns, 0);
}

TEST(InterpretBytes, AddressDigests) {
  // The salt is global. All conversions run before it is restored, and the restore comes before
  // the first ASSERT, which would leave the function on failure and pass the salt on to later
  // tests.
  const std::string saved = ipHashSalt;
  ipHashSalt = "pepper";
  const B addr = {0xC0, 0xA8, 0x00, 0x01}, addr6(16, 0x20), cut = {0xC0, 0xA8, 0x00};
  auto a = interpretBytes(Ipv4Address, addr);
  auto b = interpretBytes(Ipv4Address, addr);
  auto c = interpretBytes(Ipv6Address, addr6);
  auto shortOne = interpretBytes(Ipv4Address, cut);
  ipHashSalt = saved;
  ASSERT_TRUE(std::holds_alternative<std::string>(a));
  const std::string& t = std::get<std::string>(a);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same address under the same salt gives the same digest.
  EXPECT_EQ(show(a), show(b));
  EXPECT_TRUE(std::holds_alternative<std::string>(c));
  // The length test comes before hashing, so a cut address is returned as raw bytes.
  EXPECT_EQ(show(shortOne), "bytes c0a800");
}

// Keeps the session next to the message, because a record carries only a template id and the
// interpreter asks the session for the field list.
struct Fixture {
  std::shared_ptr<Session> s;
  Message m;
};

// A session that has parsed template 300 (sourceIPv4Address, octetDeltaCount,
// an unknown element, reverseOctetDeltaCount) and one record of it.
Fixture parsed(bool aliasing) {
  Fixture f{NewSession({WithIDAliasing(aliasing)}), {}};
  wire data = wire().u32(0xC0000201).u32(1234).u16(0xBEEF).u32(99);
  // The template set stands before the data set in the same message, so the list is known when the
  // record is reached. Each triple is enterprise id, field id and length.
  auto [m, err] = f.s->ParseBuffer(
      ipfixMessage({set(2, templ(300, {{0, 8, 4}, {0, 1, 4}, {0, 97, 2}, {29305, 1, 4}})), set(300, data)}).span());
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_FALSE(err) << err.Message();
  f.m = std::move(m);
  return f;
}

TEST(Interpreter, InterpretsARecord) {
  // The names and values must be the same whether the record carries the wire id or a virtual one.
  for (bool aliasing : {false, true}) {
    auto f = parsed(aliasing);
    ASSERT_EQ(f.m.DataRecords.size(), 1u);
    auto in = NewInterpreter(f.s);
    auto fields = in.Interpret(f.m.DataRecords[0]);
    ASSERT_EQ(fields.size(), 4u) << aliasing;
    EXPECT_EQ(fields[0].Name, "sourceIPv4Address");
    EXPECT_EQ(show(fields[0].Value), "ip 192.0.2.1");
    EXPECT_TRUE(fields[0].RawValue.empty());
    EXPECT_EQ(fields[1].Name, "octetDeltaCount");
    // The counter came in 4 bytes but has a 64-bit type, so the value widens to u64.
    EXPECT_EQ(show(fields[1].Value), "u64 1234");
    EXPECT_EQ(fields[2].Name, "");
    EXPECT_EQ(fields[2].FieldID, 97);
    EXPECT_EQ(show(fields[2].Value), "none");
    // Copied into a vector because spans have no equality operator.
    EXPECT_EQ(B(fields[2].RawValue.begin(), fields[2].RawValue.end()), (B{0xBE, 0xEF}));
    EXPECT_EQ(fields[3].Name, "reverseOctetDeltaCount");
    EXPECT_EQ(fields[3].EnterpriseID, 29305u);
    EXPECT_EQ(show(fields[3].Value), "u64 99");
    // Views refer to the record's own bytes.
    EXPECT_EQ(std::get<IPAddress>(fields[0].Value).Bytes.data(), f.m.DataRecords[0].Fields[0].data());
  }
}

TEST(Interpreter, ReusesTheGivenList) {
  auto f = parsed(false);
  auto in = NewInterpreter(f.s);
  std::vector<InterpretedField> list(10);
  // Old content in each member shows that interpretation overwrites all three and does not just
  // fill empty elements.
  for (auto& e : list) {
    e.Name = "stale";
    e.Value = std::string("stale");
    e.RawValue = f.m.DataRecords[0].Fields[0];
  }
  const InterpretedField* storage = list.data();
  auto got = in.InterpretInto(f.m.DataRecords[0], list);
  EXPECT_EQ(got.size(), 4u);
  // The result is a view of the caller's own vector: ten elements are enough for four fields, so
  // nothing is reallocated.
  EXPECT_EQ(got.data(), storage);
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(got[2].Name, "");
  EXPECT_EQ(show(got[2].Value), "none");
  EXPECT_TRUE(got[0].RawValue.empty());

  // Two elements are too few, so the vector itself grows to four.
  std::vector<InterpretedField> small(2);
  auto grown = in.InterpretInto(f.m.DataRecords[0], small);
  EXPECT_EQ(grown.size(), 4u);
  EXPECT_EQ(small.size(), 4u);

  // A record of a template the session lacks: nothing, the list untouched.
  DataRecord unknown{4000, FieldList{B{1}}};
  std::vector<InterpretedField> keep(3);
  keep[0].Name = "kept";
  EXPECT_TRUE(in.InterpretInto(unknown, keep).empty());
  EXPECT_EQ(keep.size(), 3u);
  EXPECT_EQ(keep[0].Name, "kept");
  EXPECT_TRUE(in.Interpret(unknown).empty());
}

TEST(Interpreter, RecordWithFewerFieldsThanItsTemplate) {
  auto f = parsed(false);
  auto in = NewInterpreter(f.s);
  // One field against the template's four; the result stops at what the record holds. Aliasing is
  // off, so a record built by hand can use wire id 300.
  DataRecord r{300, FieldList{B{10, 0, 0, 1}}};
  auto got = in.Interpret(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(show(got[0].Value), "ip 10.0.0.1");
}

TEST(Interpreter, WithAliasingRecordsAreLookedUpByTheirVirtualID) {
  // Wire id 256 is defined later with another list; the parsed record carries
  // virtual id 256, which is the list of wire id 300.
  auto f = parsed(true);
  // 256 is the first virtual id, given here to wire id 300.
  ASSERT_EQ(f.m.DataRecords[0].TemplateID, 256);
  // Were records looked up by wire id, 256 would now lead to this list of one field, and the four
  // names expected below would not come out.
  auto [m2, err] = f.s->ParseBuffer(ipfixMessage({set(2, templ(256, {{0, 7, 2}}))}).span());
  ASSERT_FALSE(err);
  auto got = NewInterpreter(f.s).Interpret(f.m.DataRecords[0]);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "sourceIPv4Address");
}

TEST(Interpreter, DictionaryByVersion) {
  // Nothing is parsed yet, so the version is not 9 and the first interpreter gets the IPFIX
  // dictionary. The NetFlow v9 message parsed next changes what the second one gets from the same
  // session.
  auto s = NewSession();
  auto ipfixIn = NewInterpreter(s);
  EXPECT_EQ(ipfixIn.dictionary(), &ipfixDictionary());
  (void)s->ParseBuffer(nfv9Message({}, 0).span());
  auto v9In = NewInterpreter(s);
  EXPECT_EQ(v9In.dictionary(), &netflowV9Dictionary());
  EXPECT_EQ(ipfixIn.dictionary(), &ipfixDictionary());  // fixed when made

  auto bad = NewInterpreterVersion(s, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid version");
  // The errors compare unequal although their text is the same, so callers can recognise this one
  // only by its message.
  EXPECT_NE(NewInterpreterVersion(s, 7).error(), bad.error());  // a new error each time
  EXPECT_EQ(NewInterpreterVersion(s, 10)->dictionary(), &ipfixDictionary());
  EXPECT_EQ(NewInterpreterVersion(s, 9)->dictionary(), &netflowV9Dictionary());

  // InterpretTemplate works from the list in the record it is given, so the session need not know
  // template 1.
  TemplateRecord t{1, MakeFieldSpecifierList({{29305, 1, 4}, {0, 1, 4}, {0, 500, 2}})};
  auto named = ipfixIn.InterpretTemplate(t);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].Name, "reverseOctetDeltaCount");
  EXPECT_EQ(named[0].EnterpriseID, 29305u);
  EXPECT_EQ(named[0].Length, 4);
  EXPECT_EQ(named[1].Name, "octetDeltaCount");
  EXPECT_EQ(named[2].Name, "");
  // The same list under the other dictionary: the reverse element has no name there, and field 1
  // has a different one.
  auto v9Named = v9In.InterpretTemplate(t);
  EXPECT_EQ(v9Named[0].Name, "");
  EXPECT_EQ(v9Named[1].Name, "IN_BYTES");
}

TEST(Interpreter, AddDictionaryEntry) {
  auto s = NewSession();
  auto in = NewInterpreterVersion(s, 10);
  ASSERT_TRUE(in);
  // Kept to restore the built-in name at the end.
  const auto original = IpfixIDLookup(0, 82);
  // The returned vector is gone after this line, but the name is a view of text the dictionary
  // keeps, so it can be checked after the row is replaced.
  std::string_view oldName = in->InterpretTemplate(TemplateRecord{1, MakeFieldSpecifierList({{0, 82, 4}})})[0].Name;

  // Replaces a built-in row, name and type alike. The next entry is new and has a type number
  // outside the enumeration, whose values come out as raw bytes.
  in->AddDictionaryEntry(DictionaryEntry{"myInterface", 82, 0, Uint32});
  in->AddDictionaryEntry(DictionaryEntry{"vendorThing", 1, 4242, FieldType(77)});
  // The free lookup functions read the same dictionary, so they see the change at once.
  EXPECT_EQ(IpfixIDLookup(0, 82), std::make_pair(std::string("myInterface"), true));
  EXPECT_EQ(IPfixIDTypeLookup(0, 82), std::make_pair(Uint32, true));
  EXPECT_FALSE(IpfixIDLookup(29305, 500).second);
  EXPECT_EQ(std::get<0>(IpfixNameLookup("vendorThing")), 4242u);
  EXPECT_EQ(oldName, "interfaceName");  // names handed out stay valid

  auto [m, err] = s->ParseBuffer(
      ipfixMessage({set(2, templ(300, {{0, 82, 4}, {4242, 1, 2}})), set(300, wire().u32(7).u16(0x0102))}).span());
  ASSERT_FALSE(err);
  auto got = in->Interpret(m.DataRecords[0]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "myInterface");
  // Four bytes now convert as Uint32; under the built-in String type they would be text.
  EXPECT_EQ(show(got[0].Value), "u32 7");
  EXPECT_EQ(got[1].Name, "vendorThing");
  EXPECT_EQ(show(got[1].Value), "bytes 0102");

  // Put the built-in entry back and take the vendor entry out again, for the
  // tests that count the dictionary.
  in->AddDictionaryEntry(DictionaryEntry{original.first, 82, 0, String});
  EXPECT_EQ(IpfixIDLookup(0, 82), original);
  // Erasing goes straight to the map, so the test must take the write lock itself. It comes after
  // the last AddDictionaryEntry and lookup, which lock the same mutex and would block if this
  // thread held it.
  std::unique_lock lock(ipfixDictionary().mut);
  ipfixDictionary().entries.erase(dictionaryKey{4242, 1});
}

}  // namespace
}  // namespace tarnisol::ipfix
