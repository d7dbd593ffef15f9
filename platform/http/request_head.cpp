/*
 * Judges a parsed request head and the body bytes buffered behind it, giving verdicts rather than
 * writing responses. CheckRequestHead stops at the first violation with a 400, and otherwise fills
 * in URL, host and framing. RefusedHead covers heads the parser itself rejected, and
 * CheckBufferedBody decodes body bytes already at hand.
 */
#include "platform/http/request_head.hpp"

namespace tarnisol::platform::http::detail {

namespace {

HeadVerdict Bad(std::string reason) {
  HeadVerdict v;
  v.status = 400;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

HeadVerdict RefusedHead(const Parser& p) {
  if (p.FailKind() == Parser::Fail::kHeaderTooLarge || p.FailKind() == Parser::Fail::kTooManyFields) {
    HeadVerdict v;
    v.status = 431;
    return v;
  }
  return Bad(p.ErrorText());
}

HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, int protoMajor, int protoMinor,
                             const Header& header) {
  const bool http11 = protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1);
  auto url = ParseRequestTarget(target, method);
  if (!url) return Bad("malformed request target");
  std::string_view host;
  const std::size_t hosts = header.Count("Host", &host);
  if (http11 && hosts == 0 && method != "CONNECT") return Bad("missing required Host header");
  if (hosts > 1) return Bad("too many Host headers");
  if (hosts == 1 && !ValidHostHeader(host)) return Bad("malformed Host header");
  auto framing = CheckRequestFraming(header);
  if (!framing) return Bad(framing.error().Message());

  HeadVerdict v;
  v.url = std::move(*url);
  // A host inside the request target takes precedence over the Host header.
  v.host = !v.url.host.empty() ? v.url.host : std::string(host);
  v.framing = *framing;
  auto expect = header.Get("Expect");
  if (HasToken(expect, "100-continue")) {
    // An interim answer is due only to an HTTP/1.1 or later client that has a body to send, so
    // "Content-Length: 0" does not ask for one. Another non-empty expectation gets 417.
    v.expectContinue = http11 && v.framing.kind != Framing::kNone &&
                       !(v.framing.kind == Framing::kLength && v.framing.length == 0);
  } else if (!expect.empty()) {
    v.status = 417;
  }
  return v;
}

BufferedBody CheckBufferedBody(Parser& p, std::string_view in, std::string& pending) {
  BufferedBody b;
  // Sized to the input as room for the decoded bytes, then cut to what was produced. used counts
  // the input consumed, which can differ because chunk framing is not body data.
  pending.resize(in.size());
  Parser::Status st;
  std::size_t produced = 0;
  b.used = p.PutBody(in, pending.data(), pending.size(), produced, st);
  pending.resize(produced);
  if (st == Parser::Status::kError) {
    b.error = "invalid chunked body: " + p.ErrorText();
  } else if (st == Parser::Status::kDone) {
    b.done = true;
  }
  return b;
}

}  // namespace tarnisol::platform::http::detail
