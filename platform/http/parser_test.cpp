// The message parser against Beast's basic_parser as an independent oracle:
// for every input, cut into pieces of several sizes, both must give the same
// transcript (bytes used per call, status, failure and its text, start line,
// fields, framing and keep-alive answers, body bytes, trailer, end of input).
// Inputs: a table of tricky heads and many heads built and mutated from a
// fixed seed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/http_parser_oracle.hpp"

namespace tarnisol::platform::http::detail {
namespace {

using oracle::Options;
using Status = Parser::Status;

// Drives both parsers over one input at four piece sizes and stops at the first size where they
// disagree. The options come by value, so overwriting the step here leaves the caller's copy
// alone. A failed ASSERT returns from this function only, so a caller that wants to stop early has
// to check for the failure itself.
void Compare(const std::string& in, Options o) {
  // SIZE_MAX passes the input in one piece, 1 splits it inside every token and CRLF, and 3 and 17
  // put the cuts at shifting places. The braced list needs one element type, hence the spelled-out
  // std::size_t.
  for (std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    o.step = step;
    auto [want, got] = oracle::Transcripts(in, o);
    // The message carries every option and the input with its control bytes escaped, enough to
    // replay the failing case by hand.
    ASSERT_EQ(got, want) << (o.request ? "request" : "response") << " skip=" << o.skipBody << " limit=" << o.limit
                         << " fields=" << o.maxFields << " step=" << step << " input:\n"
                         << testing::PrintToString(in);
  }
}

// Each entry bends one rule of the request grammar or framing. No expected result stands beside
// it, because the oracle supplies that; a new case is just another string. The plain literals
// become strings up to their first NUL, so a case holding a NUL byte would need an explicit
// length.
std::vector<std::string> TrickyRequests() {
  // 5000 bytes fit under the 8192 limit of TrickyMessages but not under 40, so the same entries
  // exercise both storage growth and the refusal of a large head.
  std::string longValue(5000, 'v');
  std::string manyFields;
  // Ninety fields stay below the field limit of 100 and exceed the limit of 2. They add up to 1960
  // bytes (10 lines of 20 and 80 of 22), so under the 8192 limit the field count is what gets
  // tested.
  for (int i = 0; i < 90; ++i) manyFields += "x-field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  // Number edges matter here: 18446744073709551615 is the largest uint64_t and the entry after it
  // is one more, while the chunk size 8000000000000000 is hexadecimal, 2 to the 63rd.
  return {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.0\r\nconnection: Keep-Alive, foo\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: ,close,\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: a b\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET",
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 3,4\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 3,,3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nabc",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b;c=\"d\\\"\"\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n1\r\na\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: \"chunked\"\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold: a\r\n  b\r\n\tc\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold:\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold: a \r\n \r\n c \r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold: a\r\n " + longValue + "\r\n\r\n",
      // Longer than the first block of the header, and than its first table.
      "GET / HTTP/1.1\r\nX-A: 1\r\nX-Long: " + longValue + "\r\nX-B: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: 1\r\nX-Fold: a\r\n " + longValue + "\r\n b\r\nX-B: 2\r\n\r\n",
      "GET / HTTP/1.1\r\n" + manyFields + "\r\n",
      "GET / HTTP/1.1\r\n" + std::string(100, 'n') + ": v\r\nx-" + std::string(70, 'N') + ":\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A:  spaced out  \r\n\r\n",
      "GET / HTTP/1.1\r\nX-A:\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A : b\r\n\r\n",
      "GET / HTTP/1.1\r\n X-A: b\r\n\r\n",
      "GET / HTTP/1.1\r\n: b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\nX-B: c\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\rX-B: c\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: b\x01\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: caf\xc3\xa9\r\n\r\n",
      "GET / HTTP/1.1\r\nX-\xc3\xa9: b\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\r\n",
      "GET / HTTP/1.1\n\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.2\r\n\r\n",
      "GET / HTTP/0.9\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "G@T / HTTP/1.1\r\n\r\n",
      " / HTTP/1.1\r\n\r\n",
      "GET /\x7f HTTP/1.1\r\n\r\n",
      "GET /\xff HTTP/1.1\r\n\r\n",
      "GET /",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "",
  };
}

// Response framing also depends on the status: 204, 304, 100 and 101 have no body whatever their
// fields say, and a 200 with neither length nor chunking runs to the end of input. Entries such as
// 5 bytes sent for a Content-Length of 10 check an end that comes too early.
std::vector<std::string> TrickyResponses() {
  return {
      "HTTP/1.1 200 OK\r\nServer: x\r\nDate: Wed, 16 Dec 2026 17:00:00 GMT\r\nContent-Type: text/html\r\n"
      "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\n\r\nto the end",
      "HTTP/1.0 200 OK\r\n\r\nto the end",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
      "HTTP/1.1 200 \r\n\r\n",
      "HTTP/1.1 200\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 20x OK\r\n\r\n",
      "HTTP/1.1 200 O\x01K\r\n\r\n",
      "HTTP/1.1 200 \xc3\xa9\t!\r\n\r\n",
      "HTTP/1.2 200 OK\r\n\r\n",
      "HTTP/1.1  200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab",
  };
}

TEST(ParserOracle, TrickyMessages) {
  for (const auto& in : TrickyRequests()) {
    // A limit of 40 still admits the smallest heads: the first entry takes 27 bytes. Both outcomes
    // therefore occur within the table.
    for (std::size_t limit : {8192, 40}) {
      for (std::size_t fields : {100, 2}) Compare(in, {true, false, limit, fields});
    }
  }
  for (const auto& in : TrickyResponses()) {
    // Skipping the body applies to answers to HEAD, so only responses are run both ways.
    for (bool skip : {false, true}) {
      for (std::size_t limit : {8192, 40}) Compare(in, {false, skip, limit, 100});
    }
  }
}

// Heads built from parts that matter, then mutated a few bytes at a time.
std::string Generate(std::mt19937& rng, bool request) {
  // Takes one draw per choice. Adding an entry to a table changes the remainder, and with it the
  // inputs the fixed seed yields.
  auto pick = [&](const auto& v) { return v[rng() % std::size(v)]; };
  static const char* const kStart[] = {"GET / HTTP/1.1", "POST /p?q=1 HTTP/1.0", "PUT * HTTP/1.1",
                                       "CONNECT a:1 HTTP/1.1"};
  static const char* const kStatus[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 204 No Content",
                                        "HTTP/1.1 304 x", "HTTP/1.1 100 Continue", "HTTP/1.1 101 Up"};
  // Some names appear in two spellings, since field names must match whatever their case. Names
  // and values are drawn independently, so mismatches like a Content-Length of "chunked" are
  // wanted.
  static const char* const kNames[] = {"Host", "content-length", "Content-Length", "TRANSFER-ENCODING",
                                       "Transfer-Encoding", "Connection", "proxy-connection", "Upgrade",
                                       "X-Forwarded-For", "Cookie", "te", "Expect", "X-A"};
  static const char* const kValues[] = {"0", "3", "12", "3, 3", "3,4", "", " close ", "keep-alive",
                                        "Keep-Alive, Upgrade", "upgrade", "chunked", "gzip, chunked",
                                        "chunked, gzip", "a b", "x\r\n y", "100-continue", "v=1; w=2",
                                        "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101",
                                        "text/html;\tcharset=utf-8; and \xc3\xa9 more words"};
  // The body is chosen without regard to the head: "abc" may follow a Content-Length of 12 and end
  // short, or one of 0 and be left over.
  static const char* const kBodies[] = {"", "abc", "3\r\nabc\r\n0\r\n\r\n", "1;x=y\r\na\r\n0\r\nT: v\r\n\r\n",
                                        "zz\r\n", "0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "2\r\nab\r\n"};
  std::string s = request ? pick(kStart) : pick(kStatus);
  s += "\r\n";
  // Zero to five fields; with none, the blank line follows the start line directly.
  for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
    s += pick(kNames);
    s += ": ";
    s += pick(kValues);
    s += "\r\n";
  }
  s += "\r\n";
  s += pick(kBodies);
  return s;
}

// Applies zero to three edits in place. Erasing can empty the string, and the check in the loop
// condition keeps the modulo below from dividing by zero.
void Mutate(std::mt19937& rng, std::string& s) {
  static const char kBytes[] = " \t\r\n:,;-0aA\x7f\x80\x01\"=";
  for (int n = static_cast<int>(rng() % 4); n > 0 && !s.empty(); --n) {
    std::size_t at = rng() % s.size();
    // The subtraction leaves out the literal's terminating NUL.
    char c = kBytes[rng() % (sizeof(kBytes) - 1)];
    switch (rng() % 4) {
      case 0: s[at] = c; break;
      case 1: s.insert(at, 1, c); break;
      case 2: s.erase(at, 1); break;
      // Repeats up to 23 bytes in front of themselves: four bytes at position 0 turn "Host: a"
      // into "HostHost: a". substr makes a copy first, so inserting into the same string is sound.
      case 3: s.insert(at, s.substr(at, rng() % 24)); break;
    }
  }
}

TEST(ParserOracle, GeneratedMessages) {
  // The standard fixes this generator's output, and the code takes plain remainders instead of
  // library distributions, whose results vary between implementations.
  std::mt19937 rng(25);
  for (int i = 0; i < 6000; ++i) {
    bool request = i % 2 == 0;
    std::string in = Generate(rng, request);
    // Every third input stays as built, so well-formed messages remain in the mix.
    if (i % 3 != 0) Mutate(rng, in);
    // The periods share no factor, so the settings also meet: i = 55 is a mutated response with
    // both the 48-byte limit and the two-field limit.
    Options o{request, !request && i % 7 == 0, i % 5 == 0 ? std::size_t{48} : std::size_t{8192},
              i % 11 == 0 ? std::size_t{2} : std::size_t{100}};
    Compare(in, o);
    // Ends the run at the first mismatch instead of reporting thousands more.
    if (HasFatalFailure()) return;
  }
}

// Reset serves one message after another, with or without a body to skip.
TEST(ParserOracle, ResetBetweenMessages) {
  Parser p(false, 8192, 100);
  // The skipping round sits between two normal ones, so a flag or field surviving Reset would show
  // in the next round.
  for (bool skip : {false, true, false}) {
    p.Reset(skip);
    Status st;
    std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: b\r\n\r\nab";
    // The input includes the body, but head parsing must stop after the blank line; the count
    // returned is where PutBody starts.
    std::size_t used = p.PutHead(in, st);
    ASSERT_TRUE(p.HeaderDone());
    // With the body skipped the message is complete once its head is, although ContentLength still
    // reports the announced 2.
    EXPECT_EQ(p.Done(), skip);
    // Fields left from the previous round would make this 4.
    ASSERT_EQ(p.header.Size(), 2u);
    EXPECT_EQ(p.ContentLength(), std::optional<uint64_t>(2));
    if (!skip) {
      // Larger than the two body bytes, so the call can end in kDone and not kBufferFull.
      char out[4];
      std::size_t produced = 0;
      p.PutBody(std::string_view(in).substr(used), out, sizeof out, produced, st);
      EXPECT_EQ(st, Status::kDone);
      EXPECT_EQ(std::string_view(out, produced), "ab");
    }
  }
}

}  // namespace
}  // namespace tarnisol::platform::http::detail
