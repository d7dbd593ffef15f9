#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <vector>

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {
namespace {

using Local = asio::local::stream_protocol::socket;

// A readiness event taken from epoll before its socket closed may still be
// queued when the states are trimmed: the state it names must outlive it
// (the sanitizer build sees a use after free otherwise). Then the socket
// still open keeps working on a pool that starts empty.
TEST(SocketStates, TrimDeletesFreeStatesAfterQueuedEvents) {
  asio::io_context ctx{1};
  if (!CountSocketStates(ctx).known) GTEST_SKIP() << "this build cannot reach the reactor's pool of states";
  // 30 states made and given back, as the ones made ahead of need are.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  {
    std::vector<asio::posix::stream_descriptor> ds;
    for (int i = 0; i < 30; ++i) {
      ds.emplace_back(ctx);
      ds.back().assign(devnull);
    }
    for (auto& d : ds) (void)d.release();
  }
  ::close(devnull);

  Local a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  // The pair took two of them.
  EXPECT_EQ(CountSocketStates(ctx).live, 2u);
  EXPECT_EQ(CountSocketStates(ctx).free, 28u);
  // `a` is readable, so the reactor's first pass queues an event for it;
  // the handler posted here runs before that event and closes `a`.
  asio::write(b, asio::buffer("x", 1));
  std::optional<SocketStateCount> left;
  asio::post(ctx, [&] {
    a.close();
    EXPECT_EQ(CountSocketStates(ctx).free, 29u);
    TrimSocketStates(ctx, [&](SocketStateCount c) { left = c; });
    EXPECT_EQ(CountSocketStates(ctx).free, 0u);
  });
  ctx.run();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->known);
  EXPECT_EQ(left->live, 1u);
  EXPECT_EQ(CountSocketStates(ctx).live, 1u);
  EXPECT_EQ(CountSocketStates(ctx).free, 0u);

  Local c(ctx), d(ctx);
  asio::local::connect_pair(c, d);
  char got[2] = {};
  asio::async_read(c, asio::buffer(got), [](const boost::system::error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
  asio::async_write(d, asio::buffer("ok", 2), [](const boost::system::error_code& ec, std::size_t) { EXPECT_FALSE(ec); });
  ctx.restart();
  ctx.run();
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_EQ(CountSocketStates(ctx).live, 3u);
}

}  // namespace
}  // namespace tarnisol::platform::http::detail
