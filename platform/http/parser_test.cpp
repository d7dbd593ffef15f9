// The message parser against Beast's basic_parser as an independent oracle:
// for every input, cut into pieces of several sizes, both must give the same
// transcript (bytes used per call, status, failure and its text, start line,
// fields, framing and keep-alive answers, body bytes, trailer, end of input).
// Inputs: a table of tricky heads and many heads built and mutated from a
// fixed seed.
#include <gtest/gtest.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/http/parser.hpp"

namespace tarnisol::platform::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Status = Parser::Status;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Canonical field names, written the plain way.
std::string RefCanonical(std::string_view name) {
  const std::string_view tchar = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && tchar.find(c) == std::string_view::npos) {
      return std::string(name);
    }
    if (static_cast<unsigned char>(c) >= 128) return std::string(name);
  }
  std::string out(name);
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
  std::size_t maxFields = 0, fields = 0;
  bool tooMany = false;
  const char* failText = nullptr;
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
    if (!this->is_header_done()) {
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
  std::size_t Take(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(cap - produced, body.size());
    if (n > 0) std::memcpy(dst + produced, body.data(), n);
    produced += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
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
  void Add(std::string_view k, uint64_t v) { Add(k, std::to_string(v)); }
};

const char* StatusName(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kNeedMore: return "more";
    case Status::kBufferFull: return "full";
    case Status::kDone: return "done";
    case Status::kError: return "error";
  }
  return "?";
}

struct Options {
  bool request = true;
  bool skipBody = false;
  std::size_t limit = 8192, maxFields = 100, step = SIZE_MAX, cap = 64;
};

// Drives the oracle the way the old parser drove Beast.
class OracleParser {
 public:
  explicit OracleParser(const Options& o) : o_(o) {
    if (o.request) {
      Init(req_.emplace());
    } else {
      Init(resp_.emplace());
    }
  }

  template <class F>
  auto With(F&& fn) {
    return req_ ? fn(*req_) : fn(*resp_);
  }

  std::size_t PutHead(std::string_view in, Status& st, std::string& err) {
    return With([&](auto& p) {
      error_code ec;
      p.dst = nullptr;
      p.cap = p.produced = 0;
      std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      if (!ec) {
        st = p.is_done() ? Status::kDone : Status::kOk;
      } else if (ec == bhttp::error::need_more) {
        st = Status::kNeedMore;
      } else {
        st = Status::kError;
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
      p.eager(true);
      error_code ec;
      std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      produced = p.produced;
      if (!ec) {
        st = p.is_done() ? Status::kDone : Status::kOk;
      } else if (ec == bhttp::error::need_more) {
        st = Status::kNeedMore;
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
      if (!p.got_some()) return Status::kError;
      error_code ec;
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
    p.body_limit(boost::none);
    p.eager(false);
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
    for (const auto& [k, v] : p_.header.Fields()) t.Add("field", k + ": " + v);
    Answers(t);
  }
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
    for (const auto& [k, v] : p_.trailer.Fields()) t.Add("trailer", k + ": " + v);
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
  while (!p.HeaderDone()) {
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
    if (st == Status::kError) return t.t;
  }
  p.Head(t);
  step = std::max<std::size_t>(step, 2);
  std::string out(o.cap, '\0');
  for (int guard = 0; !p.Done() && guard < 100000; ++guard) {
    if (fed < in.size()) feed();
    std::size_t produced = 0;
    std::string err;
    std::size_t used = p.PutBody(buf, out.data(), out.size(), produced, st, err);
    buf.erase(0, used);
    t.Add("put-body", std::to_string(used) + " " + StatusName(st) + " " + err + " " + out.substr(0, produced));
    if (st == Status::kError) return t.t;
    if (fed == in.size() && used == 0 && produced == 0 && st != Status::kBufferFull) break;
  }
  p.Trailer(t);
  p.Answers(t);
  if (!p.Done()) eof();
  t.Add("left", buf.size() + (in.size() - fed));
  return t.t;
}

void Compare(const std::string& in, Options o) {
  for (std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    o.step = step;
    OracleParser oracle(o);
    OurParser ours(o);
    std::string want = Run(oracle, in, o);
    std::string got = Run(ours, in, o);
    ASSERT_EQ(got, want) << (o.request ? "request" : "response") << " skip=" << o.skipBody << " limit=" << o.limit
                         << " fields=" << o.maxFields << " step=" << step << " input:\n"
                         << testing::PrintToString(in);
  }
}

std::vector<std::string> TrickyRequests() {
  std::string longValue(5000, 'v');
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
    for (std::size_t limit : {8192, 40}) {
      for (std::size_t fields : {100, 2}) Compare(in, {true, false, limit, fields});
    }
  }
  for (const auto& in : TrickyResponses()) {
    for (bool skip : {false, true}) {
      for (std::size_t limit : {8192, 40}) Compare(in, {false, skip, limit, 100});
    }
  }
}

// Heads built from parts that matter, then mutated a few bytes at a time.
std::string Generate(std::mt19937& rng, bool request) {
  auto pick = [&](const auto& v) { return v[rng() % std::size(v)]; };
  static const char* const kStart[] = {"GET / HTTP/1.1", "POST /p?q=1 HTTP/1.0", "PUT * HTTP/1.1",
                                       "CONNECT a:1 HTTP/1.1"};
  static const char* const kStatus[] = {"HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 204 No Content",
                                        "HTTP/1.1 304 x", "HTTP/1.1 100 Continue", "HTTP/1.1 101 Up"};
  static const char* const kNames[] = {"Host", "content-length", "Content-Length", "TRANSFER-ENCODING",
                                       "Transfer-Encoding", "Connection", "proxy-connection", "Upgrade",
                                       "X-Forwarded-For", "Cookie", "te", "Expect", "X-A"};
  static const char* const kValues[] = {"0", "3", "12", "3, 3", "3,4", "", " close ", "keep-alive",
                                        "Keep-Alive, Upgrade", "upgrade", "chunked", "gzip, chunked",
                                        "chunked, gzip", "a b", "x\r\n y", "100-continue", "v=1; w=2",
                                        "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101",
                                        "text/html;\tcharset=utf-8; and \xc3\xa9 more words"};
  static const char* const kBodies[] = {"", "abc", "3\r\nabc\r\n0\r\n\r\n", "1;x=y\r\na\r\n0\r\nT: v\r\n\r\n",
                                        "zz\r\n", "0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "2\r\nab\r\n"};
  std::string s = request ? pick(kStart) : pick(kStatus);
  s += "\r\n";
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

void Mutate(std::mt19937& rng, std::string& s) {
  static const char kBytes[] = " \t\r\n:,;-0aA\x7f\x80\x01\"=";
  for (int n = static_cast<int>(rng() % 4); n > 0 && !s.empty(); --n) {
    std::size_t at = rng() % s.size();
    char c = kBytes[rng() % (sizeof(kBytes) - 1)];
    switch (rng() % 4) {
      case 0: s[at] = c; break;
      case 1: s.insert(at, 1, c); break;
      case 2: s.erase(at, 1); break;
      case 3: s.insert(at, s.substr(at, rng() % 24)); break;
    }
  }
}

TEST(ParserOracle, GeneratedMessages) {
  std::mt19937 rng(25);
  for (int i = 0; i < 6000; ++i) {
    bool request = i % 2 == 0;
    std::string in = Generate(rng, request);
    if (i % 3 != 0) Mutate(rng, in);
    Options o{request, !request && i % 7 == 0, i % 5 == 0 ? std::size_t{48} : std::size_t{8192},
              i % 11 == 0 ? std::size_t{2} : std::size_t{100}};
    Compare(in, o);
    if (HasFatalFailure()) return;
  }
}

// Reset serves one message after another, with or without a body to skip.
TEST(ParserOracle, ResetBetweenMessages) {
  Parser p(false, 8192, 100);
  for (bool skip : {false, true, false}) {
    p.Reset(skip);
    Status st;
    std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: b\r\n\r\nab";
    std::size_t used = p.PutHead(in, st);
    ASSERT_TRUE(p.HeaderDone());
    EXPECT_EQ(p.Done(), skip);
    ASSERT_EQ(p.header.Size(), 2u);
    EXPECT_EQ(p.ContentLength(), std::optional<uint64_t>(2));
    if (!skip) {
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
