#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>
#include <thread>

#include "platform/http/internal.hpp"
#include "platform/http/turn.hpp"
#include "tests/support/stream_pair.hpp"

namespace tarnisol::platform::http::detail {
namespace {

#if defined(TARNISOL_ASIO_REACH)

// What the peer has received so far, without waiting.
std::string Received(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Task<TurnWrite> WriteAtTurnEnd(Stream& s, std::string_view text, TurnLane lane = TurnLane::kClient) {
  const asio::const_buffer b = asio::buffer(text.data(), text.size());
  co_return co_await AsyncWriteAtTurnEnd(s, s.Socket().get_executor(), {&b, 1}, lane, asio::use_awaitable);
}

// Writes started in one turn go out together when it ends, backend requests
// first: when one's completion runs, the others have reached their peers
// already. One whose stream closed meanwhile writes nothing and fails; one
// larger than the socket takes says how much went, and WriteRest sends the
// rest.
TEST(TurnEnd, TheWritesOfATurnGoOutTogetherBeforeTheirCompletionsRun) {
  std::thread t([] {
    asio::io_context ctx{1};
    InstallTurnEnd(ctx);
    ASSERT_TRUE(TurnEndsHere());
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    StreamPair first = ConnectStreamPair(ctx, a), second = ConnectStreamPair(ctx, a);
    StreamPair closed = ConnectStreamPair(ctx, a), big = ConnectStreamPair(ctx, a);
    int size = 4096;
    ::setsockopt(big.ours->Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const std::string large(1 << 20, 'x');
    std::string bigGot;
    std::thread reader([&] {
      char buf[65536];
      while (bigGot.size() < large.size()) {
        ssize_t n = ::recv(big.peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        bigGot.append(buf, static_cast<std::size_t>(n));
      }
    });

    int completed = 0;
    std::string order;
    asio::co_spawn(ctx, [&]() -> Task<void> {
      TurnWrite w = co_await WriteAtTurnEnd(*first.ours, "hello", TurnLane::kClient);
      EXPECT_TRUE(w.done);
      EXPECT_FALSE(w.err);
      EXPECT_EQ(Received(second.peer), "world") << "the turn's other write went out first";
      order += '1';
      ++completed;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
      // Started after the first, but a backend's request goes first.
      TurnWrite w = co_await WriteAtTurnEnd(*second.ours, "world", TurnLane::kBackend);
      EXPECT_TRUE(w.done);
      EXPECT_FALSE(w.err);
      order += '2';
      ++completed;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
      TurnWrite w = co_await WriteAtTurnEnd(*closed.ours, "never");
      EXPECT_TRUE(w.done);
      EXPECT_TRUE(Is(w.err, ErrClosed)) << w.err.Message();
      ++completed;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> Task<void> {
      // Closed in the same turn, after its write was started.
      closed.ours->Close();
      const asio::const_buffer b = asio::buffer(large);
      TurnWrite w = co_await AsyncWriteAtTurnEnd(*big.ours, big.ours->Socket().get_executor(), {&b, 1},
                                                 TurnLane::kClient, asio::use_awaitable);
      EXPECT_FALSE(w.done);
      EXPECT_FALSE(w.err);
      EXPECT_LT(w.sent, large.size());
      EXPECT_FALSE(co_await big.ours->WriteRest({&b, 1}, w.sent));
      ++completed;
    }, asio::detached);
    ctx.run();
    reader.join();
    EXPECT_EQ(completed, 4);
    EXPECT_EQ(order, "21");
    EXPECT_EQ(Received(first.peer), "hello");
    char c;
    EXPECT_EQ(::recv(closed.peer, &c, 1, 0), 0) << "nothing was written on the closed stream";
    EXPECT_TRUE(bigGot == large) << bigGot.size();
  });
  t.join();
}

#endif

}  // namespace
}  // namespace tarnisol::platform::http::detail
