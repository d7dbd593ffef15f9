// The request body and the response writer that the front server hands to
// a handler.
#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/http/send.hpp"
#include "platform/http/server_conn.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http::detail {

namespace {

// The text of this second on `time` (the system's clock when null), made
// once a second per thread.
std::string_view DateText(TimeSource* time) {
  // Each I/O thread keeps its own text, so no lock is needed. The view returned points into
  // `cached` and stays good only until a later call on the same thread in another second;
  // BuildHead copies it out before anything can suspend.
  thread_local time_t cachedSec = 0;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  const time_t now = time != nullptr ? static_cast<time_t>(time->Now().Unix()) : std::time(nullptr);
  if (now != cachedSec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    cachedLen = std::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSec = now;
  }
  return std::string_view(cached, cachedLen);
}

inline bool LineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == 0; }

// The limit for sending the answer to a request whose body stopped coming.
constexpr std::chrono::seconds kTimedOutBodyAnswerTimeout{1};

}  // namespace

// ---- The request body ----

Task<Result<std::size_t>> ServerBody::Read(std::span<char> out) {
  // The order of these checks matters: a failure is final and hides bytes still pending, and
  // pending bytes go out before `done` is looked at, since a body that came whole with its head
  // can be done while none of it was delivered.
  if (!c_) co_return Fail(ErrClosed);
  if (failed) co_return Fail(ErrMissingBody);
  if (pendingOff < pending.size()) {
    std::size_t n = std::min(out.size(), pending.size() - pendingOff);
    std::memcpy(out.data(), pending.data() + pendingOff, n);
    pendingOff += n;
    co_return n;
  }
  if (done) co_return std::size_t{0};
  // An empty `out` returns 0 before the 100 Continue and before any wait. Zero is also the answer
  // at the end of the body, so a caller that wants to tell the two apart must pass room for at
  // least one byte.
  if (out.empty()) co_return std::size_t{0};
  ConnState& c = *c_;
  // Hijack moves the stream out of the connection and gives the reading state back, so past this
  // point `c.rd` may be used only while the stream is still there.
  if (!c.stream) co_return Fail(ErrHijacked);
  if (expectContinue && !sentContinue) {
    // Set before the write suspends, so that the interim answer goes out at most once, whatever
    // the write's outcome.
    sentContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (Error e = co_await c.stream->Write(kContinue)) {
      failed = true;
      c.broken = true;
      co_return Fail(e);
    }
  }
  for (;;) {
    // Bytes already buffered are parsed before the socket is waited on. A pass that yields no body
    // bytes, such as one that held only part of a chunk's size line, falls through to wait for
    // more.
    if (c.rd->buf.Size() > 0) {
      Parser::Status st;
      std::size_t produced = 0;
      std::size_t used = c.rd->parser.PutBody(c.rd->buf.Data(), out.data(), out.size(), produced, st);
      c.rd->buf.Consume(used);
      if (st == Parser::Status::kError) {
        failed = true;
        c.broken = true;
        co_return Fail(WrapError("http: invalid request body: " + c.rd->parser.ErrorText(), {ErrInvalidBody}));
      }
      if (st == Parser::Status::kDone) {
        done = true;
        // Trailer fields come after the last chunk, so the request has them only once a read has
        // reached the end of the body.
        if (req) req->trailer = c.rd->parser.trailer;
        co_return produced;
      }
      if (produced > 0) co_return produced;
      if (st == Parser::Status::kBufferFull) co_return produced;
    }
    // Each wait for more of the body has the inactivity limit anew (a body
    // that keeps coming is never cut); the request's own limit stays.
    const nanoseconds idle = c.srv->o.bodyIdleTimeout;
    const std::optional<Clock::time_point> prior = c.stream->Deadline();
    bool bounded = false;
    if (idle.count() > 0) {
      const auto by = c.stream->TurnTime() + idle;
      // The idle bound is set only when it comes before the deadline in force. With 10 s left for
      // the request and an idle limit of 30 s, the request's deadline stays, `bounded` is false,
      // and its passing is reported as the plain I/O timeout below.
      if (!prior || by < *prior) {
        c.stream->SetDeadline(by);
        bounded = true;
      }
    }
    c.reading = true;
    Error e = co_await Fill(*c.stream, c.rd->buf, 64 << 10, kBodyReadSize);
    c.reading = false;
    if (bounded) {
      if (Is(e, ErrIOTimeout)) {
        failed = true;
        c.broken = true;
        // The answer that says so has a short limit of its own.
        c.stream->SetDeadline(c.stream->TurnTime() + kTimedOutBodyAnswerTimeout);
        co_return Fail(ErrBodyTimeout);
      }
      // Put back after each wait, else the idle bound would go on limiting the handler's work and
      // the answer.
      c.stream->SetDeadline(prior);
    }
    if (e) {
      failed = true;
      c.broken = true;
      // The end of the body returned above, so an EOF here always means that the peer stopped part
      // way through it.
      co_return Fail(Is(e, ErrEOF) ? ErrUnexpectedEOF : e);
    }
  }
}

// ---- The response writer ----

namespace {

// The strings of the answers' heads and bodies given back on this thread,
// for the next answers: each answer made both anew.
constexpr std::size_t kKeptStrings = 128, kKeptCapacity = 16 << 10;

// A stack: slots 0 to n-1 hold empty strings with their storage kept. With both limits a thread
// holds at most about 128 × 16 KiB = 2 MiB.
struct StringCache {
  std::array<std::string, kKeptStrings> kept;
  std::size_t n = 0;
  std::string Take() { return n > 0 ? std::move(kept[--n]) : std::string(); }
  void Give(std::string& s) {
    // Up to 15 characters fit in the string object itself, so there is no heap storage worth
    // keeping; an oversized one is left to its owner to free.
    if (s.capacity() <= 15 || s.capacity() > kKeptCapacity || n == kKeptStrings) return;
    s.clear();
    kept[n++] = std::move(s);
  }
  void Clear() {
    // The swap with a temporary frees the storage, which clear() would keep.
    for (std::size_t i = 0; i < n; ++i) std::string().swap(kept[i]);
    n = 0;
  }
};

// A writer gives its strings to the cache of the thread that destroys it, which need not be the
// one it took them from.
thread_local StringCache tStrings;

}  // namespace

void DropCachedAnswerStrings() { tStrings.Clear(); }

ServerWriter::ServerWriter(ConnState* c, Request* r, bool keepAlive)
    : c_(c), r_(r), keepAlive_(keepAlive), head_(tStrings.Take()), pending_(tStrings.Take()) {
  isHead_ = std::string_view(r->method) == std::string_view("HEAD");
}

// The buffers in `out_` point into these strings, so the writer must outlive any write of them.
ServerWriter::~ServerWriter() {
  tStrings.Give(head_);
  tStrings.Give(pending_);
}

// The first final status wins. Interim codes other than 101 are ignored and leave the choice open:
// 103 then 200 gives 200. A code outside 100 to 999 becomes 500.
void ServerWriter::WriteHeader(int code) {
  if (hijacked_ || status_ != 0) return;
  if (code < 100 || code > 999) code = 500;
  if (code >= 100 && code <= 199 && code != 101) return;
  status_ = code;
}

// Decides whether `data` may join the body and counts it, so it must run exactly once per write.
// The length is checked before counting: with 10 declared and 8 written, 3 more bytes are refused
// and the count stays 8.
Error ServerWriter::Admit(std::string_view data) {
  if (hijacked_) return ErrHijacked;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
  if (!headSent_) DecideDeclaredLength();
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return ErrContentLength;
  written_ += static_cast<int64_t>(data.size());
  // The answer to HEAD counts its bytes and sends none.
  if (isHead_) return {};
  return failed_;
}

// Returns nullopt when the write would reach the buffer limit and so has to be sent. That test
// comes before Admit, because Write then calls Admit itself and the bytes would otherwise be
// counted twice.
std::optional<Result<std::size_t>> ServerWriter::WriteNow(std::string_view data) {
  if (!hijacked_ && !failed_ && !isHead_ && pending_.size() + data.size() >= kBufferLimit) return std::nullopt;
  if (Error e = Admit(data)) return Fail(e);
  if (!isHead_) pending_.append(data);
  return data.size();
}

Task<Result<std::size_t>> ServerWriter::Write(std::string_view data) {
  if (auto now = WriteNow(data)) co_return std::move(*now);
  if (Error e = Admit(data)) co_return Fail(e);
  // `data` is not copied: it goes out straight after the pending bytes, so the caller must keep it
  // unchanged until the write completes.
  if (Error e = co_await Send(data, false)) co_return Fail(e);
  co_return data.size();
}

Task<Error> ServerWriter::Flush() {
  if (hijacked_) co_return ErrHijacked;
  if (failed_) co_return failed_;
  if (status_ == 0) status_ = 200;
  // Sends the head even when no body was written yet. Once the head is out and nothing is pending,
  // Layout finds no buffers and nothing is written.
  co_return co_await Send({}, false);
}

Task<Result<http::Hijacked>> ServerWriter::Hijack() {
  if (hijacked_) co_return Fail(ErrHijacked);
  // An answer already begun goes out first, while the writer still has the stream.
  if (status_ != 0 || !pending_.empty()) {
    if (Error e = co_await Send({}, false)) co_return Fail(e);
  }
  hijacked_ = true;
  http::Hijacked h;
  // Bytes read beyond the request's head belong to the new owner and must be taken before the
  // reading state is given back.
  h.buffered = c_->rd->buf.TakeAll();
  // No more requests are read here: the reading state goes back for reuse
  // rather than stay with the connection for as long as the handler has it.
  Reading::GiveBack(std::move(c_->rd));
  // The request's deadline must not go on to cut the handler's own use of the connection.
  c_->stream->SetDeadline(std::nullopt);
  h.conn = std::move(c_->stream);
  // The connection is the handler's now: a graceful shutdown neither waits
  // for it nor closes it.
  c_->srv->Untrack(c_);
  co_return h;
}


// Prepares the end of the answer for a caller that does the writing. True means `pieces` must be
// written and Finished called with the outcome; false means there is nothing to write, with `err`
// telling a failure from an answer already complete.
bool ServerWriter::FinishPieces(std::span<const asio::const_buffer>& pieces, Error& err) {
  err = {};
  if (hijacked_) return false;
  if ((err = failed_)) return false;
  if (status_ == 0) status_ = 200;
  if (!headSent_) {
    DecideDeclaredLength();
    // With the head unsent the whole body is still pending, so its length is known: writes of 5
    // and 7 bytes give Content-Length: 12. A Trailer field needs chunks, so no length is set then.
    // Nor is one for HEAD when the handler wrote nothing, as 0 might misstate what GET would
    // return.
    if (declared_ < 0 && !chunkedForced_ && BodyAllowedForStatus(status_) && !header_.Has("Trailer") &&
        !(isHead_ && written_ == 0)) {
      declared_ = written_;
      header_.Set("Content-Length", std::to_string(written_));
    }
  }
  const std::size_t nb = Layout({}, true);
  if (nb == 0) {
    Ended();
    return false;
  }
  // The pieces refer to this writer's own members, which must stay untouched until Finished.
  pieces = std::span<const asio::const_buffer>(out_.data(), nb);
  return true;
}

void ServerWriter::Finished(Error e) {
  Sent(e);
  if (!e) Ended();
}

void ServerWriter::Ended() {
  // With 10 bytes declared and 7 written, the client would take the start of the next answer as
  // the missing 3, so the connection cannot be reused.
  if (declared_ >= 0 && written_ < declared_ && !isHead_ && BodyAllowedForStatus(status_)) closeAfter_ = true;
}

// Runs once, at the first body write or when the head is laid out. The writer picks the framing
// itself, so a Transfer-Encoding from the handler is dropped.
void ServerWriter::DecideDeclaredLength() {
  if (decided_) return;
  decided_ = true;
  header_.Del("Transfer-Encoding");
  if (status_ == 204 || (status_ >= 100 && status_ <= 199)) {
    header_.Del("Content-Length");
    return;
  }
  auto cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    bool ok = true;
    for (char ch : cl) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (ch - '0');
    }
    if (ok) {
      declared_ = v;
    } else {
      // A value such as "12a" or "-1" is no length; the field goes and the body is framed as one
      // of undeclared length.
      header_.Del("Content-Length");
    }
  }
}

void ServerWriter::BuildHead() {
  using namespace std::string_view_literals;
  head_.clear();
  head_.reserve(256);
  head_ += "HTTP/1.1 "sv;
  char code[16];
  auto [codeEnd, codeErr] = std::to_chars(code, code + sizeof(code), status_);
  (void)codeErr;
  const std::string_view codeText(code, static_cast<std::size_t>(codeEnd - code));
  head_ += codeText;
  head_ += ' ';
  auto text = StatusText(status_);
  if (text.empty()) {
    head_ += "status code "sv;
    head_ += codeText;
  } else {
    head_ += text;
  }
  head_ += "\r\n"sv;
  bool bodyAllowed = BodyAllowedForStatus(status_);
  chunked_ = false;
  // A body of unknown length is sent in chunks to an HTTP/1.1 client; for HTTP/1.0, which has no
  // chunks, the closing of the connection marks its end.
  if (bodyAllowed && declared_ < 0 && !isHead_) {
    if (r_->protoMajor == 1 && r_->protoMinor >= 1) {
      chunked_ = true;
    } else {
      closeAfter_ = true;
    }
  }
  if (HasToken(header_.Get("Connection"), "close")) closeAfter_ = true;
  if (c_->srv->shuttingDown) closeAfter_ = true;
  bool close = closeAfter_ || !keepAlive_;
  // The fields that go out and their size first, then the head in one
  // piece (the status line is already in place).
  enum : uint8_t { kSkip, kAsIs, kMasked };
  const auto fields = header_.Fields();
  const bool tokens = header_.NamesAreTokens(), safe = header_.ValuesAreSafe();
  // The first pass records what becomes of each field and the second only follows it, so the bytes
  // written match the size counted.
  boost::container::small_vector<uint8_t, 16> how(fields.size(), kSkip);
  bool hasDate = false, hasConnClose = false;
  std::size_t size = head_.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view name = fields[i].first, v = fields[i].second;
    if (!tokens && !ValidHeaderFieldName(name)) continue;
    if (name == "Date"sv) hasDate = true;
    if (name == "Connection"sv) {
      // A handler's "keep-alive" would contradict the close, so it is dropped and the close line
      // is added below.
      if (close && !HasToken(v, "close")) continue;
      hasConnClose = HasToken(v, "close");
    }
    how[i] = safe || SafeFieldValue(v) ? kAsIs : kMasked;
    // The 4 is for ": " and the line break: "Server" with "abc" takes 6 + 3 + 4 = 13 bytes.
    size += name.size() + v.size() + 4;
  }
  const std::string_view date = hasDate ? std::string_view() : DateText(c_->srv->o.time.get());
  constexpr std::string_view kDate = "Date: ", kChunked = "Transfer-Encoding: chunked\r\n",
                             kClose = "Connection: close\r\n", kKeepAlive = "Connection: keep-alive\r\n";
  std::string_view connection;
  if (close && !hasConnClose) {
    connection = kClose;
  } else if (!close && r_->protoMajor == 1 && r_->protoMinor == 0) {
    connection = kKeepAlive;
  }
  if (!hasDate) size += kDate.size() + date.size() + 2;
  if (chunked_) size += kChunked.size();
  size += connection.size() + 2;
  const std::size_t start = head_.size();
  // Room for a small body too (Layout joins it).
  head_.reserve(size + (pending_.size() <= kJoinedBody ? pending_.size() : 0));
  // Fills the string without zeroing it first; the status line before `start` is kept. The lambda
  // must write no more than the `size` bytes counted above.
  head_.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* p = buf + start;
    auto put = [&p](std::string_view t) {
      if (t.empty()) return;  // an empty view may have no data at all
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (how[i] == kSkip) continue;
      const std::string_view v = fields[i].second;
      put(fields[i].first);
      put(": "sv);
      if (how[i] == kAsIs) {
        put(v);
      } else {
        // One space for each masked byte keeps the length as counted; a line break left in would
        // end the field early.
        for (char ch : v) *p++ = LineBreakOrNul(ch) ? ' ' : ch;
      }
      put("\r\n"sv);
    }
    if (!hasDate) {
      put(kDate);
      put(date);
      put("\r\n"sv);
    }
    if (chunked_) put(kChunked);
    put(connection);
    put("\r\n"sv);
    return static_cast<std::size_t>(p - buf);
  });
  // Values of announced trailers are taken at the end.
  if (chunked_) {
    for (auto& name : AnnouncedTrailers(header_)) trailers_.push_back(std::move(name));
  }
}

// Fills `out_` in wire order and returns how many buffers are used. In chunked form, 10 pending
// and 16 extra bytes make one chunk of 26: "1a\r\n", the pending bytes, the extra bytes, "\r\n".
std::size_t ServerWriter::Layout(std::string_view extra, bool last) {
  std::size_t nb = 0;
  if (!headSent_) {
    DecideDeclaredLength();
    BuildHead();
    // A small body that is all here goes in the head's buffer: one buffer
    // to write.
    if (!chunked_ && !isHead_ && extra.empty() && !pending_.empty() && pending_.size() <= kJoinedBody) {
      head_ += pending_;
      // Cleared so that the body is not laid out a second time below.
      pending_.clear();
    }
    out_[nb++] = asio::buffer(head_);
  }
  std::size_t body = isHead_ ? 0 : pending_.size() + extra.size();
  // An empty chunk would mark the end of the body, so none is made when there is nothing to send.
  if (body > 0) {
    if (chunked_) {
      int len = std::snprintf(chunkHead_, sizeof(chunkHead_), "%zx\r\n", body);
      out_[nb++] = asio::buffer(chunkHead_, static_cast<std::size_t>(len));
    }
    if (!pending_.empty()) out_[nb++] = asio::buffer(pending_);
    if (!extra.empty()) out_[nb++] = asio::buffer(extra.data(), extra.size());
    if (chunked_) out_[nb++] = asio::buffer("\r\n", 2);
  }
  // Without trailers this is "0\r\n\r\n". Values are read only now, so a handler can set them
  // after writing the body; one that is not safe to send is left out rather than masked.
  if (last && chunked_) {
    tail_ = "0\r\n";
    for (const auto& name : trailers_) {
      for (auto v : header_.Values(name)) {
        if (!SafeFieldValue(v)) continue;
        tail_ += name;
        tail_ += ": ";
        tail_ += v;
        tail_ += "\r\n";
      }
    }
    tail_ += "\r\n";
    out_[nb++] = asio::buffer(tail_);
  }
  headSent_ = true;
  return nb;
}

void ServerWriter::Sent(const Error& e) {
  // Only now, after the write, may the pending bytes go: the buffers written pointed at them.
  pending_.clear();
  if (e) {
    // A failure stays for good: later writes, flushes and the finish all report it.
    failed_ = e;
    closeAfter_ = true;
    c_->broken = true;
  }
}

Task<Error> ServerWriter::Send(std::string_view extra, bool last) {
  const std::size_t nb = Layout(extra, last);
  if (nb == 0) co_return Error{};
  const std::span<const asio::const_buffer> bufs(out_.data(), nb);
  Error e;
  std::size_t sent = 0;
  // Most of the work ends here when the socket takes everything at once; only the rest, counted
  // from `sent`, is waited for.
  if (!c_->stream->WriteNow(bufs, e, sent)) {
    const nanoseconds idle = c_->srv->o.writeIdleTimeout;
    // Read before the wait, so that a timeout can be told apart afterwards: with an idle limit of
    // 5 s and a deadline 60 s away, one after 5 s is reported as a write timeout.
    const auto limit = c_->stream->Deadline();
    c_->writing = true;
    e = co_await c_->stream->WriteRest(bufs, sent, idle);
    c_->writing = false;
    e = WriteWaitFailure(std::move(e), idle, limit, c_->stream->Time());
  }
  Sent(e);
  co_return e;
}

// Reads and drops what the handler left of the body, so that the next request can be found behind
// it. True only if the end was reached; `already` counts towards the limit. The limit is tested
// before each read, so the total may pass it by up to 8192 bytes.
Task<bool> DrainBody(ConnState& c, std::size_t already) {
  ServerBody drain(&c);
  // Keeps Read from sending 100 Continue, which would ask the client for a body that nobody wants.
  drain.sentContinue = true;
  std::unique_ptr<char[]> scratch(new char[8192]);
  std::size_t total = already;
  while (total <= kMaxPostHandlerReadBytes) {
    auto r = co_await drain.Read(std::span<char>(scratch.get(), 8192));
    if (!r) co_return false;
    if (*r == 0) co_return true;
    total += *r;
  }
  co_return false;
}

}  // namespace tarnisol::platform::http::detail
