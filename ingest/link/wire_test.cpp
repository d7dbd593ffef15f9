/*
 * Pins down the wire form of commands, acknowledgements, the stream configuration block and the
 * ingester state by comparing them with fixed bytes, sizes and error texts. Encoders write into a
 * plain buffer or a VectorWriter. Decoders read from a StepReader, which hands out the input in
 * small steps and can fail at a chosen position, so records split across reads are covered. The
 * blocks share one layout, a four-byte little-endian length and then the body, and the tests probe
 * that length at zero, at its limit and one past it.
 */
#include "ingest/link/wire.hpp"

#include <gtest/gtest.h>

#include "ingesters/version/version.hpp"
#include "platform/net/conn.hpp"
#include "tests/support/step_reader.hpp"

namespace tarnisol::ingest {
namespace {

using platform::Error;
using platform::io::VectorWriter;
using testing::StepReader;

// Builds the length prefix the block tests need, low byte first. The cast keeps the low eight bits
// of each shift, so 1048577 (0x00100001) becomes 01 00 10 00.
std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(IngestCommand, NamesAndBytes) {
  // Buff gives the word low byte first: 0xC7C95ACB, the word named NEW in the table below, goes
  // out as CB 5A C9 C7.
  EXPECT_EQ(NEW_ENTRY_MAGIC.Buff(), (std::array<uint8_t, 4>{0xCB, 0x5A, 0xC9, 0xC7}));
  EXPECT_EQ(FORCE_ACK_MAGIC.Buff(), (std::array<uint8_t, 4>{0x50, 0x73, 0xDF, 0x1A}));
  struct Case {
    uint32_t word;
    const char* name;
  };
  // Zero has a name of its own, while a word outside the known set, such as 0x12345678, falls back
  // to UNKNOWN.
  const Case cases[] = {
      {0, "INVALID"},          {0xF6E0307E, "CONFIRM ENTRY"}, {0x1ADF7350, "FORCE ACK"},
      {0x55667788, "DITTO_BLOCK_CONFIRM"}, {0xDDCCBBAA, "DITTO_BLOCK"}, {0x18675302, "TAG_ERROR"},
      {0x12345678, "UNKNOWN"}, {0xC7C95ACB, "NEW"},
  };
  for (const auto& c : cases) EXPECT_EQ(IngestCommand(c.word).String(), c.name);
}

// An acknowledgement takes one of three sizes: 4 bytes for the word alone, 12 for the word and a
// 64-bit value, or 0 when there is nothing to send. CONFIRM ENTRY depends on its value: 9 gives 12
// bytes that may wait, while 0 gives no bytes and counts as immediate.
TEST(AckCommand, EncodingTable) {
  struct Case {
    IngestCommand cmd;
    uint64_t val;
    std::size_t size;
    bool immediate;
  };
  const Case cases[] = {
      {ERROR_TAG_MAGIC, 0, 4, true},         {CONFIRM_API_VER_MAGIC, 0, 4, true},
      {CONFIRM_ID_MAGIC, 0, 4, true},        {CONFIRM_INGESTER_STATE_MAGIC, 0, 4, true},
      {PONG_MAGIC, 0, 4, true},              {CONFIRM_TAG_MAGIC, 7, 12, true},
      {CONFIRM_INGEST_OK_MAGIC, 1, 12, true}, {confirmDittoBlockMagic, 1, 12, true},
      {THROTTLE_MAGIC, 5, 12, true},         {CONFIRM_ENTRY_MAGIC, 9, 12, false},
      {CONFIRM_ENTRY_MAGIC, 0, 0, true},     {FORCE_ACK_MAGIC, 0, 0, true},
  };
  for (const auto& c : cases) {
    ackCommand a{c.cmd, c.val};
    EXPECT_EQ(a.encodedSize(), c.size) << c.cmd.String();
    EXPECT_EQ(a.sendImmediate(), c.immediate) << c.cmd.String();
    // The buffer has exactly encodedSize bytes, so encode must fit in that and must also succeed
    // on an empty span for the zero-size rows.
    std::vector<uint8_t> buf(c.size);
    ASSERT_FALSE(a.encode(buf)) << c.cmd.String();
    if (c.size >= 4) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4, c.cmd.Buff().begin()));
    }
    if (c.size == 12) {
      // The value follows the word low byte first. The table's values are all below 256, so this
      // one byte holds the whole number.
      EXPECT_EQ(buf[4], static_cast<uint8_t>(c.val));
    }
  }
  uint8_t buf[12];
  // Twelve bytes are enough for any row above, so the error here comes from the command, which is
  // not an acknowledgement, and not from lack of room.
  Error err = ackCommand{NEW_ENTRY_MAGIC, 0}.encode(buf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Unknown command id");
}

TEST(AckCommand, DecodingWaitingAndNot) {
  // The explicit length is needed because the second byte is zero; a string made from the bare
  // literal would end after one byte. The four records take 4, 12, 4 and 12 bytes, so substr(4,
  // 12) further down is exactly the CONFIRM ENTRY record.
  std::string stream = std::string("\x08\x00\x77\x88", 4);  // PONG
  stream += std::string("\x7e\x30\xe0\xf6", 4) + std::string("\x05\0\0\0\0\0\0\0", 8);  // CONFIRM ENTRY 5
  stream += std::string("\x50\x73\xdf\x1a", 4);  // FORCE ACK: the word alone
  stream += std::string("\x01\x53\x67\x18", 4) + std::string("\x2a\0\0\0\0\0\0\0", 8);  // TAG_CONFIRM 42
  {
    StepReader src(stream, 1);
    platform::bufio::Reader r(&src, 64);
    ackCommand a;
    // Nothing buffered: no record, nothing read.
    auto got = a.decode(r, false);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(src.Pos(), 0u);
    // One ackCommand is reused for all four records, so the 0 expected for FORCE ACK right after
    // the 5 shows that decode resets val when a record carries no value.
    const std::pair<IngestCommand, uint64_t> want[] = {
        {PONG_MAGIC, 0}, {CONFIRM_ENTRY_MAGIC, 5}, {FORCE_ACK_MAGIC, 0}, {CONFIRM_TAG_MAGIC, 42}};
    for (const auto& [cmd, val] : want) {
      got = a.decode(r, true);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(*got);
      EXPECT_EQ(a.cmd, cmd);
      EXPECT_EQ(a.val, val);
    }
    // The stream ends on a record boundary, which gives the plain end-of-file error; an end inside
    // a record has its own message, checked below.
    EXPECT_EQ(a.decode(r, true).error(), platform::ErrEOF);
  }
  {
    // Four bytes buffered: the not-waiting decode reads the value bytes.
    StepReader src(stream.substr(4, 12), 4);
    platform::bufio::Reader r(&src, 64);
    // Peek brings the word into the buffer without consuming it. With steps of four bytes the
    // value is still unread, and without this call the decode would report no record, as in the
    // first block.
    r.Peek(4);
    ackCommand a;
    auto got = a.decode(r, false);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(a.val, 5u);
  }
  {
    // A time-out inside the record loses nothing; a cut record fails.
    StepReader src(stream.substr(4, 12), 1);
    // Position 6 lies two bytes into the value. The retry can only yield 5 if the first decode
    // left the word and those two bytes in the reader.
    src.FailAt(6, platform::net::ErrIOTimeout);
    platform::bufio::Reader r(&src, 64);
    ackCommand a;
    auto got = a.decode(r, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(platform::IsTimeout(got.error()));
    got = a.decode(r, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(a.val, 5u);
    // Seven bytes hold the word and three of the eight value bytes.
    StepReader cut(stream.substr(4, 7));
    platform::bufio::Reader rc(&cut, 64);
    EXPECT_EQ(a.decode(rc, true).error().Message(), "Failed to read full buffer");
    StepReader unknown("\x01\x02\x03\x04");
    platform::bufio::Reader ru(&unknown, 64);
    EXPECT_EQ(a.decode(ru, true).error().Message(), "Unknown command id");
  }
}

// Compression names are trimmed and matched without regard to case, and an empty name means none.
// The block itself is a length followed by the compression id in the first body byte.
TEST(StreamConfiguration, Blocks) {
  EXPECT_EQ(*ParseCompression(" Snappy "), CompressSnappy);
  EXPECT_EQ(*ParseCompression("NONE"), CompressNone);
  EXPECT_EQ(*ParseCompression(""), CompressNone);
  auto bad = ParseCompression("lz4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unknown compression type \"lz4\"");

  StreamConfiguration sc{CompressSnappy};
  VectorWriter w;
  ASSERT_FALSE(sc.Write(w));
  EXPECT_EQ(w.view(), std::string("\x01\x00\x00\x00\x10", 5));

  struct Case {
    std::string in;
    std::string err;  // "" for success
    CompressionType want;
  };
  // The limit is inclusive: 1048576 is accepted and 1048577 refused. Body bytes after the id are
  // ignored, as the ff ff row shows, ids appear in hexadecimal in the error text, and a body
  // shorter than its declared length fails.
  const Case cases[] = {
      {LE32(0), "configuration block empty", CompressNone},
      {LE32(1048577), "configuration block too large", CompressNone},
      {LE32(3) + "\x10\xff\xff", "", CompressSnappy},
      {LE32(1) + "\x05", "Unknown compression id 5", CompressNone},
      {LE32(1) + "\xab", "Unknown compression id ab", CompressNone},
      {LE32(1048576) + "\x10" + std::string(1048575, 'z'), "", CompressSnappy},
      {LE32(4) + "\x10", "Failed to read configuration block", CompressNone},
  };
  for (const auto& c : cases) {
    // The result starts as CompressNone, so the failing rows also check that an error does not
    // leave Snappy behind.
    StreamConfiguration got{CompressNone};
    StepReader r(c.in, 7);
    Error err = got.Read(r);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(got.Compression, c.want);
  }
}

IngesterState Sample() {
  IngesterState s;
  s.UUID = "5f0c0c8e-2a2f-4f35-9b0f-6f6b1c0b2a11";
  s.Name = "relay";
  s.IP = platform::net::ParseIP("10.0.0.7");
  s.Entries = 12;
  s.LastSeen = platform::Time::Unix(1700000000, 0, platform::UTC());
  return s;
}

// Empty Tags and Children are written as [] and {}, not null, while Configuration and Metadata are
// left out entirely when their pointers are null.
TEST(IngesterState, EmptyListsAndLeftOutRawMembers) {
  IngesterState s;
  auto j = s.MarshalJSON();
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(*j,
            R"({"UUID":"","Name":"","Version":"","Label":"","IP":"","Hostname":"","Entries":0,"Size":0,)"
            R"("Uptime":0,"Tags":[],"CacheState":"","CacheSize":0,"LastSeen":"0001-01-01T00:00:00Z","Children":{}})");
  EXPECT_EQ(*s.EncodedSize(), j->size() + 1);
  s.Configuration = std::make_shared<const std::string>("{ \"a\" : [1, 2] }");
  j = s.MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_NE(j->find(R"("Configuration":{"a":[1,2]})"), std::string::npos);
  // Raw members are parsed while marshalling, so malformed text in one of them fails the whole
  // record.
  s.Metadata = std::make_shared<const std::string>("{oops");
  EXPECT_FALSE(s.MarshalJSON());
}

TEST(IngesterState, SizeLimitsOfWriteAndRead) {
  IngesterState s;
  const std::size_t base = s.MarshalJSON()->size();
  // Each letter adds one byte to the JSON, so the padding brings the text to exactly 1048576
  // bytes, the largest that Write accepts.
  s.Label.assign(1048576 - base, 'a');
  VectorWriter w;
  ASSERT_FALSE(s.Write(w));
  EXPECT_EQ(w.bytes().size(), 4 + 1048576u);
  s.Label.push_back('a');
  VectorWriter w2;
  EXPECT_EQ(s.Write(w2), ErrInvalidIngestStateHeader);

  // Above 1 MiB: consumed, the record unchanged.
  IngesterState got = Sample();
  StepReader big(LE32(1048577) + std::string(1048577, ' ') + "next");
  // Read succeeds and stops right before "next", so the following block on the same stream still
  // starts at its length.
  ASSERT_FALSE(got.Read(big));
  EXPECT_EQ(got.Name, "relay");
  EXPECT_EQ(big.Pos(), 4 + 1048577u);
  // Above 64 MiB: refused unread.
  StepReader absurd(LE32(67108865) + "xxxx");
  Error err = got.Read(absurd);
  EXPECT_EQ(err.Message(), "ingester state block absurdly large");
  EXPECT_EQ(absurd.Pos(), 4u);
  StepReader zero(LE32(0));
  EXPECT_EQ(got.Read(zero), ErrInvalidIngestStateHeader);
  // A cut block: the stream's error, wrapped.
  StepReader cut(LE32(100) + "{\"Name\":");
  err = got.Read(cut);
  // The text sent holds 8 of the 100 declared bytes. The wrapped error must still be recognisable
  // by its cause, not just by its message.
  EXPECT_TRUE(platform::Is(err, platform::ErrUnexpectedEOF)) << err.Message();
  EXPECT_EQ(err.Message(), "failed to read ingest state: unexpected EOF");
}

TEST(IngesterState, RoundTripOneBytePerRead) {
  IngesterState s = Sample();
  s.Tags = {"a", "b"};
  s.Uptime = platform::Second * 90;
  IngesterState kid = Sample();
  kid.Name = "child";
  kid.Configuration = std::make_shared<const std::string>(R"({"x":"\u00e9 <"})");
  s.Children["k1"] = kid;
  VectorWriter w;
  ASSERT_FALSE(s.Write(w));
  IngesterState back;
  StepReader r(w.view(), 1);
  ASSERT_FALSE(back.Read(r));
  // The texts can be compared although the child's raw Configuration has changed its bytes: a
  // plain less-than sign and its escaped form marshal to the same output.
  EXPECT_EQ(*back.MarshalJSON(), *s.MarshalJSON());
  ASSERT_EQ(back.Children.size(), 1u);
  // The raw member is kept as it came (compacted and escaped by the writer).
  EXPECT_EQ(*back.Children["k1"].Configuration, R"({"x":"\u00e9 \u003c"})");
}

TEST(IngesterState, CopyAndTrim) {
  IngesterState s = Sample();
  IngesterState kid = Sample();
  kid.Configuration = std::make_shared<const std::string>("{}");
  kid.Metadata = std::make_shared<const std::string>("[]");
  kid.Children["grandchild"] = Sample();
  s.Children["kid"] = kid;
  IngesterState c = s.Copy();
  EXPECT_EQ(c.Children["kid"].Configuration.get(), kid.Configuration.get());  // shared
  EXPECT_EQ(*c.MarshalJSON(), *s.MarshalJSON());

  // Depth 0 strips the direct children of their raw members and removes their own children. Copy
  // shares the raw texts but has its own map, so the pointers in s stay set.
  trimChildConfigs(c.Children, 0);
  EXPECT_FALSE(c.Children["kid"].Configuration);
  EXPECT_FALSE(c.Children["kid"].Metadata);
  EXPECT_TRUE(c.Children["kid"].Children.empty());
  EXPECT_TRUE(s.Children["kid"].Configuration);  // the original is untouched

  IngesterState d = s.Copy();
  // Sample has no Configuration, so one is added here; otherwise the final check would hold
  // without any trimming. Depth 1 keeps the grandchild but still clears its raw members.
  d.Children["kid"].Children["grandchild"].Configuration = std::make_shared<const std::string>("1");
  trimChildConfigs(d.Children, 1);
  ASSERT_EQ(d.Children["kid"].Children.size(), 1u);
  EXPECT_FALSE(d.Children["kid"].Children["grandchild"].Configuration);
}

TEST(IngesterState, ReadsJSONAsThePlatformDoes) {
  IngesterState s;
  ASSERT_FALSE(s.UnmarshalJSON(
      R"({"uuid":"u","ip":"::1","TAGS":["t"],"unknown":{"deep":[1]},"Children":{"c":{"name":"n","metadata":  [1, 2]}},)"
      R"("LastSeen":"2023-11-14T22:13:20.5+01:00","Uptime":-5})"));
  EXPECT_EQ(s.UUID, "u");
  EXPECT_EQ(s.IP.String(), "::1");
  EXPECT_EQ(s.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(s.Children["c"].Name, "n");
  EXPECT_EQ(*s.Children["c"].Metadata, "[1, 2]");  // as written
  EXPECT_EQ(s.Uptime, platform::Duration(-5));
  // 22:13:20 at +01:00 is 21:13:20 UTC, one hour before 1700000000, and the .5 becomes 500000000
  // nanoseconds.
  EXPECT_EQ(s.LastSeen.Unix(), 1700000000 - 3600);
  EXPECT_EQ(s.LastSeen.Nanosecond(), 500000000);

  // The Size row is 2 to the power 64, one more than an unsigned 64-bit number can hold. The other
  // rows have a wrong sign, type or format, and the last has an array at the top.
  const char* bad[] = {R"({"Entries":-1})", R"({"Entries":1.5})", R"({"Size":18446744073709551616})",
                       R"({"IP":"x"})",     R"({"Tags":"a"})",    R"({"LastSeen":"yesterday"})",
                       R"([1])"};
  for (const char* j : bad) EXPECT_TRUE(IngesterState().UnmarshalJSON(j)) << j;
  // Deeper than platform/json's limit: refused before anything recursive.
  std::string deep;
  // Each pass opens two nested objects, so the text reaches 20002 levels.
  for (int i = 0; i < 10001; i++) deep += R"({"Children":{"c":)";
  EXPECT_TRUE(IngesterState().UnmarshalJSON(deep));
}

TEST(Versions, Texts) {
  VectorWriter w;
  ASSERT_FALSE(PrintVersion(w));
  EXPECT_EQ(w.view(), "API Version:\t0.9\n");
  EXPECT_EQ(version::GetVersion(), "5.10.2");
  EXPECT_EQ(defaultSourceAddress.String(), "127.0.0.1");
  // The IPv4 address is held in the 16-byte form, yet prints in dotted form.
  EXPECT_EQ(defaultSourceAddress.size(), 16u);
  EXPECT_EQ(pipeSourceAddress.String(), "::1");
}

}  // namespace
}  // namespace tarnisol::ingest
