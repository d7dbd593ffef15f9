// Without the reach into Asio's scheduler (asio_private/turn_end.cpp) no
// turn is ours: writes go at once (see turn.hpp).
#include "platform/http/turn.hpp"

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

#if !defined(TARNISOL_ASIO_REACH)

TurnWrite turn::WriteNow(Stream& s, std::span<const boost::asio::const_buffer> bufs) {
  TurnWrite r;
  r.done = s.WriteNow(bufs, r.err, r.sent);
  return r;
}

void InstallTurnEnd(boost::asio::io_context&) {}
bool TurnEndsHere() { return false; }
std::chrono::steady_clock::time_point TurnNow() { return std::chrono::steady_clock::now(); }

#endif

}  // namespace tarnisol::platform::http::detail
