// Internal to platform/http: the one call the request road sends by. The
// stream chooses how the bytes go: with the turn's other writes on an I/O
// thread whose turns end so (turn.hpp), else at once; what the socket does
// not take waits for room. Callers see only the outcome.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/http/internal.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http::detail {

// The failure of a wait for room bounded by `idle` (a deadline of the
// caller's own, `limit`, on the stream's clock `time`, may have passed
// instead): ErrWriteTimeout when it was the idle bound.
inline Error WriteWaitFailure(Error e, nanoseconds idle, const std::optional<Clock::time_point>& limit,
                              TimeSource* time) {
  if (idle.count() > 0 && Is(e, ErrIOTimeout) && (!limit || TurnNow(time) < *limit)) return ErrWriteTimeout;
  return e;
}

namespace send {

namespace asio = boost::asio;

// What the socket did not take of `bufs` (`w.sent` went), sent once there
// is room: a coroutine only on this path, which a socket that takes the
// whole write never enters.
template <class Handler>
void Rest(Stream& s, std::span<const asio::const_buffer> bufs, nanoseconds idle, std::size_t sent, Handler&& h) {
  const auto limit = s.Deadline();
  TimeSource* const time = s.Time();
  auto ex = asio::get_associated_executor(h, s.Socket().get_executor());
  asio::co_spawn(s.Socket().get_executor(), s.WriteRest(bufs, sent, idle),
                 asio::bind_executor(ex, [h = std::forward<Handler>(h), idle, limit, time, bufs](
                                                   std::exception_ptr x, Error e) mutable {
                   if (x) {
                     // Only a failure to allocate: the connection cannot go on.
                     try {
                       std::rethrow_exception(x);
                     } catch (const std::exception& ex) {
                       e = NewError(ex.what());
                     } catch (...) {
                       e = NewError("http: write failed");
                     }
                   }
                   e = WriteWaitFailure(std::move(e), idle, limit, time);
                   const std::size_t went = e ? 0 : asio::buffer_size(bufs);
                   std::move(h)(std::move(e), went);
                 }));
}

// Completes a send from its first write's outcome.
template <class Handler>
void Then(Stream& s, std::span<const asio::const_buffer> bufs, nanoseconds idle, TurnWrite w, Handler&& h) {
  if (!w.done) return Rest(s, bufs, idle, w.sent, std::forward<Handler>(h));
  const std::size_t went = w.err ? w.sent : asio::buffer_size(bufs);
  std::forward<Handler>(h)(std::move(w.err), went);
}

}  // namespace send

// Sends `bufs` (which must stay as they are until it completes) on `s`, in
// `lane` of the turn where the thread's turns end so, else at once. Waits
// for room when the socket does not take it all, with `idle` (if set)
// bounding each wait since the last bytes that went: ErrWriteTimeout when
// that passes (the stream's deadline passing is ErrIOTimeout). Completes
// with the failure, if any, and the count of bytes known to have gone (all
// of them on success).
template <class Token>
auto AsyncSend(Stream& s, std::span<const boost::asio::const_buffer> bufs, TurnLane lane, nanoseconds idle,
               Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(Error, std::size_t)>(
      [&s, bufs, lane, idle](auto&& handler) {
        using H = std::decay_t<decltype(handler)>;
        // The completion runs where the caller's handler would (a stream
        // taken from the idle pool may be another thread's socket): the
        // inner handlers below have that executor as their work's, with no
        // binder of their own to copy it around.
        auto ex = asio::get_associated_executor(handler, s.Socket().get_executor());
        if (TurnEndsHere()) {
          AsyncWriteAtTurnEnd(s, std::move(ex), bufs, lane,
                              [&s, bufs, idle, h = H(std::move(handler))](TurnWrite w) mutable {
                                send::Then(s, bufs, idle, std::move(w), std::move(h));
                              });
          return;
        }
        TurnWrite w;
        w.done = s.WriteNow(bufs, w.err, w.sent);
        if (!w.done) return send::Rest(s, bufs, idle, w.sent, H(std::move(handler)));
        // Done at once: the completion still comes through the executor, as
        // an asynchronous operation's must.
        const std::size_t went = w.err ? w.sent : asio::buffer_size(bufs);
        asio::post(ex, [h = H(std::move(handler)), e = std::move(w.err), went]() mutable {
          std::move(h)(std::move(e), went);
        });
      },
      token);
}

template <class Token>
auto AsyncSend(Stream& s, std::span<const boost::asio::const_buffer> bufs, TurnLane lane, Token&& token) {
  return AsyncSend(s, bufs, lane, nanoseconds{}, std::forward<Token>(token));
}

}  // namespace tarnisol::platform::http::detail
