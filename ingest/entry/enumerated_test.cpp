/*
 * Pins down typed data and named values by their exact bytes, texts, error messages and returned
 * counts. The first tests build data through the constructors and read it back; the later ones
 * wrap data in named values and send them through the encoders, the three decoders, comparison and
 * JSON. The last test drives the stream helpers with a writer and a reader that make little or no
 * progress. An Error converts to true when it holds a failure, so EXPECT_FALSE on a call that
 * returns one means success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ingest/entry/entry.hpp"
#include "platform/io/io.hpp"

namespace {

namespace entry = tarnisol::entry;
namespace io = tarnisol::platform::io;
using entry::Bytes;
using entry::EnumeratedData;
using entry::EnumeratedValue;
using entry::NativeValue;
using tarnisol::platform::Duration;
using tarnisol::platform::net::IP;
using tarnisol::platform::net::ParseIP;

// Copies the bytes into a vector so that EXPECT_EQ can compare them with a literal list and print
// both on a mismatch.
std::vector<uint8_t> Data(const EnumeratedData& d) { return {d.data().begin(), d.data().end()}; }

// Ties a constructor to its type code, byte layout and text. For example 4000000000 is 0xEE6B2800,
// stored as 00 28 6b ee, and 3723500000000 ns is 3600 + 120 + 3.5 seconds, printed as 1h2m3.5s.
// The float 0.1f prints as 0.10000000149 because it is widened to double before it is cut to 12
// digits.
TEST(EnumeratedData, ConstructorsAndTexts) {
  struct Case {
    EnumeratedData d;
    uint8_t code;
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {entry::SliceEnumData(Bytes{'h', 'i'}), 1, {'h', 'i'}, "hi"},
      {entry::BoolEnumData(true), 2, {1}, "true"},
      {entry::BoolEnumData(false), 2, {0}, "false"},
      {entry::ByteEnumData(200), 3, {200}, "200"},
      {entry::Int8EnumData(-1), 4, {0xff}, "-1"},
      {entry::Int16EnumData(-2), 5, {0xfe, 0xff}, "-2"},
      {entry::Uint16EnumData(65535), 6, {0xff, 0xff}, "65535"},
      {entry::Int32EnumData(-3), 7, {0xfd, 0xff, 0xff, 0xff}, "-3"},
      {entry::Uint32EnumData(4000000000u), 8, {0x00, 0x28, 0x6b, 0xee}, "4000000000"},
      {entry::Int64EnumData(-4), 9, {0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "-4"},
      {entry::IntEnumData(5), 9, {5, 0, 0, 0, 0, 0, 0, 0}, "5"},
      {entry::Uint64EnumData(~uint64_t{0}), 10, std::vector<uint8_t>(8, 0xff), "18446744073709551615"},
      {entry::UintEnumData(6), 10, {6, 0, 0, 0, 0, 0, 0, 0}, "6"},
      {entry::Float64EnumData(0.1), 12, {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}, "0.1"},
      {entry::Float32EnumData(0.1f), 11, {0xcd, 0xcc, 0xcc, 0x3d}, "0.10000000149"},
      {entry::StringEnumData("text"), 13, {'t', 'e', 'x', 't'}, "text"},
      {entry::MACEnumData({Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}), 14, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
       "00:1a:2b:3c:4d:5e"},
      {entry::MACEnumData({}), 14, {}, ""},
      {entry::IPEnumData(ParseIP("10.1.2.3").To4()), 15, {10, 1, 2, 3}, "10.1.2.3"},
      {entry::TSEnumData({1, 2}), 16, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, "0001-01-01T00:00:01.000000002Z"},
      {entry::DurationEnumData(Duration(3723500000000)), 17, {0x00, 0x13, 0xe5, 0xf1, 0x62, 0x03, 0, 0}, "1h2m3.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.evtype(), c.code) << c.text;
    EXPECT_EQ(Data(c.d), c.bytes) << c.text;
    // The text is what is being tested here, so the type code labels the failure instead.
    EXPECT_EQ(c.d.String(), c.text) << unsigned(c.code);
    EXPECT_TRUE(c.d.Valid()) << c.text;
  }
  // General notation with 12 digits, exponent from 1e12 and below 1e-4.
  EXPECT_EQ(entry::Float64EnumData(1e20).String(), "1E+20");
  // 1e12 has 13 digits before the point, one more than the precision, and so takes an exponent;
  // 123456789012 has exactly 12 and doesn't.
  EXPECT_EQ(entry::Float64EnumData(1e12).String(), "1E+12");
  EXPECT_EQ(entry::Float64EnumData(1e-5).String(), "1E-05");
  EXPECT_EQ(entry::Float64EnumData(123456789012.0).String(), "123456789012");
  EXPECT_EQ(entry::DurationEnumData(Duration(0)).String(), "0s");
}

TEST(EnumeratedData, WrongLengthsAndUnknownCodes) {
  // Data that breaks its code's length rule reads as the type's zero and
  // prints as empty text (durations as 0s).
  struct Case {
    uint8_t code;
    Bytes data;
    std::string text;
  } cases[] = {
      {5, Bytes{1}, ""},     {12, Bytes{1, 2}, ""},           {2, Bytes{1, 1}, "false"},
      {17, Bytes{1}, "0s"},  {15, Bytes{1, 2, 3, 4, 5}, "?0102030405"}, {15, Bytes(), "<nil>"},
      {0, Bytes{1}, ""},     {18, Bytes{1}, ""},
  };
  for (const auto& c : cases) {
    // The public constructor checks nothing, which is what lets these malformed data exist at all.
    EnumeratedData d(c.code, c.data);
    EXPECT_FALSE(d.Valid()) << unsigned(c.code);
    EXPECT_EQ(d.String(), c.text) << unsigned(c.code);
  }
  // Code 0 has no native type, so the byte is ignored and "no value" comes back.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(EnumeratedData(0, Bytes{1}).Interface()));
  // The single byte 1 isn't widened to the number 1: a short int16 reads as 0.
  EXPECT_EQ(std::get<int16_t>(EnumeratedData(5, Bytes{1}).Interface()), 0);
  EXPECT_TRUE(std::get<entry::Timestamp>(EnumeratedData(16, Bytes{1, 2}).Interface()).IsZero());
}

// Probes the length rules at their edges: 64503 against 64504 for slices and strings, 20 against
// 22 for a MAC, 12 against 13 for a timestamp. An empty MAC passes here although
// InferEnumeratedData refuses it.
TEST(EnumeratedData, CheckedConstructors) {
  struct Case {
    uint8_t code;
    std::size_t len;
    bool ok;
  } cases[] = {
      {1, 0, true},  {1, 64503, true},  {1, 64504, false}, {13, 64503, true}, {13, 64504, false},
      {14, 0, true}, {14, 20, true},    {14, 22, false},   {14, 3, false},    {15, 4, true},
      {15, 16, true}, {15, 5, false},   {16, 12, true},    {16, 13, false},   {2, 1, true},
      {2, 0, false}, {0, 1, false},     {18, 1, false},    {17, 8, true},     {11, 8, false},
  };
  for (const auto& c : cases) {
    Bytes b(std::vector<uint8_t>(c.len, 1));
    auto a = entry::NewEnumeratedData(c.code, b);
    // Gets the same b as the call above, so the two constructors must agree on whether it is valid
    // and differ just in the error.
    auto r = entry::RawEnumeratedData(c.code, b);
    EXPECT_EQ(a.has_value(), c.ok) << unsigned(c.code) << "/" << c.len;
    EXPECT_EQ(r.has_value(), c.ok) << unsigned(c.code) << "/" << c.len;
    if (!c.ok) {
      EXPECT_EQ(a.error(), entry::ErrInvalidEnumeratedData);
      EXPECT_EQ(r.error(), entry::ErrInvalid);
    } else if (c.len > Bytes::kInline) {
      // Equal addresses show that the datum refers to b's storage. Runs of at most kInline bytes
      // are left out of this check.
      EXPECT_EQ(a->data().data(), b.data()) << "shared, not copied";
    }
  }
}

// An empty err marks a case that must succeed; in failing cases the code 0 is a filler that isn't
// compared. The C++ type of the literal picks the variant alternative, so 1.5f gives code 11 and
// 1.5 gives code 12.
TEST(EnumeratedData, Infer) {
  struct Case {
    NativeValue v;
    uint8_t code;
    std::string err;
  } cases[] = {
      {true, 2, ""},
      {uint8_t{1}, 3, ""},
      {int8_t{1}, 4, ""},
      {int16_t{1}, 5, ""},
      {uint16_t{1}, 6, ""},
      {int32_t{1}, 7, ""},
      {uint32_t{1}, 8, ""},
      {int64_t{1}, 9, ""},
      {uint64_t{1}, 10, ""},
      {1.5f, 11, ""},
      {1.5, 12, ""},
      {std::string(64503, 'x'), 13, ""},
      {std::string(64504, 'x'), 0, "Enumerated Data string is too large"},
      {Bytes(std::vector<uint8_t>(64503)), 1, ""},
      {Bytes(std::vector<uint8_t>(64504)), 0, "Enumerated Data byteslice is too large"},
      {entry::HardwareAddr{Bytes{1, 2, 3, 4, 5, 6}}, 14, ""},
      {entry::HardwareAddr{}, 0, "invalid HardwareAddr length"},
      {entry::HardwareAddr{Bytes(std::vector<uint8_t>(22))}, 0, "invalid HardwareAddr length"},
      {ParseIP("::1"), 15, ""},
      {IP(), 0, "invalid IP length"},
      {tarnisol::platform::Time::Unix(0, 0, nullptr), 16, ""},
      {entry::Timestamp{1, 1}, 16, ""},
      {Duration(5), 17, ""},
      {std::monostate{}, 0, "unknown native type"},
  };
  for (const auto& c : cases) {
    auto r = entry::InferEnumeratedData(c.v);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because r-> below needs a value to be there.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->evtype(), c.code);
      EXPECT_TRUE(r->Valid());
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(entry::InferEnumeratedData(std::monostate{}).error(), entry::ErrUnknownType);
  auto t = entry::InferEnumeratedData(tarnisol::platform::Time::Unix(0, 0, nullptr));
  // A Time goes in and a Timestamp comes out, equal to the one UnixTime makes for the same
  // instant.
  EXPECT_EQ(std::get<entry::Timestamp>(t->Interface()), entry::UnixTime(0, 0));
}

TEST(EnumeratedData, StringTail) {
  std::string ascii(70000, 'a');
  // 70000 - 64503 = 5497 is the index of the first byte that must survive, so a cut one byte off
  // would not start with 'b'.
  ascii.replace(70000 - 64503, 1, "b");
  auto d = entry::StringEnumDataTail(ascii);
  ASSERT_EQ(d.data().size(), 64503u);
  EXPECT_EQ(d.data()[0], 'b');

  // A cut through a two-byte character drops it whole.
  std::string s = std::string(10, 'a') + "\xC3\xA9" + std::string(64502, 'z');
  // s has 10 + 2 + 64502 = 64514 bytes. Dropping the ten 'a' leaves 64504, still one too many, and
  // the next step removes both bytes of the character, leaving 64502.
  auto t = entry::StringEnumDataTail(s);
  EXPECT_EQ(t.data().size(), 64502u);
  EXPECT_EQ(t.data()[0], 'z');

  // A byte that starts no valid sequence counts as one character.
  std::string inv = std::string(2, '\xFF') + std::string(64502, 'y');
  // Starts at 64504 bytes, so dropping a single 0xFF is enough and the second one stays in front.
  auto u = entry::StringEnumDataTail(inv);
  EXPECT_EQ(u.data().size(), 64503u);
  EXPECT_EQ(u.data()[0], 0xFF);

  EXPECT_EQ(entry::StringEnumDataTail("short").String(), "short");
}

TEST(EnumeratedValue, NewAndTexts) {
  // 1025 is one byte past the limit; the 1024-byte name further down must pass.
  EXPECT_EQ(entry::NewEnumeratedValue(std::string(1025, 'n'), true).error(), entry::ErrInvalidName);
  EXPECT_EQ(entry::NewEnumeratedValue("", true).error().Message(), "invalid enumerated value name");
  auto ok = entry::NewEnumeratedValue(std::string(1024, 'n'), true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Valid());
  // The name is fine here, so the failure comes from the value and passes through unchanged.
  EXPECT_EQ(entry::NewEnumeratedValue("n", std::monostate{}).error(), entry::ErrUnknownType);

  EnumeratedValue ev{"port", entry::Uint16EnumData(443)};
  EXPECT_EQ(ev.String(), "port:443");
  EXPECT_EQ(ev.Size(), 8 + 4 + 2);
  EXPECT_EQ(ev.TypeID(), 6);
}

// Expected bytes for "ok" = true: total 0x0B (8 + 2 + 1 = 11), name length 2, data length 1, type
// code 2, reserved 0, then 6F 6B for the name and 01 for the data.
TEST(EnumeratedValue, EncodeDecode) {
  EnumeratedValue ok{"ok", entry::BoolEnumData(true)};
  const std::vector<uint8_t> want = {0x0B, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x6F, 0x6B, 0x01};
  EXPECT_EQ(ok.Encode(), want);
  io::VectorWriter w;
  auto wr = ok.EncodeWriter(w);
  EXPECT_EQ(wr.n, 11);
  EXPECT_EQ(w.bytes(), want);

  // One value for each decoder, so that no result can be left over from another.
  EnumeratedValue a, b, c;
  auto ra = a.Decode(want);
  EXPECT_EQ(ra.n, 11);
  EXPECT_FALSE(ra.err);
  // Compare returns an empty Error for equal values, so EXPECT_FALSE asserts equality.
  EXPECT_FALSE(a.Compare(ok));
  auto shared = Bytes(std::vector<uint8_t>(want));
  EXPECT_EQ(b.DecodeAlt(shared).n, 11);
  EXPECT_FALSE(b.Compare(ok));
  io::SpanReader r(want);
  EXPECT_EQ(c.DecodeReader(r).n, 11);
  EXPECT_FALSE(c.Compare(ok));

  // The aliasing decoder refers into the buffer for data it does not copy.
  EnumeratedValue big{"b", entry::StringEnumData(std::string(100, 'q'))};
  Bytes enc(big.Encode());
  EnumeratedValue alias;
  ASSERT_FALSE(alias.DecodeAlt(enc).err);
  // 8 header bytes and the one-byte name put the data at offset 9. An equal address proves that it
  // was not copied.
  EXPECT_EQ(alias.ValueBuff().data(), enc.data() + 9);

  // Invalid values: no buffer, and the stream form refuses them.
  EnumeratedValue bad{"", entry::BoolEnumData(true)};
  EXPECT_TRUE(bad.Encode().empty());
  io::VectorWriter w2;
  EXPECT_EQ(bad.EncodeWriter(w2).err, entry::ErrInvalid);
  // The count must be -1 and not 0, so a refusal can't pass for an empty write.
  EXPECT_EQ(bad.EncodeWriter(w2).n, -1);
}

TEST(EnumeratedValue, DecodeFailures) {
  // Takes the buffer by value, so good stays intact from case to case.
  auto with = [](std::vector<uint8_t> b, std::size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const std::vector<uint8_t> good = {0x0B, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x6F, 0x6B, 0x01};
  // The inputs fail at different stages. "empty name" has a matching total (8 + 0 + 1 = 9), so its
  // zero name length alone is at fault. "bool of 2 bytes" also adds up (8 + 1 + 2 = 11) and fails
  // on the type's rule, which is why it expects the count 0 like the two bad codes.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int64_t decode_n;  // Decode's count
    entry::Error err;
  } cases[] = {
      {"7 bytes", {0x0B, 0, 2, 0, 1, 0, 2}, -1, entry::ErrTruncatedEnumeratedValue},
      {"short body", std::vector<uint8_t>(good.begin(), good.end() - 1), -1, entry::ErrTruncatedEnumeratedValue},
      {"total one less", with(good, 0, 0x0A), -1, entry::ErrCorruptedEnumeratedValue},
      {"reserved", with(good, 7, 1), -1, entry::ErrCorruptedEnumeratedValue},
      {"empty name", {0x09, 0, 0, 0, 1, 0, 2, 0, 1}, -1, entry::ErrCorruptedEnumeratedValue},
      {"code 0", with(good, 6, 0), 0, entry::ErrCorruptedEnumeratedValue},
      {"code 18", with(good, 6, 18), 0, entry::ErrCorruptedEnumeratedValue},
      {"bool of 2 bytes", {0x0B, 0, 1, 0, 2, 0, 2, 0, 'n', 1, 1}, 0, entry::ErrCorruptedEnumeratedValue},
  };
  for (const auto& c : cases) {
    EnumeratedValue a, b, s;
    auto ra = a.Decode(c.in);
    EXPECT_EQ(ra.n, c.decode_n) << c.name;
    EXPECT_EQ(ra.err, c.err) << c.name;
    auto rb = b.DecodeAlt(Bytes::Borrow(c.in));
    EXPECT_EQ(rb.n, c.decode_n) << c.name;
    EXPECT_EQ(rb.err, c.err) << c.name;
    io::SpanReader r(c.in);
    auto rs = s.DecodeReader(r);
    // The stream decoder gives -1 even where the buffer decoders give 0.
    EXPECT_EQ(rs.n, -1) << c.name;
    // A stream that ends early reports its own end instead.
    bool cut = std::string(c.name) == "short body" || std::string(c.name) == "7 bytes";
    // With a short input the reader runs dry before the value is complete, and readAll passes its
    // ErrEOF on instead of the truncation error.
    EXPECT_EQ(rs.err, cut ? tarnisol::platform::ErrEOF : c.err) << c.name;
  }
  // A stream that ends inside a value reports the stream's end.
  io::SpanReader r(std::span<const uint8_t>(good).first(4));
  EnumeratedValue v;
  EXPECT_EQ(v.DecodeReader(r).err, tarnisol::platform::ErrEOF);
}

TEST(EnumeratedValue, Compare) {
  EnumeratedValue a{"a", entry::Int16EnumData(1)};
  EXPECT_EQ(a.Compare({"b", entry::Int16EnumData(1)}).Message(), "Names do not");
  // The bytes 1, 0 equal those of the int16 1, so the type code is the sole difference.
  EXPECT_EQ(a.Compare({"a", EnumeratedData(6, Bytes{1, 0})}).Message(), "evtypes do not match: 5 != 6");
  EXPECT_EQ(a.Compare({"a", entry::Int16EnumData(2)}).Message(), "data buffers do not match");
  EXPECT_FALSE(a.Compare({"a", entry::Int16EnumData(1)}));
}

// JSON and String() differ on purpose-built cases: 1e20 is written out in digits and 0.1f as 0.1,
// a MAC is base64 like a slice, and a duration is its count of nanoseconds. An empty slice and an
// unknown code both give null.
TEST(EnumeratedData, Json) {
  struct Case {
    EnumeratedData d;
    std::string json;
  } cases[] = {
      {entry::Int32EnumData(7), "7"},
      {entry::SliceEnumData(Bytes{1, 2, 3}), "\"AQID\""},
      {entry::SliceEnumData(Bytes()), "null"},
      {entry::BoolEnumData(true), "true"},
      {entry::Float64EnumData(1e21), "1e+21"},
      {entry::Float64EnumData(1e20), "100000000000000000000"},
      {entry::Float32EnumData(0.1f), "0.1"},
      {entry::StringEnumData("<a&b>"), "\"\\u003ca\\u0026b\\u003e\""},
      {entry::MACEnumData({Bytes{1, 2}}), "\"AQI=\""},
      {entry::IPEnumData(ParseIP("::1")), "\"::1\""},
      {entry::DurationEnumData(Duration(1500)), "1500"},
      {entry::TSEnumData({}), "\"0001-01-01T00:00:00Z\""},
      {EnumeratedData(0, Bytes{1}), "null"},
  };
  for (const auto& c : cases) {
    auto j = c.d.MarshalJSON();
    ASSERT_TRUE(j) << c.json;
    EXPECT_EQ(*j, c.json);
  }
  // JSON has no notation for NaN or infinity, so marshalling must fail instead of writing
  // something unreadable.
  EXPECT_EQ(entry::Float64EnumData(NAN).MarshalJSON().error().Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(entry::Float32EnumData(INFINITY).MarshalJSON());

  // Only booleans, float64s and texts keep their type.
  EnumeratedData d = entry::Int32EnumData(7);
  // An int32 doesn't survive the round trip: 7 is written as a plain number and read back as a
  // float64, code 12.
  ASSERT_FALSE(d.UnmarshalJSON("7"));
  EXPECT_EQ(d.evtype(), 12);
  EXPECT_EQ(std::get<double>(d.Interface()), 7.0);
  ASSERT_FALSE(d.UnmarshalJSON("\"x\""));
  EXPECT_EQ(d.evtype(), 13);
  ASSERT_FALSE(d.UnmarshalJSON("false"));
  EXPECT_EQ(d.evtype(), 2);
  // Covers valid JSON of an unsupported kind as well as text that doesn't parse: a string without
  // its closing quote, and empty input.
  for (const char* bad : {"null", "[1]", "{}", "\"" "x", ""}) {
    EnumeratedData keep = entry::Int16EnumData(9);
    EXPECT_TRUE(keep.UnmarshalJSON(bad)) << bad;
    // The int16 code must still be there, since a failed read may not disturb the old datum.
    EXPECT_EQ(keep.evtype(), 5) << bad;
  }
  EXPECT_EQ(d.UnmarshalJSON("null"), entry::ErrUnknownType);
  EXPECT_EQ(d.UnmarshalJSON("null").Message(), "unknown native type");
}

// Checks that short writes are retried until the whole span is out, and that a stream making no
// progress ends in an error instead of an endless loop.
TEST(Stream, WriteAllAndReadAll) {
  // A writer that takes one byte at a time, then one that takes nothing.
  struct Dribble final : io::Writer {
    std::vector<uint8_t> got;
    bool stuck = false;
    io::IOResult Write(std::span<const uint8_t> p) override {
      // Zero bytes with no error is the awkward answer that writeAll has to turn into a failure by
      // itself.
      if (stuck || p.empty()) return {0, {}};
      got.push_back(p[0]);
      return {1, {}};
    }
  } w;
  const uint8_t b[] = {1, 2, 3};
  EXPECT_FALSE(entry::writeAll(w, b));
  // Three one-byte writes must arrive in order, with nothing skipped or repeated between retries.
  EXPECT_EQ(w.got, (std::vector<uint8_t>{1, 2, 3}));
  w.stuck = true;
  EXPECT_EQ(entry::writeAll(w, b), entry::ErrFailedBodyWrite);

  struct Empty final : io::Reader {
    io::IOResult Read(std::span<uint8_t>) override { return {0, {}}; }
  } r;
  uint8_t out[2];
  // out must not be empty: readAll returns success for an empty span without calling the reader.
  EXPECT_EQ(entry::readAll(r, out), entry::ErrFailedBodyRead);
  EXPECT_EQ(entry::readAll(r, out).Message(), "Failed to read body while decoding");
}

}  // namespace
