/*
 * Keeps one RPC connection to a datastore server open, over TLS unless disabled, and sends calls
 * through it. Start launches a background task that takes redial requests from the reconnect_
 * channel, dials, runs the challenge exchange and installs the resulting client. Calls go through
 * doRPC, which marks the connection down and queues a new request when the transport fails or a
 * reply is late, so failed calls drive the reconnecting. The client pointer and the connected_
 * count are shared between callers and the task under mu_. Start comes first, then optionally
 * WaitForConnection, and Close ends the task.
 */
#include "pkg/datastore/datastore.hpp"

#include "pkg/search/search_api/search_api.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/gob/gob.hpp"

namespace tarnisol::datastore {

using platform::NewError;
namespace net = platform::net;
namespace rpc = platform::rpc;

const Error ErrClientNotReady = NewError("Client is not ready");
const Error ErrAlreadyStarted = NewError("already started");
const Error ErrNotStarted = NewError("not started");
const Error ErrClosed = NewError("closed");
const Error ErrRequestTimedOut = NewError("Request timed out");
const Error ErrNotConnected = NewError("Not connected to datastore server");
const Error ErrAuthenticationFailed = NewError("Authentication failed");
const Error ErrHandshakeFailed = NewError("Datastore handshake failed");

// Action and info are optional and each adds a trailing space to the prefix. Action "dial" with no
// info and the error "refused" gives "[dial] : refused"; with both empty the inner message is
// returned unchanged.
std::string ClientError::Message() const {
  if (!err_) return "<nil>";
  std::string prefix;
  if (!action_.empty()) prefix = "[" + action_ + "] ";
  if (!info_.empty()) prefix += info_ + " ";
  if (prefix.empty()) return err_.Message();
  return prefix + ": " + err_.Message();
}

// ---- the authentication exchange ----

Error handshake(net::Conn& conn, std::string_view secret, Duration limit) {
  namespace gob = platform::gob;
  // Its own encoder and decoder. The decoder reads each message by its
  // length alone, so that what follows the verdict stays on the connection
  // for the RPC stream.
  gob::Encoder enc([&](std::string_view b) { return conn.WriteAll(b); });
  gob::Decoder dec([&](std::span<uint8_t> out) { return net::ReadSome(conn, out); });

  // One absolute deadline for the whole exchange, cleared on every way out.
  if (Error err = conn.SetDeadline(net::After(limit))) return err;
  struct Clear {
    net::Conn& c;
    ~Clear() { c.SetDeadline(net::kNoDeadline); }
  } clear{conn};

  // The server speaks first, and the order is fixed: its versions, its challenge, our response,
  // its verdict. A step moved or left out would make one side decode the wrong message.
  std::vector<uint32_t> versions;
  if (Error err = dec.Decode(versions)) return err;
  if (Error err = search_api::AssertVersion(versions)) return err;
  std::vector<uint8_t> challenge;
  if (Error err = dec.Decode(challenge)) return err;
  // The secret itself is not sent; only the response computed from its digest and the challenge
  // goes over the connection.
  auto digest = search_api::GenerateAuthHash(secret);
  if (!digest) return digest.error();
  auto response = search_api::GenChallengeHash(challenge, *digest);
  if (!response) return response.error();
  if (Error err = enc.Encode(*response)) return err;
  // A verdict that cannot be read counts as a refusal.
  bool verdict = false;
  if (dec.Decode(verdict)) verdict = false;
  return verdict ? Error() : ErrAuthenticationFailed;
}

// ---- the client ----

platform::Result<std::shared_ptr<RPCDatastoreClient>> NewRPCDatastoreClient(RPCDatastoreClientConfig cfg,
                                                                             Timings timings) {
  auto c = std::make_shared<RPCDatastoreClient>();
  // Read the logger before cfg is moved into the client on the next line.
  c->lgr_ = cfg.Logger ? cfg.Logger : logging::NilLogger();
  c->cfg_ = std::move(cfg);
  c->timings_ = std::move(timings);
  if (!c->timings_.Clock) c->timings_.Clock = platform::SystemTime();
  // Senders use TrySend and ignore its result. A request dropped because 16 are already waiting
  // loses nothing, since one queued request is enough to cause a redial.
  c->reconnect_ = platform::Chan<Error>(16);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  c->ctx_ = ctx;
  c->cancel_ = cancel;
  return c;
}

RPCDatastoreClient::~RPCDatastoreClient() {
  // A client dropped without Close still stops its task.
  if (task_.joinable()) {
    // Both signals are needed: die_ wakes the task when it waits for a request, and the cancelled
    // context ends a dial or a redial pause. The join must follow, because the task uses this
    // object through a raw pointer.
    die_.Fire();
    if (cancel_) cancel_();
    task_.join();
  }
}

Error RPCDatastoreClient::Start() {
  std::lock_guard lock(mu_);
  if (!reconnect_) return ErrClientNotReady;
  // Close leaves started_ set, so a closed client cannot be started again.
  if (started_) return ErrAlreadyStarted;
  if (connected_ != 0) return NewError("Already connected");
  (void)reconnect_.TrySend(Error());
  task_ = std::thread([this] { connectionManager(); });
  started_ = true;
  return {};
}

int RPCDatastoreClient::connectionCount() {
  std::lock_guard lock(mu_);
  return connected_;
}

// Requires mu_.
void RPCDatastoreClient::dropClientLocked() {
  if (client_) {
    client_->Close();
    client_.reset();
  }
}

// Body of task_, and the one place that installs client_ and sets connected_ to 1. It releases mu_
// while dialing, so that calls made meanwhile fail with ErrNotConnected instead of waiting for the
// dial.
void RPCDatastoreClient::connectionManager() {
  for (;;) {
    std::optional<Error> req;
    platform::Select(platform::Recv(die_), platform::Recv(reconnect_, req));
    if (die_.Fired()) {  // before any request
      std::lock_guard lock(mu_);
      dropClientLocked();
      connected_ = 0;
      return;
    }
    if (!req) return;  // closed
    Error cause = *req;
    lgr_->Info(0x20000072, "Datastore connectionManager redialing", logging::NewKV("address", cfg_.RPCDialString));
    int conn;
    {
      std::lock_guard lock(mu_);
      conn = connected_;
      // A client left over from a failed call goes first.
      if (conn == 0) dropClientLocked();
    }
    // Requests can pile up for one outage. If two are queued, the first reconnects and sets
    // connected_ to 1, and the second ends here without disturbing the new connection.
    if (conn > 0) continue;
    // Start queues an empty error, so the first attempt reports no disconnect. A failed attempt
    // queues its own error, so the callback runs again before each retry.
    if (cfg_.DisconnectCallback && cause) cfg_.DisconnectCallback(cause);
    auto c = reconnServer();
    if (!c) {
      // Wait before the next attempt, unless the client is closed meanwhile.
      platform::TimeSource& clock = *timings_.Clock;
      if (!clock.SleepUntil(clock.Mono() + timings_.Redial.Chrono(), ctx_)) {
        std::lock_guard lock(mu_);
        dropClientLocked();
        connected_ = 0;
        return;
      }
      (void)reconnect_.TrySend(c.error());
      continue;
    }
    // The client and the count change under one lock, so doRPC sees both or neither. The connect
    // callback runs after them with mu_ still held.
    std::lock_guard lock(mu_);
    client_ = std::make_unique<rpc::Client>(*c);
    connected_ = 1;
    if (cfg_.ConnectCallback) cfg_.ConnectCallback(cause);
  }
}

// Makes one attempt, with separate limits for the dial, the TLS handshake and the authentication
// exchange. With Connect at 10 s and Handshake at 5 s, these add up to 25 s with TLS and 15 s
// without.
platform::Result<std::shared_ptr<net::Conn>> RPCDatastoreClient::reconnServer() {
  auto [ctx, cancel] = platform::WithTimeout(ctx_, timings_.Connect);
  struct Release {
    platform::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  auto dialFailure = [&](Error err) {
    return platform::Fail(Error(std::make_shared<ClientError>("dial", "", std::move(err))));
  };
  auto raw = net::DialTCP(ctx, cfg_.RPCDialString);
  if (!raw) {
    lgr_->Error(cfg_.DisableTLS ? 0x800001ea : 0xf0000047, "Datastore dial error", logging::KVErr(raw.error()));
    return dialFailure(raw.error());
  }
  std::shared_ptr<net::Conn> conn = *raw;
  if (!cfg_.DisableTLS) {
    // The server name is the dial address without its port; the platform
    // layer's TLS defaults otherwise, and no client certificate.
    auto tls = net::TLSClient(*raw, {.ServerName = utils::RemovePort(cfg_.RPCDialString),
                                     .InsecureSkipVerify = cfg_.SkipTLSVerify});
    Error err = tls ? Error() : tls.error();
    if (!err) {
      // Only the raw deadline bounds the TLS handshake; it stays in place
      // for the exchange to replace.
      (*raw)->SetDeadline(net::After(timings_.Connect));
      err = (*tls)->Handshake();
    }
    if (err) {
      (*raw)->Close();
      lgr_->Error(0xf0000048, "Datastore tls negotiation error", logging::KVErr(err));
      return dialFailure(err);
    }
    conn = *tls;
  }
  if (Error err = handshake(*conn, cfg_.Secret, timings_.Handshake)) {
    conn->Close();
    lgr_->Error(0x800001eb, "Datastore client handshake", logging::NewKV("error", err.Message()));
    return platform::Fail(Error(std::make_shared<ClientError>("auth", ErrHandshakeFailed.Message(), err)));
  }
  return conn;
}

Error RPCDatastoreClient::WaitForConnection(Duration limit) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return ErrNotStarted;
    if (!reconnect_) return ErrClientNotReady;
    if (connected_ > 0) return {};
  }
  platform::TimeSource& clock = *timings_.Clock;
  // A zero or negative limit means waiting without a deadline, until connected or closed.
  auto deadline = limit > Duration() ? clock.Mono() + limit.Chrono() : platform::MonoClock::time_point::max();
  for (;;) {
    // Sleeps one poll interval at a time, cut short at the deadline. A 1 s limit with a 300 ms
    // Poll checks at about 300, 600, 900 and 1000 ms. The connection is tested before the
    // deadline, so one made just in time still counts.
    auto next = std::min(deadline, clock.Mono() + timings_.Poll.Chrono());
    // Close cancels the context as it fires die_.
    if (!clock.SleepUntil(next, ctx_)) return ErrClosed;
    if (connectionCount() >= 1) return {};
    if (clock.Mono() >= deadline) return ErrRequestTimedOut;
  }
}

Error RPCDatastoreClient::doRPC(Duration limit, std::string_view method, const std::string& argType,
                                const std::string& replyType, const StartCall& start,
                                const std::function<void()>& commit) {
  // Held for the whole call, the wait for the reply included.
  std::lock_guard lock(mu_);
  if (connected_ == 0 || !client_) return ErrNotConnected;
  if (limit <= Duration()) limit = timings_.DefaultCall;
  const net::Deadline deadline = timings_.Clock->Mono() + limit.Chrono();
  // Room for the completion, so that the reading task never waits, also
  // after this call has given up.
  rpc::CallQueue done(1);
  start(*client_, done, deadline);
  if (auto got = done.ReceiveUntil(deadline)) {
    const std::shared_ptr<rpc::Call>& call = *got;
    // commit runs only for a reply that arrived in time and without an error; the other paths skip
    // it.
    if (!call->Err) {
      commit();
      return {};
    }
    // An error sent back by the server shows that the connection works, so it stays up. Other
    // errors fall through and bring it down.
    if (rpc::IsServerError(call->Err)) {
      lgr_->Info(0x200000ad, "datastore RPC call error", logging::NewKV("function", method),
                 logging::NewKV("error", call->Err.Message()));
      return call->Err;
    }
    lgr_->Error(0x80000283, "datastore doRPC unexpected error", logging::NewKV("function", method),
                logging::KVErr(call->Err));
    // client_ stays in place until the task drops it before redialing. The task reads connected_
    // under mu_, which is held here, so it cannot see the old count and skip the request queued
    // next.
    connected_ = 0;
    (void)reconnect_.TrySend(call->Err);
    return call->Err;
  }
  // A late reply is treated like a broken connection: the client is replaced even if the server
  // was merely slow.
  connected_ = 0;
  (void)reconnect_.TrySend(NewError("RPC Timeout"));
  lgr_->Error(0x80000284, "RPC timed out", logging::NewKV("function", method));
  return NewError("RPC timed out for function " + std::string(method) + " with args " + argType + ", " + replyType);
}

Error RPCDatastoreClient::Close() {
  {
    // doRPC holds mu_ for its whole call, so Close first waits for a running call to finish or
    // time out.
    std::lock_guard lock(mu_);
    if (!started_) return ErrNotStarted;
    die_.Fire();
    cancel_();  // a connect in progress fails at once
  }
  // Join without mu_, because the task takes that lock on its way out and would otherwise never
  // finish. The channel is closed only afterwards, when the task no longer sends on it.
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  reconnect_.Close();
  Error result;
  if (client_) {
    result = client_->Close();
    client_.reset();
  }
  connected_ = 0;
  return result;
}

platform::Result<std::vector<std::string>> RPCDatastoreClient::GetWebserverList(Duration timeout) {
  ClientList list;
  if (Error err = DoRPCWithTimeout(timeout, "Datastore.GetWebserverList", int64_t{0}, &list)) return platform::Fail(err);
  return std::move(list.Clients);
}

Error RPCDatastoreClient::AddLogs(std::span<const utils::StringTagEntry> entries, Duration timeout) {
  // No reply object is passed, so the returned error is the only outcome the caller gets.
  return DoRPCWithTimeout(timeout, "Datastore.AddLogs", entries, nullptr);
}

}  // namespace tarnisol::datastore
