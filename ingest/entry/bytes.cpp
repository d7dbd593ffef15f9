/*
 * Builds byte runs from a vector, a copied span, a borrowed view or a view with an owner, choosing
 * the storage form by size and by whether there is an owner.
 */
#include "ingest/entry/bytes.hpp"

namespace tarnisol::entry {

namespace {
// Where an empty, non-nil borrowed run points.
const uint8_t kEmpty[1] = {0};
}  // namespace

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.size() <= kInline) {
    SmallCopy(SetInline(v.size()), v.data(), v.size());
    return;
  }
  auto store = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  // Pointer and length are read before the store is moved into the owner below, which leaves it
  // empty.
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
  // An owned run of no bytes needs a non-null pointer, or it would count as nil.
  out.p_ = b.data() ? b.data() : kEmpty;
  out.n_ = b.size();
  new (&out.owner_) std::shared_ptr<const void>(std::move(owner));
  out.mode_ = Mode::Owned;
  return out;
}


}  // namespace tarnisol::entry
