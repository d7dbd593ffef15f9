/*
 * Checks a gob encoder and decoder against recorded bytes, hand-built damaged input and each
 * other. H turns readable hex into stream bytes and Text turns bytes back, so a failed comparison
 * prints as hex. The structs act as senders or holders, and many tests use different ones for the
 * two sides to show how fields are matched. An Encoder remembers which type definitions it has
 * sent and a Decoder which it has read, so the order of calls on one object matters. Register
 * writes to a table shared by the whole process, so tests that need a type to be unregistered
 * depend on what ran earlier.
 */
#include "platform/gob/gob.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <vector>

namespace tarnisol::platform::gob {
namespace {

// Bytes from "2f ff 81 ..." text.
std::string H(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting. For "2f" it keeps 2 and then
  // pushes 2 * 16 + 15 = 47. Other characters, capital A to F among them, are skipped, and a last
  // digit without a partner is dropped.
  int nib = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nib < 0) nib = v;
    else {
      out.push_back(static_cast<char>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

std::string Text(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned: with a signed char a byte such as 0xff would be negative
  // and c >> 4 would index before the digit table.
  for (unsigned char c : s) {
    static const char* d = "0123456789abcdef";
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The wire carries only the last part of kTypeName: the captured definition spells "Request", not
// "rpc.Request".
struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  static constexpr std::string_view kTypeName = "rpc.Request";
};
// The order listed here sets the field numbers on the wire, so swapping the two names would change
// the bytes and break the comparison with the capture.
BOOST_DESCRIBE_STRUCT(Request, (), (ServiceMethod, Seq))

struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  static constexpr std::string_view kTypeName = "rpc.Response";
};
BOOST_DESCRIBE_STRUCT(Response, (), (ServiceMethod, Seq, Error))

struct ClientList {
  std::vector<std::string> Clients;
  static constexpr std::string_view kTypeName = "main.ClientList";
};
BOOST_DESCRIBE_STRUCT(ClientList, (), (Clients))

struct Webserver {
  // Integer widths do not travel, only the kind: the captured definition gives Port the general
  // unsigned type (06), Weight the signed one (04) and Up the bool one (02).
  std::string Host;
  uint16_t Port = 0;
  int64_t Weight = 0;
  bool Up = false;
  static constexpr std::string_view kTypeName = "main.Webserver";
};
BOOST_DESCRIBE_STRUCT(Webserver, (), (Host, Port, Weight, Up))

// The captured exchange of a platform RPC client and server (the reference
// walk-through of the datastore link).
const std::string kCall1 = H(
    "2f ff 81 03 01 01 07 52 65 71 75 65 73 74 01 ff 82 00 01 02 01 0d 53 65 72 76 69 63 65 4d 65 74"
    "68 6f 64 01 0c 00 01 03 53 65 71 01 06 00 00 00 1f ff 82 01 1a 44 61 74 61 73 74 6f 72 65 2e 47"
    "65 74 57 65 62 73 65 72 76 65 72 4c 69 73 74 00 03 04 00 00");
// 21 is the length, 33 bytes. ff 82 is type id 65, stored doubled as 130. 01 1a steps one field
// ahead to a 26-byte string, 01 01 steps to Seq with value 1, and 00 ends the struct. The message
// 03 04 00 00 after it is the integer 0.
const std::string kCall2 = H(
    "21 ff 82 01 1a 44 61 74 61 73 74 6f 72 65 2e 47 65 74 57 65 62 73 65 72 76 65 72 4c 69 73 74 01"
    "01 00 03 04 00 00");
const std::string kReply1 = H(
    "3a ff 81 03 01 01 08 52 65 73 70 6f 6e 73 65 01 ff 82 00 01 03 01 0d 53 65 72 76 69 63 65 4d 65"
    "74 68 6f 64 01 0c 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6f 72 01 0c 00 00 00 1f ff 82 01 1a"
    "44 61 74 61 73 74 6f 72 65 2e 47 65 74 57 65 62 73 65 72 76 65 72 4c 69 73 74 00 25 ff 83 03 01"
    "01 0a 43 6c 69 65 6e 74 4c 69 73 74 01 ff 84 00 01 01 01 07 43 6c 69 65 6e 74 73 01 ff 86 00 00"
    "00 16 ff 85 02 01 01 08 5b 5d 73 74 72 69 6e 67 01 ff 86 00 01 0c 00 00 23 ff 84 01 02 0e 31 32"
    "37 2e 30 2e 30 2e 31 3a 38 30 38 31 0e 31 32 37 2e 30 2e 30 2e 31 3a 38 30 38 32 00");
const std::string kReply2 = H(
    "21 ff 82 01 1a 44 61 74 61 73 74 6f 72 65 2e 47 65 74 57 65 62 73 65 72 76 65 72 4c 69 73 74 01"
    "01 00 23 ff 84 01 02 0e 31 32 37 2e 30 2e 30 2e 31 3a 38 30 38 31 0e 31 32 37 2e 30 2e 30 2e 31"
    "3a 38 30 38 32 00");
// The slice type 69 is defined before its element type 68, so a reader must accept an id it cannot
// resolve yet. In the second record Up is false and therefore absent: after Weight (01 04) comes
// the closing 00.
const std::string kReply3 = H(
    "1e ff 82 01 17 44 61 74 61 73 74 6f 72 65 2e 47 65 74 57 65 62 73 65 72 76 65 72 73 01 02 00 0d"
    "ff 89 02 01 02 ff 8a 00 01 ff 88 00 00 3b ff 87 03 01 01 09 57 65 62 73 65 72 76 65 72 01 ff 88"
    "00 01 04 01 04 48 6f 73 74 01 0c 00 01 04 50 6f 72 74 01 06 00 01 06 57 65 69 67 68 74 01 04 00"
    "01 02 55 70 01 02 00 00 00 2a ff 8a 00 02 01 09 31 32 37 2e 30 2e 30 2e 31 01 fe 1f 91 01 02 01"
    "01 00 01 09 31 32 37 2e 30 2e 30 2e 31 01 fe 1f 92 01 04 00");
// The body has type 70, a struct with neither name nor fields, defined here for the first time and
// followed by one empty value.
const std::string kReply4 = H(
    "2f ff 82 01 1a 44 61 74 61 73 74 6f 72 65 2e 47 65 74 57 65 62 73 65 72 76 65 72 4c 69 73 74 01"
    "03 01 0c 62 61 64 20 61 72 67 75 6d 65 6e 74 00 0a ff 8b 03 01 02 ff 8c 00 00 00 03 ff 8c 00");

TEST(GobEncode, RequestsMatchThePlatformClientByteForByte) {
  std::string out;
  // The encoder hands its output to this callback; appending collects the messages of both Encode
  // calls in one string.
  Encoder enc([&](std::string_view b) {
    out += b;
    return Error();
  });
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call worked. A Result
  // is the other way round: true means it has a value.
  ASSERT_FALSE(enc.Encode(Request{"Datastore.GetWebserverList", 0}));
  ASSERT_FALSE(enc.Encode(0));
  EXPECT_EQ(Text(kCall1), Text(out));
  out.clear();
  // The second call on the stream sends no definitions.
  std::string batch;
  // EncodeTo appends to the caller's string but shares the record of sent types with Encode, so
  // the Request definition sent above still counts.
  ASSERT_FALSE(enc.EncodeTo(batch, Request{"Datastore.GetWebserverList", 1}));
  ASSERT_FALSE(enc.EncodeTo(batch, int64_t{0}));
  EXPECT_EQ(Text(kCall2), Text(batch));
}

TEST(GobEncode, Singletons) {
  struct Case {
    std::string want;
    std::function<Result<std::string>()> enc;
  };
  std::string digest(64, '\x5a');
  std::vector<uint8_t> digestBytes(64, 0x5a);
  // A value that is not a struct has a 00 byte between its type id and its content: 03 04 00 02 is
  // three bytes, id 2, the 00, then 1 stored as 2. Zero values are sent here, unlike zero fields
  // inside a struct. A byte vector uses the built-in bytes type and needs no definition: its
  // length 43 is 67, one byte each for id, 00 and count, plus 64 of data.
  const Case cases[] = {
      {"03 02 00 01", [] { return Marshal(true); }},
      {"03 04 00 00", [] { return Marshal(0); }},
      {"03 04 00 02", [] { return Marshal(int64_t{1}); }},
      {"03 06 00 07", [] { return Marshal(uint32_t{7}); }},
      {"03 0c 00 00", [] { return Marshal(std::string()); }},
      // []uint32{magic, 12}: an unnamed slice type 65, then its value.
      {"0c ff 81 02 01 02 ff 82 00 01 06 00 00 0a ff 82 00 02 fc 54 41 52 4e 0c",
       [] { return Marshal(std::vector<uint32_t>{0x5441524E, 12}); }},
      {"43 0a 00 40 " + Text(digest), [&] { return Marshal(digestBytes); }},
  };
  for (const auto& c : cases) {
    auto r = c.enc();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.want, Text(*r));
  }
}

TEST(GobEncode, Primitives) {
  struct Case {
    uint64_t u;
    std::string want;
  };
  // Values up to 127 take one byte. Larger ones start with the negated byte count, followed by the
  // bytes, highest first and without leading zeros: 256 needs two bytes, so fe 01 00. The pair 127
  // and 128 pins the switch between the forms.
  const Case uints[] = {{0, "00"}, {7, "07"}, {127, "7f"}, {128, "ff 80"}, {130, "ff 82"}, {256, "fe 01 00"},
                        {8081, "fe 1f 91"}, {~uint64_t{0}, "f8 ff ff ff ff ff ff ff ff"}};
  for (const auto& c : uints) {
    std::string b;
    detail::PutUint(b, c.u);
    EXPECT_EQ(c.want, Text(b)) << c.u;
  }
  struct ICase {
    int64_t i;
    std::string want;
  };
  // The sign sits in the lowest bit: n becomes 2n, and a negative n becomes 2 * ~n + 1. So 65
  // gives 130 (ff 82), while -65 gives 2 * 64 + 1 = 129 (ff 81). INT64_MIN fills all 64 bits,
  // which is why its complement is used and not its negation.
  const ICase ints[] = {{0, "00"}, {1, "02"}, {2, "04"}, {65, "ff 82"}, {-65, "ff 81"}, {-129, "fe 01 01"},
                        {INT64_MIN, "f8 ff ff ff ff ff ff ff ff"}};
  for (const auto& c : ints) {
    std::string b;
    detail::PutInt(b, c.i);
    EXPECT_EQ(c.want, Text(b)) << c.i;
  }
  std::string f;
  // The bytes of the double are reversed before it is written as an unsigned integer. 17.0 is
  // 0x4031000000000000, which becomes 0x3140 and fits in two bytes.
  detail::PutFloat(f, 17.0);
  EXPECT_EQ("fe 31 40", Text(f));
}

TEST(GobDecode, RepliesOfThePlatformServer) {
  // One decoder must read the replies in this order, since kReply2 has no definitions and the
  // later headers reuse the Response type from kReply1.
  std::string stream = kReply1 + kReply2 + kReply3 + kReply4;
  Decoder dec(BytesReader(stream));
  Response r;
  ClientList cl;
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.ServiceMethod, "Datastore.GetWebserverList");
  EXPECT_EQ(r.Seq, 0u);
  EXPECT_EQ(r.Error, "");
  // The reply's definition names []string (id 67) before defining it.
  ASSERT_FALSE(dec.Decode(cl));
  EXPECT_EQ(cl.Clients, (std::vector<std::string>{"127.0.0.1:8081", "127.0.0.1:8082"}));

  // Zero fields are not sent and decoding leaves them alone, so a reused holder has to be cleared
  // or values of the previous reply could show through.
  r = {};
  cl = {};
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.Seq, 1u);
  ASSERT_FALSE(dec.Decode(cl));
  EXPECT_EQ(cl.Clients.size(), 2u);

  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.ServiceMethod, "Datastore.GetWebservers");
  EXPECT_EQ(r.Seq, 2u);
  std::vector<Webserver> ws;
  ASSERT_FALSE(dec.Decode(ws));
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].Host, "127.0.0.1");
  EXPECT_EQ(ws[0].Port, 8081);
  EXPECT_EQ(ws[0].Weight, 1);
  EXPECT_TRUE(ws[0].Up);
  EXPECT_EQ(ws[1].Port, 8082);
  EXPECT_EQ(ws[1].Weight, 2);
  EXPECT_FALSE(ws[1].Up);

  r = {};
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.Seq, 3u);
  EXPECT_EQ(r.Error, "bad argument");
  // The body after an error header: a value of a type never seen, skipped.
  ASSERT_FALSE(dec.Skip());
  // An end exactly between messages gives ErrEOF itself; an end inside a message is reported as an
  // unexpected EOF.
  EXPECT_EQ(dec.Decode(r), ErrEOF);
}

TEST(GobDecode, SkipsValuesAndFieldsWithoutHolders) {
  // Skip whole replies, then read the rest: the type table stays complete.
  std::string stream = kReply1 + kReply2;
  Decoder dec(BytesReader(stream));
  // Each Skip takes one value together with the definitions in front of it: first the header with
  // type 65, then the body with types 66 and 67. Both Decode calls below depend on those entries.
  ASSERT_FALSE(dec.Skip());
  ASSERT_FALSE(dec.Skip());
  Response r;
  ASSERT_FALSE(dec.Decode(r));
  EXPECT_EQ(r.Seq, 1u);
  ClientList cl;
  ASSERT_FALSE(dec.Decode(cl));
  EXPECT_EQ(cl.Clients.size(), 2u);
}

struct PortOnly {
  // Wider than the sender's uint16_t, which is allowed because only the unsigned kind has to
  // agree. Other has no counterpart in the stream and must keep its default.
  uint32_t Port = 0;
  std::string Other = "kept";
};
BOOST_DESCRIBE_STRUCT(PortOnly, (), (Port, Other))

struct WrongKind {
  // Has the sender's field name but another kind, which must fail and not be passed over like an
  // unknown field.
  std::string Port;
};
BOOST_DESCRIBE_STRUCT(WrongKind, (), (Port))

struct NoMatch {
  // Shares no name with Webserver. Decoding into it is an error, so a wholly wrong holder does not
  // look like a success with nothing filled in.
  int64_t Nothing = 0;
};
BOOST_DESCRIBE_STRUCT(NoMatch, (), (Nothing))

TEST(GobDecode, BindsByNameAndKind) {
  auto ws = Marshal(std::vector<Webserver>{{"h", 8081, 3, true}});
  ASSERT_TRUE(ws);
  {
    std::vector<PortOnly> got;
    ASSERT_FALSE(Unmarshal(*ws, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Port, 8081u);
    EXPECT_EQ(got[0].Other, "kept");
  }
  {
    std::vector<WrongKind> got;
    Error err = Unmarshal(*ws, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("wrong type (string) for received field Webserver.Port"), std::string::npos)
        << err.Message();
  }
  {
    auto one = Marshal(Webserver{"h", 1, 2, true});
    NoMatch got;
    Error err = Unmarshal(*one, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("no fields matched"), std::string::npos) << err.Message();
  }
  {
    // A uint holder for a value out of its range.
    auto big = Marshal(uint64_t{70000});
    // 70000 is above 65535, so the kind fits but the value does not, and it must be refused
    // instead of cut down.
    uint16_t small = 0;
    Error err = Unmarshal(*big, small);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("out of range"), std::string::npos);
    // int64_t could hold 70000, yet an unsigned value does not bind to a signed holder: the kind
    // decides before the size does.
    int64_t signedHolder = 0;
    err = Unmarshal(*big, signedHolder);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("decoding into local type int"), std::string::npos) << err.Message();
  }
}

TEST(GobDecode, MergesIntoTheHolderAsThePlatformDoes) {
  auto b = Marshal(Webserver{"h", 0, 5, false});
  ASSERT_TRUE(b);
  Webserver w{"old", 99, 1, true};
  ASSERT_FALSE(Unmarshal(*b, w));
  // Zero fields were not sent, so they keep the holder's values.
  EXPECT_EQ(w.Host, "h");
  EXPECT_EQ(w.Port, 99);
  EXPECT_EQ(w.Weight, 5);
  EXPECT_TRUE(w.Up);
}

TEST(GobDecode, MismatchFailsOneValueOnly) {
  std::string stream;
  Encoder enc;
  ASSERT_FALSE(enc.EncodeTo(stream, int64_t{5}));
  ASSERT_FALSE(enc.EncodeTo(stream, std::string("x")));
  Decoder dec(BytesReader(stream));
  std::string s;
  // The integer does not fit a string, but the length prefix tells the decoder where the message
  // ends. It therefore stands at the next value, and Err stays empty.
  EXPECT_TRUE(dec.Decode(s));
  EXPECT_FALSE(dec.Err());
  ASSERT_FALSE(dec.Decode(s));
  EXPECT_EQ(s, "x");
}

struct HoldsAny {
  Any A;
  // Comes after the interface field, so it only reads correctly if the decoder stops at the exact
  // end of the value in A.
  std::string Tail;
};
BOOST_DESCRIBE_STRUCT(HoldsAny, (), (A, Tail))

struct Unregistered {
  // The failed-encode test needs this type to be unregistered, and GobRegister registers it for
  // the rest of the process, so that test has to run first.
  int64_t X = 0;
  bool operator==(const Unregistered&) const = default;
};
BOOST_DESCRIBE_STRUCT(Unregistered, (), (X))

TEST(GobEncode, FailedEncodeWritesNothingAndForgetsItsTypes) {
  std::string stream;
  Encoder enc;
  // The failure lies in the value, not in the HoldsAny type itself. If the encoder still marked
  // HoldsAny as sent, the next message would lack its definition and Unmarshal could not read the
  // stream alone.
  Error err = enc.EncodeTo(stream, HoldsAny{Any::Of(Unregistered{1}), "t"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("type not registered for interface"), std::string::npos) << err.Message();
  EXPECT_TRUE(stream.empty());
  // The next value of the same type still carries its definitions.
  ASSERT_FALSE(enc.EncodeTo(stream, HoldsAny{Any::Of(std::string("v")), "t"}));
  HoldsAny got;
  ASSERT_FALSE(Unmarshal(stream, got));
  ASSERT_NE(got.A.Get<std::string>(), nullptr);
  EXPECT_EQ(*got.A.Get<std::string>(), "v");
  EXPECT_EQ(got.Tail, "t");
}

struct Second {
  std::string S;
};
BOOST_DESCRIBE_STRUCT(Second, (), (S))

TEST(GobEncode, ForgetLastDefinesTheTypesAgain) {
  // A stream that never saw the lost value.
  std::string want;
  // Gives the expected bytes from an encoder that never handled the lost value.
  Encoder clean;
  ASSERT_FALSE(clean.EncodeTo(want, HoldsAny{Any::Of(std::string("a")), "t"}));
  ASSERT_FALSE(clean.EncodeTo(want, Second{"kept"}));

  std::string stream, lost;
  Encoder enc;
  ASSERT_FALSE(enc.EncodeTo(stream, HoldsAny{Any::Of(std::string("a")), "t"}));
  ASSERT_FALSE(enc.EncodeTo(lost, Second{"lost"}));  // its bytes never reach the stream
  // Takes back what the last EncodeTo recorded as sent, here the definition of Second, which a
  // reader of stream has not received.
  enc.ForgetLast();
  enc.ForgetLast();  // once only: the first value's types stay sent
  ASSERT_FALSE(enc.EncodeTo(stream, Second{"kept"}));
  // Equal bytes show more than a repeated definition: Second also gets the same type id as on the
  // undisturbed stream.
  EXPECT_EQ(Text(stream), Text(want));
}

TEST(GobRegister, KeepsNamesOneToOne) {
  EXPECT_FALSE(Register<Unregistered>("test.Unregistered"));
  // Repeating the same pair of type and name is accepted. A second name for the type, a second
  // type for the name, and an empty name are each refused.
  EXPECT_FALSE(Register<Unregistered>("test.Unregistered"));
  EXPECT_TRUE(Register<Unregistered>("test.Other"));
  EXPECT_TRUE(Register<NoMatch>("test.Unregistered"));
  EXPECT_TRUE(Register<NoMatch>(""));
  // Registered: values travel in interfaces and compare by value.
  auto b = Marshal(HoldsAny{Any::Of(Unregistered{7}), ""});
  ASSERT_TRUE(b);
  HoldsAny got;
  ASSERT_FALSE(Unmarshal(*b, got));
  EXPECT_EQ(got.A, Any::Of(Unregistered{7}));
  // Empty even though the value is registered as "test.Unregistered": that name serves the wire,
  // and the type declares no kTypeName.
  EXPECT_EQ(got.A.TypeString(), "");
}

struct Big {
  // 512 * 8 = 4096 bytes for each element, the large holder that the memory test needs.
  std::array<uint64_t, 512> Pad{};
};
BOOST_DESCRIBE_STRUCT(Big, (), (Pad))

struct Deep {
  // A vector may name its own enclosing type here because the standard allows an incomplete
  // element type. This gives the bad-input cases a recursive holder.
  std::vector<Deep> Kids;
};
BOOST_DESCRIBE_STRUCT(Deep, (), (Kids))

// A stream of one definition and one value, framed.
std::string Framed(std::string_view payload) {
  std::string out;
  // The length uses gob's own unsigned form, so a payload of more than 127 bytes gets a longer
  // prefix: 200 bytes start with ff c8.
  detail::PutUint(out, payload.size());
  out += payload;
  return out;
}

TEST(GobDecode, BadInputFailsCleanly) {
  // Definition of type 65 as a struct with no fields ("T").
  const std::string defEmpty = Framed(H("ff 81 03 01 01 01 54 01 ff 82 00 00 00"));
  // Definition of 65 = []65-struct? Slice of type 66 and 66 a struct with no fields.
  const std::string defSlice = Framed(H("ff 81 02 01 02 ff 82 00 01 ff 84 00 00")) +
                               Framed(H("ff 83 03 01 02 ff 84 00 00 00"));
  // 65: struct { F 65 } (recursive).
  const std::string defSelf = Framed(H("ff 81 03 01 02 ff 82 00 01 01 01 01 46 01 ff 82 00 00 00"));
  std::string deepValue = H("ff 82");
  // Each 01 steps into field F, one struct deeper. The 501 zeros then close these 500 structs and
  // the outer one, so the value is complete and its depth is what must be refused.
  for (int i = 0; i < 500; i++) deepValue += H("01");
  for (int i = 0; i < 501; i++) deepValue += H("00");

  struct Case {
    const char* what;
    std::string input;
    const char* want;  // part of the message
    // Says in which mode the text is compared. The unregistered name uses mode 1, where the
    // decoder has an interface value to fill.
    int check_mode = 0;  // 0: skipped, 1: decoded into an interface value
  };
  // A negative type id announces a definition, so ff 81 defines 65 and 03 tries to define the
  // built-in id 2. INT64_MIN has no positive counterpart and cannot name a type. f7 announces nine
  // bytes, one more than an integer can have. The gigabyte case has an acceptable length and fails
  // because the data stops after one byte.
  const Case cases[] = {
      {"empty stream", "", "EOF"},
      {"cut length", H("ff"), "unexpected EOF"},
      {"cut message", H("05 ff 82"), "unexpected EOF"},
      {"nine-byte length", H("f7 00 00 00 00 00 00 00 00 01"), "invalid message length"},
      {"huge length", H("f8 7f ff ff ff ff ff ff ff 00"), "invalid message length"},
      {"claims a gigabyte, sends a byte", H("fc 3f ff ff ff 00"), "unexpected EOF"},
      {"zero length", H("00"), "invalid message length"},
      {"uint of nine bytes", Framed(H("04 f7 01 02 03")), "out of range"},
      {"uint cut", Framed(H("04 00 fe 01")), "exceeds input size"},
      {"undefined type", Framed(H("ff 84 00")), "undefined type"},
      {"predefined id redefined", Framed(H("03 03 01 01 00 00")), "duplicate type"},
      {"type defined twice", defEmpty + defEmpty, "duplicate type"},
      {"definition with trailing bytes", Framed(H("ff 81 03 01 01 01 54 01 ff 82 00 00 00 07")),
       "extra data"},
      {"definition of two kinds", Framed(H("ff 81 02 01 02 ff 82 00 01 0c 00 01 01 02 ff 82 00 00 00 00")),
       "bad type definition"},
      {"definition field out of range", Framed(H("ff 81 09 00")), "field numbers out of bounds"},
      {"id of the smallest integer", Framed(H("f8 ff ff ff ff ff ff ff ff")), "bad type id"},
      {"field delta past the fields", defEmpty + Framed(H("ff 82 01 00")), "field numbers out of bounds"},
      {"string longer than the message", Framed(H("0c 00 7f 61")), "exceeds input size"},
      {"slice count past the message", defSlice + Framed(H("ff 82 00 7f 00")), "length exceeds input size"},
      {"nesting too deep", defSelf + Framed(deepValue), "nesting depth"},
      {"interface name not registered", Framed(H("10 00 03 61 62 63")), "not registered", 1},
      {"interface name too long", Framed(H("10 00 fe 08 00") + std::string(2048, 'a')), "name length"},
      {"empty field name", Framed(H("ff 81 03 01 02 ff 82 00 01 01 01 00 01 0c 00 00 00")), "empty name"},
  };
  for (const auto& c : cases) {
    // All three ways of reading must fail on each input. A new decoder per mode is needed, since
    // definitions or a lasting error from one pass would change the next.
    for (int mode = 0; mode < 3; mode++) {
      Decoder dec(BytesReader(c.input));
      Error err;
      if (mode == 0) {
        err = dec.Skip();
      } else if (mode == 1) {
        Any a;
        err = dec.Decode(a);
      } else {
        std::vector<Deep> d;
        err = dec.Decode(d);
      }
      ASSERT_TRUE(err) << c.what;
      // Holders that do not fit the stream give their own mismatch message.
      if (mode == c.check_mode) {
        EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.what << ": " << err.Message();
      }
    }
  }
}

TEST(GobDecode, FramingErrorsAreSticky) {
  std::string stream = Framed(H("ff 84 00"));  // undefined type: not sticky
  stream += H("03 04 00 0e");                  // int 7
  stream += H("ff");                           // a cut length: sticky
  Decoder dec(BytesReader(stream));
  int64_t v = 0;
  // The frame was read whole and only its content is wrong, so the next message can still be
  // found.
  EXPECT_TRUE(dec.Decode(v));
  EXPECT_FALSE(dec.Err());
  ASSERT_FALSE(dec.Decode(v));
  EXPECT_EQ(v, 7);
  // With the length itself cut off there is no later message boundary to continue from, so the
  // decoder keeps this error and returns it from further calls.
  Error err = dec.Decode(v);
  ASSERT_TRUE(err);
  EXPECT_EQ(dec.Err(), err);
  EXPECT_EQ(dec.Decode(v), err);
}

TEST(GobDecode, MemoryIsBoundedByTheEncodingsSize) {
  // 200,000 records of 4 KiB each would take 800 MB; each travels as one byte.
  std::string payload = H("ff 82 00") + [] {
    std::string n;
    // The count passes the length check because one byte really follows for each element; only the
    // size of the decoded result gives the input away.
    detail::PutUint(n, 200000);
    return n;
  }() + std::string(200000, '\0');
  // 65: []66, 66: struct with no fields.
  std::string stream = Framed(H("ff 81 02 01 02 ff 82 00 01 ff 84 00 00")) +
                       Framed(H("ff 83 03 01 02 ff 84 00 00 00")) + Framed(payload);
  // The sent struct has no fields, so a single zero byte ends each one. About 200 KB of input
  // would demand 200,000 * 4096 = 819,200,000 bytes of holders.
  std::vector<Big> got;
  Error err = Unmarshal(stream, got);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("memory bound"), std::string::npos) << err.Message();
  // The same count of small records is fine.
  std::vector<int64_t> ints;
  // Needs 8 bytes of memory per input byte, 1.6 MB in all, so the bound must leave room for
  // ordinary growth.
  std::string intStream = Marshal(std::vector<int64_t>(200000, 0)).value();
  ASSERT_FALSE(Unmarshal(intStream, ints));
  EXPECT_EQ(ints.size(), 200000u);
}

TEST(GobEncode, ZeroFieldsAreLeftOut) {
  // Only Weight travels: Host "", Port 0 and Up false are omitted.
  auto b = Marshal(Webserver{"", 0, 2, false});
  ASSERT_TRUE(b);
  // ff 82 is type 65. 03 jumps from before the first field to the third, Weight, 04 is 2 doubled,
  // and 00 ends the struct.
  EXPECT_NE(Text(*b).find("ff 82 03 04 00"), std::string::npos) << Text(*b);
  // An interface that holds nothing is left out too; an empty one inside a
  // list is sent as the empty name.
  auto l = Marshal(std::vector<Any>{Any()});
  ASSERT_TRUE(l);
  // Eight characters are the last three bytes: the 00 before a value that is not a struct, the
  // count 1, and the empty name.
  EXPECT_EQ(Text(*l).substr(Text(*l).size() - 8), "00 01 00");
}

// Interface values of a known type, written and read without an interface
// value in between, give the bytes and values of the interface form.
struct Point {
  int64_t X = 0;
  std::string Name;
  // An interface inside the interface value, so that a failure can also arise below a registered
  // outer type.
  Any Extra;
  static constexpr std::string_view kTypeName = "gobtest.Point";
};
BOOST_DESCRIBE_STRUCT(Point, (), (X, Name, Extra))

struct Lonely {
  // Stays unregistered throughout these tests; its kTypeName still appears in the error text.
  int64_t Y = 0;
  static constexpr std::string_view kTypeName = "gobtest.Lonely";
};
BOOST_DESCRIBE_STRUCT(Lonely, (), (Y))

// One step of reading a stream: the value's text, "other"/"nil", or the error.
std::string Step(Result<bool> got, const Point& p) {
  if (!got) return "error: " + got.error().Message();
  // False means a value was read but was nil or of another type; p then holds nothing to print.
  if (!*got) return "other";
  return "point " + std::to_string(p.X) + " " + p.Name + " " + p.Extra.String();
}

std::string Step(const Error& err, const Any& a) {
  if (err) return "error: " + err.Message();
  const Point* p = nullptr;
  // The plain reader yields the registered type, an optional, so it is unwrapped twice. A
  // different type and an empty optional both end as "other", matching false from the typed
  // reader.
  if (const auto* o = a.Get<std::optional<Point>>(); o && *o) p = &**o;
  if (!p) return "other";
  return "point " + std::to_string(p->X) + " " + p->Name + " " + p->Extra.String();
}

// Both ways of reading the stream, step by step, until the first error.
void ExpectSameReading(const std::string& stream, const std::string& what) {
  Decoder typed(BytesReader(stream)), plain(BytesReader(stream));
  // The intact stream has ten values, so twenty steps reach its end and still stop the loop on
  // altered input that keeps yielding values.
  for (int i = 0; i < 20; i++) {
    // A new Point for each step, because decoding merges and leftovers would make the typed side
    // differ from the plain one.
    Point p;
    std::string a = Step(typed.DecodeInterfaceAs<std::optional<Point>>(p), p);
    Any v;
    Error err = plain.Decode(v);
    std::string b = Step(err, v);
    ASSERT_EQ(a, b) << what << ", value " << i;
    if (err) return;
  }
}

TEST(GobInterface, KnownTypeWithoutAnInterfaceValue) {
  // The optional plays the part of a pointer, hence the star in the name. This must come before
  // the first encode, which looks the name up.
  ASSERT_FALSE(Register<std::optional<Point>>("*gobtest.Point"));
  const std::vector<Point> points = {{1, "a", Any::Of(std::string("s"))}, {-7, "", Any()}, {0, "zero", Any::Of(int64_t{3})}};
  // Text already in the output shows that both calls append; its six characters are cut off again
  // before reading.
  std::string typed = "prefix", plain = "prefix";
  Encoder te, pe;
  for (int round = 0; round < 2; round++) {  // the second time without definitions
    for (const Point& p : points) {
      ASSERT_FALSE(te.EncodeInterfaceTo<std::optional<Point>>(typed, p));
      ASSERT_FALSE(pe.EncodeTo(plain, Any::Of(std::optional<Point>(p))));
    }
    ASSERT_FALSE(te.EncodeInterfaceTo<std::string>(typed, std::string("other type")));
    ASSERT_FALSE(pe.EncodeTo(plain, Any::Of(std::string("other type"))));
    ASSERT_FALSE(te.EncodeTo(typed, Any()));
    ASSERT_FALSE(pe.EncodeTo(plain, Any()));
  }
  ASSERT_EQ(Text(typed), Text(plain));

  // Unregistered: an error, nothing appended, the definitions still owed.
  const std::string before = typed;
  Error err = te.EncodeInterfaceTo<Lonely>(typed, Lonely{5});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "gob: type not registered for interface: gobtest.Lonely");
  EXPECT_EQ(typed, before);
  // The outer type is registered and already defined, but the Lonely inside it is not. The bytes
  // begun for the outer value must be removed as well.
  err = te.EncodeInterfaceTo<std::optional<Point>>(typed, Point{1, "x", Any::Of(Lonely{1})});
  ASSERT_TRUE(err);
  EXPECT_EQ(typed, before);

  // Read back both ways: the same values, nil and the string as "other".
  const std::string stream = typed.substr(6);
  Decoder dec(BytesReader(stream));
  std::vector<std::string> got;
  for (;;) {
    Point p;
    auto r = dec.DecodeInterfaceAs<std::optional<Point>>(p);
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
      break;
    }
    got.push_back(Step(r, p));
  }
  // The second entry has two spaces because its name is empty. A nil interface is no error: it
  // reads as "other", just like the string.
  const std::vector<std::string> want = {"point 1 a s", "point -7  <nil>", "point 0 zero 3", "other", "other"};
  std::vector<std::string> twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(got, twice);

  // Cut anywhere or with any one byte changed: the same values and errors.
  for (std::size_t n = 0; n < stream.size(); n++) ExpectSameReading(stream.substr(0, n), "cut at " + std::to_string(n));
  for (std::size_t i = 0; i < stream.size(); i++) {
    // 0x01 flips the sign bit of small integers, turning definitions into values and back. 0x80
    // turns a one-byte number into a byte-count marker or the reverse, and 0xff changes all bits.
    for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string bad = stream;
      bad[i] = static_cast<char>(bad[i] ^ x);
      ExpectSameReading(bad, "byte " + std::to_string(i) + " ^ " + std::to_string(x));
    }
  }
}

TEST(GobEncode, FailedAppendKeepsWhatWasThere) {
  std::string out = "kept";
  Encoder enc;
  // One call with two values succeeds or fails as a whole: the integer encodes well, but the
  // failure after it removes its bytes too.
  ASSERT_TRUE(enc.EncodeTo(out, int64_t{1}, HoldsAny{Any::Of(Lonely{1}), "t"}));
  EXPECT_EQ(out, "kept");
  ASSERT_FALSE(enc.EncodeTo(out, int64_t{1}));
  EXPECT_EQ(Text(out.substr(4)), "03 04 00 02");
}

}  // namespace
}  // namespace tarnisol::platform::gob
