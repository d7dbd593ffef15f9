// Internal to platform/http: the private members of Asio's epoll reactor
// and scheduler that the files of this folder use, for the one Asio version we
// build with (Debian's Boost 1.81, Asio 1.26). Asio offers no public way to
// shrink its pool of socket states, to tell it that a socket was read
// empty, or to end a turn of its loop with work of ours; each file explains
// why it needs to.
//
// Only with TARNISOL_ASIO_PRIVATE (cmake/tarnisol.cmake) and in the epoll
// build: TARNISOL_ASIO_REACH is defined when this header gives the members;
// without it the seam headers beside this folder take their fallbacks.
#pragma once

#include <boost/asio/detail/config.hpp>
#include <boost/asio/version.hpp>

#if defined(TARNISOL_ASIO_PRIVATE) && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TARNISOL_ASIO_REACH 1

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/detail/scheduler_task.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tarnisol::platform::http::detail::reach {

static_assert(BOOST_ASIO_VERSION == 102600,
              "asio_reach.hpp names private members of Asio's reactor: check them for this Asio");

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using StatePool = asio::detail::object_pool<State>;
using Mutex = asio::detail::conditionally_enabled_mutex;
using Scheduler = asio::detail::scheduler;

// Private members reached through an explicit instantiation, where access
// is not checked: Reach<Tag, &C::m> defines Member(Tag) returning &C::m.
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type Member(Tag) { return M; }
};

#define TARNISOL_REACH_TAG(Name, Type)      \
  struct Name {                             \
    using type = Type;                      \
    friend type Member(Name);               \
  }

TARNISOL_REACH_TAG(PoolOf, StatePool Reactor::*);
TARNISOL_REACH_TAG(PoolLockOf, Mutex Reactor::*);
TARNISOL_REACH_TAG(EpollFdOf, int Reactor::*);
TARNISOL_REACH_TAG(FreeListOf, State* StatePool::*);
TARNISOL_REACH_TAG(StateLockOf, Mutex State::*);
TARNISOL_REACH_TAG(StateReactorOf, Reactor* State::*);
TARNISOL_REACH_TAG(RegisteredOf, uint32_t State::*);
TARNISOL_REACH_TAG(SpeculativeOf, bool (State::*)[Reactor::max_ops]);
TARNISOL_REACH_TAG(ReadyEventsOf, unsigned int asio::detail::scheduler_operation::*);
TARNISOL_REACH_TAG(SchedulerTaskOf, asio::detail::scheduler_task* Scheduler::*);
TARNISOL_REACH_TAG(SchedulerLockOf, Mutex Scheduler::*);

#undef TARNISOL_REACH_TAG

template struct Reach<PoolOf, &Reactor::registered_descriptors_>;
template struct Reach<PoolLockOf, &Reactor::registered_descriptors_mutex_>;
template struct Reach<EpollFdOf, &Reactor::epoll_fd_>;
template struct Reach<FreeListOf, &StatePool::free_list_>;
template struct Reach<StateLockOf, &State::mutex_>;
template struct Reach<StateReactorOf, &State::reactor_>;
template struct Reach<RegisteredOf, &State::registered_events_>;
template struct Reach<SpeculativeOf, &State::try_speculative_>;
template struct Reach<ReadyEventsOf, &asio::detail::scheduler_operation::task_result_>;
template struct Reach<SchedulerTaskOf, &Scheduler::task_>;
template struct Reach<SchedulerLockOf, &Scheduler::mutex_>;

// The events of the socket's latest readiness report. A state is an
// operation by private inheritance; the cast names that base.
inline unsigned int& ReadyEvents(State* s) {
  return ((asio::detail::scheduler_operation*)s)->*Member(ReadyEventsOf{});
}

// The reactor's view of a TCP socket: its state (null when the socket is
// closed) and the descriptor.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Of(asio::ip::tcp::socket& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
};

// Ends an operation of ours as Asio ends its own: the handler moves into
// the binder that `bind` makes of it (with the results), the operation's
// memory is freed, then the handler runs through its work (not when the
// context is being destroyed: `owner` is null then).
template <class Op, class Handler, class IoExecutor, class Bind>
void Finish(void* owner, Op* o, Handler& h, asio::detail::handler_work<Handler, IoExecutor>& work, Bind bind) {
  typename Op::ptr p = {asio::detail::addressof(h), o, o};
  asio::detail::handler_work<Handler, IoExecutor> w(std::move(work));
  auto handler = bind(h);
  p.h = asio::detail::addressof(handler.handler_);
  p.reset();
  if (owner) {
    asio::detail::fenced_block b(asio::detail::fenced_block::half);
    w.complete(handler, handler.handler_);
  }
}

}  // namespace tarnisol::platform::http::detail::reach

#endif
