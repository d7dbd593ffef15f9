#include "platform/http/parser.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <cstring>

namespace tarnisol::platform::http::detail {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

struct Parser::Impl {
  virtual ~Impl() = default;
  virtual void Reset(bool skipBody) = 0;
  virtual std::size_t Put(std::string_view in, error_code& ec) = 0;
  virtual void PutEof(error_code& ec) = 0;
  virtual bool HeaderDone() const = 0;
  virtual bool Done() const = 0;
  virtual bool GotSome() const = 0;
  virtual bool Chunked() const = 0;
  virtual bool KeepAlive() const = 0;
  virtual bool NeedEOF() const = 0;
  virtual bool Upgrade() const = 0;
  virtual std::optional<uint64_t> ContentLength() const = 0;
  virtual void Eager(bool v) = 0;

  Parser* owner = nullptr;
  std::size_t headerLimit = 0, maxFields = 0, fields = 0;
  char* dst = nullptr;
  std::size_t cap = 0, produced = 0;
  bool tooMany = false;
  const char* failText = nullptr;  // our own reason for a body failure

  std::size_t TakeBody(std::string_view body, error_code& ec) {
    std::size_t room = cap - produced;
    std::size_t n = std::min(room, body.size());
    if (n > 0) {
      std::memcpy(dst + produced, body.data(), n);
      produced += n;
    }
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

namespace {

template <bool isRequest>
class BeastParser final : public bhttp::basic_parser<isRequest> {
 public:
  explicit BeastParser(Parser::Impl* impl) : impl_(impl) {}

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    Parser& o = *impl_->owner;
    o.method.assign(method.data(), method.size());
    o.target.assign(target.data(), target.size());
    o.version = version;
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
    Parser& o = *impl_->owner;
    o.status = code;
    o.reason.assign(reason.data(), reason.size());
    o.version = version;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    Parser& o = *impl_->owner;
    std::string key = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    if (!this->is_header_done()) {
      if (++impl_->fields > impl_->maxFields) {
        impl_->tooMany = true;
        ec = bhttp::error::header_limit;
        return;
      }
      o.header.AddCanonical(std::move(key), std::string(value.data(), value.size()));
    } else {
      o.trailer.AddCanonical(std::move(key), std::string(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return impl_->TakeBody(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
    // A length must fit a signed 64-bit count.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
      impl_->failText = "chunk size too large";
      ec = bhttp::error::bad_chunk;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return impl_->TakeBody(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code&) override {}

  Parser::Impl* impl_;
};

template <bool isRequest>
struct ImplT final : Parser::Impl {
  std::optional<BeastParser<isRequest>> p;

  void Reset(bool skipBody) override {
    p.emplace(this);
    p->header_limit(static_cast<std::uint32_t>(headerLimit));
    p->body_limit(boost::none);
    p->eager(false);
    if (skipBody) p->skip(true);
    fields = 0;
    tooMany = false;
    failText = nullptr;
  }
  std::size_t Put(std::string_view in, error_code& ec) override {
    return p->put(boost::asio::const_buffer(in.data(), in.size()), ec);
  }
  void PutEof(error_code& ec) override { p->put_eof(ec); }
  bool HeaderDone() const override { return p->is_header_done(); }
  bool Done() const override { return p->is_done(); }
  bool GotSome() const override { return p->got_some(); }
  bool Chunked() const override { return p->chunked(); }
  bool KeepAlive() const override { return p->keep_alive(); }
  bool NeedEOF() const override { return p->need_eof(); }
  bool Upgrade() const override { return p->upgrade(); }
  std::optional<uint64_t> ContentLength() const override {
    auto v = p->content_length();
    if (!v) return std::nullopt;
    return *v;
  }
  void Eager(bool v) override { p->eager(v); }
};

}  // namespace

Parser::Parser(bool isRequest, std::size_t headerLimit, std::size_t maxFields) {
  if (isRequest) {
    impl_ = std::make_unique<ImplT<true>>();
  } else {
    impl_ = std::make_unique<ImplT<false>>();
  }
  impl_->owner = this;
  impl_->headerLimit = headerLimit;
  impl_->maxFields = maxFields;
  Reset();
}

Parser::~Parser() = default;

void Parser::Reset(bool skipBody) {
  method.clear();
  target.clear();
  reason.clear();
  status = 0;
  version = 11;
  header.Clear();
  trailer.Clear();
  fail_ = Fail::kNone;
  errText_.clear();
  impl_->Reset(skipBody);
}

std::size_t Parser::PutHead(std::string_view in, Status& st) {
  error_code ec;
  impl_->dst = nullptr;
  impl_->cap = impl_->produced = 0;
  std::size_t used = impl_->Put(in, ec);
  if (!ec) {
    st = impl_->Done() ? Status::kDone : Status::kOk;
    return used;
  }
  if (ec == bhttp::error::need_more) {
    st = Status::kNeedMore;
    return used;
  }
  st = Status::kError;
  if (impl_->tooMany) {
    fail_ = Fail::kTooManyFields;
    errText_ = "too many header fields";
  } else if (ec == bhttp::error::header_limit) {
    fail_ = Fail::kHeaderTooLarge;
    errText_ = "header too large";
  } else {
    fail_ = Fail::kBadRequest;
    errText_ = ec.message();
  }
  return used;
}

std::size_t Parser::PutBody(std::string_view in, char* dst, std::size_t cap, std::size_t& produced, Status& st) {
  impl_->dst = dst;
  impl_->cap = cap;
  impl_->produced = 0;
  impl_->Eager(true);
  error_code ec;
  std::size_t used = impl_->Put(in, ec);
  produced = impl_->produced;
  if (!ec) {
    st = impl_->Done() ? Status::kDone : Status::kOk;
  } else if (ec == bhttp::error::need_more) {
    st = Status::kNeedMore;
    // What the parser leaves unread of a chunked body is the start of a
    // line (a chunk size, the end of a chunk, the trailer). It waits for a
    // CRLF and would wait for ever on a line that ends in a bare LF, or on
    // one without end: both are broken framing.
    if (impl_->Chunked()) {
      std::string_view rest = in.substr(used);
      for (std::size_t i = rest.find('\n'); i != std::string_view::npos; i = rest.find('\n', i + 1)) {
        if (i == 0 || rest[i - 1] != '\r') {
          impl_->failText = "chunk line ends without CR";
          break;
        }
      }
      if (!impl_->failText && rest.size() > impl_->headerLimit) impl_->failText = "chunk line too long";
      if (impl_->failText) st = Status::kError;
    }
  } else if (ec == bhttp::error::need_buffer) {
    st = Status::kBufferFull;
  } else {
    st = Status::kError;
  }
  if (st == Status::kError) {
    fail_ = Fail::kBody;
    errText_ = impl_->failText ? impl_->failText : ec.message();
  }
  return used;
}

Parser::Status Parser::PutEOF() {
  if (!impl_->GotSome()) return Status::kError;
  error_code ec;
  impl_->PutEof(ec);
  if (ec) {
    fail_ = Fail::kBody;
    errText_ = ec.message();
    return Status::kError;
  }
  return Status::kDone;
}

bool Parser::HeaderDone() const { return impl_->HeaderDone(); }
bool Parser::Done() const { return impl_->Done(); }
bool Parser::GotSome() const { return impl_->GotSome(); }
bool Parser::Chunked() const { return impl_->Chunked(); }
bool Parser::KeepAlive() const { return impl_->KeepAlive(); }
bool Parser::NeedEOF() const { return impl_->NeedEOF(); }
bool Parser::UpgradeFlag() const { return impl_->Upgrade(); }
std::optional<uint64_t> Parser::ContentLength() const { return impl_->ContentLength(); }

}  // namespace tarnisol::platform::http::detail
