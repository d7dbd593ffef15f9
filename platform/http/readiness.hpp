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

#if defined(TARNISOL_ASIO_PRIVATE)
#include "platform/http/asio_private/asio_reach.hpp"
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

}  // namespace tarnisol::platform::http::detail

#if defined(TARNISOL_ASIO_REACH)
#include "platform/http/asio_private/readiness_ops.hpp"
#else

namespace tarnisol::platform::http::detail {

template <class Token>
auto AsyncWaitReadable(boost::asio::ip::tcp::socket& s, Token&& token) {
  return s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}

template <class Token>
auto AsyncReadSome(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b, Token&& token) {
  return s.async_read_some(b, std::forward<Token>(token));
}

}  // namespace tarnisol::platform::http::detail

#endif
