// Internal: what the front server makes of a request head before a handler
// sees it. No I/O here: the connection's steps (connection.cpp) call these on
// what the parser read, and so do the unit tests and the fuzz target, so the
// three cannot drift apart.
//
//   head bytes ──Parser::PutHead──► parsed head ──CheckRequestHead──► verdict
//                                                      │ accepted, chunked, bytes already here
//                                                      └──CheckBufferedBody──► chunk framing checked
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/http/parser.hpp"

namespace tarnisol::platform::http::detail {

// The verdict on one request head.
struct HeadVerdict {
  // 0: accepted. Else the status of the answer that refuses it (400, 417,
  // 431); the connection is closed after that answer.
  int status = 0;
  // With 400: what is wrong ("missing required Host header", ...), sent in
  // the answer's body.
  std::string reason;

  // Of an accepted head (and of one refused with 417, whose framing is
  // sound): the parsed target, the request's host (the target's, else the
  // Host field's), how the body is delimited and whether the client waits
  // for "100 Continue" before sending it.
  URL url;
  std::string host;
  Framing framing;
  bool expectContinue = false;

  bool Accepted() const { return status == 0; }
  // Whether the body's framing was understood (the buffered chunks may be
  // checked).
  bool FramingKnown() const { return status == 0 || status == 417; }
};

// The verdict on a head the parser refused: 431 for the size limits (bytes or
// fields), else 400 with the parser's reason.
HeadVerdict RefusedHead(const Parser& p);

// The verdict on a complete head that the parser accepted. A pure function
// of the head: the target must parse; HTTP/1.1 needs exactly one valid Host
// field (CONNECT excepted), any version at most one; the body's framing must
// be unambiguous (CheckRequestFraming); an Expect other than 100-continue is
// refused with 417.
HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, int protoMajor, int protoMinor,
                             const Header& header);

// The chunks of a chunked body that arrived with its head, decoded into
// `pending` before anything is forwarded, so that broken framing is answered
// 400 at once instead of reaching a backend.
struct BufferedBody {
  std::size_t used = 0;  // input bytes consumed
  bool done = false;     // the whole body was there (its trailer is in the parser)
  std::string error;     // the framing is broken: the 400 reason
};
BufferedBody CheckBufferedBody(Parser& p, std::string_view in, std::string& pending);

}  // namespace tarnisol::platform::http::detail
