// Bytes: the byte runs of the entry model (entry payloads, value data).
//
// Lifetime model of the whole component
// -------------------------------------
// A Bytes is an immutable run of bytes in one of three forms:
//   - nil: no bytes at all (the absent payload; JSON null);
//   - owned: storage shared by every copy of the Bytes, freed with the last
//     one; runs of up to 16 bytes are kept inside the object itself;
//   - borrowed: a view of storage the caller keeps alive and unchanged for as
//     long as any Bytes refers to it.
// The copying decoders and constructors give owned Bytes. The shared-bytes
// constructors (SliceEnumData, MACEnumData, NewEnumeratedData, ...) keep the
// Bytes they are given, so they share its owner or borrow what it borrows.
// The aliasing decoders (the `Alt` ones, EntryBlock::Decode) take the buffer
// as a Bytes and hand out sub-runs of it: sharing its owner when it has one,
// else borrowing, so that
//   entry.DecodeAlt(entry::Bytes(std::move(vec)))   // safe: entries co-own
//   entry.DecodeAlt(entry::Bytes::Borrow(span))     // caller keeps span alive
// Nothing in the component writes into the bytes of a Bytes, so a datum that
// was handed out never changes under its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gob/gob.hpp"

namespace tarnisol::entry {

class Bytes {
 public:
  static constexpr std::size_t kInline = 16;
  // A list of bytes, for run-time descriptions.
  static constexpr bool kByteList = true;

  Bytes() noexcept {}  // nil
  // Takes the vector's storage over (no copy).
  Bytes(std::vector<uint8_t>&& v);  // NOLINT: implicit
  Bytes(std::initializer_list<uint8_t> l) : Bytes(std::span<const uint8_t>(l.begin(), l.size())) {}
  // Copies.
  explicit Bytes(std::span<const uint8_t> b);
  explicit Bytes(std::string_view s)
      : Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {}
  static Bytes Copy(std::span<const uint8_t> b) { return Bytes(b); }
  // A view of storage the caller keeps alive; a null span gives nil.
  static Bytes Borrow(std::span<const uint8_t> b) noexcept;
  // A view of storage kept alive by `owner`.
  static Bytes Share(std::span<const uint8_t> b, std::shared_ptr<const void> owner) noexcept;
  // An owned run of n bytes that `fill` writes once, before anyone sees it.
  template <class F>
  static Bytes Make(std::size_t n, F&& fill);

  Bytes(const Bytes& o) { CopyFrom(o); }
  Bytes(Bytes&& o) noexcept { MoveFrom(std::move(o)); }
  Bytes& operator=(const Bytes& o) {
    if (this != &o) {
      Reset();
      CopyFrom(o);
    }
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      Reset();
      MoveFrom(std::move(o));
    }
    return *this;
  }
  ~Bytes() { Reset(); }

  const uint8_t* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  // No bytes at all, not even an empty run.
  bool IsNil() const noexcept { return p_ == nullptr; }
  const uint8_t* begin() const noexcept { return p_; }
  const uint8_t* end() const noexcept { return p_ + n_; }
  uint8_t operator[](std::size_t i) const noexcept { return p_[i]; }
  std::span<const uint8_t> span() const noexcept { return {p_, n_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(p_), n_}; }
  // Bytes [off, off+n) as a Bytes with the same owner (borrowing what this
  // borrows); short runs are copied into the new object instead.
  Bytes Sub(std::size_t off, std::size_t n) const;
  // Makes this Bytes src.Sub(off, n), or a copy of b, in place (cheaper than
  // assigning a temporary for the short runs kept inside the object).
  void SetSub(const Bytes& src, std::size_t off, std::size_t n);
  void SetCopy(std::span<const uint8_t> b);
  // Copies n <= kInline bytes without a library call.
  static void SmallCopy(uint8_t* to, const uint8_t* from, std::size_t n) noexcept {
    if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; i++) to[i] = from[i];
    }
  }

  // Whether the storage is borrowed.
  bool Borrowed() const noexcept { return mode_ == Mode::Borrowed; }

  // Same bytes (nil equals empty).
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.p_, b.p_, a.n_) == 0);
  }

  // For the object encoding, which fills a byte list by assign().
  template <class It>
  void assign(It first, It last) {
    std::string_view s(&*first, static_cast<std::size_t>(last - first));
    *this = Bytes(s);
  }

 private:
  enum class Mode : uint8_t { Nil, Inline, Borrowed, Owned };
  void Reset() noexcept {
    if (mode_ == Mode::Owned) owner_.~shared_ptr();
    mode_ = Mode::Nil;
    p_ = nullptr;
    n_ = 0;
  }
  // Into a Bytes that holds nothing.
  void CopyFrom(const Bytes& o);
  void MoveFrom(Bytes&& o) noexcept;
  uint8_t* SetInline(std::size_t n) noexcept {
    mode_ = Mode::Inline;
    n_ = n;
    p_ = buf_;
    return buf_;
  }

  const uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
  union {
    std::shared_ptr<const void> owner_;
    uint8_t buf_[kInline] = {};
  };
  Mode mode_ = Mode::Nil;
};

template <class F>
Bytes Bytes::Make(std::size_t n, F&& fill) {
  Bytes b;
  if (n <= kInline) {
    fill(b.SetInline(n));
    return b;
  }
  // The bytes and their count in one allocation.
  std::shared_ptr<uint8_t[]> store = std::make_shared_for_overwrite<uint8_t[]>(n);
  fill(store.get());
  b.p_ = store.get();
  b.n_ = n;
  new (&b.owner_) std::shared_ptr<const void>(std::move(store));
  b.mode_ = Mode::Owned;
  return b;
}

inline void Bytes::CopyFrom(const Bytes& o) {
  mode_ = o.mode_;
  n_ = o.n_;
  if (o.mode_ == Mode::Owned) {
    new (&owner_) std::shared_ptr<const void>(o.owner_);
    p_ = o.p_;
  } else {
    std::memcpy(buf_, o.buf_, kInline);  // a fixed-size copy, whatever the mode
    p_ = o.mode_ == Mode::Inline ? buf_ : o.p_;
  }
}

inline void Bytes::MoveFrom(Bytes&& o) noexcept {
  if (o.mode_ == Mode::Owned) {
    new (&owner_) std::shared_ptr<const void>(std::move(o.owner_));
    o.owner_.~shared_ptr();
    p_ = o.p_;
  } else {
    std::memcpy(buf_, o.buf_, kInline);
    p_ = o.mode_ == Mode::Inline ? buf_ : o.p_;
  }
  mode_ = o.mode_;
  n_ = o.n_;
  o.mode_ = Mode::Nil;
  o.p_ = nullptr;
  o.n_ = 0;
}

inline void Bytes::SetSub(const Bytes& src, std::size_t off, std::size_t n) {
  if (&src == this) {
    *this = src.Sub(off, n);
    return;
  }
  Reset();
  if (src.p_ == nullptr) return;
  const uint8_t* at = src.p_ + off;
  if (n <= kInline) {
    SmallCopy(SetInline(n), at, n);
  } else if (src.mode_ == Mode::Owned) {
    new (&owner_) std::shared_ptr<const void>(src.owner_);
    mode_ = Mode::Owned;
    p_ = at;
    n_ = n;
  } else {
    mode_ = Mode::Borrowed;
    p_ = at;
    n_ = n;
  }
}

inline Bytes Bytes::Sub(std::size_t off, std::size_t n) const {
  Bytes out;
  out.SetSub(*this, off, n);
  return out;
}

inline void Bytes::SetCopy(std::span<const uint8_t> b) {
  if (b.size() > kInline || b.data() == nullptr) {
    *this = Bytes(b);
    return;
  }
  Reset();
  SmallCopy(SetInline(b.size()), b.data(), b.size());
}

}  // namespace tarnisol::entry

// Bytes travel in the object encoding as byte lists.
template <>
inline constexpr bool tarnisol::platform::gob::kByteList<tarnisol::entry::Bytes> = true;
