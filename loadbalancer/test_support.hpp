// Helpers of the load balancer's tests: a logger that keeps its records, a
// fake datastore client, backends served in-process on loopback, a response
// writer that records what it is given, and a plain socket client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loadbalancer/endpoints.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/http/http.hpp"

namespace tarnisol::loadbalancer::testing {

namespace http = platform::http;

// One record: class "error", "warn", "info" or "access".
struct Record {
  std::string cls;
  uint32_t id = 0;
  std::string msg;
  std::vector<logging::KV> kvs;

  // Names are compared exactly and the first match wins. A missing name and a present name with an
  // empty value both give "", so a test that must tell them apart has to look through kvs.
  std::string Get(std::string_view name) const {
    for (const auto& kv : kvs) {
      if (kv.Name == name) return kv.Value;
    }
    return "";
  }
};

// The severity calls pass through log and the access calls go straight to add, so one mutex orders
// the records of all threads. The remaining overrides keep nothing and report success or a fixed
// answer.
class CaptureLogger final : public logging::Logger {
 public:
  // Hands out a copy, so the caller can walk the records without the lock while the code under
  // test goes on logging.
  std::vector<Record> records() {
    std::lock_guard l(mu_);
    return recs_;
  }
  // Records of one class with this message.
  std::vector<Record> find(std::string_view cls, std::string_view msg) {
    std::vector<Record> out;
    for (auto& r : records()) {
      // An empty msg matches every message of the class, so find("error", "") gives all the
      // errors.
      if (r.cls == cls && (msg.empty() || r.msg == msg)) out.push_back(r);
    }
    return out;
  }
  void clear() {
    std::lock_guard l(mu_);
    recs_.clear();
  }

  platform::Error Access(std::vector<logging::KV> kvs) override {
    add({"access", 0, "", std::move(kvs)});
    return {};
  }
  platform::Error AccessRaw(std::string_view text) override {
    // Raw text lands in msg, while Access leaves msg empty and fills kvs; find("access", "")
    // returns both kinds.
    add({"access", 0, std::string(text), {}});
    return {};
  }
  platform::Error AddRelay(std::shared_ptr<logging::LogRelay>) override { return {}; }
  std::vector<std::string> AvailableLevels() override { return {}; }
  platform::Error Close() override { return {}; }
  platform::Error DisableAccessLog() override { return {}; }
  platform::Error DisableAccessLogRelays() override { return {}; }
  platform::Error EnableAccessLog() override { return {}; }
  platform::Error Error(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> args) override {
    return log("error", id.id, msg, args);
  }
  platform::Error ErrorF(logging::Message msg, std::span<const logging::LogArg> args) override {
    return log("error", 0, msg.text, args);
  }
  // The web server writes its "new session assignment" record when the level is at least INFO, so
  // a lower answer here would hide that record from the tests.
  logging::LogLevelId GetLogLevel() override { return logging::INFO; }
  platform::Error Info(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> args) override {
    return log("info", id.id, msg, args);
  }
  platform::Error InfoF(logging::Message msg, std::span<const logging::LogArg> args) override {
    return log("info", 0, msg.text, args);
  }
  platform::Error Rotate() override { return {}; }
  bool Running() override { return true; }
  platform::Error SetAppname(std::string_view) override { return {}; }
  platform::Error SetHostname(std::string_view) override { return {}; }
  platform::Error SetLogLevel(logging::LogLevelId) override { return {}; }
  platform::Error SetLogLevelText(std::string_view) override { return {}; }
  platform::Error SetMaxFiles(int) override { return {}; }
  platform::Error Warn(logging::MessageId id, std::string_view msg, std::span<const logging::LogArg> args) override {
    return log("warn", id.id, msg, args);
  }
  platform::Error WarnF(logging::Message msg, std::span<const logging::LogArg> args) override {
    return log("warn", 0, msg.text, args);
  }

 protected:
  // What comes by this way is not recorded, so find will not show it.
  platform::Error backtrackAndLog(int, std::string, uint32_t, std::vector<logging::KV>, std::string_view,
                                  const std::source_location&) override {
    return {};
  }

 private:
  platform::Error log(const char* cls, uint32_t id, std::string_view msg, std::span<const logging::LogArg> args) {
    Record r{cls, id, std::string(msg), {}};
    for (const auto& a : args) {
      // Plain values are left out and are not merged into msg, which keeps the text as the caller
      // passed it. Key-value arguments are flattened into kvs in call order.
      if (a.kind() != logging::LogArg::Kind::Value) {
        for (const auto& kv : a.pairs()) r.kvs.push_back(kv);
      }
    }
    add(std::move(r));
    return {};
  }
  void add(Record r) {
    std::lock_guard l(mu_);
    recs_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<Record> recs_;
};

// A datastore client whose list and failures the test sets.
class FakeDatastore final : public DatastoreRPC {
 public:
  platform::Result<std::vector<std::string>> GetWebserverList(platform::Duration) override {
    std::lock_guard l(mu_);
    // Counted before the failure check, so a failed call counts too and a test can wait for an
    // attempt that is meant to fail.
    ++listCalls;
    if (listErr) return platform::Fail(listErr);
    return list;
  }
  platform::Error AddLogs(std::span<const utils::StringTagEntry> entries, platform::Duration) override {
    std::lock_guard l(mu_);
    ++addCalls;
    // A failing call stores none of its entries. The web server puts a failed block back into its
    // buffer and pushes it again on a later tick, so entries refused once still show up once in
    // logs.
    if (addErr) return addErr;
    for (const auto& e : entries) logs.push_back(e);
    return {};
  }
  void setList(std::vector<std::string> l2) {
    std::lock_guard l(mu_);
    list = std::move(l2);
  }
  // The error stays in force for the following calls until it is replaced; an empty Error makes
  // them succeed again.
  void setListErr(platform::Error e) {
    std::lock_guard l(mu_);
    listErr = std::move(e);
  }
  void setAddErr(platform::Error e) {
    std::lock_guard l(mu_);
    addErr = std::move(e);
  }
  std::vector<utils::StringTagEntry> received() {
    std::lock_guard l(mu_);
    return logs;
  }

  // Guards all the fields below. They are public, so a test that reads them directly while calls
  // may be running must hold this lock itself.
  std::mutex mu_;
  std::vector<std::string> list;
  platform::Error listErr, addErr;
  std::vector<utils::StringTagEntry> logs;
  int listCalls = 0, addCalls = 0;
};

// A backend served in-process on 127.0.0.1 with a handler of the test's.
class Backend {
 public:
  using Fn = std::function<http::Task<void>(http::ResponseWriter&, http::Request&)>;
  explicit Backend(Fn fn) : fn_(std::move(fn)) {
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      // Health tests count in hits as well as in tests. After three requests of which one went to
      // /api/test, hits is 3 and tests is 1, so hits - tests gives the 2 others.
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
    // Port 0 lets the system choose a free port, so several backends can run side by side. The
    // socket listens before the thread starts, so host() is usable as soon as the constructor
    // returns.
    auto l = http::Listen("127.0.0.1:0");
    lst_ = *l;
    port = lst_->Port();
    t_ = std::thread([this] { (void)srv_->Serve(lst_); });
  }
  ~Backend() { stop(); }
  void stop() {
    // Makes a second call do nothing, as when the destructor follows an explicit stop. The thread
    // is joined before the members go, because the handler uses this object and fn_.
    if (stopped_) return;
    stopped_ = true;
    (void)srv_->Close();
    if (t_.joinable()) t_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::atomic<int> hits{0}, tests{0};
  int port = 0;
  // Guards lastHeader and lastPath, which the handler overwrites on each request.
  std::mutex mu;
  http::Header lastHeader;
  std::string lastPath;

 private:
  Fn fn_;
  std::unique_ptr<http::Server> srv_;
  std::shared_ptr<http::Listener> lst_;
  std::thread t_;
  bool stopped_ = false;
};

// A handler answering 200 with `body` (and 200 to the health test).
inline Backend::Fn Answer(std::string body, int code = 200) {
  // The coroutine reads body and code from the lambda object, not from its own frame, so that
  // object must outlive the call. Backend keeps it in fn_ for as long as it serves.
  return [body, code](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(code);
    co_await w.Write(body);
  };
}

// Suspends the calling coroutine.
inline http::Task<void> Sleep(std::chrono::milliseconds d) {
  // The timer runs on the coroutine's own executor, so waiting leaves the thread to other
  // coroutines; a thread sleep in a handler would hold them up.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Reads a request body to its end.
inline http::Task<std::string> ReadBody(http::Request& r) {
  std::string out;
  if (!r.body) co_return out;
  char buf[4096];
  for (;;) {
    auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
    // A read error ends the loop just as the end of the body does, and the bytes read before it
    // are returned.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

// One answer read off the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  // The parser stores names in lower case and this compares exactly, so ask for "content-length",
  // not "Content-Length".
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

// Parses the first answer of `raw` (Content-Length, chunked, or to the end).
inline RawResponse ParseResponse(const std::string& raw) {
  RawResponse r;
  auto end = raw.find("\r\n\r\n");
  // An incomplete head gives status 0. Twelve characters are the least that hold a status, as in
  // "HTTP/1.1 200": the version and a space take nine, the code three.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header line ends at end, which moves pos to end + 2 and stops the loop. Without
  // headers pos starts there: "HTTP/1.1 200 OK" puts end at 15 and pos at 17.
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string k = line.substr(0, colon);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(k, v);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (r.Get("transfer-encoding") == "chunked") {
    std::size_t p = 0;
    while (p < rest.size()) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other
      // character, which passes over a chunk extension after ";".
      std::size_t n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(eol + 2, n);
      // Steps over the size line's break, the data and the data's own break. For
      // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so p becomes 10, the place of the final
      // "0".
      p = eol + 2 + n + 2;
    }
  } else if (!r.Get("content-length").empty()) {
    r.body = rest.substr(0, std::stoul(r.Get("content-length")));
  } else {
    r.body = rest;
  }
  return r;
}

// Records what a handler writes.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    ++writeHeaderCalls;
    // The first status stays, as on a real connection, while the counter shows whether a handler
    // tried to send a second one.
    if (status == 0) status = code;
  }
  http::Task<platform::Result<std::size_t>> Write(std::string_view data) override {
    // A write without WriteHeader implies 200 and leaves writeHeaderCalls at 0, which tells an
    // implied status from an explicit one.
    if (status == 0) status = 200;
    body.append(data);
    co_return data.size();
  }
  http::Task<platform::Error> Flush() override {
    ++flushes;
    co_return platform::Error{};
  }
  http::Task<platform::Result<http::Hijacked>> Hijack() override {
    ++hijacks;
    co_return platform::Fail(http::ErrNotSupported);
  }

  http::Header header;
  int status = 0;
  std::string body;
  int writeHeaderCalls = 0, flushes = 0, hijacks = 0;
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or `limit` passes (false); what came is
// appended to `got`.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Worked out afresh each round against a fixed end, so a peer that trickles bytes cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close; a negative result, such as a reset, counts as closed too.
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

// A plain TCP client: sends `data` in one write, optionally closes at once
// without reading, else reads until the peer closes or `timeout` passes.
inline std::string RawExchange(int port, const std::string& data, bool closeAfterSend = false,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  int fd = Dial(port);
  if (fd < 0) return "";
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a signal that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  // A server that keeps the connection open makes this last the whole timeout, so requests should
  // ask for it to be closed.
  if (!closeAfterSend) (void)ClosedWithin(fd, timeout, &out);
  ::close(fd);
  return out;
}

// Counts the occurrences of `needle`.
inline int Count(const std::string& hay, std::string_view needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Polls `cond` every 10 ms until it holds or `limit` passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the limit catches a condition that came true during the final sleep.
  return cond();
}

}  // namespace tarnisol::loadbalancer::testing
