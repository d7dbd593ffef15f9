// Test support: the message parser and Beast's basic_parser (as an
// independent oracle) behind the same calls, and a transcript of how either
// reads an input cut into pieces: bytes used per call, status, failure and
// its text, start line, fields, framing and keep-alive answers, body bytes,
// trailer, end of input. Used by the unit test and the fuzz target.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/parser.hpp"

namespace tarnisol::platform::http::detail::oracle {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Status = Parser::Status;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Canonical field names, written the plain way.
inline std::string RefCanonical(std::string_view name) {
  // Letters, digits and these marks may form a name; one with any other character, such as a
  // space, is returned unchanged.
  const std::string_view tchar = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && tchar.find(c) == std::string_view::npos) {
      return std::string(name);
    }
    // isalnum depends on the locale and may accept bytes above 127, so they are turned away
    // separately.
    if (static_cast<unsigned char>(c) >= 128) return std::string(name);
  }
  std::string out(name);
  // A letter is raised at the start and after each hyphen and lowered elsewhere: "content-TYPE"
  // becomes "Content-Type".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The oracle: Beast's parser behind the same calls.
template <bool isRequest>
class Beast final : public bhttp::basic_parser<isRequest> {
 public:
  std::string method, target, reason;
  int version = 11, status = 0;
  Fields header, trailer;
  // fields counts header fields and not trailer fields, so the limit does not apply to the
  // trailer.
  std::size_t maxFields = 0, fields = 0;
  bool tooMany = false;
  const char* failText = nullptr;
  // The output window for body bytes. The caller sets it before each put, and Take advances
  // produced up to cap.
  char* dst = nullptr;
  std::size_t cap = 0, produced = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, boost::beast::string_view r, int v, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = v;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view n, boost::beast::string_view v,
                     error_code& ec) override {
    std::string key = RefCanonical(std::string_view(n.data(), n.size()));
    // Beast reports trailer fields through this same callback, after the header is done, so that
    // state decides which list receives the field.
    if (!this->is_header_done()) {
      // With maxFields 100, the 101st field fails. tooMany is needed because Beast uses the same
      // header_limit error for a header with too many bytes.
      if (++fields > maxFields) {
        tooMany = true;
        ec = bhttp::error::header_limit;
        return;
      }
      header.emplace_back(std::move(key), std::string(v.data(), v.size()));
    } else {
      trailer.emplace_back(std::move(key), std::string(v.data(), v.size()));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  // Copies what fits and reports how much was taken. With cap 64, produced 60 and 10 bytes
  // offered, it copies 4, sets need_buffer and returns 4; the other 6 stay unconsumed in the
  // caller's input for the next put.
  std::size_t Take(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(cap - produced, body.size());
    if (n > 0) std::memcpy(dst + produced, body.data(), n);
    produced += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
    // Sizes beyond the signed 64-bit range are refused here, with failText giving the message that
    // PutBody reports instead of Beast's own.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
      failText = "chunk size too large";
      ec = bhttp::error::bad_chunk;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

// One line per call and per answer, the same for both parsers.
struct Transcript {
  std::string t;
  void Add(std::string_view k, std::string_view v) {
    t += k;
    t += '=';
    t += v;
    t += '\n';
  }
  // Writes the number in decimal: Add("left", 46) appends the line "left=46".
  void Add(std::string_view k, uint64_t v) { Add(k, std::to_string(v)); }
};

inline const char* StatusName(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kNeedMore: return "more";
    case Status::kBufferFull: return "full";
    case Status::kDone: return "done";
    case Status::kError: return "error";
  }
  return "?";
}

// How one input is to be read. step is the size of the pieces fed, so its default hands over the
// whole input at once; cap is the size of the body output buffer. limit bounds the head and, in
// the oracle, an unfinished chunk line as well.
struct Options {
  bool request = true;
  bool skipBody = false;
  std::size_t limit = 8192, maxFields = 100, step = SIZE_MAX, cap = 64;
};

// Drives the oracle the way the old parser drove Beast.
class OracleParser {
 public:
  // Exactly one of the two parsers is created, and With relies on that to choose between them.
  explicit OracleParser(const Options& o) : o_(o) {
    if (o.request) {
      Init(req_.emplace());
    } else {
      Init(resp_.emplace());
    }
  }

  // The two parsers are different types, so callers pass a generic lambda. Both branches must
  // yield the same type; lambdas with nothing to report return 0.
  template <class F>
  auto With(F&& fn) {
    return req_ ? fn(*req_) : fn(*resp_);
  }

  std::size_t PutHead(std::string_view in, Status& st, std::string& err) {
    return With([&](auto& p) {
      error_code ec;
      // No body is expected in this call, so the window is empty. Init left eager off, which makes
      // put stop after the header and leave body bytes in the input.
      p.dst = nullptr;
      p.cap = p.produced = 0;
      std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      if (!ec) {
        // A message without a body can be complete as soon as its head is.
        st = p.is_done() ? Status::kDone : Status::kOk;
      } else if (ec == bhttp::error::need_more) {
        st = Status::kNeedMore;
      } else {
        st = Status::kError;
        // tooMany is tested first because it also sets header_limit; in the other order both cases
        // would read "header too large".
        err = p.tooMany ? "431 too many header fields"
              : ec == bhttp::error::header_limit ? "431 header too large"
                                                 : "400 " + ec.message();
      }
      return used;
    });
  }

  std::size_t PutBody(std::string_view in, char* dst, std::size_t cap, std::size_t& produced, Status& st,
                      std::string& err) {
    return With([&](auto& p) {
      p.dst = dst;
      p.cap = cap;
      p.produced = 0;
      // Eager parsing lets one call go through several chunk headers and bodies until input or
      // output space runs out.
      p.eager(true);
      error_code ec;
      std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      produced = p.produced;
      if (!ec) {
        st = p.is_done() ? Status::kDone : Status::kOk;
      } else if (ec == bhttp::error::need_more) {
        st = Status::kNeedMore;
        // Beast just asks for more while a chunk line has no CRLF, so the unread rest is examined
        // here for lines that should already count as failures. In "5\n" the LF follows '5' and
        // not CR, which is an error, as is an LF at the very start. Otherwise a rest longer than
        // limit fails; one of exactly limit bytes still waits for more.
        if (p.chunked()) {
          std::string_view rest = in.substr(used);
          for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) {
              p.failText = "chunk line ends without CR";
              break;
            }
          }
          if (!p.failText && rest.size() > o_.limit) p.failText = "chunk line too long";
          if (p.failText) st = Status::kError;
        }
      } else if (ec == bhttp::error::need_buffer) {
        st = Status::kBufferFull;
      } else {
        st = Status::kError;
      }
      if (st == Status::kError) err = p.failText ? p.failText : ec.message();
      return used;
    });
  }

  Status PutEOF(std::string& err) {
    return With([&](auto& p) {
      // put_eof requires that some input was already parsed, so an untouched parser reports an
      // error with no text.
      if (!p.got_some()) return Status::kError;
      error_code ec;
      // The end of input completes a body that runs until the connection closes, but is an error
      // in a head or body cut short.
      p.put_eof(ec);
      if (ec) {
        err = ec.message();
        return Status::kError;
      }
      return Status::kDone;
    });
  }

  void Head(Transcript& t) {
    With([&](auto& p) {
      t.Add("start", p.method + "|" + p.target + "|" + p.reason + "|" + std::to_string(p.version) + "|" +
                         std::to_string(p.status));
      for (const auto& [k, v] : p.header) t.Add("field", k + ": " + v);
      Answers(t);
      return 0;
    });
  }
  // Each letter is one yes-or-no answer, upper case for yes: header done, done, got some, chunked,
  // keep-alive, needs end of input, upgrade. The content length follows, or "-". An HTTP/1.1 head
  // with a length of 5 and its body still unread gives "HdGcKeu 5". Before the header is done just
  // the first three are written, since the others depend on its fields.
  void Answers(Transcript& t) {
    With([&](auto& p) {
      if (!p.is_header_done()) {
        t.Add("answers", std::string("h") + (p.is_done() ? "D" : "d") + (p.got_some() ? "G" : "g"));
        return 0;
      }
      auto cl = p.content_length();
      t.Add("answers", std::string(p.is_header_done() ? "H" : "h") + (p.is_done() ? "D" : "d") +
                           (p.got_some() ? "G" : "g") + (p.chunked() ? "C" : "c") + (p.keep_alive() ? "K" : "k") +
                           (p.need_eof() ? "E" : "e") + (p.upgrade() ? "U" : "u") + " " +
                           (cl ? std::to_string(*cl) : "-"));
      return 0;
    });
  }
  void Trailer(Transcript& t) {
    With([&](auto& p) {
      for (const auto& [k, v] : p.trailer) t.Add("trailer", k + ": " + v);
      return 0;
    });
  }
  bool HeaderDone() {
    return With([](auto& p) { return p.is_header_done(); });
  }
  bool Done() {
    return With([](auto& p) { return p.is_done(); });
  }

 private:
  template <class P>
  void Init(P& p) {
    p.header_limit(static_cast<std::uint32_t>(o_.limit));
    // Without this, Beast's default body limit would reject large bodies that the comparison
    // should let through.
    p.body_limit(boost::none);
    p.eager(false);
    // Must be set before the first byte is parsed; the message then ends with its header, whatever
    // length the fields announce.
    if (o_.skipBody) p.skip(true);
    p.maxFields = o_.maxFields;
  }

  Options o_;
  std::optional<Beast<true>> req_;
  std::optional<Beast<false>> resp_;
};

// Ours behind the same calls.
class OurParser {
 public:
  explicit OurParser(const Options& o) : p_(o.request, o.limit, o.maxFields) { p_.Reset(o.skipBody); }

  std::size_t PutHead(std::string_view in, Status& st, std::string& err) {
    std::size_t used = p_.PutHead(in, st);
    // The prefixes match those of OracleParser::PutHead, because the transcripts are compared as
    // text.
    if (st == Status::kError) {
      err = (p_.FailKind() == Parser::Fail::kBadRequest ? "400 " : "431 ") + p_.ErrorText();
    }
    return used;
  }
  std::size_t PutBody(std::string_view in, char* dst, std::size_t cap, std::size_t& produced, Status& st,
                      std::string& err) {
    std::size_t used = p_.PutBody(in, dst, cap, produced, st);
    if (st == Status::kError) err = p_.ErrorText();
    return used;
  }
  Status PutEOF(std::string& err) {
    Status st = p_.PutEOF();
    if (st == Status::kError) err = p_.ErrorText();
    return st;
  }
  void Head(Transcript& t) {
    t.Add("start", p_.method + "|" + p_.target + "|" + p_.reason + "|" + std::to_string(p_.version) + "|" +
                       std::to_string(p_.status));
    for (const auto& [k, v] : p_.header.Fields()) t.Add("field", std::string(k) + ": " + std::string(v));
    Answers(t);
  }
  // Must keep the same letters in the same order as the oracle's Answers; a change to one needs
  // the same change in the other.
  void Answers(Transcript& t) {
    if (!p_.HeaderDone()) {
      t.Add("answers", std::string("h") + (p_.Done() ? "D" : "d") + (p_.GotSome() ? "G" : "g"));
      return;
    }
    auto cl = p_.ContentLength();
    t.Add("answers", std::string(p_.HeaderDone() ? "H" : "h") + (p_.Done() ? "D" : "d") +
                         (p_.GotSome() ? "G" : "g") + (p_.Chunked() ? "C" : "c") + (p_.KeepAlive() ? "K" : "k") +
                         (p_.NeedEOF() ? "E" : "e") + (p_.UpgradeFlag() ? "U" : "u") + " " +
                         (cl ? std::to_string(*cl) : "-"));
  }
  void Trailer(Transcript& t) {
    for (const auto& [k, v] : p_.trailer.Fields()) t.Add("trailer", std::string(k) + ": " + std::string(v));
  }
  bool HeaderDone() { return p_.HeaderDone(); }
  bool Done() { return p_.Done(); }

 private:
  Parser p_;
};

// Feeds `in` as the readers do: a piece at a time into a buffer whose used
// bytes are dropped, the head first, then the body into a small buffer,
// then the end of input.
template <class P>
std::string Run(P& p, std::string_view in, const Options& o) {
  Transcript t;
  std::string buf;
  std::size_t fed = 0;
  // Body bytes come at least two at a time: once Beast has seen the last
  // chunk and waits for the trailer, its debug build asserts that the next
  // call brings five bytes or more, which pieces of two guarantee.
  std::size_t step = o.step;
  // Takes step bytes, or what is left when that is less. step is captured by reference, so raising
  // it after the head affects later calls.
  auto feed = [&] {
    std::size_t n = std::min(step, in.size() - fed);
    buf.append(in.substr(fed, n));
    fed += n;
  };
  auto eof = [&] {
    std::string err;
    Status st = p.PutEOF(err);
    t.Add("eof", std::string(StatusName(st)) + " " + err);
    p.Answers(t);
  };
  Status st = Status::kNeedMore;
  // Bytes the parser did not use stay at the front of buf and are offered again with the next
  // piece added.
  while (!p.HeaderDone()) {
    // Empty input arrives here at once, so PutEOF is then the first call the parser gets.
    if (fed == in.size()) {
      t.Add("head", "incomplete");
      eof();
      return t.t;
    }
    feed();
    std::string err;
    std::size_t used = p.PutHead(buf, st, err);
    buf.erase(0, used);
    t.Add("put-head", std::to_string(used) + " " + StatusName(st) + " " + err);
    // An error ends the transcript: the parser is not called again after it fails.
    if (st == Status::kError) return t.t;
  }
  p.Head(t);
  // A step of 1 becomes 2 for the body; larger steps stay as they are.
  step = std::max<std::size_t>(step, 2);
  std::string out(o.cap, '\0');
  // The guard bounds the loop, so a parser that keeps asking without getting anywhere cannot hang
  // the test.
  for (int guard = 0; !p.Done() && guard < 100000; ++guard) {
    if (fed < in.size()) feed();
    std::size_t produced = 0;
    std::string err;
    std::size_t used = p.PutBody(buf, out.data(), out.size(), produced, st, err);
    buf.erase(0, used);
    t.Add("put-body", std::to_string(used) + " " + StatusName(st) + " " + err + " " + out.substr(0, produced));
    if (st == Status::kError) return t.t;
    // With all input fed, a call that uses and produces nothing will not get further, so the loop
    // ends. A full output buffer is the exception, since the next call starts with an empty one.
    if (fed == in.size() && used == 0 && produced == 0 && st != Status::kBufferFull) break;
  }
  p.Trailer(t);
  p.Answers(t);
  // The message is still open, so the end of input decides whether it is complete or cut short.
  if (!p.Done()) eof();
  // Bytes after the message, for example the start of a next one: those still in buf plus those
  // not yet fed. With 100 bytes of input, 64 fed and 10 in buf, this is 10 + 36 = 46.
  t.Add("left", buf.size() + (in.size() - fed));
  return t.t;
}

// The transcripts of the oracle and of ours for one input.
inline std::pair<std::string, std::string> Transcripts(std::string_view in, const Options& o) {
  // Both parsers keep state from call to call, so each input gets a fresh pair. The oracle's
  // transcript comes first in the result.
  OracleParser oracle(o);
  OurParser ours(o);
  std::string want = Run(oracle, in, o);
  return {want, Run(ours, in, o)};
}

}  // namespace tarnisol::platform::http::detail::oracle
