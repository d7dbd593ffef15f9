// Internal to platform/http: reads and read waits on sockets that keep the
// reactor's knowledge of a socket exact, so that waiting costs no system
// call.
//
// Asio's epoll reactor registers a socket once, edge-triggered, and keeps
// per socket a flag that says a read may find bytes. Readiness events set
// it; only a read that meets the end of the stream clears it. So every read
// is tried at once, and one made while the socket is empty costs a failed
// recv; and every wait re-arms the socket in epoll (EPOLL_CTL_MOD), since it
// cannot know whether bytes came before it. One system call either way for
// every wait of a client connection between requests, and of a backend
// connection for its answer.
//
// Here a read that got fewer bytes than it had room for clears the flag
// (the socket is empty now: whatever comes later raises a new edge), unless
// the peer's end was already reported. An end that comes with the last
// bytes raises no edge after them, so the socket's registration carries
// EPOLLRDHUP (WatchPeerClose), and a report that says the peer has ended
// keeps the flag set. The next wait or read then waits for the edge without
// a system call when the flag is clear, and looks first when it is set.
//
// A read inside a reactor operation clears the flag under the socket's
// lock, together with the read. A read made directly (NoteRead) clears it
// only on the thread that runs the socket's reactor: there no readiness
// report can come between the read and the note.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

#include "platform/http/asio_private/asio_reach.hpp"

#if defined(TARNISOL_ASIO_REACH)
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
#endif

namespace tarnisol::platform::http::detail {

// Adds EPOLLRDHUP to an open socket's registration (one epoll_ctl). Call it
// once after the socket was accepted or connected, before its first read.
void WatchPeerClose(boost::asio::ip::tcp::socket& s);

// For a socket whose descriptor was made non-blocking when it was made
// (accept4 or socket with SOCK_NONBLOCK) and then assigned: tells Asio that
// it is non-blocking, and that it is no copy of another descriptor (so that
// closing it takes no epoll_ctl before the close), without a system call.
// Without the reactor's members: non_blocking(true), as Asio would.
void AdoptNonBlocking(boost::asio::ip::tcp::socket& s);

// A read made directly on `s` got `got` bytes of `room` (0 when it would
// have blocked): clears the reactor's "try first" flag when the socket is
// known to be empty now.
void NoteRead(boost::asio::ip::tcp::socket& s, std::size_t got, std::size_t room);

// Whether a socket that should be silent is not: a peek (no wait) finds
// bytes, the end or a failure. One system call.
bool PeerStirred(boost::asio::ip::tcp::socket& s);
// Whether the reactor may have seen the socket readable (bytes, the end or
// a failure) since a read last emptied it: its flag for trying a read at
// once, which a report sets and such a read clears. No system call; true
// where that cannot be told. For a socket no operation is pending on.
bool MayHoldInput(boost::asio::ip::tcp::socket& s);
// Whether the reactor may have been told that the peer of `s` ended or
// reset (its latest report said so; where the registration cannot tell an
// end, a report came since a read emptied the socket); true where that
// cannot be told. No system call. For a socket no read is pending on, on
// the thread of its reactor.
bool PeerEndReported(boost::asio::ip::tcp::socket& s);

#if defined(TARNISOL_ASIO_REACH)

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

#else

template <class Token>
auto AsyncWaitReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}

template <class Token>
auto AsyncReadSome(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, Token&& token) {
  return s.async_read_some(b, std::forward<Token>(token));
}

#endif

}  // namespace tarnisol::platform::http::detail
