// Fuzz target over the front server's reading of a request head: the parser
// fed in pieces, then the checks the server runs before a handler sees a
// request (request_head.hpp). The first byte sets the piece size (0: all at
// once), the rest is what a client sent. Besides not crashing:
//   - the verdict does not depend on how the bytes were cut up, except that
//     a head that has not ended may be refused by one reading as soon as it
//     sees the fault while the other still waits for the rest;
//   - an accepted head is never ambiguous about its body: never both
//     Content-Length and Transfer-Encoding, a Transfer-Encoding only as the
//     single value "chunked" (in any case), at most one Host field;
//   - the chunks checked ahead decode to no more bytes than came;
//   - every parsed field name is a token and no value holds CR, LF or NUL,
//     as the header map says of them;
//   - the parser reads the bytes, as a request and as a response, the way
//     Beast's parser does (tests/support/http_parser_oracle.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/parser.hpp"
#include "tests/support/http_parser_oracle.hpp"
#include "platform/http/request_head.hpp"
#include "platform/text/unicode.hpp"

namespace {

using tarnisol::platform::http::Framing;
using tarnisol::platform::http::detail::CheckBufferedBody;
using tarnisol::platform::http::detail::CheckRequestHead;
using tarnisol::platform::http::detail::HeadVerdict;
using tarnisol::platform::http::detail::Parser;
using tarnisol::platform::http::detail::RefusedHead;

constexpr std::size_t kHeaderLimit = 8 << 10;
constexpr std::size_t kMaxFields = 32;

struct Outcome {
  int status = -1;  // -1: the head did not end
  std::string pending;
  std::string bodyError;
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

Outcome Read(std::string_view in, std::size_t step) {
  Parser p(true, kHeaderLimit, kMaxFields);
  std::string buf;
  std::size_t fed = 0;
  Parser::Status st = Parser::Status::kNeedMore;
  while (st != Parser::Status::kError && !p.HeaderDone()) {
    if (fed == in.size()) return {};
    std::size_t n = std::min(step, in.size() - fed);
    buf.append(in.substr(fed, n));
    fed += n;
    buf.erase(0, p.PutHead(buf, st));
  }
  buf.append(in.substr(fed));
  Outcome out;
  if (st == Parser::Status::kError) {
    out.status = RefusedHead(p).status;
    return out;
  }
  // A parsed header knows its names for tokens and its values for safe, and
  // each field bears that out.
  Check(p.header.NamesAreTokens() && p.header.ValuesAreSafe());
  for (const auto& [k, val] : p.header.Fields()) {
    Check(tarnisol::platform::http::ValidHeaderFieldName(k) && tarnisol::platform::http::SafeFieldValue(val));
  }
  HeadVerdict v = CheckRequestHead(p.method, p.target, p.version / 10, p.version % 10, p.header);
  out.status = v.status;
  if (v.Accepted()) {
    const auto& h = p.header;
    Check(!(h.Has("Content-Length") && h.Has("Transfer-Encoding")));
    Check(h.Values("Host").size() <= 1);
    if (h.Has("Transfer-Encoding")) {
      // Coding names are case-insensitive.
      Check(h.Values("Transfer-Encoding").size() == 1 &&
            tarnisol::platform::strings::EqualFold(h.Get("Transfer-Encoding"), "chunked"));
      Check(v.framing.kind == Framing::kChunked);
    }
  }
  if (v.FramingKnown() && !p.Done() && v.framing.kind == Framing::kChunked && !buf.empty()) {
    auto b = CheckBufferedBody(p, buf, out.pending);
    Check(b.used <= buf.size() && out.pending.size() <= b.used);
    out.bodyError = b.error;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool request : {true, false}) {
    tarnisol::platform::http::detail::oracle::Options o;
    o.request = request;
    o.skipBody = !request && step % 2 == 0;
    o.limit = step % 3 == 0 ? 64 : kHeaderLimit;
    o.maxFields = step % 5 == 0 ? 3 : kMaxFields;
    o.step = step;
    auto [want, got] = tarnisol::platform::http::detail::oracle::Transcripts(in, o);
    Check(got == want);
  }
  Outcome whole = Read(in, SIZE_MAX);
  Outcome cut = Read(in, step);
  if (whole.status == -1 || cut.status == -1) {
    // Still waiting on one side: the other waits too, or refused early.
    Check(whole.status != 0 && cut.status != 0);
  } else {
    Check(cut == whole);
  }
  return 0;
}
