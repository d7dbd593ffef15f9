// The RPC client against Go's own RPC server (net/rpc), run
// by the oracle program on a loopback port.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <thread>
#include <vector>

#include "platform/gob/rpc.hpp"
#include "tests/support/process.hpp"

namespace tarnisol::platform::rpc {
namespace {

struct Args {
  int64_t A = 0, B = 0;
  static constexpr std::string_view kTypeName = "main.Args";
};
BOOST_DESCRIBE_STRUCT(Args, (), (A, B))

struct Inner {
  std::string Name;
  std::vector<int64_t> Vals;
  Time When;
  static constexpr std::string_view kTypeName = "main.Inner";
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Vals, When))

class RPCOracle : public ::testing::Test {
 protected:
  // Each test gets its own server, which prints its address as its first line. ok() shows only
  // that the fork worked: if the program cannot be executed, the child exits and ReadLine()
  // returns "" at the end of its output, which the second check catches. The server dies with the
  // fixture.
  void SetUp() override {
    server_ = std::make_unique<testing::GoProcess>(
        std::vector<std::string>{std::string(TARNISOL_BINARY_DIR) + "/go/oracle_gob", "rpc"});
    ASSERT_TRUE(server_->ok());
    addr_ = server_->ReadLine();
    ASSERT_FALSE(addr_.empty()) << "the RPC server did not start";
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failure the result is null, so callers have to check it before use.
  std::unique_ptr<Client> Dial() {
    auto c = net::DialTCP(Context::Background(), addr_, Second * 5);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::make_unique<Client>(*c) : nullptr;
  }
  std::unique_ptr<testing::GoProcess> server_;
  std::string addr_;
};

TEST_F(RPCOracle, CallsRepliesAndServerErrors) {
  auto c = Dial();
  ASSERT_TRUE(c);
  int64_t sum = 0;
  // A call returns an empty Error on success and stores the reply through the pointer.
  ASSERT_FALSE(c->Call("Arith.Add", Args{2, 40}, &sum, Second * 5));
  EXPECT_EQ(sum, 42);
  std::string echo;
  ASSERT_FALSE(c->Call("Arith.Echo", std::string("héllo"), &echo, Second * 5));
  EXPECT_EQ(echo, "héllo");
  std::vector<Inner> inners;
  // The argument is the number of elements wanted. They count from 0, so the last of three is "n2"
  // with the single value 2.
  ASSERT_FALSE(c->Call("Arith.Inners", int64_t{3}, &inners, Second * 5));
  ASSERT_EQ(inners.size(), 3u);
  EXPECT_EQ(inners[2].Name, "n2");
  EXPECT_EQ(inners[2].Vals, std::vector<int64_t>{2});

  // A server-side error is the error value, distinguishable; the link stays
  // usable and the reply holder untouched.
  std::string r = "untouched";
  Error err = c->Call("Arith.Fail", std::string("x"), &r, Second * 5);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsServerError(err));
  EXPECT_EQ(err.Message(), "bad argument: x");
  EXPECT_EQ(r, "untouched");
  // A method the server does not know is also answered by the server, so it counts as a server
  // error and not as a broken link.
  err = c->Call("Arith.Nope", std::string("x"), &r, Second * 5);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsServerError(err));
  EXPECT_EQ(err.Message(), "rpc: can't find method Arith.Nope");
  ASSERT_FALSE(c->Call("Arith.Add", Args{1, 1}, &sum, Second * 5));
  EXPECT_EQ(sum, 2);
  // A reply that is not wanted is read and thrown away.
  ASSERT_FALSE(c->Call("Arith.Echo", std::string("drop"), nullptr, Second * 5));
  // If the unwanted reply body had been left in the stream, this call would read it in place of
  // its own answer.
  ASSERT_FALSE(c->Call("Arith.Add", Args{3, 4}, &sum, Second * 5));
  EXPECT_EQ(sum, 7);
}

TEST_F(RPCOracle, RepliesAreMatchedBySeq) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // Slower calls sent first finish last; each reply reaches its own call.
  CallQueue done(8);
  // The test keeps its own reference to each reply holder so it can read them after the calls end.
  // -1 is a value no call returns.
  std::vector<std::shared_ptr<int64_t>> replies;
  std::vector<std::shared_ptr<Call>> calls;
  // The calls get Seq 0 to 3 in this order, and each asks the server to sleep 100 ms less than the
  // one before.
  for (int64_t ms : {300, 200, 100, 0}) {
    replies.push_back(std::make_shared<int64_t>(-1));
    calls.push_back(c->Go("Arith.Sleep", ms, replies.back(), done));
  }
  std::vector<uint64_t> order;
  for (int i = 0; i < 4; i++) {
    auto got = done.ReceiveFor(Second * 10);
    ASSERT_TRUE(got);
    ASSERT_FALSE((*got)->Err) << (*got)->Err.Message();
    order.push_back((*got)->Seq);
  }
  // The call with Seq 3 sleeps 0 ms and ends first; Seq 0 sleeps 300 ms and ends last.
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 2, 1, 0}));
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(calls[i]->Seq, static_cast<uint64_t>(i)) << "Seq counts from 0 per client";
    // The server returns the number of milliseconds slept, so call 1 must hold 300 - 100 = 200,
    // whatever order the replies came in.
    EXPECT_EQ(*replies[i], 300 - 100 * i);
  }
}

TEST_F(RPCOracle, TimeoutsCloseAndAVanishedPeer) {
  auto c = Dial();
  ASSERT_TRUE(c);
  int64_t v = 0;
  auto start = MonoClock::now();
  Error err = c->Call("Arith.Sleep", int64_t{600}, &v, Millisecond * 100);
  EXPECT_EQ(err, ErrCallTimeout);
  EXPECT_TRUE(IsTimeout(err));
  // Well under the 600 ms that the server sleeps, so the call ended by its time-out and did not
  // wait for the reply.
  EXPECT_LT(MonoClock::now() - start, std::chrono::milliseconds(500));
  // The late reply is dropped; the next call gets its own.
  ASSERT_FALSE(c->Call("Arith.Sleep", int64_t{1}, &v, Second * 5));
  EXPECT_EQ(v, 1);

  // Close fails what is pending.
  CallQueue done(1);
  c->Go("Arith.Sleep", int64_t{2000}, std::make_shared<int64_t>(), done);
  // Gives the call time to go out, so that Close meets a pending call; its own reply is due only
  // after 2000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->Close());
  auto closed = done.ReceiveFor(Second * 5);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)->Err, ErrShutdown);
  // Only the first Close succeeds. After it, another Close and any new call report ErrShutdown.
  EXPECT_EQ(c->Close(), ErrShutdown);
  EXPECT_EQ(c->Call("Arith.Add", Args{}, &v, Second), ErrShutdown);

  // The peer goes away: pending calls fail with a transport error.
  auto c2 = Dial();
  ASSERT_TRUE(c2);
  CallQueue done2(1);
  c2->Go("Arith.Sleep", int64_t{5000}, std::make_shared<int64_t>(), done2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Kill also reaps the process, so the system has closed its end of the connection by the time it
  // returns. The fixture's own Kill later finds no process left and does nothing.
  server_->Kill();
  auto got = done2.ReceiveFor(Second * 5);
  ASSERT_TRUE(got);
  const Error& lost = (*got)->Err;
  ASSERT_TRUE(lost);
  EXPECT_FALSE(IsServerError(lost));
  // How the loss shows depends on how the connection ends: an unexpected end of the stream, plain
  // or wrapped in another error, or a reset.
  EXPECT_TRUE(lost == ErrUnexpectedEOF || Is(lost, ErrUnexpectedEOF) || lost.Message().find("reset") != std::string::npos)
      << lost.Message();
}

}  // namespace
}  // namespace tarnisol::platform::rpc
