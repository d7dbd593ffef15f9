// Read waits: what needs no reach into Asio's reactor, and the fallbacks
// without it (asio_private/readiness_reach.cpp). See readiness.hpp.
#include "platform/http/readiness.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

bool PeerStirred(asio::ip::tcp::socket& s) {
  char b;
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

#if !defined(TARNISOL_ASIO_REACH)

void WatchPeerClose(asio::ip::tcp::socket&) {}
void AdoptNonBlocking(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
}
void NoteRead(asio::ip::tcp::socket&, std::size_t, std::size_t) {}
bool MayHoldInput(asio::ip::tcp::socket&) { return true; }
bool PeerEndReported(asio::ip::tcp::socket&) { return true; }

#endif

}  // namespace tarnisol::platform::http::detail
