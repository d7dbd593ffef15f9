/*
 * Exercises the records exchanged while a link is set up, the digest chain behind them and the
 * shared iteration generator. The record tests write into a VectorWriter, compare exact bytes,
 * then feed those bytes back through a StepReader that can hand out only a few per read, so a
 * decoder that expects one read to fill a field fails here. Refusal tests also look at what is
 * left behind: an empty writer, an untouched field or the stream position. The generator test
 * changes an object that outlives it and puts the seed source back at its end.
 */
#include "ingest/link/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/support/step_reader.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Error;
using platform::io::VectorWriter;
using testing::StepReader;

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned char keeps values above 0x7f from becoming negative indexes; 0x1f
  // gives '1' and then 'f'.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// 8 + 16 + 8 = 32 bytes, exactly the size of a plain response. A reader can therefore take 32
// bytes first and only then decide which of the two forms it has.
const std::string kMarker = std::string("tarnisol") + std::string(16, '\0') + "tenant01";

TEST(Challenge, WireForm) {
  Challenge c;
  c.Iterate = 1;
  c.Version = 9;
  VectorWriter w;
  ASSERT_FALSE(c.Write(w));
  // Both numbers are two bytes, low byte first, around 32 zero bytes: 2 + 32 + 2 = 36 bytes in
  // all.
  EXPECT_EQ(Hex(w.view()), "0100" + std::string(64, '0') + "0900");
  // Read back one byte per read.
  Challenge back;
  StepReader r(w.view(), 1);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Iterate, 1);
  EXPECT_EQ(back.Version, 9);
  // Cut short: the stream's end.
  StepReader cut(w.view().substr(0, 20));
  // A stream that ends inside the record is told apart from one that ends before it: 20 of 36
  // bytes is an unexpected end, no bytes at all is a plain end.
  EXPECT_EQ(Challenge().Read(cut), platform::ErrUnexpectedEOF);
  StepReader none("");
  EXPECT_EQ(Challenge().Read(none), platform::ErrEOF);
}

TEST(ChallengeResponse, PlainAndTenantForms) {
  ChallengeResponse r;
  for (int i = 0; i < 32; i++) r.Response[i] = static_cast<uint8_t>(i);
  r.Version = 7;
  r.Tenant = "acme";
  VectorWriter w;
  ASSERT_FALSE(r.Write(w));
  // 32 marker + 32 response + 2 version + 2 name length + 4 name bytes = 72.
  ASSERT_EQ(w.bytes().size(), 72u);
  const std::string resp(reinterpret_cast<const char*>(r.Response.data()), 32);
  EXPECT_EQ(w.view(), kMarker + resp + std::string("\x07\x00\x04\x00", 4) + "acme");

  // Below version 7 the tenant is not sent.
  r.Version = 6;
  VectorWriter plain;
  ASSERT_FALSE(r.Write(plain));
  EXPECT_EQ(plain.view(), resp);

  // A plain response that is the marker's bytes could not be read back as
  // itself: refused before anything is written.
  ChallengeResponse likeMarker;
  std::memcpy(likeMarker.Response.data(), kMarker.data(), 32);
  VectorWriter refused;
  EXPECT_TRUE(likeMarker.Write(refused));
  EXPECT_TRUE(refused.bytes().empty());

  // A 513-byte name fails before anything is written.
  r.Version = 7;
  r.Tenant.assign(513, 't');
  VectorWriter none;
  EXPECT_EQ(r.Write(none), ErrInvalidTenantName);
  EXPECT_TRUE(none.bytes().empty());

  // Reading: the tenant form one byte per read; a plain one leaves Version
  // and Tenant alone.
  ChallengeResponse got;
  StepReader tr(w.view(), 1);
  ASSERT_FALSE(got.Read(tr));
  EXPECT_EQ(got.Response, r.Response);
  EXPECT_EQ(got.Version, 7);
  EXPECT_EQ(got.Tenant, "acme");
  // These 32 bytes differ from the marker, so the read ends with them. The same object is reused
  // on purpose: the 7 and "acme" checked below are left over from the previous read.
  StepReader pr(std::string(32, 'z'));
  ASSERT_FALSE(got.Read(pr));
  EXPECT_EQ(got.Response[0], 'z');
  EXPECT_EQ(got.Version, 7);
  EXPECT_EQ(got.Tenant, "acme");
}

TEST(ChallengeResponse, ReadFailures) {
  const std::string resp(32, 'r');
  struct Case {
    const char* what;
    std::string in;
    Error want;
  };
  // Inputs holding zero bytes are built with an explicit length, since a bare literal would stop
  // at the first zero. The length \x01\x02 is low byte first, 0x0201 = 513. In the last case the
  // literal is split before "ab" because both letters are hex digits and would be swallowed by the
  // escape.
  const Case cases[] = {
      {"nothing", "", platform::ErrEOF},
      {"cut plain response", std::string(31, 'r'), ErrShortRead},
      {"cut after the marker", kMarker + std::string(10, 'r'), ErrShortRead},
      {"version 6", kMarker + resp + std::string("\x06\x00\x01\x00x", 5), ErrInvalidAuthVersion},
      {"name of 513", kMarker + resp + std::string("\x07\x00\x01\x02", 4), ErrInvalidTenantName},
      {"cut name", kMarker + resp + std::string("\x07\x00\x05\x00" "ab", 6), ErrShortRead},
  };
  for (const auto& c : cases) {
    ChallengeResponse got;
    // A starting value that none of the inputs carries, so a refused record that had already
    // stored its version would show.
    got.Version = 3;
    // Three does not divide 32, so the reads fall across the field boundaries.
    StepReader r(c.in, 3);
    EXPECT_EQ(got.Read(r), c.want) << c.what;
    if (c.want == ErrInvalidAuthVersion || c.want == ErrInvalidTenantName) {
      EXPECT_EQ(got.Version, 3) << c.what;
    }
  }
  // The version is checked before the length.
  ChallengeResponse got;
  // Both fields are bad here, version 6 and length 65535, so the error returned reveals which one
  // is looked at first.
  StepReader both(kMarker + resp + std::string("\x06\x00\xff\xff", 4));
  EXPECT_EQ(got.Read(both), ErrInvalidAuthVersion);
}

TEST(Digests, ResponseChainAndVerification) {
  auto auth = GenAuthHash("secret");
  ASSERT_TRUE(auth);
  auto other = GenAuthHash("secreu");
  ASSERT_TRUE(other);
  EXPECT_NE(*auth, *other);
  auto ch = NewChallenge(*auth);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, VERSION);
  EXPECT_GE(ch->Iterate, kChallengeIterateMin);
  // The range is half open: the minimum can be drawn, minimum plus span cannot.
  EXPECT_LT(ch->Iterate, kChallengeIterateMin + kChallengeIterateSpan);
  auto resp = GenerateResponse(*auth, *ch);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Version, ch->Version);
  // VerifyResponse returns an Error, so false means that the response was accepted.
  EXPECT_FALSE(VerifyResponse(*auth, *ch, *resp));
  ChallengeResponse bad = *resp;
  // One flipped bit in the last byte shows that the comparison reaches the end of the digest.
  bad.Response[31] ^= 1;
  Error err = VerifyResponse(*auth, *ch, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Verification Failed");
  EXPECT_TRUE(VerifyResponse(*other, *ch, *resp));
}

TEST(ChallengeGenerator, OneReseedPerCountdown) {
  auto& g = challengeGenerator::Get();
  std::atomic<int> reads{0};
  // The lambda holds a reference to the local counter, so the source has to be replaced before
  // this test returns.
  g.SetSeedSource([&](std::span<uint8_t> b) -> platform::Result<std::size_t> {
    reads++;
    return SystemCryptoRead(b);
  });
  // Earlier draws may have used up part of the countdown, so only differences from this point are
  // compared.
  const int64_t before = g.Reseeds();
  for (int i = 0; i < 1024; i++) g.DrawIterate();
  // Where the countdown stands is unknown, hence the two bounds: at most one reseed in the first
  // 1024 draws, at least one after 2048.
  EXPECT_LE(g.Reseeds() - before, 1);
  for (int i = 0; i < 1024; i++) g.DrawIterate();
  EXPECT_GE(g.Reseeds() - before, 1);
  EXPECT_EQ(reads.load(), g.Reseeds() - before);
  // A failing source: the generator goes on.
  g.SetSeedSource([](std::span<uint8_t>) -> platform::Result<std::size_t> { return platform::Fail(ErrUnderFill); });
  // 2048 draws are enough to include a reseed, as checked above, so the failing source really is
  // asked.
  for (int i = 0; i < 2048; i++) g.DrawIterate();
  g.SetSeedSource(SystemCryptoRead);
}

TEST(StateResponse, LimitsAndRoundTrip) {
  StateResponse s{STATE_HOT, "ready <ok>"};
  VectorWriter w;
  ASSERT_FALSE(s.Write(w));
  const std::string json = R"({"ID":1213158433,"Info":"ready \u003cok\u003e"})";
  // The length prefix is two bytes, low byte first. This JSON is 47 bytes long, so the high byte
  // is zero.
  EXPECT_EQ(w.view(), std::string(1, char(json.size())) + '\0' + json);
  StateResponse back;
  StepReader r(w.view(), 1);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.ID, STATE_HOT);
  EXPECT_EQ(back.Info, "ready <ok>");

  StateResponse big{1, std::string(4100, 'i')};
  VectorWriter none;
  EXPECT_EQ(big.Write(none), ErrInvalidStateResponseLen);
  EXPECT_TRUE(none.bytes().empty());
  // A length of 4097 is refused before its body.
  StepReader long_len(std::string("\x01\x10", 2) + std::string(5000, ' '));
  EXPECT_EQ(StateResponse().Read(long_len), ErrInvalidStateResponseLen);
  // Only the two prefix bytes were consumed, although 5000 more were on offer.
  EXPECT_EQ(long_len.Pos(), 2u);
}

TEST(StateResponse, ReadsJSONAsThePlatformDoes) {
  auto frame = [](std::string_view json) {
    return std::string(1, char(json.size())) + std::string(1, char(json.size() >> 8)) + std::string(json);
  };
  struct Case {
    const char* json;
    bool ok;
    uint32_t id;
    std::string info;
  };
  // 4294967295 is the largest uint32_t; one more, a fraction, a negative number or a quoted number
  // fails instead of being converted. A null succeeds and changes nothing, and the last input
  // lacks its closing brace.
  const Case cases[] = {
      {R"({"id":5,"INFO":"x","extra":[1,2]})", true, 5, "x"},  // case and unknown members
      {R"({"ID":4294967295})", true, 4294967295u, "keep"},
      {R"({"ID":4294967296})", false, 0, ""},
      {R"({"ID":1.5})", false, 0, ""},
      {R"({"ID":-1})", false, 0, ""},
      {R"({"ID":"1"})", false, 0, ""},
      {R"(null)", true, 0, "keep"},
      {R"({"ID":1)", false, 0, ""},
  };
  for (const auto& c : cases) {
    // The preset text shows whether a successful read leaves a member alone that the JSON does not
    // name.
    StateResponse s{0, "keep"};
    StepReader r(frame(c.json));
    Error err = s.Read(r);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Message();
    if (c.ok) {
      EXPECT_EQ(s.ID, c.id) << c.json;
      EXPECT_EQ(s.Info, c.info) << c.json;
    }
  }
}

TEST(TagRecords, RoundTripsAndLimits) {
  TagRequest req{2, {"syslog", "web<1>"}};
  VectorWriter w;
  ASSERT_FALSE(req.Write(w));
  EXPECT_EQ(w.view().substr(4), R"({"Count":2,"Tags":["syslog","web\u003c1\u003e"]})");
  TagRequest back;
  StepReader r(w.view(), 1);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Count, 2u);
  EXPECT_EQ(back.Tags, req.Tags);

  TagResponse resp{2, std::map<std::string, uint16_t>{{"web", 2}, {"syslog", 1}}};
  VectorWriter rw;
  ASSERT_FALSE(resp.Write(rw));
  // The tags come out in key order, as std::map holds them, and not in the order given above.
  EXPECT_EQ(rw.view().substr(4), R"({"Count":2,"Tags":{"syslog":1,"web":2}})");
  TagResponse rback;
  StepReader rr(rw.view(), 1);
  ASSERT_FALSE(rback.Read(rr));
  EXPECT_EQ(rback.Tags, resp.Tags);

  // A missing map stays absent; a tag number out of range fails.
  auto frame = [](std::string_view json) {
    std::string out(4, '\0');
    // Only the lowest of the four length bytes is set, so this helper is limited to JSON shorter
    // than 256 bytes.
    out[0] = static_cast<char>(json.size());
    return out + std::string(json);
  };
  TagResponse absent;
  StepReader ar(frame(R"({"count":1})"));
  ASSERT_FALSE(absent.Read(ar));
  EXPECT_FALSE(absent.Tags.has_value());
  EXPECT_EQ(absent.Count, 1u);
  // 65536 is one more than a uint16_t tag number can hold.
  StepReader oor(frame(R"({"Tags":{"a":65536}})"));
  EXPECT_TRUE(TagResponse().Read(oor));

  // Lengths above 32 MiB are refused before the body; an announced body
  // that never comes is the stream's end.
  StepReader too_long(std::string("\x01\x00\x00\x02", 4));
  EXPECT_EQ(TagRequest().Read(too_long), ErrInvalidTagRequestLen);
  StepReader too_long2(std::string("\x01\x00\x00\x02", 4));
  EXPECT_EQ(TagResponse().Read(too_long2), ErrInvalidTagResponseLen);
  // 0x02000000 is exactly 32 MiB and passes the length check, so the read fails only when the body
  // stops after four bytes.
  StepReader promised(std::string("\x00\x00\x00\x02", 4) + "{\"Co");
  EXPECT_EQ(TagRequest().Read(promised), platform::ErrUnexpectedEOF);
}

TEST(TagRecords, AResponseNamesAtMostAsManyTagsAsALinkHolds) {
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}}) {
    TagResponse resp{1, std::map<std::string, uint16_t>{}};
    // All names share the number 1, so the limit is shown to count names and not distinct numbers.
    for (std::size_t i = 0; i < n; i++) resp.Tags->emplace("t" + std::to_string(i), 1);
    VectorWriter w;
    // Writing succeeds for both sizes; the limit is applied when reading.
    ASSERT_FALSE(resp.Write(w));
    StepReader r(w.view());
    TagResponse back;
    Error err = back.Read(r);
    if (n == 65535) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(back.Tags->size(), n);
    } else {
      EXPECT_EQ(err, errTagResponseTooManyTags);
      EXPECT_EQ(err.Message(), "Tag response names more than 65535 tags");
    }
  }
}

}  // namespace
}  // namespace tarnisol::ingest
