// The backend transport's idle connections against a backend that closes
// them: such a connection is not used again once its I/O thread has seen
// the close, and a request whose bytes never reached the backend goes out
// again on a fresh connection, its body too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/internal.hpp"
#include "tests/support/simulated_time.hpp"

namespace tarnisol::platform::http {
namespace {

using namespace std::chrono_literals;

// The bound of every wait for something that is sure to come.
constexpr auto kWaitBound = 10s;
// The transport's idle time-out here: no idle connection goes by age while a
// test waits.
constexpr auto kLongIdle = 10min;

// A backend on loopback whose connections the test closes when it likes:
// every request (head, and a body by Content-Length) is recorded and
// answered "ok" on a kept-alive connection.
class RawBackend {
 public:
  RawBackend() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd_, 16) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "backend: " << std::strerror(errno);
      return;
    }
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawBackend() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    CloseAll(false);
    (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    for (int fd : {lfd_, wake_[0], wake_[1]}) ::close(fd);
  }

  // Closes every connection now open, with a FIN or with a reset, and
  // returns once they are closed.
  void CloseAll(bool reset) {
    std::vector<std::thread> done;
    {
      std::lock_guard l(mu_);
      closeReset_ = reset;
      ++closeRound_;
      done.swap(conns_);
    }
    (void)!::write(wake_[1], "x", 1);
    for (auto& t : done) t.join();
    // The accept loop goes on waiting; the wake-up byte is read again.
    char b;
    (void)!::read(wake_[0], &b, 1);
  }

  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }
  // What every request is answered with from now on.
  void Answer(std::string a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }

  int port = 0;

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return;
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
      }
      if (!(p[0].revents & POLLIN)) {
        std::this_thread::yield();  // a close round's wake-up, read by CloseAll
        continue;
      }
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(mu_);
      ++accepted_;
      conns_.emplace_back([this, fd, round = closeRound_] { Serve(fd, round); });
    }
  }

  void Serve(int fd, int round) {
    std::string in;
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      bool reset = false, close = false;
      {
        std::lock_guard l(mu_);
        if (closeRound_ != round) {
          close = true;
          reset = closeReset_;
        }
      }
      if (close) {
        if (reset) {
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        break;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::this_thread::yield();
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::size_t length = 0;
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
        if (in.size() < end + 4 + length) break;
        std::string line = in.substr(0, in.find("\r\n"));
        std::string record = line.substr(0, line.rfind(' ')) + " " + in.substr(end + 4, length);
        in.erase(0, end + 4 + length);
        {
          std::lock_guard l(mu_);
          requests_.push_back(record);
        }
        std::string answer;
        {
          std::lock_guard l(mu_);
          answer = answer_;
        }
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  int lfd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
  int accepted_ = 0;
  int closeRound_ = 0;
  bool closeReset_ = false;
  bool stopping_ = false;
  std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
};

class TextBody final : public Body {
 public:
  explicit TextBody(std::string s) : s_(std::move(s)) {}
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

// One request through the transport, its answer's status and body (or the
// failure), run on the I/O thread of context `ctx`.
struct Outcome {
  int status = 0;
  std::string body;
  std::string err;
  int64_t contentLength = 0;
};

std::future<Outcome> Send(Transport& t, int port, std::string method, std::string body, std::size_t ctx) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto fut = done->get_future();
  boost::asio::co_spawn(
      detail::IoContextAt(ctx).get_executor(),
      [&t, port, method = std::move(method), body = std::move(body)]() -> Task<Outcome> {
        Request req;
        req.method = method;
        req.url.scheme = "http";
        req.url.host = "127.0.0.1:" + std::to_string(port);
        req.url.path = "/x";
        if (!body.empty()) {
          req.contentLength = static_cast<int64_t>(body.size());
          req.body = std::make_shared<TextBody>(body);
        }
        Outcome out;
        auto r = co_await t.RoundTrip(req);
        if (!r) {
          out.err = r.error().Message();
          co_return out;
        }
        out.status = (*r)->statusCode;
        out.contentLength = (*r)->contentLength;
        if (Error e = co_await DrainBody(*(*r)->body, 64, &out.body)) out.err = e.Message();
        co_return out;
      },
      [done](std::exception_ptr e, Outcome o) {
        if (e) o.err = "exception";
        done->set_value(std::move(o));
      });
  return fut;
}

Outcome Await(std::future<Outcome> f) {
  if (f.wait_for(kWaitBound) != std::future_status::ready) return Outcome{0, "", "no outcome", 0};
  return f.get();
}

// Returns once the I/O thread of context `ctx` has run a handler posted
// now, twice: its reactor has then looked at its sockets since.
void Settle(std::size_t ctx) {
  for (int i = 0; i < 2; ++i) {
    std::promise<void> ran;
    boost::asio::post(detail::IoContextAt(ctx), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
}

const std::string kBody = "twenty bytes of body";

// The close is seen by the connection's I/O thread before the next request
// would take it; the look at a connection idle for long is left out
// (idleRecheck far off), so only what that thread saw tells.
TEST(TransportIdle, AConnectionTheBackendClosedIsNotUsedAgain) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    RawBackend b;
    TransportOptions o;
    o.idleConnTimeout = kLongIdle;
    o.idleRecheck = kLongIdle;
    auto t = Transport::New(o);
    for (int i = 0; i < 2; ++i) {
      Outcome got = Await(Send(*t, b.port, "GET", "", 0));
      ASSERT_EQ(got.status, 200) << got.err;
    }
    ASSERT_EQ(t->IdleConnections(), 1u);
    ASSERT_EQ(b.Accepted(), 1) << "a connection the backend keeps is used again";
    b.CloseAll(reset);
    Settle(0);
    // The next request, with a body, goes out on a fresh connection.
    Outcome post = Await(Send(*t, b.port, "POST", kBody, 0));
    EXPECT_EQ(post.status, 200) << post.err;
    EXPECT_EQ(post.body, "ok");
    EXPECT_EQ(b.Requests(), (std::vector<std::string>{"GET /x ", "GET /x ", "POST /x " + kBody}));
    EXPECT_EQ(b.Accepted(), 2);
  }
}

// An idle connection is kept for idleConnTimeout on the transport's clock:
// taken again a moment before, and gone at the timeout, when the next
// request dials afresh.
TEST(TransportIdle, AConnectionIdleForTheTimeoutIsNotUsedAgain) {
  constexpr auto kIdle = 30s;
  RawBackend b;
  auto time = std::make_shared<testing::SimulatedTime>();
  TransportOptions o;
  o.time = time;
  o.idleConnTimeout = kIdle;
  o.idleRecheck = kLongIdle;
  auto t = Transport::New(o);
  struct Step {
    platform::Duration idle;
    int accepted;  // by the backend, after the request
  } steps[] = {
      {platform::Duration(), 1},
      {platform::Duration(kIdle - 1ns), 1},
      {platform::Duration(kIdle), 2},
      {platform::Duration(kIdle - 1ns), 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.idle.String());
    time->Advance(s.idle);
    Outcome got = Await(Send(*t, b.port, "GET", "", 0));
    ASSERT_EQ(got.status, 200) << got.err;
    EXPECT_EQ(b.Accepted(), s.accepted);
  }
}

// The backend closes the idle connection while the I/O thread it waits on
// is busy, so that its reactor cannot tell yet; a request with a body takes
// the connection on another thread. Closed with a reset, the request head's
// write fails at once: nothing reached the backend, and the request goes
// out again on a fresh connection. Closed with a FIN, the head's write
// would go through; the look at a connection idle for idleRecheck (here:
// any time at all) finds the close instead.
TEST(TransportIdle, ARequestThatNeverReachedAClosedConnectionIsSentAgain) {
  if (IoThreads() < 2) GTEST_SKIP() << "needs two I/O threads";
  struct Case {
    const char* what;
    bool reset;
    nanoseconds recheck;
  } cases[] = {
      {"reset", true, kIdleRecheckAfter},
      {"closed, looked at", false, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawBackend b;
    TransportOptions o;
    o.idleConnTimeout = kLongIdle;
    o.idleRecheck = c.recheck;
    auto t = Transport::New(o);
    Outcome first = Await(Send(*t, b.port, "GET", "", 0));
    ASSERT_EQ(first.status, 200) << first.err;
    ASSERT_EQ(t->IdleConnections(), 1u);

    std::promise<void> release, busy;
    auto released = release.get_future();
    boost::asio::post(detail::IoContextAt(0), [&busy, released = released.share()] {
      busy.set_value();
      (void)released.wait_for(kWaitBound);
    });
    busy.get_future().wait();
    b.CloseAll(c.reset);
    Outcome post = Await(Send(*t, b.port, "POST", kBody, 1));
    release.set_value();

    EXPECT_EQ(post.status, 200) << post.err;
    EXPECT_EQ(b.Requests(), (std::vector<std::string>{"GET /x ", "POST /x " + kBody}));
    EXPECT_EQ(b.Accepted(), 2);
  }
}

// A HEAD answer's Content-Length is the length of the GET answer: taken as
// the parser checked it, as for every other answer.
TEST(TransportHead, TheAnnouncedLengthIsTheParsersValue) {
  struct Case {
    const char* field;  // the answer's Content-Length field, if any
    int64_t length;     // -1: none announced
    bool fails;
  } cases[] = {
      {"Content-Length: 12\r\n", 12, false},
      {"Content-Length: 5, 5\r\n", 5, false},
      {"", -1, false},
      {"Content-Length: 9223372036854775807\r\n", 9223372036854775807, false},
      {"Content-Length: 18446744073709551615\r\n", 0, true},
      {"Content-Length: 99999999999999999999\r\n", 0, true},
      {"Content-Length: 5, 6\r\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    RawBackend b;
    b.Answer(std::string("HTTP/1.1 200 OK\r\n") + c.field + "\r\n");
    auto t = Transport::New({});
    Outcome got = Await(Send(*t, b.port, "HEAD", "", 0));
    if (c.fails) {
      EXPECT_NE(got.err, "");
      continue;
    }
    ASSERT_EQ(got.err, "");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.contentLength, c.length);
    EXPECT_EQ(got.body, "");
  }
}

}  // namespace
}  // namespace tarnisol::platform::http
