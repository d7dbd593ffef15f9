// Internal to platform/http: writes that go out together at the end of the
// I/O thread's turn.
//
// A turn is one pass of the thread's event loop: the handlers of the
// connections that the last poll found ready run one after another, then
// the loop polls again. Written at once, the backend requests and client
// answers of a turn leave one by one, as far apart as the handlers' work in
// between; a peer that answers fast (a backend, a load client) has gone to
// sleep again before each next one comes, and each write must wake it. On
// a virtual machine a wake-up of another CPU is the most expensive part of
// a write by far. Held until the handlers of the turn have run, the turn's
// writes go out back to back, and a peer woken by the first finds the
// others waiting.
//
// The end of the turn is where the loop would poll: the thread's context
// polls through a task of ours (InstallTurnEnd) that sends the writes the
// turn gathered, and hands their completions to the loop as the reactor
// hands its own; the poll then comes with the next turn. A turn that
// gathered nothing polls as before, so a write waits for no system call of
// its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <span>

#include "platform/error.hpp"
#include "platform/time/time_source.hpp"
#if defined(TARNISOL_ASIO_PRIVATE)
#include "platform/http/asio_private/asio_reach.hpp"
#endif

namespace tarnisol::platform::http::detail {

class Stream;

// What a write at the end of the turn did, as Stream::WriteNow says it:
// `done` when all of it went or it failed (`err`), else `sent` bytes went
// and the rest waits for room (Stream::WriteRest).
struct TurnWrite {
  bool done = true;
  Error err;
  std::size_t sent = 0;
};

// The order in which a turn's writes go out: requests to backends first,
// back to back, so that a backend has the turn's requests together; then
// the answers to clients.
enum class TurnLane { kBackend, kClient };

// The time the calling I/O thread's turn started at (when its poll
// returned): one reading of the clock for all the handlers of the turn, for
// the bookkeeping of the request road (deadlines, idle times), which a turn
// is short for. The clock's own time on other threads.
std::chrono::steady_clock::time_point TurnNow();
// The same on `time` where one is given (a simulated clock): its own now.
inline std::chrono::steady_clock::time_point TurnNow(TimeSource* time) {
  return time != nullptr ? time->Mono() : TurnNow();
}

// Makes the calling thread's context end its turns with the writes they
// gathered. Call it on the context's own thread, before it runs.
void InstallTurnEnd(boost::asio::io_context& ctx);
// Whether the calling thread's turns end so (an I/O thread of the pool).
bool TurnEndsHere();

}  // namespace tarnisol::platform::http::detail

#if defined(TARNISOL_ASIO_REACH)
#include "platform/http/asio_private/turn_ops.hpp"
#else

namespace tarnisol::platform::http::detail {

namespace turn {
// What the socket takes now (Stream::WriteNow).
TurnWrite WriteNow(Stream& s, std::span<const boost::asio::const_buffer> bufs);
}  // namespace turn

// Without turns of ours (TurnEndsHere() never holds, and callers write at
// once): the write goes now and completes through the executor.
template <class Token>
auto AsyncWriteAtTurnEnd(Stream& s, boost::asio::any_io_executor ex, std::span<const boost::asio::const_buffer> bufs,
                         TurnLane, Token&& token) {
  return boost::asio::async_initiate<Token, void(TurnWrite)>(
      [&s, ex = std::move(ex), bufs](auto&& handler) {
        boost::asio::post(ex, [h = std::move(handler), r = turn::WriteNow(s, bufs)]() mutable { std::move(h)(std::move(r)); });
      },
      token);
}

}  // namespace tarnisol::platform::http::detail

#endif
