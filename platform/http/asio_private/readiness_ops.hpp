// Internal to platform/http: the socket's read and read wait as operations
// of Asio's reactor, which keep its "try first" flag exact (readiness.hpp
// says why). Included by readiness.hpp only, after its declarations.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/http/asio_private/asio_reach.hpp"

namespace tarnisol::platform::http::detail {

namespace readiness {

namespace asio = boost::asio;
using reach::Reactor;
using reach::State;

// Whether the calling thread runs the reactor that `s` is registered with.
bool OnOwnThread(State* s);
// Whether the latest report said that the peer ended or the socket failed.
// Only for the reactor's own thread, which alone writes the report.
inline bool EndReported(State* s) { return (reach::ReadyEvents(s) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0; }
// Whether a read that got fewer bytes than it had room for emptied the
// socket, as far as the reactor can tell.
// Without EPOLLRDHUP in the registration an end that came with the bytes
// would go unseen. Under the socket's lock.
inline bool EmptiedBy(State* s, std::size_t got, std::size_t room) {
  return got < room && (s->*Member(reach::RegisteredOf{}) & EPOLLRDHUP) != 0 && OnOwnThread(s) &&
         (got == 0 || !EndReported(s));
}

// Starts `op` as the socket's read operation: at once when the reactor's
// flag says the socket may hold bytes, else when the next edge comes. The
// operation must not be touched after this: on a socket of another I/O
// thread it may complete before Start returns.
void Start(asio::ip::tcp::socket& s, asio::detail::reactor_op* op, bool continuation);
// The operation Start is trying at once on this thread (none otherwise):
// how an operation tells a try from the reactor's call after a report.
const asio::detail::reactor_op* Starting();

// Completes when the socket can be read: at once when a peek finds bytes,
// the end or an error, else at the next readiness report (which the socket
// is then not read for).
template <class Handler, class IoExecutor>
class ReadyOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadyOp);

  ReadyOp(Handler& h, const IoExecutor& ex, int fd)
      : reactor_op(boost::system::error_code(), &ReadyOp::Perform, &ReadyOp::Complete),
        handler_(std::move(h)),
        work_(handler_, ex),
        fd_(fd) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<ReadyOp*>(base);
    // From the reactor, after a report: readable, ended or failed. (A try
    // at the start that would have blocked left its error behind.)
    if (Starting() != base) {
      o->ec_ = boost::system::error_code();
      return done;
    }
    char b;
    std::size_t n = 0;
    return asio::detail::socket_ops::non_blocking_recv1(o->fd_, &b, 1, MSG_PEEK, true, o->ec_, n) ? done
                                                                                                  : not_done;
  }

  static void Complete(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<ReadyOp*>(base);
    // A peek that met the end is no failure of the wait: the read says so.
    boost::system::error_code ec = o->ec_ == asio::error::eof ? boost::system::error_code() : o->ec_;
    reach::Finish(owner, o, o->handler_, o->work_, [ec](Handler& h) {
      return asio::detail::binder1<Handler, boost::system::error_code>(h, ec);
    });
  }

  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  int fd_;
};

// Reads some bytes into [p, p + n); a short read clears the reactor's flag
// under the socket's lock (see above).
template <class Handler, class IoExecutor>
class RecvOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

  RecvOp(Handler& h, const IoExecutor& ex, int fd, State* state, char* p, std::size_t n)
      : reactor_op(boost::system::error_code(), &RecvOp::Perform, &RecvOp::Complete),
        handler_(std::move(h)),
        work_(handler_, ex),
        fd_(fd),
        state_(state),
        p_(p),
        n_(n) {}

 private:
  static status Perform(reactor_op* base) {
    auto* o = static_cast<RecvOp*>(base);
    if (!asio::detail::socket_ops::non_blocking_recv1(o->fd_, o->p_, o->n_, 0, true, o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // Not for a read that failed or met the end: the reactor keeps trying
    // those at once, as it always did.
    if (!o->ec_ && o->bytes_transferred_ > 0 && EmptiedBy(o->state_, o->bytes_transferred_, o->n_)) {
      return done_and_exhausted;
    }
    return done;
  }

  static void Complete(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<RecvOp*>(base);
    reach::Finish(owner, o, o->handler_, o->work_, [o](Handler& h) {
      return asio::detail::binder2<Handler, boost::system::error_code, std::size_t>(h, o->ec_,
                                                                                  o->bytes_transferred_);
    });
  }

  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  int fd_;
  State* state_;
  char* p_;
  std::size_t n_;
};

}  // namespace readiness

// Completes with no error when `s` can be read (bytes, the end or a pending
// error), with operation_aborted when the socket is cancelled or closed.
template <class Token>
auto AsyncWaitReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&s](auto&& handler) {
        using H = std::decay_t<decltype(handler)>;
        using Op = readiness::ReadyOp<H, boost::asio::ip::tcp::socket::executor_type>;
        const bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(handler, s.get_executor(), s.native_handle());
        Op* op = p.p;
        p.v = p.p = 0;
        readiness::Start(s, op, cont);
      },
      token);
}

// As the socket's async_read_some for one buffer.
template <class Token>
auto AsyncReadSome(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s, b](auto&& handler) {
        using H = std::decay_t<decltype(handler)>;
        using Op = readiness::RecvOp<H, boost::asio::ip::tcp::socket::executor_type>;
        const bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(handler, s.get_executor(), s.native_handle(), reach::SocketAccess::Of(s).reactor_data_,
                           static_cast<char*>(b.data()), b.size());
        Op* op = p.p;
        p.v = p.p = 0;
        readiness::Start(s, op, cont);
      },
      token);
}

}  // namespace tarnisol::platform::http::detail
