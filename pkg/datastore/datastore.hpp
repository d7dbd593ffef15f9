// The datastore client: one authenticated stream connection (TCP, or TLS
// over TCP) to the deployment's datastore, carrying RPC calls in the object
// encoding. A connection task (re)dials whenever it is asked to, waiting
// between failed attempts; calls run one at a time under the client lock, and
// a call that fails for any reason other than an error reported by the
// datastore marks the link down and asks for a new connection.
//
//   auto c = datastore::NewRPCDatastoreClient({.Logger = lg, .RPCDialString = "db:9405",
//                                              .Secret = secret});
//   (*c)->Start();
//   (*c)->WaitForConnection(10 * Second);
//   auto list = (*c)->GetWebserverList(5 * Second);
//   (*c)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe.hpp>

#include "pkg/datastore/string_tag_entry_gob.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/net/conn.hpp"
#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/gob/rpc.hpp"
#include "platform/sync/chan.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::datastore {

using platform::Duration;
using platform::Error;

// Called with the cause of a (re)connection or of a redial, which may be none.
using RPCDatastoreClientCallback = std::function<void(const Error&)>;

struct RPCDatastoreClientConfig {
  std::shared_ptr<logging::Logger> Logger;  // may be absent
  std::string RPCDialString;                // host:port
  std::string Secret;
  bool DisableTLS = false;
  bool SkipTLSVerify = false;
  RPCDatastoreClientCallback ConnectCallback;     // after each successful (re)connection, under the lock
  RPCDatastoreClientCallback DisconnectCallback;  // before each redial that has a cause
};

// The client's fixed durations and the clock it counts them on; tests may
// scale them down or run them on simulated time.
struct Timings {
  Duration Redial = platform::Second * 5;        // wait after a failed dial
  Duration Connect = platform::Second;           // TCP connect; the deadline of the TLS handshake
  Duration Handshake = platform::Second * 2;     // the authentication exchange, as a whole
  Duration DefaultCall = platform::Second * 5;   // the limit of a call given 0 or less
  Duration Poll = platform::Millisecond * 10;    // WaitForConnection's polling
  // The redial pause, WaitForConnection's polling and the "now" a call's
  // deadline is counted from. That deadline bounds the socket too, so a
  // simulated Mono() near the real one (as SimulatedTime starts) keeps it
  // sensible; Connect and Handshake are real socket limits.
  std::shared_ptr<platform::TimeSource> Clock = platform::SystemTime();
};

// The failure of one dial attempt: "[action] info : cause".
class ClientError final : public platform::ErrorValue {
 public:
  ClientError(std::string action, std::string info, Error err)
      : action_(std::move(action)), info_(std::move(info)), err_(std::move(err)) {}
  std::string Message() const override;
  std::span<const Error> Causes() const override {
    return err_ ? std::span<const Error>(&err_, 1) : std::span<const Error>();
  }
  const std::string& Action() const { return action_; }

 private:
  std::string action_, info_;
  Error err_;
};

// The reply of "Datastore.GetWebserverList": web servers as host or host:port.
struct ClientList {
  std::vector<std::string> Clients;
  static constexpr std::string_view kTypeName = "datastore.ClientList";
};
BOOST_DESCRIBE_STRUCT(ClientList, (), (Clients))

extern const Error ErrClientNotReady;       // "Client is not ready"
extern const Error ErrAlreadyStarted;       // "already started"
extern const Error ErrNotStarted;           // "not started"
extern const Error ErrClosed;               // "closed"
extern const Error ErrRequestTimedOut;      // "Request timed out"
extern const Error ErrNotConnected;         // "Not connected to datastore server"
extern const Error ErrAuthenticationFailed; // "Authentication failed"
extern const Error ErrHandshakeFailed;      // "Datastore handshake failed"

// The authentication exchange on a fresh connection: reads the version list
// and the challenge, answers with the digest, reads the verdict; all within
// one deadline (`limit`, 2 s by default) that is cleared on the way out. It
// neither closes the connection nor logs.
Error handshake(platform::net::Conn& conn, std::string_view secret, Duration limit = platform::Second * 2);

class RPCDatastoreClient {
 public:
  // A client without queues: Start gives "Client is not ready". Use
  // NewRPCDatastoreClient.
  RPCDatastoreClient() = default;
  ~RPCDatastoreClient();
  RPCDatastoreClient(const RPCDatastoreClient&) = delete;
  RPCDatastoreClient& operator=(const RPCDatastoreClient&) = delete;

  // Queues the first dial and starts the connection task.
  Error Start();
  // Waits until the link is up; a limit of 0 or less waits without one.
  Error WaitForConnection(Duration limit);
  // Calls `method` ("Service.Method") with the argument; the reply is stored
  // into *reply (nullptr: thrown away). A limit of 0 or less is 5 s. The
  // time-out error names the types as Go's reflect does: int64_t is "int",
  // a reply holder "*datastore.ClientList".
  template <class Arg, class Reply>
  Error DoRPCWithTimeout(Duration limit, std::string_view method, const Arg& arg, Reply* reply);
  template <class Arg>
  Error DoRPCWithTimeout(Duration limit, std::string_view method, const Arg& arg, std::nullptr_t);
  template <class Arg, class Reply>
  Error DoRPC(std::string_view method, const Arg& arg, Reply* reply) {
    return DoRPCWithTimeout(timings_.DefaultCall, method, arg, reply);
  }
  // Stops the connection task and closes the connection.
  Error Close();

  // "Datastore.GetWebserverList" with the argument 0.
  platform::Result<std::vector<std::string>> GetWebserverList(Duration timeout);
  // "Datastore.AddLogs" with the records; the reply is thrown away.
  Error AddLogs(std::span<const utils::StringTagEntry> entries, Duration timeout);

 private:
  friend platform::Result<std::shared_ptr<RPCDatastoreClient>> NewRPCDatastoreClient(RPCDatastoreClientConfig cfg,
                                                                                     Timings timings);
  friend struct datastoreTestAccess;
  using StartCall = std::function<void(platform::rpc::Client&, platform::rpc::CallQueue, platform::net::Deadline)>;
  Error doRPC(Duration limit, std::string_view method, const std::string& argType, const std::string& replyType,
              const StartCall& start, const std::function<void()>& commit);
  void connectionManager();
  platform::Result<std::shared_ptr<platform::net::Conn>> reconnServer();
  int connectionCount();
  void dropClientLocked();

  RPCDatastoreClientConfig cfg_;
  Timings timings_;
  std::mutex mu_;
  std::unique_ptr<platform::rpc::Client> client_;
  int32_t connected_ = 0;
  platform::Signal die_;
  platform::Chan<Error> reconnect_;  // nil until made by NewRPCDatastoreClient
  bool started_ = false;
  std::shared_ptr<logging::Logger> lgr_;
  std::thread task_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
};

// Makes the client (queues, context, the dropping logger when none is
// given); nothing is dialled yet. Never fails.
platform::Result<std::shared_ptr<RPCDatastoreClient>> NewRPCDatastoreClient(RPCDatastoreClientConfig cfg,
                                                                             Timings timings = Timings());

// ---- implementation of templates ----

template <class Arg, class Reply>
Error RPCDatastoreClient::DoRPCWithTimeout(Duration limit, std::string_view method, const Arg& arg, Reply* reply) {
  std::shared_ptr<Reply> holder;
  if (reply) holder = std::make_shared<Reply>();
  std::string replyType = reply ? "*" + platform::gob::detail::GoString<Reply>() : "<nil>";
  return doRPC(
      limit, method, platform::gob::detail::GoString<Arg>(), replyType,
      [&](platform::rpc::Client& c, platform::rpc::CallQueue done, platform::net::Deadline dl) {
        c.Go(std::string(method), arg, holder, std::move(done), dl);
      },
      [&] {
        if (reply) *reply = std::move(*holder);
      });
}

template <class Arg>
Error RPCDatastoreClient::DoRPCWithTimeout(Duration limit, std::string_view method, const Arg& arg, std::nullptr_t) {
  return doRPC(
      limit, method, platform::gob::detail::GoString<Arg>(), "<nil>",
      [&](platform::rpc::Client& c, platform::rpc::CallQueue done, platform::net::Deadline dl) {
        c.Go(std::string(method), arg, platform::rpc::NoReply(), std::move(done), dl);
      },
      [] {});
}

}  // namespace tarnisol::datastore
