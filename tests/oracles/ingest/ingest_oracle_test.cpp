// The ingest links and protocol basics against independent implementations:
// Go's snappy, crc32, x/time/rate, fmt and encoding/json, and Python's
// python3-snappy, crcmod and hashlib.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/human.hpp"
#include "ingest/link/auth.hpp"
#include "ingest/link/wire.hpp"
#include "platform/codec/crc32c.hpp"
#include "platform/time/rate.hpp"
#include "platform/codec/snappy.hpp"
#include "tests/support/process.hpp"
#include "tests/support/simulated_time.hpp"

namespace tarnisol {
namespace {

using platform::Duration;
using platform::io::VectorWriter;

const std::string kGo = std::string(TARNISOL_BINARY_DIR) + "/go/oracle_ingest";
const std::string kPy = std::string("/usr/bin/python3 ") + ORACLE_PY;

using Ran = tarnisol::testing::RunResult;

// Runs a shell command with `input` on its standard input.
Ran Shell(const std::string& cmd, std::string_view input) {
  // Standard error is dropped, so tests judge a program by its exit status and standard output
  // alone.
  return tarnisol::testing::RunWithInput(cmd + " 2>/dev/null", input);
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Read as unsigned char: where char is signed, a byte such as 0xff would be negative and index
  // outside the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// The arguments are separated by spaces, so an empty one would vanish from the line; "-" holds its
// place.
std::string HexOr(std::string_view s) { return s.empty() ? "-" : Hex(s); }

// The stream is complete only after Close, so the output is read after it.
std::string Compress(std::string_view in) {
  VectorWriter out;
  platform::snappy::Writer w(&out);
  EXPECT_FALSE(w.Write(platform::io::AsBytes(in)).err);
  EXPECT_FALSE(w.Close());
  return std::string(out.view());
}

// Returns the bytes read so far with the error that ended the stream; a regular end counts as no
// error.
std::pair<std::string, platform::Error> Decompress(std::string_view z) {
  platform::io::SpanReader src(z);
  platform::snappy::Reader r(&src);
  std::string out;
  uint8_t buf[10000];
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end of the stream.
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) return {out, err == platform::ErrEOF ? platform::Error() : err};
  }
}

// The fixed seed gives the same data on each run. Empty, single-byte, highly repetitive, log-like
// and random inputs take turns, and the last one switches from compressible to random and back.
// Callers use index 3 for the text sample.
std::vector<std::string> Corpus() {
  std::mt19937_64 rng(42);
  std::string text, random, mixed;
  const char* lines[] = {"<13>Nov 14 22:13:20 host app[17]: user=alice action=login ok\n",
                         "{\"ts\":\"2023-11-14T22:13:20Z\",\"level\":\"info\",\"msg\":\"request done\"}\n",
                         "GET /static/app.js HTTP/1.1 200 5123 \"Mozilla/5.0\"\n"};
  while (text.size() < 300000) text += lines[rng() % 3];
  for (int i = 0; i < 200000; i++) random.push_back(static_cast<char>(rng()));
  mixed = text.substr(0, 70000) + random.substr(0, 70000) + text.substr(0, 70000);
  // 65536 bytes is the most that one chunk of the snappy framing format may hold uncompressed.
  return {"", "x", std::string(65536, 'a'), text, random, mixed};
}

TEST(SnappyOracle, StreamsDecodeBothWays) {
  for (const std::string& in : Corpus()) {
    const std::string ours = Compress(in);
    Ran go = Shell(kGo + " snappy-decode", ours);
    EXPECT_EQ(go.status, 0) << in.size();
    // Compared inside EXPECT_TRUE, so a mismatch prints the input's length and not hundreds of
    // kilobytes of data.
    EXPECT_TRUE(go.out == in) << "Go decoding ours, " << in.size();
    Ran py = Shell(kPy + " snappy-decompress", ours);
    EXPECT_EQ(py.status, 0) << in.size();
    EXPECT_TRUE(py.out == in) << "Python decoding ours, " << in.size();

    // The null entry stands for the Python program, whose command and subcommand differ from the
    // Go ones.
    for (const char* enc : {static_cast<const char*>("snappy-encode"), static_cast<const char*>(nullptr)}) {
      Ran theirs = enc ? Shell(kGo + " " + enc, in) : Shell(kPy + " snappy-compress", in);
      ASSERT_EQ(theirs.status, 0);
      auto [out, err] = Decompress(theirs.out);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(out == in) << (enc ? "Go's" : "Python's") << " stream, " << in.size();
    }
  }
  // A flipped bit: every reader refuses it.
  std::string z = Compress(Corpus()[3]);
  // Changes one bit in the middle of the stream, far from the header. The framing format stores a
  // checksum of each chunk's uncompressed data, so damage that still decompresses is noticed as
  // well.
  z[z.size() / 2] ^= 0x10;
  EXPECT_NE(Shell(kGo + " snappy-decode", z).status, 0);
  EXPECT_TRUE(Decompress(z).second);
}

TEST(Crc32cOracle, AgreesWithGoAndCrcmod) {
  std::mt19937_64 rng(3);
  // Covers the empty input, lengths on and beside powers of two, and long odd ones.
  for (std::size_t len : {0, 1, 9, 255, 768, 4097, 24576, 65536, 100003}) {
    std::string b;
    for (std::size_t i = 0; i < len; i++) b.push_back(static_cast<char>(rng()));
    char want[16];
    // Eight digits with leading zeros and a line feed, exactly as the other programs print it: the
    // empty input gives "00000000". With the closing NUL that takes 10 of the 16 bytes.
    std::snprintf(want, sizeof want, "%08x\n", platform::crc32c::Checksum(platform::io::AsBytes(b)));
    EXPECT_EQ(Shell(kGo + " crc", b).out, want) << len;
    EXPECT_EQ(Shell(kPy + " crc32c", b).out, want) << len;
  }
}

TEST(RateOracle, DelaysAndRefusalsAsGo) {
  // Times are nanoseconds from the start: "new limit burst", "reserve at n", "wait at n max",
  // "cancel at". In the first script, 1000 tokens per second with a burst of 1000, the first
  // reserve empties the bucket, the next 500 tokens are half a second away, and 1001 is refused
  // because it exceeds the burst. In the third, one token at 0.5 per second takes 2 s, so a wait
  // limited to 1999999999 is refused and one of 2000000000 passes.
  const char* scripts[] = {
      "new 1000 1000\nreserve 0 1000\nreserve 0 500\nreserve 0 500\nreserve 0 1001\nreserve 0 1\n"
      "reserve 2500000000 700\nreserve 2500000000 700\nreserve 9000000000 1000\n",
      "new 3 5\nreserve 0 5\nreserve 1 1\nreserve 333333333 1\nreserve 333333334 2\nwait 400000000 2 500000000\n"
      "wait 400000000 2 2000000000\nreserve 400000000 1\ncancel 500000000\nreserve 600000000 3\n",
      "new 0.5 2\nreserve 0 2\nwait 0 1 1999999999\nwait 0 1 2000000000\nreserve 10 1\ncancel 20\n"
      "reserve 30 2\nreserve 123456789 1\n",
      "new 1e6 65536\nreserve 0 65536\nreserve 1000 65536\nreserve 1000 3392\nwait 70000000 65536 1\n"
      "reserve 70000000 100\n",
  };
  for (const char* script : scripts) {
    Ran go = Shell(kGo + " rate", script);
    ASSERT_EQ(go.status, 0);
    std::istringstream cmds(script), want(go.out);
    // The bucket on simulated time set step by step; a sleep ends at once.
    auto clock = std::make_shared<testing::SimulatedTime>();
    clock->SetAutoAdvance(true);
    // The scripts' times are offsets, added to wherever the simulated clock starts.
    const auto base = clock->Mono();
    std::unique_ptr<platform::rate::Limiter> lm;
    platform::rate::Reservation last;
    std::string line;
    while (std::getline(cmds, line)) {
      std::istringstream f(line);
      std::string op;
      f >> op;
      // The Go program prints no line for "new", so the loop goes on before it reads an expected
      // line. Reading one here would shift all later comparisons.
      if (op == "new") {
        double limit;
        int burst;
        f >> limit >> burst;
        lm = std::make_unique<platform::rate::Limiter>(limit, burst, clock);
        continue;
      }
      // A line may end before n or max; reading past its end leaves them at 0.
      int64_t at, n = 0, max = 0;
      f >> at >> n >> max;
      const auto t = base + std::chrono::nanoseconds(at);
      std::string got;
      if (op == "reserve") {
        // Kept because a later "cancel" acts on the latest reservation.
        last = lm->ReserveN(t, static_cast<int>(n));
        got = last.OK() ? std::to_string(last.DelayFrom(t).Nanoseconds()) : "refused";
      } else if (op == "wait") {
        ASSERT_GE(t, clock->Mono()) << line;  // the scripts' waits never go back
        // ReserveN and CancelAt are told the time, but WaitNFor takes it from the clock, so the
        // clock has to be moved to the script's time first.
        clock->Advance(Duration(t - clock->Mono()));
        got = lm->WaitNFor(platform::Context::Background(), static_cast<int>(n), Duration(max)) ? "refused" : "ok";
      } else {
        last.CancelAt(t);
        got = "cancelled";
      }
      std::string expected;
      std::getline(want, expected);
      EXPECT_EQ(got, expected) << line;
    }
  }
}

// Each helper stores a command for the Go program next to our own result. All commands then go
// through one run, and the answers are matched by position.
TEST(HumanOracle, TierBoundariesAsGoPrintsThem) {
  std::vector<std::pair<std::string, std::string>> calls;  // (Go command, ours)
  auto size = [&](uint64_t n) { calls.push_back({"size " + std::to_string(n), ingest::HumanSize(n)}); };
  auto count = [&](uint64_t n) { calls.push_back({"count " + std::to_string(n), ingest::HumanCount(n)}); };
  auto rates = [&](uint64_t n, int64_t ns) {
    const std::string a = std::to_string(n) + " " + std::to_string(ns);
    calls.push_back({"rate " + a, ingest::HumanRate(n, Duration(ns))});
    calls.push_back({"line " + a, ingest::HumanLineRate(n, Duration(ns))});
    calls.push_back({"entry " + a, ingest::HumanEntryRate(n, Duration(ns))});
  };
  for (int k = 10; k <= 60; k += 10) {
    // For k = 10 this gives 1023, 1024 and 1025. Adding -1 to the unsigned power wraps round to
    // the number one below it.
    for (int64_t d : {-1, 0, 1}) size((1ull << k) + d);
  }
  for (uint64_t n : std::vector<uint64_t>{0, 1, 1023, 1536, 123456789, UINT64_MAX - 1, UINT64_MAX}) size(n);
  uint64_t p = 1000;
  // The powers run from 1000 to 10^15. The last multiplication leaves 10^18 in p, which still
  // fits.
  for (int i = 0; i < 5; i++, p *= 1000) {
    for (int64_t d : {-1, 0, 1}) count(p + d);
  }
  count(UINT64_MAX);
  count(999);
  const int64_t second = 1000000000;
  for (uint64_t n : std::vector<uint64_t>{0, 1, 127, 128, 1000, 1023, 1024, 1025, 1536, 999999, 1000000, 1000001,
                                         1048576, 1048577, 123456789012, 1ull << 40, (1ull << 40) + 1, 1ull << 50,
                                         1ull << 60, (1ull << 60) + 4096, UINT64_MAX}) {
    // Each pair adds three commands. The durations include a single nanosecond, where a large
    // count makes a rate far beyond 64 bits, and ones that do not divide evenly.
    for (int64_t ns : std::vector<int64_t>{second, second * 10, 1, 3, second / 3, 7 * second + 123}) rates(n, ns);
  }
  std::string script;
  for (const auto& c : calls) script += c.first + "\n";
  Ran go = Shell(kGo + " human", script);
  ASSERT_EQ(go.status, 0);
  std::istringstream want(go.out);
  for (const auto& c : calls) {
    // Fresh for each line, so if the program stopped early, the remaining comparisons see "" and
    // fail.
    std::string expected;
    std::getline(want, expected);
    EXPECT_EQ(c.second, expected) << c.first;
  }
}

TEST(DigestOracle, ChainsAsHashlib) {
  // Gives the bytes in hex on the command line and returns the digest the Python program prints in
  // hex.
  auto chain = [](std::string_view bytes, int rounds) {
    return Shell(kPy + " chain " + Hex(bytes) + " " + std::to_string(rounds), "").out;
  };
  const std::string secret = "a shared secret with <html> & more";
  auto auth = ingest::GenAuthHash(secret);
  ASSERT_TRUE(auth);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(auth->data()), 16)),
            chain(secret, ingest::HASH_ITERATIONS).substr(0, 32));
  ingest::Challenge ch;
  // Runs from 1 to 31 * 7 + 1 = 218, so all 32 bytes differ and none wraps. A swapped or dropped
  // byte would change the digest.
  for (int i = 0; i < 32; i++) ch.RandChallenge[i] = static_cast<uint8_t>(i * 7 + 1);
  ch.Version = 9;
  // The response digest is taken over the 32 challenge bytes followed by the 16 bytes of the hash,
  // in this order.
  const std::string input = std::string(reinterpret_cast<const char*>(ch.RandChallenge.data()), 32) +
                            std::string(reinterpret_cast<const char*>(auth->data()), 16);
  // 0 and 65535 are the limits of the 16-bit round count.
  for (int rounds : {0, 1, 2, 65535}) {
    ch.Iterate = static_cast<uint16_t>(rounds);
    auto resp = ingest::GenerateResponse(*auth, ch);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Version, 9);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(resp->Response.data()), 32)),
              chain(input, rounds).substr(0, 64))
        << rounds;
  }
}

// A record in the oracle's line form, built on our side from the same lines.
struct StateCase {
  std::string lines;
  ingest::IngesterState state;
  // Invalid UTF-8 comes back as U+FFFD, which is written as itself.
  bool same_after_reading = true;
};

TEST(StateOracle, JSONAndSizeAsEncodingJSON) {
  using ingest::IngesterState;
  std::vector<StateCase> cases;
  // Configuration and Metadata hold JSON text as given, with its own spacing, and not parsed
  // values.
  auto raw = [](std::string_view s) { return std::make_shared<const std::string>(s); };
  {
    // Sends no lines at all, so both sides write a record with nothing set.
    StateCase c;  // empty
    cases.push_back(c);
  }
  {
    StateCase c;
    // Collects what a JSON writer treats specially: the HTML characters, the line separator
    // U+2028, bytes that are not UTF-8, a tab, quotes and a backslash. It serves as a name and as
    // a tag.
    const std::string html = "a<b>&c \xe2\x80\xa8 \xff\xfe tab\there \"q\" \\";
    c.lines = "UUID " + Hex("1b4e28ba-2fa1-11d2-883f-0016d3cca427") + "\nName " + Hex(html) + "\nVersion " +
              Hex("5.10.2") + "\nLabel " + Hex("ünïcode ✓") + "\nIP " + Hex("2001:db8::68") + "\nHostname " +
              Hex("host.example") + "\nEntries 18446744073709551615\nSize 12345\nUptime -5000000000\nTag " +
              Hex("syslog") + "\nTag " + Hex(html) + "\nCacheState " + Hex("running") +
              "\nCacheSize 4096\nLastSeen 1700000000 123456000 Europe/Berlin\nConfiguration " +
              Hex("{ \"a\" : [ 1 , 2 ], \"h\": \"<x> & \xff\" }") + "\nMetadata " + Hex(" \"just text\" ") + "\n";
    // Sets the same values as the lines above. The two must be changed together, or the comparison
    // fails for a reason that has nothing to do with the encoding.
    IngesterState& s = c.state;
    s.UUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    s.Name = html;
    s.Version = "5.10.2";
    s.Label = "ünïcode ✓";
    s.IP = platform::net::ParseIP("2001:db8::68");
    s.Hostname = "host.example";
    s.Entries = UINT64_MAX;
    s.Size = 12345;
    s.Uptime = Duration(-5000000000);
    s.Tags = {"syslog", html};
    s.CacheState = "running";
    s.CacheSize = 4096;
    s.LastSeen = platform::Time::Unix(1700000000, 123456000, *platform::LoadLocation("Europe/Berlin"));
    s.Configuration = raw("{ \"a\" : [ 1 , 2 ], \"h\": \"<x> & \xff\" }");
    s.Metadata = raw(" \"just text\" ");
    c.same_after_reading = false;
    cases.push_back(c);
  }
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    StateCase c;
    // "child" opens a nested record and "end" closes it, so "grand" lies inside "b-second".
    // "b-second" is given before "a-first", while Go writes map keys sorted, so keeping the order
    // of insertion would show as a difference.
    c.lines = "IP4 " + Hex("192.0.2.1") + "\nLastSeen 1234567890 0 " + zone + "\nchild " + Hex("b-second") +
              "\nName " + Hex("kid b") + "\nLastSeen 1 1 " + zone + "\nchild " + Hex("grand") + "\nLabel " +
              Hex("deep") + "\nMetadata " + Hex("[null,true]") + "\nend\nend\nchild " + Hex("a-first") +
              "\nEntries 7\nend\n";
    IngesterState& s = c.state;
    const auto loc = *platform::LoadLocation(zone);
    s.IP = platform::net::ParseIP("192.0.2.1").To4();
    s.LastSeen = platform::Time::Unix(1234567890, 0, loc);
    IngesterState b;
    b.Name = "kid b";
    b.LastSeen = platform::Time::Unix(1, 1, loc);
    IngesterState g;
    g.Label = "deep";
    g.Metadata = raw("[null,true]");
    // Built from the inside out: b gets its child before b itself is stored in s.
    b.Children["grand"] = g;
    s.Children["b-second"] = b;
    IngesterState a;
    a.Entries = 7;
    s.Children["a-first"] = a;
    cases.push_back(c);
  }
  std::string script;
  for (const auto& c : cases) script += c.lines + "done\n";
  Ran go = Shell(kGo + " state", script);
  ASSERT_EQ(go.status, 0);
  std::istringstream want(go.out);
  for (const auto& c : cases) {
    std::string hex;
    std::size_t size = 0;
    // Each record is answered by its JSON in hex and its encoded size.
    want >> hex >> size;
    auto j = c.state.MarshalJSON();
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ(Hex(*j), hex) << *j;
    EXPECT_EQ(*c.state.EncodedSize(), size);
    // Go's text read back by ours gives the same text again.
    std::string text;
    // Turns two hex digits at a time back into a byte: "7b" becomes an opening brace.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    IngesterState back;
    ASSERT_FALSE(back.UnmarshalJSON(text));
    if (c.same_after_reading) {
      EXPECT_EQ(*back.MarshalJSON(), *j);
    }
    // These hold even where the text may change on reading, as the instant and the number of
    // children do not depend on it.
    EXPECT_EQ(back.LastSeen.Unix(), c.state.LastSeen.Unix());
    EXPECT_EQ(back.Children.size(), c.state.Children.size());
  }
}

TEST(RecordOracle, HandshakeJSONAsEncodingJSON) {
  // Holds the HTML characters, the paragraph separator U+2029, a control character and a byte that
  // is not UTF-8.
  const std::string odd = "<\xe2\x80\xa9>&\x01\xff";
  struct Case {
    std::string cmd;
    std::function<void(VectorWriter&)> write;
    // Size of the length field that our writer puts before the JSON: 2 bytes for a state response,
    // 4 for the tag records. The Go program prints the JSON alone, so this many bytes are cut off
    // before comparing.
    int len_bytes;
  };
  // The numbers include the highest 32-bit and 16-bit values. A TagResponse without a map and one
  // with an empty map are separate cases because Go writes a nil map as null and an empty one as
  // {}.
  std::vector<Case> cases = {
      {"state " + std::to_string(ingest::STATE_AUTHENTICATED) + " " + HexOr(""),
       [](VectorWriter& w) { ingest::StateResponse{ingest::STATE_AUTHENTICATED, ""}.Write(w); }, 2},
      {"state 4294967295 " + Hex(odd), [&](VectorWriter& w) { ingest::StateResponse{4294967295u, odd}.Write(w); }, 2},
      {"tagreq 0", [](VectorWriter& w) { ingest::TagRequest{}.Write(w); }, 4},
      {"tagreq 3 " + Hex("a") + " " + Hex(odd) + " " + Hex("zz"),
       [&](VectorWriter& w) { ingest::TagRequest{3, {"a", odd, "zz"}}.Write(w); }, 4},
      {"tagresp 0 nil", [](VectorWriter& w) { ingest::TagResponse{}.Write(w); }, 4},
      {"tagresp 2", [](VectorWriter& w) { ingest::TagResponse{2, std::map<std::string, uint16_t>{}}.Write(w); }, 4},
      {"tagresp 3 " + Hex("web") + "=2 " + Hex(odd) + "=65535 " + Hex("Web") + "=1",
       [&](VectorWriter& w) {
         // The keys are given out of order. Sorted by bytes, the one starting with "<" comes
         // first, then "Web", then "web".
         ingest::TagResponse{3, std::map<std::string, uint16_t>{{"web", 2}, {odd, 65535}, {"Web", 1}}}.Write(w);
       },
       4},
  };
  std::string script;
  for (const auto& c : cases) script += c.cmd + "\n";
  Ran go = Shell(kGo + " records", script);
  ASSERT_EQ(go.status, 0);
  std::istringstream want(go.out);
  for (const auto& c : cases) {
    std::string hex;
    want >> hex;
    VectorWriter w;
    c.write(w);
    // Must hold before the cut below, as substr throws when it starts past the end.
    ASSERT_GE(w.bytes().size(), static_cast<std::size_t>(c.len_bytes));
    EXPECT_EQ(Hex(w.view().substr(c.len_bytes)), hex) << c.cmd;
  }
}

}  // namespace
}  // namespace tarnisol
