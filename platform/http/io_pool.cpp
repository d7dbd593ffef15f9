// The I/O pool: one io_context per I/O thread, the strands spread over them,
// and the socket and error helpers of its users.
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/error.hpp>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/http/internal.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http {

namespace detail {

namespace {

thread_local bool tOnIo = false;
// The calling I/O thread's own context (null on other threads).
thread_local asio::io_context* tCtx = nullptr;
// The calling I/O thread's number (SIZE_MAX on other threads).
thread_local std::size_t tIndex = SIZE_MAX;

struct Pool;
Pool& ThePool();

// One io_context per I/O thread, each run by its thread alone: a
// connection's handlers, its backend connections and its timers stay on
// the thread that accepted it, with no hand-over between threads.
struct Pool {
  struct Ctx {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Ctx>> ctxs;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  std::size_t n = 1;
  // I/O threads still in their loop; Stop waits for them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;

  Pool() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) n = static_cast<std::size_t>(c);
    } else {
      unsigned h = std::thread::hardware_concurrency();
      if (h > 0) n = h;
    }
    for (std::size_t i = 0; i < n; ++i) ctxs.push_back(std::make_unique<Ctx>());
    running = n;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, i, c = &ctxs[i]->ctx] {
        tOnIo = true;
        tCtx = c;
        tIndex = i;
        InstallTurnEnd(*c);
        for (;;) {
          try {
            c->run();
            break;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "http: I/O thread: unexpected exception: %s\n", e.what());
          }
        }
        {
          std::lock_guard lk(mu);
          --running;
          cv.notify_all();
        }
        // Stopped as the process ends: the thread stays (parked) rather than
        // ending, so that its end-of-thread clean-up (OpenSSL's among it)
        // does not run while the process's own clean-up does.
        for (;;) ::pause();
      });
      threads.back().detach();
    }
    // The process's objects with static storage (fixed errors among them)
    // are destroyed when it exits, while a handler may still be running on
    // an I/O thread and copying one: the threads stop first. Registered
    // after those objects were made, this runs before they are destroyed.
    std::atexit([] { ThePool().Stop(); });
  }

  // Each context stops after the handler it runs; waits a bounded time for
  // the threads to leave their loops (the calling one, an I/O thread that
  // ends the process, excepted).
  void Stop() {
    for (auto& c : ctxs) c->ctx.stop();
    std::unique_lock lk(mu);
    const std::size_t self = tOnIo ? 1 : 0;
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return running <= self; });
  }

  asio::io_context& Next() { return ctxs[next.fetch_add(1, std::memory_order_relaxed) % n]->ctx; }
};

Pool& ThePool() {
  // Never destroyed: I/O threads run until the process ends.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

asio::io_context& IoContext() {
  if (tCtx) return *tCtx;
  return ThePool().Next();
}
Strand NewStrand() { return IoContext().get_executor(); }
Strand NextStrand() { return ThePool().Next().get_executor(); }

asio::io_context& IoContextAt(std::size_t i) { return ThePool().ctxs[i]->ctx; }

std::size_t IoIndex() { return tOnIo ? tIndex : ThePool().n; }

Error FromAsio(const boost::system::error_code& ec, bool timedOut) {
  if (!ec) return {};
  if (timedOut && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    return ErrIOTimeout;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return SysErr("", "", ec.value());
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string msg = ec.message();
    return NewError("tls: " + msg);
  }
  return NewError(ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void TuneSocket(tcp::socket& s, nanoseconds keepAlive) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (keepAlive.count() > 0) {
    s.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
}

}  // namespace detail

std::size_t IoThreads() { return detail::ThePool().n; }
bool OnIoThread() { return detail::tOnIo; }

void Spawn(std::function<Task<void>()> fn) {
  namespace asio = boost::asio;
  asio::co_spawn(
      detail::NewStrand(),
      [fn = std::move(fn)]() -> Task<void> { co_await fn(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "http: task failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "http: task failed\n");
        }
      });
}

}  // namespace tarnisol::platform::http
