// Giving back the socket states that Asio keeps for reuse.
//
// Asio's reactor gives every registered descriptor a state object, taken
// from a pool of its own; a closed socket's state goes back to the pool's
// free list and stays there until the io_context is destroyed, which for
// the service means never. After 10,000 connections have come and gone the
// pool holds 10,000 states (some 2 MB) that no later load may need. Asio
// offers no way to shrink the pool, so this file reaches its members (the
// layout is checked against the one Asio version we build with).
//
// Why deletion is delayed: Asio keeps the states alive because a state may
// still be named by a readiness event that the reactor took from epoll
// before the socket closed; that event waits in the context's queue until
// the context's thread gets to it. Each context here is run by one thread,
// and all of a reactor pass's events go into the queue ahead of the reactor's
// next pass. So the free states are taken out of the pool on the context's
// thread (where no reactor pass is running), and deleted by a handler posted
// from there, which runs after the reactor's next pass has been queued and
// so after every event that could name them.
#include <boost/asio/post.hpp>

#include <vector>

#include "platform/http/asio_private/asio_reach.hpp"
#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

#if defined(TARNISOL_ASIO_REACH)

namespace {

using reach::Reactor;
using reach::State;
using reach::StatePool;
using asio::detail::object_pool_access;

std::size_t Length(State* s) {
  std::size_t n = 0;
  for (; s != nullptr; s = object_pool_access::next(s)) ++n;
  return n;
}

}  // namespace

SocketStateCount CountSocketStates(asio::io_context& ctx) {
  auto& r = asio::use_service<Reactor>(ctx);
  asio::detail::conditionally_enabled_mutex::scoped_lock lk(r.*Member(reach::PoolLockOf{}));
  StatePool& pool = r.*Member(reach::PoolOf{});
  return {Length(pool.first()), Length(pool.*Member(reach::FreeListOf{})), true};
}

void TrimSocketStates(asio::io_context& ctx, std::function<void(SocketStateCount)> done) {
  auto& r = asio::use_service<Reactor>(ctx);
  State* taken = nullptr;
  SocketStateCount left;
  {
    asio::detail::conditionally_enabled_mutex::scoped_lock lk(r.*Member(reach::PoolLockOf{}));
    StatePool& pool = r.*Member(reach::PoolOf{});
    taken = std::exchange(pool.*Member(reach::FreeListOf{}), nullptr);
    left.live = Length(pool.first());
    left.known = true;
  }
  asio::post(ctx, [taken, left, done = std::move(done)] {
    for (State* s = taken; s != nullptr;) {
      State* next = object_pool_access::next(s);
      object_pool_access::destroy(s);
      s = next;
    }
    done(left);
  });
}

#endif

}  // namespace tarnisol::platform::http::detail
