#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/internal.hpp"
#include "platform/http/send.hpp"
#include "platform/http/turn.hpp"
#include "tests/support/stream_pair.hpp"

namespace tarnisol::platform::http::detail {
namespace {

// The idle bound of the sends that must run into it: the peer reads nothing.
constexpr std::chrono::milliseconds kShortIdle{30};
// An idle bound that a peer reading all the while never lets pass, even on
// a loaded machine.
constexpr std::chrono::seconds kGenerousIdle{10};
// A stream deadline far enough away never to be what ends a send here.
constexpr std::chrono::seconds kFarDeadline{60};
// More than a socket with a small send buffer takes at once.
constexpr std::size_t kLarge = 256 << 10;
// More than a peer that reads nothing has room for.
constexpr std::size_t kUnread = 8 << 20;

// Runs `body` on a thread of its own with a context whose turns end with
// their writes (`turns`, where this build has them) or one without.
template <class Body>
void OnContext(bool turns, Body body) {
  std::thread t([&] {
    asio::io_context ctx{1};
    if (turns) InstallTurnEnd(ctx);
    body(ctx);
  });
  t.join();
}

std::vector<bool> Contexts() {
#if defined(TARNISOL_ASIO_REACH)
  return {true, false};
#else
  return {false};
#endif
}

// Every outcome of a send, on a thread with turns and on one without: all
// of it at once, the rest after waiting for room (several buffers, the
// first cut), a closed stream, and a peer that reads nothing, which the
// idle bound ends as a write timeout but the stream's own deadline as an
// I/O timeout.
TEST(AsyncSend, CompletesWithTheOutcomeOfTheWholeSend) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool smallBuffer;  // the socket takes only part at once
    bool peerReads;
    bool closeFirst;
    std::chrono::nanoseconds idle;
    bool deadlinePassesFirst;  // the stream's deadline is before the idle bound
    const Error* want;         // null: success
  };
  const std::vector<Case> cases = {
      {"at once", {5, 7}, false, true, false, {}, false, nullptr},
      {"after waiting for room", {100, kLarge, 3}, true, true, false, {}, false, nullptr},
      {"with an idle bound that is not reached", {kLarge}, true, true, false, kGenerousIdle, false, nullptr},
      {"closed stream", {5}, false, true, true, {}, false, &ErrClosed},
      {"peer reads nothing, idle bound", {kUnread}, true, false, false, kShortIdle, false, &ErrWriteTimeout},
      {"peer reads nothing, deadline", {kUnread}, true, false, false, kGenerousIdle, true, &ErrIOTimeout},
  };
  for (bool turns : Contexts()) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (turns ? ", with turns" : ", without turns"));
      OnContext(turns, [&](asio::io_context& ctx) {
        tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        StreamPair p = ConnectStreamPair(ctx, a);
        if (tc.smallBuffer) {
          int size = 4096;
          ::setsockopt(p.ours->Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        std::string want;
        std::vector<std::string> parts;
        for (std::size_t i = 0; i < tc.sizes.size(); ++i) parts.emplace_back(tc.sizes[i], static_cast<char>('a' + i));
        for (const auto& s : parts) want += s;
        std::vector<asio::const_buffer> bufs;
        for (const auto& s : parts) bufs.push_back(asio::buffer(s));
        if (tc.deadlinePassesFirst) p.ours->SetDeadline(std::chrono::steady_clock::now() + kShortIdle);
        else if (tc.idle.count() > 0) p.ours->SetDeadline(std::chrono::steady_clock::now() + kFarDeadline);
        if (tc.closeFirst) p.ours->Close();

        std::string got;
        std::thread reader([&] {
          if (!tc.peerReads) return;
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
          }
        });
        bool completed = false;
        Error err;
        std::size_t sent = 0;
        asio::co_spawn(ctx, [&]() -> Task<void> {
          auto [e, n] = co_await AsyncSend(*p.ours, bufs, TurnLane::kClient, tc.idle, asio::use_awaitable);
          err = std::move(e);
          sent = n;
          completed = true;
          // The peer's reader ends with the connection.
          if (p.ours->Socket().is_open()) p.ours->Close();
          ::shutdown(p.peer, SHUT_RDWR);
        }, asio::detached);
        ctx.run();
        reader.join();
        ASSERT_TRUE(completed);
        if (tc.want) {
          EXPECT_TRUE(Is(err, *tc.want)) << err.Message();
          EXPECT_LT(sent, want.size());
        } else {
          EXPECT_FALSE(err) << err.Message();
          EXPECT_EQ(sent, want.size());
          EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
        }
      });
    }
  }
}

// A send that the socket takes at once still completes through the
// executor, never inside the call that starts it (a caller may hold a lock
// or be midway through its own state when it starts the send).
TEST(AsyncSend, NeverCompletesInsideTheCallThatStartsIt) {
  for (bool turns : Contexts()) {
    SCOPED_TRACE(turns ? "with turns" : "without turns");
    OnContext(turns, [&](asio::io_context& ctx) {
      tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      StreamPair p = ConnectStreamPair(ctx, a);
      const std::string text = "hello";
      const asio::const_buffer b = asio::buffer(text);
      bool started = false, completed = false;
      asio::post(ctx, [&] {
        AsyncSend(*p.ours, {&b, 1}, TurnLane::kBackend, [&](Error e, std::size_t n) {
          EXPECT_TRUE(started) << "completed inside the call";
          EXPECT_FALSE(e) << e.Message();
          EXPECT_EQ(n, text.size());
          completed = true;
        });
        started = true;
      });
      ctx.run();
      EXPECT_TRUE(completed);
      char buf[16];
      EXPECT_EQ(::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(text.size()));
    });
  }
}

}  // namespace
}  // namespace tarnisol::platform::http::detail
