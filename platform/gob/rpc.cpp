#include "platform/gob/rpc.hpp"

#include <cstring>

namespace tarnisol::platform::rpc {

namespace {

class CallTimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "rpc: call timed out"; }
  bool Timeout() const override { return true; }
};

}  // namespace

const Error ErrShutdown = NewError("connection is shut down");
const Error ErrCallTimeout = Error(std::make_shared<CallTimeoutError>());

bool IsServerError(const Error& err) { return As<ServerError>(err) != nullptr; }

Client::Client(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {
  reader_ = std::thread([this] { Input(); });
}

Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
}

void Client::Deliver(const std::shared_ptr<rpc::Call>& call) {
  // A full queue drops the completion rather than hold up the reader. The
  // call lets go of its queue, so that a completion nobody receives does
  // not keep the two alive through each other.
  auto q = std::move(call->done);
  (void)q.TrySend(call);
}

void Client::Send(const std::shared_ptr<rpc::Call>& call, net::Deadline write_deadline, const EncodeFn& encode) {
  std::lock_guard send(send_mu_);
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (closing_ || shutdown_) {
      call->Err = ErrShutdown;
      Deliver(call);
      return;
    }
    seq = seq_++;
    call->Seq = seq;
    pending_.emplace(seq, call);
  }
  // Header and argument go out together, in one write, or not at all.
  std::string out;
  Error err = encode(enc_, out, seq);
  if (!err) {
    if (write_deadline != net::kNoDeadline) conn_->SetWriteDeadline(write_deadline);
    err = conn_->WriteAll(out);
    if (write_deadline != net::kNoDeadline) conn_->SetWriteDeadline(net::kNoDeadline);
  }
  if (err) {
    std::shared_ptr<rpc::Call> c;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(seq);
      if (it != pending_.end()) {
        c = it->second;
        pending_.erase(it);
      }
    }
    if (c) {
      c->Err = err;
      Deliver(c);
    }
  }
}

void Client::Input() {
  // The responses are the rest of the stream: read it in blocks.
  struct Buffered {
    std::shared_ptr<net::Conn> conn;
    uint8_t buf[4096];
    std::size_t pos = 0, len = 0;
  };
  auto in = std::make_shared<Buffered>();
  in->conn = conn_;
  gob::Decoder dec([in](std::span<uint8_t> out) -> Result<std::size_t> {
    if (in->pos == in->len) {
      auto n = net::ReadSome(*in->conn, in->buf);
      if (!n) return Fail(n.error());
      in->pos = 0;
      in->len = *n;
    }
    std::size_t k = std::min(out.size(), in->len - in->pos);
    std::memcpy(out.data(), in->buf + in->pos, k);
    in->pos += k;
    return k;
  });

  Error err;
  while (!err) {
    Response resp;
    err = dec.Decode(resp);
    if (err) break;
    std::shared_ptr<rpc::Call> call;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(resp.Seq);
      if (it != pending_.end()) {
        call = it->second;
        pending_.erase(it);
      }
    }
    if (!call) {
      // Nobody waits for it (its request failed to go out): read it anyway.
      if (Error e = dec.Skip()) err = WrapError("reading error body: " + e.Message(), {e});
    } else if (!resp.Error.empty()) {
      call->Err = Error(std::make_shared<ServerError>(resp.Error));
      if (Error e = dec.Skip()) err = WrapError("reading error body: " + e.Message(), {e});
      Deliver(call);
    } else {
      Error e = call->decode_reply ? call->decode_reply(dec) : dec.Skip();
      if (e) {
        err = WrapError("reading body " + e.Message(), {e});
        call->Err = err;
      }
      Deliver(call);
    }
  }

  // The stream is done: fail whatever still waits.
  std::lock_guard send(send_mu_);
  std::map<uint64_t, std::shared_ptr<rpc::Call>> left;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    if (closing_) err = ErrShutdown;
    else if (err == ErrEOF) err = ErrUnexpectedEOF;
    left.swap(pending_);
  }
  for (auto& [seq, call] : left) {
    call->Err = err;
    Deliver(call);
  }
}

Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return ErrShutdown;
    closing_ = true;
  }
  Error err = conn_->Close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return err;
}

}  // namespace tarnisol::platform::rpc
