#include "ingest/entry/bytes.hpp"

namespace tarnisol::entry {

namespace {
// Where an empty, non-nil borrowed run points.
const uint8_t kEmpty[1] = {0};
}  // namespace

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.size() <= kInline) {
    uint8_t* p = SetInline(v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return;
  }
  auto store = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  p_ = store->data();
  n_ = store->size();
  new (&owner_) std::shared_ptr<const void>(std::move(store));
  mode_ = Mode::Owned;
}

Bytes::Bytes(std::span<const uint8_t> b) {
  if (b.data() == nullptr) return;
  *this = Make(b.size(), [&](uint8_t* p) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
  });
}

Bytes Bytes::Borrow(std::span<const uint8_t> b) noexcept {
  Bytes out;
  if (b.data() == nullptr) return out;
  out.mode_ = Mode::Borrowed;
  out.p_ = b.data();
  out.n_ = b.size();
  return out;
}

Bytes Bytes::Share(std::span<const uint8_t> b, std::shared_ptr<const void> owner) noexcept {
  if (!owner) return Borrow(b);
  Bytes out;
  out.p_ = b.data() ? b.data() : kEmpty;
  out.n_ = b.size();
  new (&out.owner_) std::shared_ptr<const void>(std::move(owner));
  out.mode_ = Mode::Owned;
  return out;
}

Bytes Bytes::Sub(std::size_t off, std::size_t n) const {
  if (p_ == nullptr) return Bytes();
  const uint8_t* at = p_ + off;
  if (n <= kInline) {
    Bytes out;
    uint8_t* p = out.SetInline(n);
    if (n) std::memcpy(p, at, n);
    return out;
  }
  if (mode_ == Mode::Owned) return Share({at, n}, owner_);
  return Borrow({at, n});
}

void Bytes::CopyFrom(const Bytes& o) {
  switch (o.mode_) {
    case Mode::Nil: break;
    case Mode::Inline:
      std::memcpy(SetInline(o.n_), o.buf_, o.n_);
      break;
    case Mode::Borrowed:
      mode_ = Mode::Borrowed;
      p_ = o.p_;
      n_ = o.n_;
      break;
    case Mode::Owned:
      new (&owner_) std::shared_ptr<const void>(o.owner_);
      mode_ = Mode::Owned;
      p_ = o.p_;
      n_ = o.n_;
      break;
  }
}

void Bytes::MoveFrom(Bytes&& o) noexcept {
  switch (o.mode_) {
    case Mode::Nil: break;
    case Mode::Inline:
      std::memcpy(SetInline(o.n_), o.buf_, o.n_);
      break;
    case Mode::Borrowed:
      mode_ = Mode::Borrowed;
      p_ = o.p_;
      n_ = o.n_;
      break;
    case Mode::Owned:
      new (&owner_) std::shared_ptr<const void>(std::move(o.owner_));
      mode_ = Mode::Owned;
      p_ = o.p_;
      n_ = o.n_;
      break;
  }
  o.Reset();
}

}  // namespace tarnisol::entry
