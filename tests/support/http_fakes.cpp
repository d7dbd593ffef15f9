/*
 * Serves HTTP on loopback from a background thread, or plays the writer, body and transport in
 * memory, recording calls for later checks. FakeTransport turns the test function's answer into a
 * response whose body is a StringBody. A Backend is in use while the test's own thread looks on,
 * so its counters are atomic and the last header and path are guarded by mu. The counters in
 * FakeWriter and the offset in StringBody have no such guard and belong to one user at a time.
 */
#include "tests/support/http_fakes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace tarnisol::testing {

Backend::Backend(Fn fn) : fn_(std::move(fn)) {
  http::ServerOptions o;
  o.handler = [this](http::ResponseWriter& w, http::Request& r) {
    ++hits;
    if (r.url.path == "/api/test") ++tests;
    {
      std::lock_guard l(mu);
      lastHeader = r.header;
      lastPath = r.url.RequestURI();
    }
    return fn_(w, r);
  };
  srv_ = std::make_unique<http::Server>(std::move(o));
  // Port 0 lets the system choose a free port; it is stored before the thread starts, so host() is
  // usable once the constructor returns.
  auto l = http::Listen("127.0.0.1:0");
  lst_ = *l;
  port = lst_->Port();
  t_ = std::thread([this] { (void)srv_->Serve(lst_); });
}

Backend::~Backend() { stop(); }

// Repeated calls return at once, so a test may stop the backend early and the destructor can still
// call this. Joining ends the thread before the members it uses are destroyed.
void Backend::stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)srv_->Close();
  if (t_.joinable()) t_.join();
}

Backend::Fn Answer(std::string body, int code) {
  // The coroutine reads body and code from this closure, so the function object must outlive each
  // call; Backend keeps it in fn_.
  return [body, code](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(code);
    co_await w.Write(body);
  };
}

http::Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

http::Task<std::string> ReadBody(http::Request& r) {
  std::string out;
  if (!r.body) co_return out;
  char buf[4096];
  for (;;) {
    auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

void FakeWriter::WriteHeader(int code) {
  ++writeHeaderCalls;
  // The first status stays; later calls are just counted.
  if (status == 0) status = code;
}

http::Task<platform::Result<std::size_t>> FakeWriter::Write(std::string_view data) {
  if (status == 0) status = 200;
  body.append(data);
  co_return data.size();
}

http::Task<platform::Error> FakeWriter::Flush() {
  ++flushes;
  co_return platform::Error{};
}

http::Task<platform::Result<http::Hijacked>> FakeWriter::Hijack() {
  ++hijacks;
  co_return platform::Fail(http::ErrNotSupported);
}

http::Task<platform::Result<std::size_t>> StringBody::Read(std::span<char> buf) {
  if (off_ == data_.size()) {
    // The failure comes after the last data byte, in place of the zero that marks the end.
    if (err_) co_return platform::Fail(err_);
    co_return std::size_t{0};
  }
  std::size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  co_return n;
}

http::Task<platform::Result<std::unique_ptr<http::Response>>> FakeTransport::RoundTrip(
    http::Request& req, std::optional<http::Clock::time_point>) {
  ++trips;
  auto a = co_await fn_(req);
  if (!a) co_return platform::Fail(a.error());
  auto resp = std::make_unique<http::Response>();
  resp->statusCode = a->status;
  resp->status = std::to_string(a->status) + " " + std::string(http::StatusText(a->status));
  for (const auto& [k, v] : a->header) resp->header.Add(k, v);
  // The size is taken here because the next statement moves the body away.
  resp->contentLength = a->streamed ? -1 : static_cast<int64_t>(a->body.size());
  resp->body = std::make_unique<StringBody>(std::move(a->body));
  co_return resp;
}

void RunOnPool(std::function<http::Task<void>()> fn) {
  http::RunSync<int>([fn = std::move(fn)]() -> http::Task<int> {
    co_await fn();
    co_return 0;
  });
}

}  // namespace tarnisol::testing
