// Stand-ins for the peers of platform/http: backends served in-process on
// loopback, a transport that answers without sockets, and a response writer
// that records what a handler gives it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"

namespace tarnisol::testing {

namespace http = platform::http;

// A backend served in-process on 127.0.0.1 with a handler of the test's.
class Backend {
 public:
  using Fn = std::function<http::Task<void>(http::ResponseWriter&, http::Request&)>;
  explicit Backend(Fn fn);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  void stop();
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::atomic<int> hits{0}, tests{0};  // requests, and of those health tests
  int port = 0;
  std::mutex mu;
  http::Header lastHeader;  // of the last request, under mu
  std::string lastPath;

 private:
  Fn fn_;
  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<http::Listener> lst_;
  std::thread t_;
  bool stopped_ = false;
};

// A handler answering `code` with `body` (the health test too).
Backend::Fn Answer(std::string body, int code = 200);

// Suspends the calling coroutine.
http::Task<void> Sleep(std::chrono::milliseconds d);
// Reads a request body to its end (or its failure).
http::Task<std::string> ReadBody(http::Request& r);

// Records what a handler writes.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int code) override;
  http::Task<platform::Result<std::size_t>> Write(std::string_view data) override;
  http::Task<platform::Error> Flush() override;
  http::Task<platform::Result<http::Hijacked>> Hijack() override;

  http::Header header;
  int status = 0;
  std::string body;
  int writeHeaderCalls = 0, flushes = 0, hijacks = 0;
};

// A request body that gives `data`, then fails with `err` (when set)
// instead of ending.
class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string data, platform::Error err = {}) : data_(std::move(data)), err_(std::move(err)) {}
  http::Task<platform::Result<std::size_t>> Read(std::span<char> buf) override;
  std::size_t taken() const { return off_; }

 private:
  std::string data_;
  platform::Error err_;
  std::size_t off_ = 0;
};

// A backend's answer as a FakeTransport gives it.
struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  bool streamed = false;  // no length known ahead (the proxy flushes as it copies)
};

// A transport that answers without a network: each round trip calls the
// test's function with the request (its body may be read there) and gives
// its answer, or its failure.
class FakeTransport final : public http::Transport {
 public:
  using Fn = std::function<http::Task<platform::Result<FakeAnswer>>(http::Request&)>;
  explicit FakeTransport(Fn fn) : fn_(std::move(fn)) {}
  http::Task<platform::Result<std::unique_ptr<http::Response>>> RoundTrip(
      http::Request& req, std::optional<http::Clock::time_point> deadline) override;
  void CloseIdleConnections() override {}
  std::size_t IdleConnections() const override { return 0; }

  std::atomic<int> trips{0};

 private:
  Fn fn_;
};

// Runs `fn` on the I/O pool and waits for it (for tests on ordinary threads).
void RunOnPool(std::function<http::Task<void>()> fn);

}  // namespace tarnisol::testing
