// Read waits without a system call (see readiness.hpp), through the
// reactor's state of the socket.
#include "platform/http/readiness.hpp"

#include <sys/epoll.h>

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

#if defined(TARNISOL_ASIO_REACH)

namespace readiness {

namespace {

thread_local const asio::detail::reactor_op* tStarting = nullptr;

Reactor& ReactorOf(State* st) { return *(st->*Member(reach::StateReactorOf{})); }

}  // namespace

bool OnOwnThread(State* s) {
  // Made on first use: the reactor of the calling I/O thread's context.
  thread_local Reactor* const own = OnIoThread() ? &asio::use_service<Reactor>(static_cast<asio::execution_context&>(IoContext())) : nullptr;
  return own != nullptr && &ReactorOf(s) == own;
}

const asio::detail::reactor_op* Starting() { return tStarting; }

void Start(asio::ip::tcp::socket& s, asio::detail::reactor_op* op, bool continuation) {
  auto& impl = reach::SocketAccess::Of(s);
  // A closed socket has no state; the reactor fails the operation then.
  Reactor& r = impl.reactor_data_ != nullptr
                   ? ReactorOf(impl.reactor_data_)
                   : asio::use_service<Reactor>(asio::query(s.get_executor(), asio::execution::context));
  tStarting = op;
  r.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation, true);
  tStarting = nullptr;
}

}  // namespace readiness

void WatchPeerClose(asio::ip::tcp::socket& s) {
  auto& impl = reach::SocketAccess::Of(s);
  reach::State* st = impl.reactor_data_;
  if (st == nullptr) return;
  reach::Mutex::scoped_lock lk(st->*Member(reach::StateLockOf{}));
  uint32_t& registered = st->*Member(reach::RegisteredOf{});
  if (registered == 0 || (registered & EPOLLRDHUP) != 0) return;
  epoll_event ev{};
  ev.events = registered | EPOLLRDHUP;
  ev.data.ptr = st;
  const int epollFd = readiness::ReactorOf(st).*Member(reach::EpollFdOf{});
  if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, impl.socket_, &ev) == 0) registered = ev.events;
}

void AdoptNonBlocking(asio::ip::tcp::socket& s) {
  namespace ops = asio::detail::socket_ops;
  auto& impl = reach::SocketAccess::Of(s);
  impl.state_ = static_cast<ops::state_type>((impl.state_ | ops::non_blocking) & ~ops::possible_dup);
}

void NoteRead(asio::ip::tcp::socket& s, std::size_t got, std::size_t room) {
  if (got >= room) return;
  reach::State* st = reach::SocketAccess::Of(s).reactor_data_;
  if (st == nullptr) return;
  reach::Mutex::scoped_lock lk(st->*Member(reach::StateLockOf{}));
  if (readiness::EmptiedBy(st, got, room)) (st->*Member(reach::SpeculativeOf{}))[reach::Reactor::read_op] = false;
}

bool MayHoldInput(asio::ip::tcp::socket& s) {
  reach::State* st = reach::SocketAccess::Of(s).reactor_data_;
  if (st == nullptr) return true;
  auto flag = [st] { return (st->*Member(reach::SpeculativeOf{}))[reach::Reactor::read_op]; };
  // On the reactor's own thread its reports cannot come meanwhile; a socket
  // nothing else uses has no other writer of the flag.
  if (readiness::OnOwnThread(st)) return flag();
  reach::Mutex::scoped_lock lk(st->*Member(reach::StateLockOf{}));
  return flag();
}

bool PeerEndReported(asio::ip::tcp::socket& s) {
  reach::State* st = reach::SocketAccess::Of(s).reactor_data_;
  if (st == nullptr || !readiness::OnOwnThread(st)) return true;
  if ((st->*Member(reach::RegisteredOf{}) & EPOLLRDHUP) == 0) {
    return (st->*Member(reach::SpeculativeOf{}))[reach::Reactor::read_op];
  }
  return readiness::EndReported(st);
}

#endif

}  // namespace tarnisol::platform::http::detail
