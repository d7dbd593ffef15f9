// Internal to platform/http: the writes held for the end of the turn as
// operations of Asio's scheduler (turn.hpp says why; asio_private/turn_end.cpp
// sends them). Included by turn.hpp only, after its declarations.
#pragma once

#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>

#include "platform/http/asio_private/asio_reach.hpp"

namespace tarnisol::platform::http::detail {

namespace turn {

namespace asio = boost::asio;

// A write waiting for the end of the turn.
class Op : public asio::detail::scheduler_operation {
 public:
  // Sends what the socket takes now.
  void Perform();

 protected:
  Op(func_type complete, Stream* s, std::span<const asio::const_buffer> bufs)
      : scheduler_operation(complete), s_(s), bufs_(bufs) {}
  TurnWrite result_;

 private:
  Stream* s_;
  std::span<const asio::const_buffer> bufs_;
};

// Puts the write on the thread's list for the end of the turn.
void Add(Op* op, TurnLane lane);

template <class Handler, class IoExecutor>
class HandlerOp : public Op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(HandlerOp);

  HandlerOp(Handler& h, const IoExecutor& ex, Stream* s, std::span<const asio::const_buffer> bufs)
      : Op(&HandlerOp::Complete, s, bufs), handler_(std::move(h)), work_(handler_, ex) {}

 private:
  static void Complete(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<HandlerOp*>(base);
    reach::Finish(owner, o, o->handler_, o->work_, [o](Handler& h) {
      return asio::detail::binder1<Handler, TurnWrite>(h, std::move(o->result_));
    });
  }

  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace turn

// Writes `bufs` (which must stay as they are until it completes) on `s` at
// the end of the calling I/O thread's turn (TurnEndsHere() must hold), in
// the turn's order of lanes and, within a lane, of calls.
template <class Token>
auto AsyncWriteAtTurnEnd(Stream& s, boost::asio::any_io_executor ex, std::span<const boost::asio::const_buffer> bufs,
                         TurnLane lane, Token&& token) {
  return boost::asio::async_initiate<Token, void(TurnWrite)>(
      [&s, ex = std::move(ex), bufs, lane](auto&& handler) {
        using H = std::decay_t<decltype(handler)>;
        using Op = turn::HandlerOp<H, boost::asio::any_io_executor>;
        typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(handler, ex, &s, bufs);
        turn::Add(p.p, lane);
        p.v = p.p = 0;
      },
      token);
}

}  // namespace tarnisol::platform::http::detail
