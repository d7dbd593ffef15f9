// A platform/http stream of ours over TCP on loopback, and the peer's
// descriptor for raw reads and writes, for tests of the stream's writes.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

struct StreamPair {
  StreamPair() = default;
  StreamPair(StreamPair&& o) noexcept : ours(std::move(o.ours)), peer(std::exchange(o.peer, -1)) {}
  ~StreamPair() {
    if (peer >= 0) ::close(peer);
  }
  std::unique_ptr<Stream> ours;
  int peer = -1;
};

// Connects a stream on `ctx` to the listening `a` and takes the accepted end.
inline StreamPair ConnectStreamPair(asio::io_context& ctx, tcp::acceptor& a) {
  StreamPair p;
  tcp::socket s(ctx);
  s.connect(a.local_endpoint());
  tcp::socket peer(ctx);
  a.accept(peer);
  p.peer = peer.release();
  p.ours = std::make_unique<Stream>(std::move(s), ctx.get_executor());
  return p;
}

}  // namespace tarnisol::platform::http::detail
