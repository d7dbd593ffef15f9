// Without the reach into Asio's reactor (asio_private/socket_states_reach.cpp)
// the socket states it keeps cannot be counted nor given back.
#include <boost/asio/post.hpp>

#if defined(TARNISOL_ASIO_PRIVATE)
#include "platform/http/asio_private/asio_reach.hpp"
#endif
#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

#if !defined(TARNISOL_ASIO_REACH)

SocketStateCount CountSocketStates(asio::io_context&) { return {}; }

void TrimSocketStates(asio::io_context& ctx, std::function<void(SocketStateCount)> done) {
  asio::post(ctx, [done = std::move(done)] { done({}); });
}

#endif

}  // namespace tarnisol::platform::http::detail
