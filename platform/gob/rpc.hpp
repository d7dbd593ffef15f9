// Go's net/rpc client over one stream connection, in the object
// encoding.
//
// A request is a header {ServiceMethod, Seq} followed by one argument value,
// written with one write; a response is a header {ServiceMethod, Seq, Error}
// followed by one reply value. Seq counts from 0 per client and matches
// responses to calls. A non-empty Error fails the call with a ServerError
// (IsServerError tells it from a transport failure) and its reply value is
// read and thrown away. A task per client reads the responses; when the
// stream fails, every pending call fails with that error (ErrShutdown after
// Close, ErrUnexpectedEOF when the peer closed).
//
//   rpc::Client client(conn);                        // conn: after any handshake
//   ClientList list;
//   Error err = client.Call("Datastore.GetWebserverList", 0, &list, 5 * Second);
//
//   rpc::CallQueue done(1);                           // asynchronous form
//   auto call = client.Go("Datastore.AddLogs", entries, rpc::NoReply(), done);
//   auto c = done.ReceiveFor(5 * Second);             // (*c)->Err once completed
//
// The reply is decoded by the reading task into a holder owned by the call
// (the shared_ptr given to Go), so a caller that stopped waiting never has its
// memory written to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/describe.hpp>

#include "platform/net/conn.hpp"
#include "platform/error.hpp"
#include "platform/gob/gob.hpp"
#include "platform/sync/chan.hpp"

namespace tarnisol::platform::rpc {

struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  static constexpr std::string_view kTypeName = "rpc.Request";
};
BOOST_DESCRIBE_STRUCT(Request, (), (ServiceMethod, Seq))

struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  static constexpr std::string_view kTypeName = "rpc.Response";
};
BOOST_DESCRIBE_STRUCT(Response, (), (ServiceMethod, Seq, Error))

// A failure reported by the server: its text, unchanged.
class ServerError final : public ErrorValue {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

bool IsServerError(const Error& err);

// "connection is shut down": the client was closed, or its stream failed
// before the call was sent.
extern const Error ErrShutdown;
// "rpc: call timed out" (IsTimeout): Call's limit passed.
extern const Error ErrCallTimeout;

struct Call;
using CallQueue = Chan<std::shared_ptr<Call>>;

// One call. Err is set before the call is delivered to its queue.
struct Call {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  Error Err;
  CallQueue done;
  std::function<Error(gob::Decoder&)> decode_reply;  // null: thrown away
};

// The reply holder of a call whose reply is not wanted.
inline std::shared_ptr<void> NoReply() { return nullptr; }

class Client {
 public:
  // Runs over the connection from its current position; starts the reading
  // task. The connection is closed with the client.
  explicit Client(std::shared_ptr<net::Conn> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the call and returns it; its completion goes to `done` (when the
  // queue is full the completion is dropped, so give it room). `reply` is
  // decoded into when the call succeeds; nullptr throws the reply away. The
  // request's write is bounded by `write_deadline`.
  template <class Arg, class Reply>
  std::shared_ptr<Call> Go(std::string method, const Arg& arg, std::shared_ptr<Reply> reply,
                           CallQueue done, net::Deadline write_deadline = net::kNoDeadline) {
    auto call = std::make_shared<rpc::Call>();
    call->ServiceMethod = std::move(method);
    call->done = std::move(done);
    if constexpr (!std::is_void_v<Reply>) {
      if (reply) call->decode_reply = [reply](gob::Decoder& dec) { return dec.Decode(*reply); };
    }
    Send(call, write_deadline, [&](gob::Encoder& enc, std::string& out, uint64_t seq) {
      return enc.EncodeTo(out, Request{call->ServiceMethod, seq}, arg);
    });
    return call;
  }

  // Calls and waits for the reply, at most `timeout` (none when <= 0). The
  // reply is stored into *reply (when given) on success only.
  template <class Arg, class Reply>
  Error Call(std::string method, const Arg& arg, Reply* reply, Duration timeout = Duration()) {
    std::shared_ptr<Reply> holder;
    if constexpr (!std::is_void_v<Reply>) {
      if (reply) holder = std::make_shared<Reply>();
    }
    CallQueue done(1);
    net::Deadline dl = timeout > Duration() ? net::After(timeout) : net::kNoDeadline;
    Go(std::move(method), arg, holder, done, dl);
    auto c = done.ReceiveUntil(dl);
    if (!c) return ErrCallTimeout;
    if constexpr (!std::is_void_v<Reply>) {
      if (!(*c)->Err && reply) *reply = std::move(*holder);
    }
    return (*c)->Err;
  }

  // The same, throwing the reply away.
  template <class Arg>
  Error Call(std::string method, const Arg& arg, std::nullptr_t, Duration timeout = Duration()) {
    return Call(std::move(method), arg, static_cast<void*>(nullptr), timeout);
  }

  // Closes the connection and waits for the reading task; pending calls
  // fail with ErrShutdown. A second Close returns ErrShutdown.
  Error Close();

 private:
  using EncodeFn = std::function<Error(gob::Encoder&, std::string&, uint64_t)>;
  void Send(const std::shared_ptr<rpc::Call>& call, net::Deadline write_deadline, const EncodeFn& encode);
  void Input();
  static void Deliver(const std::shared_ptr<rpc::Call>& call);

  std::shared_ptr<net::Conn> conn_;
  std::mutex send_mu_;  // one request at a time; guards enc_
  gob::Encoder enc_;
  std::mutex mu_;  // guards what follows
  uint64_t seq_ = 0;
  std::map<uint64_t, std::shared_ptr<rpc::Call>> pending_;
  bool closing_ = false, shutdown_ = false;
  Error close_result_;
  std::thread reader_;
};

}  // namespace tarnisol::platform::rpc
